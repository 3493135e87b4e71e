/*
 * Checks and normalises preferences on their way into and out of QSettings, so that a mistyped or
 * hand-edited value comes back as a default or as absent. The public functions are thin: flags go
 * through read_bool and write_bool, label maps through read_map and write_map with a key
 * normaliser per map, paths through stored_path or stored_text. Organisation storage lives in one
 * group per id, filtered by is_sensitive_settings_key on saving and loading, and
 * merge_org_storage_config lays it under the server's answer in memory. The only state shared
 * between calls is the store itself; the directory functions also create folders.
 */
#include "modules/core/local_settings.h"

#include "platform/paths.h"
#include "log/log.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTimeZone>
#include <algorithm>
#include <cstdlib>

namespace vy {

namespace {

// Together with kApplication this decides where QSettings keeps its data, so a change to either
// makes existing installations start with no saved preferences.
constexpr auto kOrganisation = "Vornaly";
constexpr auto kApplication = "Vornaly";

// The names below are the keys in the saved store. Renaming one orphans the value users already
// have, and the getter then falls back to its default.
constexpr auto kDataDirectory = "data_directory";
constexpr auto kTenderRootDir = "tender_root_dir";
constexpr auto kWipeOnLogout = "wipe_on_logout";
constexpr auto kDeveloperMode = "developer_mode";
constexpr auto kDeveloperDbPath = "developer_db_path";
constexpr auto kProjectFolderPaths = "project_folder_paths";
constexpr auto kSetupCompleted = "setup_completed";
constexpr auto kParserStrategy = "parser_strategy";
constexpr auto kAliasesByInn = "project_aliases_by_inn";
constexpr auto kReplaceCityWithAlias = "project_alias_replace_city";
constexpr auto kDisplayNames = "project_display_names_by_number";
constexpr auto kSubjectDisplayNames = "project_subject_display_names_by_number";
constexpr auto kCalendarSortField = "calendar_project_sort_field";
constexpr auto kCalendarSortDesc = "calendar_project_sort_desc";
constexpr auto kSyncEnabled = "project_sync_enabled";
constexpr auto kSyncIntervalMinutes = "project_sync_interval_minutes";
constexpr auto kSyncLastDailyCheckAt = "project_sync_last_daily_check_at";
// A group rather than a single value: each organisation has its own subgroup beneath it, see
// org_group.
constexpr auto kOrgStorageByOrg = "org_storage_by_org";

// Used both when nothing valid is stored and when a caller asks for an unknown field, so it has to
// stay one of CALENDAR_PROJECT_SORT_FIELDS.
const QString kDefaultSortField = QStringLiteral("nearest_deadline");
// Filled in by get_org_storage_config when an organisation has other saved settings but no user;
// it is not written back to the store.
const QString kDefaultOrgUser = QStringLiteral("vy_app");

// Every call opens its own store object: nothing is cached between calls, so
// a value written on one thread is seen by the next read on any other.
class Store {
public:
    Store()
        : m_settings(QString::fromLatin1(kOrganisation), QString::fromLatin1(kApplication))
    {
    }
    // Lets the callers write s->value(...) and keeps the QSettings lifetime tied to the Store
    // object; the pointer must not outlive it.
    QSettings *operator->() { return &m_settings; }

private:
    QSettings m_settings;
};

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// UTF-8 decoding that drops undecodable bytes instead of replacing them.
QString decode_utf8_dropping_invalid(const QByteArray &bytes)
{
    // Walks the bytes once: plain ASCII is copied, a multi-byte sequence is assembled into one
    // code point and checked, and anything that fails is skipped one byte at a time.
    QString out;
    out.reserve(bytes.size());
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out.append(QChar(lead));
            ++i;
            continue;
        }
        // The lead byte fixes three things: how many continuation bytes follow, the first payload
        // bits, and the smallest code point that may be written at that length.
        int extra = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
            min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
            min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07;
            min = 0x10000;
        } else {
            ++i; // a stray continuation byte or an impossible lead byte
            continue;
        }
        // The last byte of the sequence must lie inside the buffer. With n = 3, i = 1 and extra =
        // 2 the sum is 3, which is not below 3, so a cut-off sequence is rejected before p[i + k]
        // is read.
        bool valid = i + extra < n;
        // Each continuation byte adds six bits. For E2 82 AC the value grows from 0x2 to 0x82 to
        // 0x20AC, the euro sign.
        for (int k = 1; valid && k <= extra; ++k) {
            const unsigned char c = p[i + k];
            if ((c & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (c & 0x3F);
        }
        // Rejects overlong forms, values beyond the Unicode range and surrogate halves. C0 80
        // decodes to 0, which is below the two-byte minimum of 0x80, so both of its bytes are
        // dropped.
        if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        if (!valid) {
            // Only the lead byte is given up, because the bytes after it may be good text: E2 41
            // 42 still yields "AB".
            ++i;
            continue;
        }
        // fromUcs4 produces a surrogate pair for code points above 0xFFFF, which a single QChar
        // could not hold.
        out.append(QString::fromUcs4(&cp, 1));
        i += extra + 1;
    }
    return out;
}

bool is_null(const QVariant &v)
{
    return !v.isValid() || v.isNull();
}

// Byte arrays are decoded here rather than by toString so that undecodable bytes vanish the same
// way for every reader that uses this helper.
QString variant_text(const QVariant &v)
{
    if (v.typeId() == QMetaType::QByteArray)
        return decode_utf8_dropping_invalid(v.toByteArray());
    return v.toString();
}

// A stored text value; anything that is not text counts as absent.
std::optional<QString> stored_text(const QVariant &v)
{
    // Numbers, booleans and lists are refused although QVariant could turn some of them into text;
    // variant_text is the lenient counterpart.
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    if (v.typeId() == QMetaType::QByteArray)
        return decode_utf8_dropping_invalid(v.toByteArray());
    return std::nullopt;
}

// A non-blank stored text, as stored.
std::optional<QString> stored_path(const QVariant &v)
{
    auto text = stored_text(v);
    // Trimming serves only the blank test. The text is returned with its outer spaces, since they
    // may belong to a folder name.
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    return text;
}

bool is_blank(const std::optional<QString> &text)
{
    return !text || text->trimmed().isEmpty();
}

// A whole number: integers stay, text is trimmed and read as decimal; anything
// else (fractions, booleans, lists, garbage) is no number.
std::optional<int> to_whole_number(const QVariant &v)
{
    bool ok = false;
    int result = 0;
    // The type is checked first because QVariant would also convert a double or a bool to int.
    // 54.5 therefore ends in the default branch and gives nothing.
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        result = v.toInt(&ok);
        break;
    case QMetaType::QString:
    case QMetaType::QByteArray:
        // " 5432 " gives 5432, while "54.5", "0x10", an empty text or a number too large for int
        // leaves ok false.
        result = variant_text(v).trimmed().toInt(&ok, 10);
        break;
    default:
        break;
    }
    if (!ok)
        return std::nullopt;
    return result;
}

// Booleans as Qt's stores hand them back: a bool, its text or a number.
bool stored_bool(const QVariant &v, bool fallback)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        // Only these four words count, in any case and with outer spaces ignored. Other text such
        // as "yes" or "2" gives the fallback, whereas the integer 2 is handled below and means
        // true.
        const QString t = variant_text(v).trimmed().toLower();
        if (t == u"true" || t == u"1")
            return true;
        if (t == u"false" || t == u"0")
            return false;
        return fallback;
    }
    default:
        // An unset key arrives here as an invalid QVariant, is no whole number and so yields the
        // fallback.
        if (auto n = to_whole_number(v))
            return *n != 0;
        return fallback;
    }
}

bool read_bool(const char *name, bool fallback)
{
    Store s;
    return stored_bool(s->value(key(name)), fallback);
}

void write_bool(const char *name, bool flag)
{
    Store s;
    s->setValue(key(name), flag);
}

// The comparison is exact, including case and spaces, so callers trim or fold the value first
// wherever they want to be tolerant.
template <std::size_t N> bool is_one_of(const std::array<QStringView, N> &list, QStringView value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// ---- map settings ----

using KeyNormaliser = QString (*)(const QString &);

// Makes differently punctuated spellings of one number share a key: " 77-01 " becomes "7701". Text
// without digits becomes empty, which the map functions treat as no key.
QString digits_only(const QString &text)
{
    QString out;
    for (const QChar c : text.trimmed())
        if (c.isDigit())
            out.append(c);
    return out;
}

QString trimmed_key(const QString &text)
{
    return text.trimmed();
}

// Runs on both reading and writing, so callers never see a blank key or label. When two keys
// normalise to the same one, the later in QMap order wins: "77-01" sorts before "7701", so the
// label of "7701" is kept, unless it is blank and therefore skipped.
QMap<QString, QString> clean_map(const QMap<QString, QString> &mapping, KeyNormaliser normalise)
{
    QMap<QString, QString> out;
    for (auto it = mapping.cbegin(); it != mapping.cend(); ++it) {
        const QString k = normalise(it.key());
        const QString v = it.value().trimmed();
        if (!k.isEmpty() && !v.isEmpty())
            out.insert(k, v);
    }
    return out;
}

QMap<QString, QString> read_map(const char *name, KeyNormaliser normalise)
{
    Store s;
    const QVariant raw = s->value(key(name));
    QMap<QString, QString> entries;
    // Puts an empty text in place of an unusable value; clean_map then drops that entry, so one
    // bad value does not spoil the rest of the map.
    auto take = [&](const QString &k, const QVariant &v) {
        // Values that are neither text nor a number are not labels.
        const QString text
            = (v.canConvert<QString>() && v.typeId() != QMetaType::QStringList) ? variant_text(v) : QString();
        entries.insert(k, text);
    };
    // Any stored type other than a map or a hash, including a missing key, leaves the entries
    // empty and so reads as an empty map.
    if (raw.typeId() == QMetaType::QVariantMap) {
        const QVariantMap m = raw.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            take(it.key(), it.value());
    } else if (raw.typeId() == QMetaType::QVariantHash) {
        const QVariantHash h = raw.toHash();
        for (auto it = h.cbegin(); it != h.cend(); ++it)
            take(it.key(), it.value());
    }
    return clean_map(entries, normalise);
}

// Stores the whole mapping as one value under the key, so entries missing from the argument are
// gone afterwards. Gives back the cleaned map, which can be smaller than the one passed in.
QMap<QString, QString> write_map(const char *name, const QMap<QString, QString> &mapping, KeyNormaliser normalise)
{
    const QMap<QString, QString> cleaned = clean_map(mapping, normalise);
    QVariantMap stored;
    for (auto it = cleaned.cbegin(); it != cleaned.cend(); ++it)
        stored.insert(it.key(), it.value());
    Store s;
    s->setValue(key(name), stored);
    return cleaned;
}

std::optional<QString> lookup_map(const char *name, const QString &entry, KeyNormaliser normalise)
{
    // The asked entry passes through the same normaliser as the stored keys; with a different one
    // the lookup would miss entries that are there.
    const QString k = normalise(entry);
    if (k.isEmpty())
        return std::nullopt;
    const auto map = read_map(name, normalise);
    const auto it = map.constFind(k);
    if (it == map.cend())
        return std::nullopt;
    return *it;
}

// Changes one label by reading the whole map, editing it and writing it all back, since the store
// holds the map as a single value. An entry that normalises to nothing leaves the store untouched.
std::optional<QString> set_map_entry(
    const char *name, const QString &entry, const QString &label, KeyNormaliser normalise)
{
    const QString k = normalise(entry);
    if (k.isEmpty())
        return std::nullopt;
    auto map = read_map(name, normalise);
    const QString value = label.trimmed();
    if (value.isEmpty())
        map.remove(k);
    else
        map.insert(k, value);
    write_map(name, map, normalise);
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

// ---- data directory ----

void check_data_directory(const QString &path)
{
#ifdef Q_OS_WIN
    // Native separators matter here: data_directory_warnings recognises a network path by its
    // leading backslash.
    for (const QString &warning : detail::data_directory_warnings(QDir::toNativeSeparators(path)))
        VY_LOG_WARNING("{}", warning);
#else
    Q_UNUSED(path);
#endif
}

// ---- organisation storage ----

std::optional<QString> org_group(const QString &org_id)
{
    // A blank id has to stop here. Without an id of its own the path would address the parent of
    // all organisations, and a remove on it could take every saved configuration along.
    if (org_id.trimmed().isEmpty())
        return std::nullopt;
    // Id "42" gives "org_storage_by_org/42". The id is used as passed, without trimming, so
    // callers must spell it the same way each time.
    return key(kOrgStorageByOrg) + u'/' + org_id;
}

// Text carried as it is (share path, SSL mode); empty counts as none.
std::optional<QString> untouched_text(const QVariant &v)
{
    if (is_null(v))
        return std::nullopt;
    QString t = variant_text(v);
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

// For log lines only: an absent value shows as "-" and cannot be mistaken for an empty one.
QString or_dash(const std::optional<QString> &v)
{
    return v ? *v : QStringLiteral("-");
}
QString or_dash(const std::optional<int> &v)
{
    return v ? QString::number(*v) : QStringLiteral("-");
}

// The order is tied to the values array in set_org_storage_config, which is matched by index.
// Adding, removing or moving a name here needs the same change there. "last_success_host" stays
// out because it is saved under a different rule.
const char *const kOrgTextKeys[] = { "host", "port", "dbname", "user", "tender_share_path", "ssl_mode" };

} // namespace

QVariant org_storage_value(const OrgStorageConfig &config, const char *key_name, const char *older_key)
{
    const QVariant v = config.value(key(key_name));
    // Only a missing or null primary value opens the way to the older name. An empty text is not
    // null, so it is returned as it is and hides the older key.
    if (!is_null(v) || !older_key)
        return v;
    return config.value(key(older_key));
}

bool is_sensitive_settings_key(QStringView k)
{
    // The whole name must match after folding: " Password " counts as sensitive, "password_hint"
    // does not. A new secret field therefore has to be added to SENSITIVE_KEYS by its full name.
    const QString folded = k.trimmed().toString().toLower();
    return is_one_of(SENSITIVE_KEYS, folded);
}

// ---- sanitisers ----------------------------------------------------------

std::optional<QString> normalize_org_storage_text(const QVariant &value)
{
    if (is_null(value))
        return std::nullopt;
    const QString t = variant_text(value).trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

// Differs from normalize_org_storage_text in that a blank value gives an empty text, not nothing;
// only a null gives nothing.
std::optional<QString> sanitize_org_storage_password(const QVariant &value)
{
    if (is_null(value))
        return std::nullopt;
    QString t = variant_text(value).trimmed();
    // Removes line breaks and the like from the middle too, where trimming does not reach: "ab",
    // CR, LF, "cd" becomes "abcd". Ordinary spaces inside the password stay.
    t.remove(u'\r').remove(u'\n').remove(u'\t').remove(QChar(0x00A0));
    return t;
}

// ---- data directory ------------------------------------------------------

namespace detail {
// Builds the texts without logging or touching the disk, so it gives the same answer on any
// platform. The two checks are independent, and one path can earn both warnings.
QStringList data_directory_warnings(const QString &native_path)
{
    QStringList out;
    if (native_path.startsWith(u'\\'))
        out << QStringLiteral("Data directory is a network path: ") + native_path;
    if (native_path.toLower().contains(u"program files"))
        out << QStringLiteral("Data directory is under Program Files and may be read-only: ") + native_path;
    return out;
}
} // namespace detail

// Tries the Windows environment variables first, then Qt's location for local application data,
// and finally a hidden folder in the home directory, taking the first that is not empty.
QString default_data_directory()
{
    const QString appFolder = QStringLiteral("Vornaly");
#ifdef Q_OS_WIN
    for (const char *name : { "LOCALAPPDATA", "APPDATA" }) {
        const QString base = qEnvironmentVariable(name);
        if (!base.isEmpty())
            return QDir(base).filePath(appFolder);
    }
#endif
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (!location.isEmpty()) {
        // Qt's location may already end in the application's folder name, depending on how the
        // application is set up. This test, which ignores case, avoids nesting a second folder of
        // that name inside it.
        if (QDir(location).dirName().toLower() == u"vornaly")
            return location;
        return QDir(location).filePath(appFolder);
    }
    return QDir::home().filePath(QStringLiteral(".vornaly"));
}

QString get_data_directory()
{
    // Declared outside the block below so that the store object is closed before any folder is
    // created.
    std::optional<QString> stored;
    {
        Store s;
        stored = stored_text(s->value(key(kDataDirectory)));
    }
    // A default chosen here is not written to the store, so an unset directory is worked out
    // afresh on the next call.
    const QString chosen = (stored && !stored->isEmpty()) ? *stored : default_data_directory();
    const QString path = ensure_dir(chosen);
    check_data_directory(path);
    return path;
}

QString set_data_directory(const QString &path)
{
    // The folder comes first: if ensure_dir throws, the previously stored path is still in place.
    // What gets stored is the path that ensure_dir returns.
    const QString created = ensure_dir(path);
    {
        Store s;
        s->setValue(key(kDataDirectory), created);
    }
    check_data_directory(created);
    return created;
}

// Does not look at the stored setting: without a path it uses the default directory even if the
// user chose another, and it stores nothing. Callers that want the user's choice need
// get_data_directory.
QString ensure_data_directory(const std::optional<QString> &path)
{
    return ensure_dir(path && !path->isEmpty() ? *path : default_data_directory());
}

QString get_legacy_db_path()
{
    // Only builds the path and does not check that the file exists, but get_data_directory creates
    // the folder as a side effect and may throw.
    return QDir(get_data_directory()).filePath(QStringLiteral("vornaly.db"));
}

// ---- plain preferences ---------------------------------------------------

std::optional<QString> get_tender_root_dir()
{
    Store s;
    return stored_path(s->value(key(kTenderRootDir)));
}

std::optional<QString> set_tender_root_dir(const std::optional<QString> &path)
{
    Store s;
    if (is_blank(path)) {
        s->remove(key(kTenderRootDir));
        return std::nullopt;
    }
    s->setValue(key(kTenderRootDir), *path);
    return path;
}

bool get_wipe_on_logout()
{
    return read_bool(kWipeOnLogout, false);
}
void set_wipe_on_logout(bool flag)
{
    write_bool(kWipeOnLogout, flag);
}

bool get_developer_mode()
{
    return read_bool(kDeveloperMode, false);
}
void set_developer_mode(bool flag)
{
    write_bool(kDeveloperMode, flag);
}

std::optional<QString> get_developer_db_path()
{
    Store s;
    return stored_path(s->value(key(kDeveloperDbPath)));
}

std::optional<QString> set_developer_db_path(const std::optional<QString> &path)
{
    if (is_blank(path)) {
        Store s;
        s->remove(key(kDeveloperDbPath));
        return std::nullopt;
    }
    // Only the parent folder is made, not the database file, and this happens before the store is
    // opened, so a throw leaves the old setting alone. A relative path is resolved against the
    // current directory here but stored as given.
    ensure_dir(QFileInfo(*path).absolutePath());
    Store s;
    s->setValue(key(kDeveloperDbPath), *path);
    return path;
}

std::optional<QString> get_project_folder_path(const QString &project_key)
{
    if (project_key.trimmed().isEmpty())
        return std::nullopt;
    Store s;
    // Each project is a separate key inside this group, unlike the label maps, so one entry can be
    // changed without rewriting the others.
    s->beginGroup(key(kProjectFolderPaths));
    return stored_path(s->value(project_key));
}

std::optional<QString> set_project_folder_path(const QString &project_key, const std::optional<QString> &path)
{
    if (project_key.trimmed().isEmpty())
        return std::nullopt;
    Store s;
    s->beginGroup(key(kProjectFolderPaths));
    if (is_blank(path)) {
        s->remove(project_key);
        return std::nullopt;
    }
    s->setValue(project_key, *path);
    return path;
}

QMap<QString, QString> list_project_folder_paths()
{
    Store s;
    s->beginGroup(key(kProjectFolderPaths));
    QMap<QString, QString> out;
    // Entries that are blank or not text are left out, so this list agrees with what
    // get_project_folder_path would return for each key.
    for (const QString &k : s->childKeys())
        if (auto p = stored_path(s->value(k)))
            out.insert(k, *p);
    return out;
}

bool is_setup_completed()
{
    return read_bool(kSetupCompleted, false);
}
void set_setup_completed(bool flag)
{
    write_bool(kSetupCompleted, flag);
}

QString get_parser_strategy()
{
    Store s;
    const auto stored = stored_text(s->value(key(kParserStrategy)));
    // The match is exact, so a hand-written "html_first" in lower case reads as "AUTO";
    // set_parser_strategy stores the upper-case form.
    if (stored && is_one_of(PARSER_STRATEGIES, *stored))
        return *stored;
    return QStringLiteral("AUTO");
}

QString set_parser_strategy(const QString &strategy)
{
    // Short and full names meet in one stored form: " soap " becomes "SOAP", which is saved as
    // "SOAP_FIRST". Unknown input is saved as "AUTO" rather than refused.
    const QString asked = strategy.trimmed().toUpper();
    QString chosen = QStringLiteral("AUTO");
    if (asked == u"SOAP" || asked == u"SOAP_FIRST")
        chosen = QStringLiteral("SOAP_FIRST");
    else if (asked == u"HTML" || asked == u"HTML_FIRST")
        chosen = QStringLiteral("HTML_FIRST");
    Store s;
    s->setValue(key(kParserStrategy), chosen);
    return chosen;
}

QMap<QString, QString> get_project_aliases_by_inn()
{
    return read_map(kAliasesByInn, digits_only);
}
QMap<QString, QString> set_project_aliases_by_inn(const QMap<QString, QString> &mapping)
{
    return write_map(kAliasesByInn, mapping, digits_only);
}
std::optional<QString> get_project_alias_for_inn(const QString &inn)
{
    return lookup_map(kAliasesByInn, inn, digits_only);
}

bool get_replace_city_with_alias()
{
    return read_bool(kReplaceCityWithAlias, false);
}
void set_replace_city_with_alias(bool flag)
{
    write_bool(kReplaceCityWithAlias, flag);
}

QMap<QString, QString> get_project_display_names_by_number()
{
    return read_map(kDisplayNames, trimmed_key);
}
QMap<QString, QString> set_project_display_names_by_number(const QMap<QString, QString> &mapping)
{
    return write_map(kDisplayNames, mapping, trimmed_key);
}
std::optional<QString> get_project_display_name(const QString &number)
{
    return lookup_map(kDisplayNames, number, trimmed_key);
}
std::optional<QString> set_project_display_name(const QString &number, const QString &label)
{
    return set_map_entry(kDisplayNames, number, label, trimmed_key);
}

QMap<QString, QString> get_project_subject_display_names_by_number()
{
    return read_map(kSubjectDisplayNames, trimmed_key);
}
QMap<QString, QString> set_project_subject_display_names_by_number(const QMap<QString, QString> &mapping)
{
    return write_map(kSubjectDisplayNames, mapping, trimmed_key);
}
std::optional<QString> get_project_subject_display_name(const QString &number)
{
    return lookup_map(kSubjectDisplayNames, number, trimmed_key);
}
std::optional<QString> set_project_subject_display_name(const QString &number, const QString &label)
{
    return set_map_entry(kSubjectDisplayNames, number, label, trimmed_key);
}

CalendarProjectSort get_calendar_project_sort()
{
    Store s;
    // Field and direction are judged separately, so an unknown stored field falls back to the
    // default while the saved direction is kept.
    CalendarProjectSort sort { kDefaultSortField, stored_bool(s->value(key(kCalendarSortDesc)), false) };
    if (const auto field = stored_text(s->value(key(kCalendarSortField)))) {
        const QString f = field->trimmed();
        if (is_one_of(CALENDAR_PROJECT_SORT_FIELDS, f))
            sort.field = f;
    }
    return sort;
}

CalendarProjectSort set_calendar_project_sort(const QString &field, bool descending)
{
    const QString f = field.trimmed();
    // Field names are case-sensitive: "nmck" is accepted, "NMCK" is replaced by the default. The
    // caller should go on with the returned value, which is what was stored.
    const CalendarProjectSort sort { is_one_of(CALENDAR_PROJECT_SORT_FIELDS, f) ? f : kDefaultSortField, descending };
    Store s;
    s->setValue(key(kCalendarSortField), sort.field);
    s->setValue(key(kCalendarSortDesc), sort.descending);
    return sort;
}

bool get_project_sync_enabled()
{
    // The fallback is true, unlike the other flags here: synchronisation is on until someone turns
    // it off.
    return read_bool(kSyncEnabled, true);
}
void set_project_sync_enabled(bool flag)
{
    write_bool(kSyncEnabled, flag);
}

int get_project_sync_interval_minutes()
{
    Store s;
    const QVariant raw = s->value(key(kSyncIntervalMinutes));
    if (is_null(raw))
        return 0;
    // Text is accepted as well as integers: "15" gives 15, while "-5" and unreadable text both
    // give 0, which the callers see as no periodic check.
    return std::max(0, to_whole_number(raw).value_or(0));
}

void set_project_sync_interval_minutes(int minutes)
{
    Store s;
    s->setValue(key(kSyncIntervalMinutes), std::max(0, minutes));
}

std::optional<QDateTime> get_project_sync_last_daily_check_at()
{
    std::optional<QString> text;
    {
        Store s;
        text = stored_text(s->value(key(kSyncLastDailyCheckAt)));
    }
    if (!text)
        return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(text->trimmed(), Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    // Relabels the clock reading instead of converting it: a text ending in T09:30:00 becomes
    // 09:30 UTC whatever zone the machine is in. Texts with an offset or a Z do not come this way.
    if (parsed.timeSpec() == Qt::LocalTime) // written without an offset: UTC
        return QDateTime(parsed.date(), parsed.time(), QTimeZone::utc());
    return parsed;
}

void set_project_sync_last_daily_check_at(const std::optional<QDateTime> &value)
{
    Store s;
    if (!value || !value->isValid()) {
        s->remove(key(kSyncLastDailyCheckAt));
        return;
    }
    // A Qt date-time always names one instant (local time included), so it is
    // written with its own offset.
    const int offset = value->offsetFromUtc();
    // Pins the value to a fixed offset so that the clock reading and the offset in the text belong
    // together, even if the zone's rules change later.
    const QDateTime at = value->toOffsetFromUtc(offset);
    const auto twoDigits = [](int n) { return QString::number(n).rightJustified(2, u'0'); };
    QString text = at.date().toString(Qt::ISODate) + u'T' + at.time().toString(QStringLiteral("HH:mm:ss"));
    // 7 ms becomes ".007000"; without the padding it would read as seven tenths of a second. Whole
    // seconds get no fraction at all.
    if (at.time().msec() != 0) // microsecond precision in the text, Qt keeps milliseconds
        text += u'.' + QString::number(at.time().msec()).rightJustified(3, u'0') + QStringLiteral("000");
    // The sign is taken from the offset itself and the digits from its absolute value. -12600
    // seconds gives 210 minutes and so "-03:30"; working on the negative number would put signs
    // into both parts.
    const int minutes = std::abs(offset) / 60;
    text += (offset < 0 ? u'-' : u'+') + twoDigits(minutes / 60) + u':' + twoDigits(minutes % 60);
    s->setValue(key(kSyncLastDailyCheckAt), text);
}

// ---- organisation storage ------------------------------------------------

std::optional<OrgStorageConfig> get_org_storage_config(const QString &org_id)
{
    const auto group = org_group(org_id);
    if (!group)
        return std::nullopt;
    Store s;
    s->beginGroup(*group);

    // These go through the trimming helper, while the share path and SSL mode below are read as
    // stored, because set_org_storage_config saves them untouched.
    const auto host = normalize_org_storage_text(s->value(QStringLiteral("host")));
    const auto dbname = normalize_org_storage_text(s->value(QStringLiteral("dbname")));
    const auto user = normalize_org_storage_text(s->value(QStringLiteral("user")));
    const auto lastSuccess = normalize_org_storage_text(s->value(QStringLiteral("last_success_host")));
    const auto share = stored_text(s->value(QStringLiteral("tender_share_path")));
    const auto sslMode = stored_text(s->value(QStringLiteral("ssl_mode")));
    // The port is saved as text, and this turns it back into the int that OrgStorageConfig
    // promises. Zero is treated as not set, here and when saving.
    std::optional<int> port = to_whole_number(s->value(QStringLiteral("port")));
    if (port == 0)
        port.reset();

    // Older versions kept passwords and connection strings here; they must not survive a read.
    bool removed = false;
    // childKeys returns its own list, so removing keys inside the loop does not disturb it. This
    // makes the getter a writer as well: reading a configuration may change the store.
    for (const QString &k : s->childKeys()) {
        if (is_sensitive_settings_key(k)) {
            s->remove(k);
            removed = true;
        }
    }
    if (removed) {
        // Pushes the removal to disk at once instead of waiting for a later flush by QSettings.
        s->sync();
        VY_LOG_INFO("Removed legacy sensitive org storage keys from local settings for org_id={}", org_id);
    }

    const auto hasText = [](const std::optional<QString> &t) { return t && !t->isEmpty(); };
    // Tested before the default user is filled in; otherwise every organisation would seem to have
    // a configuration. A saved last successful host alone is enough to count as one.
    if (!host && !port && !dbname && !hasText(share) && !hasText(sslMode) && !user && !lastSuccess)
        return std::nullopt;

    OrgStorageConfig config;
    if (host)
        config.insert(QStringLiteral("host"), *host);
    if (port)
        config.insert(QStringLiteral("port"), *port);
    if (dbname)
        config.insert(QStringLiteral("dbname"), *dbname);
    config.insert(QStringLiteral("user"), user.value_or(kDefaultOrgUser));
    if (hasText(share))
        config.insert(QStringLiteral("tender_share_path"), *share);
    if (hasText(sslMode))
        config.insert(QStringLiteral("ssl_mode"), *sslMode);
    if (lastSuccess)
        config.insert(QStringLiteral("last_success_host"), *lastSuccess);

    // The default user is shown only beside a host or database name, so the log does not suggest a
    // connection that nobody set up.
    const QString shownUser = (host || dbname) ? user.value_or(kDefaultOrgUser) : QStringLiteral("-");
    VY_LOG_INFO("Loaded org storage config from local settings: host={} port={} db={} user={} unc={}", or_dash(host),
        or_dash(port), or_dash(dbname), shownUser, or_dash(hasText(share) ? share : std::nullopt));
    return config;
}

void set_org_storage_config(const QString &org_id, const std::optional<OrgStorageConfig> &config)
{
    const auto group = org_group(org_id);
    if (!group)
        return;
    // Clearing removes the whole group, including the last successful host. A configuration
    // holding only null values is not empty and takes the longer path below.
    if (!config || config->isEmpty()) {
        Store s;
        s->remove(*group);
        VY_LOG_INFO("Cleared org storage config from local settings for org_id={}", org_id);
        return;
    }

    // Secrets are filtered out before anything else looks at the configuration, so callers may
    // pass the in-memory form with its password.
    OrgStorageConfig safe;
    for (auto it = config->cbegin(); it != config->cend(); ++it)
        if (!is_sensitive_settings_key(it.key()))
            safe.insert(it.key(), it.value());

    // The older names are accepted as input, but values are saved only under the new ones, so a
    // configuration moves to the current names when it is saved.
    const auto host = normalize_org_storage_text(org_storage_value(safe, "host", "storage_pg_host"));
    const auto dbname = normalize_org_storage_text(org_storage_value(safe, "dbname", "storage_pg_dbname"));
    const auto user = normalize_org_storage_text(org_storage_value(safe, "user", "storage_pg_user"));
    const auto share = untouched_text(org_storage_value(safe, "tender_share_path"));
    const auto sslMode = untouched_text(org_storage_value(safe, "ssl_mode"));
    std::optional<int> port = to_whole_number(org_storage_value(safe, "port", "storage_pg_port"));
    if (port == 0)
        port.reset();
    const auto lastSuccess = normalize_org_storage_text(org_storage_value(safe, "last_success_host"));

    Store s;
    s->beginGroup(*group);
    // Clears sensitive keys already in the store, which the filter above cannot reach because it
    // sees only the new configuration.
    for (const QString &k : s->childKeys())
        if (is_sensitive_settings_key(k))
            s->remove(k);

    // Must follow the order of kOrgTextKeys: a swapped pair would compile and save, say, the user
    // under "dbname".
    const std::optional<QString> values[]
        = { host, port ? std::optional(QString::number(*port)) : std::nullopt, dbname, user, share, sslMode };
    // A value that is absent removes its key, so saving replaces these six settings as a whole and
    // leaves no remnant of the previous configuration.
    for (std::size_t i = 0; i < std::size(kOrgTextKeys); ++i) {
        const QString k = key(kOrgTextKeys[i]);
        if (values[i])
            s->setValue(k, *values[i]);
        else
            s->remove(k);
    }
    // Unlike the six above, an absent value leaves the saved host alone: a caller that edits the
    // settings without knowing this host does not lose it. set_last_success_org_storage_host with
    // a blank host removes it.
    if (lastSuccess)
        s->setValue(QStringLiteral("last_success_host"), *lastSuccess);
    s->endGroup();
    // Writes to disk now, so the settings survive if the program ends abruptly afterwards.
    s->sync();

    VY_LOG_INFO("Persisted org storage config: host={} port={} db={} user={} unc={} org_id={}", or_dash(host),
        or_dash(port), or_dash(dbname), or_dash(user), or_dash(share), org_id);
}

void clear_org_storage_config(const QString &org_id)
{
    set_org_storage_config(org_id, std::nullopt);
}

std::optional<QString> get_last_success_org_storage_host(const QString &org_id)
{
    const auto group = org_group(org_id);
    if (!group)
        return std::nullopt;
    Store s;
    s->beginGroup(*group);
    return normalize_org_storage_text(s->value(QStringLiteral("last_success_host")));
}

void set_last_success_org_storage_host(const QString &org_id, const QString &host)
{
    const auto group = org_group(org_id);
    if (!group)
        return;
    const auto normalised = normalize_org_storage_text(host);
    Store s;
    s->beginGroup(*group);
    if (normalised)
        s->setValue(QStringLiteral("last_success_host"), *normalised);
    else
        s->remove(QStringLiteral("last_success_host"));
    s->endGroup();
    s->sync();
}

bool should_prefer_local_org_host(const QString &server_host, const QString &local_host)
{
    // This comes first so that true always implies a usable local host; merge_org_storage_config
    // relies on it when it dereferences localHost without a check of its own.
    if (local_host.trimmed().isEmpty())
        return false;
    const QString server = server_host.trimmed();
    if (server.isEmpty())
        return true;
    // A server still answering with the placeholder host counts as unconfigured, and the local
    // host wins. Any other non-blank server host is kept.
    return is_one_of(DEFAULT_ORG_STORAGE_HOSTS, server);
}

// Starts from the server's settings, so its other fields, a password among them, pass through
// unchanged. Host and the remaining fields follow different rules: a local host may replace the
// server's, while the others only fill gaps.
OrgStorageConfig merge_org_storage_config(
    const std::optional<OrgStorageConfig> &server_config, const std::optional<OrgStorageConfig> &local_config)
{
    OrgStorageConfig result = server_config.value_or(OrgStorageConfig {});
    if (!local_config || local_config->isEmpty())
        return result;
    const OrgStorageConfig &local = *local_config;

    const auto serverHost = normalize_org_storage_text(org_storage_value(result, "host", "storage_pg_host"));
    const auto localHost = normalize_org_storage_text(org_storage_value(local, "host", "storage_pg_host"));
    const auto lastSuccess = normalize_org_storage_text(org_storage_value(local, "last_success_host"));

    // The host that last worked on this machine outranks even a real host from the server. The
    // result goes under "host", which org_storage_value reads before the older name, so it takes
    // effect even if the server used "storage_pg_host".
    if (lastSuccess)
        result.insert(QStringLiteral("host"), *lastSuccess);
    else if (should_prefer_local_org_host(serverHost.value_or(QString()), localHost.value_or(QString())))
        result.insert(QStringLiteral("host"), *localHost);

    for (const char *name : { "port", "dbname", "user", "tender_share_path", "ssl_mode" }) {
        const QString k = key(name);
        // Anything not null from the server stands, an empty text included. With port 5432 from
        // the server and 5433 saved locally the result keeps 5432; without a server port it
        // becomes 5433.
        if (!is_null(result.value(k)))
            continue;
        const QVariant saved = local.value(k);
        if (!is_null(saved))
            result.insert(k, saved);
    }
    return result;
}

} // namespace vy
