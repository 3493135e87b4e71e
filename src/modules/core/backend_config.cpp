/*
 * Works out which backend address the process uses and which developer overrides apply. The first
 * request for the base URL runs one resolution under a once flag: the config file is created if
 * missing and read, its address is normalised, stripped of user information and checked against
 * the local-network and HTTPS rules, and the built-in default replaces an address that is refused.
 * Later calls return the stored result. Developer tokens and the dev password are captured from
 * the environment once, while the build mode and the local allowance are read again on each call.
 * The session token can change at run time, so a mutex guards it.
 */
#include "modules/core/backend_config.h"

#include "platform/paths.h"
#include "log/log.h"
#include "modules/core/backend_errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <mutex>

namespace vy {

namespace {

using Json = nlohmann::ordered_json;

// Environment values that are fixed when the configuration is first loaded.
struct StartupEnvironment {
    QString dev_db_token;
    std::optional<QString> dev_mode_password;
};

// The function-local static is filled by the first caller, and C++ makes concurrent first callers
// wait for it. Changes to these variables after that moment have no effect on the tokens or the
// password.
const StartupEnvironment &startup_environment()
{
    static const StartupEnvironment env = [] {
        StartupEnvironment e;
        e.dev_db_token = qEnvironmentVariable("VY_DEV_DB_TOKEN");
        if (e.dev_db_token.isEmpty())
            e.dev_db_token = qEnvironmentVariable("VY_ADMIN_API_TOKEN");
        // An empty variable counts as unset, so the optional never holds an empty password.
        const QString password = qEnvironmentVariable("VY_DEV_MODE_PASSWORD");
        if (!password.isEmpty())
            e.dev_mode_password = password;
        return e;
    }();
    return env;
}

std::mutex &dev_token_mutex()
{
    static std::mutex m;
    return m;
}

// Hands out a reference to the shared string, so a caller must hold dev_token_mutex() for as long
// as it uses it. An empty string means that no session value is set.
QString &session_dev_token()
{
    static QString token;
    return token;
}

// Decides whether a hand-written flag counts as set: true, non-zero numbers and non-empty strings,
// arrays and objects do. The string "false" is therefore true, while "", 0, [] and null are false.
bool json_truthy(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
        // For a JSON string, empty() of the library reports false even when the text is "", so the
        // text itself has to be tested as well.
        return !value.empty() && !(value.is_string() && value.get_ref<const std::string &>().empty());
    default:
        return false;
    }
}

bool is_scheme(const QString &text)
{
    // The first character must be an ASCII letter, so "1http" fails. The limit of 128 is needed
    // because isLetter() also accepts letters of other alphabets.
    if (text.isEmpty() || !(text.at(0).isLetter() && text.at(0).unicode() < 128))
        return false;
    for (const QChar c : text) {
        const bool ok = c.unicode() < 128
            && (c.isLetterOrNumber() || c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('.'));
        if (!ok)
            return false;
    }
    return true;
}

// The created file: {"base_url": default}, two-space indent, no trailing newline.
void create_default_config(const QString &path)
{
    try {
        QDir().mkpath(QFileInfo(path).absolutePath());
        Json content = Json::object();
        content["base_url"] = DEFAULT_BACKEND_BASE_URL.toStdString();
        // QSaveFile writes to a temporary file and puts it in place at commit(), so an interrupted
        // write leaves no half-written configuration under the real name.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return;
        const std::string text = content.dump(2);
        file.write(text.data(), qint64(text.size()));
        file.commit();
    } catch (...) {
        // A configuration that cannot be written only means the default is used.
    }
}

// Gives nothing when the file can't be opened, isn't valid JSON, or holds something other than an
// object, so callers handle these cases alike.
std::optional<Json> read_config_object(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // With the last argument false, the parser returns a discarded value on bad input instead of
    // throwing. That value must be tested before use.
    Json parsed = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// The order of the keys is their priority. A key that is missing, not a string or blank is passed
// over, so {"api_base_url": " ", "base_url": "host"} yields "host".
std::optional<QString> pick_address(const Json &config)
{
    for (const char *key : { "api_base_url", "base_url", "backend_url" }) {
        const auto it = config.find(key);
        if (it == config.end() || !it->is_string())
            continue;
        const QString value = QString::fromStdString(it->get<std::string>()).trimmed();
        if (!value.isEmpty())
            return value;
    }
    return std::nullopt;
}

BackendBaseUrl use_default()
{
    BackendBaseUrl result { DEFAULT_BACKEND_BASE_URL, QStringLiteral("default") };
    VY_LOG_INFO("Using backend API base URL {} (source={})", result.url, result.source);
    return result;
}

// The value is written only inside the call guarded by the flag; reading it is correct only after
// call_once has returned.
struct ResolvedBaseUrl {
    std::once_flag once;
    BackendBaseUrl value;
};

ResolvedBaseUrl &resolved()
{
    static ResolvedBaseUrl r;
    return r;
}

// The returned reference points into a static object, so it stays valid after the call. Threads
// that arrive during the first resolution wait for it to finish.
const BackendBaseUrl &process_base_url()
{
    ResolvedBaseUrl &r = resolved();
    std::call_once(r.once, [&r] {
        // Called for its side effect: the developer variables are captured no later than the
        // address is resolved.
        startup_environment();
        QString path;
        try {
            path = get_config_path();
        } catch (const std::exception &) {
            r.value = use_default();
            return;
        }
        r.value = resolve_backend_base_url(path);
    });
    return r.value;
}

// Where the network location of an address starts and ends (after "://", or
// from the start when there is no scheme, up to the first "/", "?" or "#").
std::pair<qsizetype, qsizetype> netloc_span(const QString &url)
{
    const qsizetype scheme_end = url.indexOf(QLatin1String("://"));
    const qsizetype start = scheme_end >= 0 ? scheme_end + 3 : 0;
    qsizetype end = url.size();
    for (const QChar stop : { QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#') }) {
        // Each stop is searched from the start of the location, so the slashes of "://" are not
        // taken for its end. For "host:8443/api?x" the span is 0 to 9, since "/" at 9 comes before
        // "?".
        const qsizetype at = url.indexOf(stop, start);
        if (at >= 0 && at < end)
            end = at;
    }
    return { start, end };
}

QString replace_user_info(const QString &url, const QString &replacement)
{
    const auto [start, end] = netloc_span(url);
    // With an empty location, end may be 0, and lastIndexOf() would read the position -1 as the
    // last character of the whole text.
    if (end == start)
        return url;
    // The last "@" of the location ends the user information, so an "@" inside a password is
    // covered too: "u:p@q@host/x" is cut after position 5. An "@" in the path lies beyond the span
    // and is left alone. The test below also catches -1, for no match.
    const qsizetype at = url.lastIndexOf(QLatin1Char('@'), end - 1);
    if (at < start)
        return url;
    return url.left(start) + replacement + url.mid(at + 1);
}

} // namespace

QString strip_url_user_info(const QString &url)
{
    return replace_user_info(url, QString());
}

QString redact_url_user_info(const QString &url)
{
    return replace_user_info(url, QStringLiteral("***@"));
}

// Reduces the input to scheme and network location, dropping path, query and fragment.
// "HOST:8443/api/" first loses its final slash, then gains the https scheme, and ends with the
// location "HOST:8443"; only the scheme is lower-cased.
QString normalize_backend_base_url(const QString &raw)
{
    QString text = raw.trimmed();
    if (text.isEmpty())
        throw BackendConfigurationError(QStringLiteral("empty backend URL"));
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("https://"));

    // The raw value goes into the message, which callers log: never with a password.
    const auto invalid = [&raw] {
        return BackendConfigurationError(
            QStringLiteral("invalid backend URL: '") + redact_url_user_info(raw) + QLatin1Char('\''));
    };
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    const QString scheme = colon > 0 ? text.left(colon) : QString();
    if (!is_scheme(scheme))
        throw invalid();
    const QString rest = text.mid(colon + 1);
    if (!rest.startsWith(QLatin1String("//")))
        throw invalid();
    QString netloc = rest.mid(2);
    for (const QChar stop : { QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#') }) {
        const qsizetype at = netloc.indexOf(stop);
        if (at >= 0)
            netloc.truncate(at);
    }
    // IPv6 literals stand in square brackets, so an unequal number of them, as in "[::1", marks a
    // broken location.
    if (netloc.isEmpty() || netloc.count(QLatin1Char('[')) != netloc.count(QLatin1Char(']')))
        throw invalid();
    return scheme.toLower() + QLatin1String("://") + netloc;
}

QString backend_url_host(const QString &base_url)
{
    QString netloc = base_url;
    const qsizetype scheme_end = netloc.indexOf(QLatin1String("://"));
    if (scheme_end >= 0)
        netloc = netloc.mid(scheme_end + 3);
    for (const QChar stop : { QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#') }) {
        const qsizetype at = netloc.indexOf(stop);
        if (at >= 0)
            netloc.truncate(at);
    }
    // User information goes before the port is looked for, because "u:p@host" has a colon of its
    // own.
    const qsizetype at = netloc.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        netloc = netloc.mid(at + 1);
    // A bracketed IPv6 host is full of colons, so it must be handled before the port search. In
    // "[::1]:8443" the closing bracket is at 4, and three characters from position 1 give "::1".
    // If the bracket is never closed, the length -1 takes the rest.
    if (netloc.startsWith(QLatin1Char('['))) {
        const qsizetype close = netloc.indexOf(QLatin1Char(']'));
        return netloc.mid(1, close < 0 ? -1 : close - 1).toLower();
    }
    const qsizetype port = netloc.indexOf(QLatin1Char(':'));
    return (port >= 0 ? netloc.left(port) : netloc).toLower();
}

bool is_local_backend_host(const QString &host)
{
    const QString h = host.toLower();
    return h == QLatin1String("localhost") || h == QLatin1String("0.0.0.0") || h == QLatin1String("127.0.0.1")
        || h.endsWith(QLatin1String(".local"));
}

// Works on the text alone and resolves no names, so a host name that points into a private network
// gives false.
bool is_private_network_host(const QString &host)
{
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    int octets[4];
    for (int i = 0; i < 4; ++i) {
        const QString &p = parts.at(i);
        // Splitting keeps empty parts, so "10..0.1" also has four and is stopped here. At most
        // three ASCII digits means that toInt() below can neither fail nor overflow.
        if (p.isEmpty() || p.size() > 3)
            return false;
        for (const QChar c : p) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        octets[i] = p.toInt();
        if (octets[i] > 255)
            return false;
    }
    return octets[0] == 10 || (octets[0] == 192 && octets[1] == 168)
        || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31);
}

// Any one of the three sources is enough. The environment is consulted afresh on each call, and a
// null config merely leaves out the last source.
bool local_backends_allowed(const Json *config)
{
    if (get_build_mode() == QLatin1String("dev"))
        return true;
    if (qEnvironmentVariableIsSet("VY_ALLOW_LOCAL_BACKEND")) {
        const QString v = qEnvironmentVariable("VY_ALLOW_LOCAL_BACKEND");
        // The spelling must match exactly, so "TRUE" does not count. Another value does not forbid
        // local backends either: the check goes on to dev_mode.
        if (v == QLatin1String("1") || v == QLatin1String("YES") || v == QLatin1String("yes")
            || v == QLatin1String("True") || v == QLatin1String("true"))
            return true;
    }
    if (config != nullptr && config->is_object()) {
        const auto it = config->find("dev_mode");
        if (it != config->end() && json_truthy(*it))
            return true;
    }
    return false;
}

// A newly created file is read back like any other, so its address is reported with the "config:"
// source. The "default" source appears when no usable address could be read or the one found was
// refused.
BackendBaseUrl resolve_backend_base_url(const QString &config_path)
{
    if (!QFileInfo::exists(config_path))
        create_default_config(config_path);

    const std::optional<Json> config = read_config_object(config_path);
    const std::optional<QString> raw = config ? pick_address(*config) : std::nullopt;
    if (!raw)
        return use_default();

    // The raw value as log lines may show it.
    const QString shown = redact_url_user_info(*raw);
    try {
        // User information never travels with requests (nor into the log).
        const QString normalized = strip_url_user_info(normalize_backend_base_url(*raw));
        const QString host = backend_url_host(normalized);
        // Normalising accepts a location without a host, such as ":8443", so this is checked
        // separately. The exception is caught at the end of this function and leads to the
        // default.
        if (host.isEmpty())
            throw BackendConfigurationError(QStringLiteral("invalid backend URL: '") + shown + QLatin1Char('\''));
        if ((is_local_backend_host(host) || is_private_network_host(host)) && !local_backends_allowed(&*config)) {
            VY_LOG_WARNING("Ignoring local/LAN backend URL from config ({}). Using default production URL.", shown);
            return use_default();
        }
        // Tokens and passwords travel to this address: outside the local
        // network it must be HTTPS.
        const bool local = is_local_backend_host(host) || is_private_network_host(host)
            || host.startsWith(QLatin1String("127.")) || host == QLatin1String("::1") || host == QLatin1String("[::1]");
        // Plain HTTP gets past this point only for a host counted as local above.
        if (!local && !normalized.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
            VY_LOG_WARNING("Ignoring non-HTTPS backend URL from config ({}). Using default production URL.", shown);
            return use_default();
        }
        BackendBaseUrl result { normalized, QStringLiteral("config:") + config_path };
        VY_LOG_INFO("Using backend API base URL {} (source={})", result.url, result.source);
        return result;
    } catch (const std::exception &) {
        VY_LOG_WARNING("Invalid backend URL in config ({}). Using default production URL.", shown);
    }
    return use_default();
}

QString get_backend_base_url()
{
    return process_base_url().url;
}

QString get_backend_base_url_source()
{
    return process_base_url().source;
}

// Reads the configuration again on each call and does not use the stored base URL. If the file
// can't be read, the build mode and VY_ALLOW_LOCAL_BACKEND still decide.
QString developer_ca_bundle_path()
{
    const QString bundle = qEnvironmentVariable("VY_CA_BUNDLE").trimmed();
    if (bundle.isEmpty())
        return {};
    // The same allowance as the base URL's, "config.json"'s dev_mode included.
    std::optional<Json> config;
    try {
        config = read_config_object(get_config_path());
    } catch (const std::exception &) {
    }
    if (local_backends_allowed(config ? &*config : nullptr))
        return bundle;
    static std::once_flag logged;
    std::call_once(logged, [&bundle] {
        VY_LOG_WARNING("Ignoring VY_CA_BUNDLE={}: extra trusted roots need the local backend allowance", bundle);
    });
    return {};
}

QString get_build_mode()
{
    return qEnvironmentVariable("VY_ENV").trimmed().toLower() == QLatin1String("dev") ? QStringLiteral("dev")
                                                                                      : QStringLiteral("release");
}

bool get_tls_verify_setting()
{
    return true;
}

QString get_dev_db_token()
{
    {
        // The emptiness test and the copy for the caller happen under one lock, so
        // set_dev_db_token() can't clear the value between them.
        std::lock_guard lock(dev_token_mutex());
        if (!session_dev_token().isEmpty())
            return session_dev_token();
    }
    return startup_environment().dev_db_token;
}

void set_dev_db_token(const std::optional<QString> &token)
{
    startup_environment(); // the environment is fixed no later than the first change
    std::lock_guard lock(dev_token_mutex());
    session_dev_token() = token.value_or(QString());
}

std::optional<QString> get_dev_mode_password()
{
    return startup_environment().dev_mode_password;
}

} // namespace vy
