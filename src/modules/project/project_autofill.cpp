/*
 * Fetches a purchase from the backend's parser and turns its JSON into form values.
 * PurchaseAutofill runs the request on a pool worker and hands the answer over by signal;
 * read_autofill_answer then splits such an answer into its parts, and map_autofill_project makes
 * texts, dates and money of the project part. The readers are lenient: an unreadable date gives
 * nothing and an unreadable amount stays as text, so one bad value does not spoil the rest. The
 * request's state is the task id, the handle and the timer. A delivery counts while its task id is
 * the current one, so state is cleared before the closing signals go out.
 */
#include "modules/project/project_autofill.h"

#include "platform/edition.h"
#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "log/log.h"
#include "modules/common/user_error.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_errors.h"
#include "modules/core/json_variant.h"
#include "modules/project/money.h"
#include "modules/project/project_utils.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimeZone>
#include <QUuid>
#include <algorithm>
#include <string>

namespace vy {

using Json = nlohmann::ordered_json;

namespace {

constexpr int kMoscowOffsetSeconds = 3 * 3600;

// Labels the given wall time with the fixed UTC+3 offset and converts nothing; a moment in another
// offset has to be converted before it comes here.
QDateTime at_moscow(const QDate &date, const QTime &time)
{
    return QDateTime(date, time, QTimeZone(kMoscowOffsetSeconds));
}

bool is_blank(const QString &text)
{
    return text.trimmed().isEmpty();
}

// The first of the keys whose value is not blank.
Json first_non_empty(const Json &project, std::initializer_list<const char *> keys)
{
    // Blankness is judged on the written-out value, so 0 and false count as filled ("0", "false"),
    // and so does "-", which therefore stops the search for a later key.
    for (const char *key : keys) {
        const auto it = project.find(key);
        if (it != project.end() && !it->is_null() && !is_blank(answer_text(*it)))
            return *it;
    }
    // A null value reads as "" in answer_text and as no date in parse_autofill_datetime, so
    // callers need no separate check for a missing key.
    return Json();
}

std::optional<QDateTime> parse_iso(const QString &text)
{
    // Groups 1-3 are the date, 4-6 the time, 7 the "Z", 8-10 the sign, hours and minutes of the
    // offset. Fractions of a second are matched but not captured, so they are dropped. An offset
    // is accepted only after a time, and it needs its minutes.
    static const QRegularExpression iso(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,]\d{1,9})?)?)?(?:(Z)|([+-])(\d{2}):?(\d{2}))?)?$)"));
    const QRegularExpressionMatch m = iso.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Groups that took no part in the match are empty and convert to 0, so a bare date gets
    // 00:00:00 and "10:30" gets zero seconds.
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    // The pattern checks digit counts only; a date such as 2024-02-30 or a time such as 24:00 is
    // refused here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    if (m.captured(7).isEmpty() && m.captured(8).isEmpty())
        return at_moscow(date, time);
    int offset = 0;
    if (!m.captured(8).isEmpty()) {
        const int hours = m.captured(9).toInt();
        const int minutes = m.captured(10).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds; a "Z" skips this block and keeps
        // offset 0.
        offset = (hours * 3600 + minutes * 60) * (m.captured(8) == QLatin1String("-") ? -1 : 1);
    }
    const QDateTime moment(date, time, QTimeZone(offset));
    const QDateTime local = moment.toOffsetFromUtc(kMoscowOffsetSeconds);
    // The date is taken from the converted moment because the shift can cross midnight:
    // 2024-05-01T22:30:00Z becomes 2 May, 01:30. Building it through at_moscow gives the result
    // the same kind of time zone as the other branches.
    return at_moscow(local.date(), QTime(local.time().hour(), local.time().minute(), local.time().second()));
}

// A dash selects year-month-day, anything else day.month.year: "5.3.2024" is 5 March. The caller
// has already turned "/" into "-", so "2024/3/5" is read while "05/03/2024" is not, its year being
// last.
std::optional<QDate> parse_date_part(const QString &text)
{
    static const QRegularExpression ymd(QStringLiteral(R"(^(\d{4})-(\d{1,2})-(\d{1,2})$)"));
    static const QRegularExpression dmy(QStringLiteral(R"(^(\d{1,2})\.(\d{1,2})\.(\d{4})$)"));
    QDate date;
    if (text.contains(QLatin1Char('-'))) {
        const QRegularExpressionMatch m = ymd.match(text);
        if (m.hasMatch())
            date = QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    } else {
        const QRegularExpressionMatch m = dmy.match(text);
        if (m.hasMatch())
            date = QDate(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
    }
    // A default QDate is invalid, so a text that did not match and a date that does not exist both
    // end as nothing.
    return date.isValid() ? std::optional(date) : std::nullopt;
}

// Missing minutes and seconds count as 0, so "9" is 09:00:00; a value out of range, such as
// "24:00", gives nothing.
std::optional<QTime> parse_time_part(const QString &text)
{
    static const QRegularExpression hms(QStringLiteral(R"(^(\d{1,2})(?::(\d{1,2})(?::(\d{1,2}))?)?$)"));
    const QRegularExpressionMatch m = hms.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QTime time(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    return time.isValid() ? std::optional(time) : std::nullopt;
}

// QChar::isSpace also covers no-break spaces, which often group thousands in amounts, so "1 234"
// closes up whichever blank it holds.
QString without_blanks(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!c.isSpace())
            out += c;
    }
    return out;
}

// A single value that is not an array becomes a list of one, and null an empty list. Items of an
// array are not filtered: a null item leaves an empty string in the list.
QStringList texts_of_list(const Json &value)
{
    QStringList out;
    if (value.is_array()) {
        for (const Json &item : value)
            out << (item.is_string() ? QString::fromStdString(item.get<std::string>()) : answer_text(item));
    } else if (!value.is_null()) {
        out << answer_text(value);
    }
    return out;
}

} // namespace

// --- data source ----------------------------------------------------------------

QString data_source_text(const std::optional<QString> &state)
{
    // An empty optional compares unequal to every constant, so it falls through to the dash at the
    // end, as does an unknown state.
    if (state == SOURCE_EIS_SOAP)
        return QStringLiteral("Источник данных: ЕИС (машиночитаемые данные, SOAP)");
    if (state == SOURCE_LEGACY_PARSER)
        return QStringLiteral("Источник данных: ЕИС (HTML, резервный парсер)");
    if (state == SOURCE_MANUAL)
        return QStringLiteral("Источник данных: ввод вручную");
    if (state == SOURCE_ERROR)
        return QStringLiteral("Источник данных: нет данных (ошибка)");
    return QStringLiteral("Источник данных: —");
}

QString source_for_parser_used(const QString &parser_used)
{
    return parser_used.trimmed().toLower() == QLatin1String("soap") ? SOURCE_EIS_SOAP : SOURCE_LEGACY_PARSER;
}

// --- reading an answer --------------------------------------------------------------

QString parser_law_for(const QString &purchase_number)
{
    // The length alone decides: an empty number gives "223", one of 19 characters "44".
    return purchase_number.trimmed().size() < 18 ? QStringLiteral("223") : QStringLiteral("44");
}

QString answer_text(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return QString();
    case Json::value_t::string:
        return QString::fromStdString(value.get<std::string>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        // Numbers, arrays and objects are written as compact JSON with non-ASCII characters kept.
        // The replace handler puts a substitute character for invalid UTF-8, where the default
        // handler would throw.
        return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

std::optional<QDateTime> parse_autofill_datetime(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // The strict ISO form goes first because it is the one that understands an offset; the looser
    // forms below take the time as written.
    if (const auto iso = parse_iso(text))
        return iso;
    // This lets through dates ISO refuses for their single digits: "2024/3/5T9:05" becomes
    // "2024-3-5 9:05" and is then read in two parts.
    text.replace(QLatin1Char('T'), QLatin1Char(' ')).replace(QLatin1Char('/'), QLatin1Char('-'));
    static const QRegularExpression blanks(QStringLiteral(R"(\s+)"));
    const qsizetype space = text.indexOf(blanks);
    if (space >= 0) {
        const QString date_part = text.left(space);
        const QString time_part = text.mid(space).trimmed();
        const auto date = parse_date_part(date_part);
        const auto time = parse_time_part(time_part);
        // Both parts must be readable. A good date with a bad time gives nothing rather than a
        // midnight the answer did not state.
        if (date && time)
            return at_moscow(*date, *time);
        return std::nullopt;
    }
    if (const auto date = parse_date_part(text))
        return at_moscow(*date, QTime(0, 0));
    return std::nullopt;
}

QString format_autofill_money(const Json &value)
{
    if (value.is_null())
        return QString();
    if (value.is_number_integer()) {
        // from_integer takes a signed 64-bit value, so unsigned numbers go through their text,
        // which keeps those above 9223372036854775807 exact. At most 20 digits arise, well under
        // Decimal::MAX_DIGITS.
        const auto d = value.is_number_unsigned() ? Decimal::parse(QString::number(value.get<quint64>()))
                                                  : std::optional(Decimal::from_integer(value.get<qint64>()));
        if (d)
            return d->rounded(2).to_plain_text();
    }
    if (value.is_number_float()) {
        // The double is rounded by its shortest decimal text, half to even, so 2.665 gives "2.66"
        // whatever its binary error.
        if (const auto d = Decimal::from_double(value.get<double>()))
            return d->rounded(2).to_plain_text();
        return answer_text(value);
    }
    const QString text = answer_text(value);
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String("-"))
        return QString();
    if (const auto d = Decimal::parse(trimmed))
        return d->rounded(2).to_plain_text();
    // "1 234,5" becomes "1234.5" and is shown as "1234.50". With both separators, "1.234,56" turns
    // into "1.234.56", which Decimal::parse refuses, so the text stays as received.
    QString cleaned = without_blanks(trimmed);
    cleaned.replace(QLatin1Char(','), QLatin1Char('.'));
    if (const auto d = Decimal::parse(cleaned))
        return d->rounded(2).to_plain_text();
    // The untrimmed original is returned, so words such as a note in place of a sum reach the form
    // unchanged.
    return text;
}

QVariantMap AutofillAnswer::last_payload() const
{
    QVariantMap out;
    out.insert(QStringLiteral("parser_used"), parser_used);
    out.insert(QStringLiteral("project"), json_to_variant(project));
    out.insert(QStringLiteral("debug"), json_to_variant(debug));
    return out;
}

AutofillAnswer read_autofill_answer(const Json &answer)
{
    // The defaults hold for anything missing or of the wrong shape: an answer that is not an
    // object gives an empty project, for which has_project() is false.
    AutofillAnswer out;
    if (!answer.is_object())
        return out;
    out.raw = answer;
    if (const auto it = answer.find("project"); it != answer.end() && it->is_object())
        out.project = *it;
    if (const auto it = answer.find("parser_used"); it != answer.end())
        out.parser_used = answer_text(*it).trimmed().toLower();
    if (const auto it = answer.find("debug"); it != answer.end())
        out.debug = *it;
    if (const auto it = answer.find("provider_errors"); it != answer.end())
        out.provider_errors = texts_of_list(*it);
    if (const auto it = answer.find("warnings"); it != answer.end())
        out.warnings = texts_of_list(*it);
    return out;
}

AutofillFill map_autofill_project(const Json &project)
{
    AutofillFill fill;
    if (!project.is_object())
        return fill;
    const auto text
        = [&](std::initializer_list<const char *> keys) { return answer_text(first_non_empty(project, keys)); };

    fill.name = norm_title(text({ "name" }));
    if (const QString type = text({ "tender_type" }); !is_blank(type)) {
        fill.tender_type = type;
        // The type is lower-cased first and compared with a cut-off word, so "Запрос котировок"
        // and other endings match alike.
        fill.quotation_request = type.toLower().contains(QStringLiteral("запрос котиров"));
    }
    fill.tender_date = parse_autofill_datetime(first_non_empty(project, { "auction_date" }));
    // The fallback key is tried when the first is blank, not when it is unreadable: a garbled
    // results_datetime hides a good result_date.
    fill.results_datetime = parse_autofill_datetime(first_non_empty(project, { "results_datetime", "result_date" }));
    fill.number = text({ "number" });
    fill.inn = text({ "inn" });
    fill.publication_date = parse_autofill_datetime(first_non_empty(project, { "publication_date" }));
    fill.submission_end
        = parse_autofill_datetime(first_non_empty(project, { "submission_end", "application_deadline" }));

    // One row per text field: the key under which extras keeps it, the answer's keys in order of
    // preference, and the member to fill. For the platform, the address in platform_url is used
    // when both names are blank.
    struct TextField {
        const char *key;
        std::initializer_list<const char *> sources;
        QString AutofillFill::*field;
    };
    const TextField texts[] = {
        { "customer_name", { "customer_name" }, &AutofillFill::customer_name },
        { "customer_address", { "customer_address" }, &AutofillFill::customer_address },
        { "customer_postal_address", { "customer_postal_address" }, &AutofillFill::customer_postal_address },
        { "organizer_name", { "organizer_name" }, &AutofillFill::organizer_name },
        { "organizer_address", { "organizer_address" }, &AutofillFill::organizer_address },
        { "organizer_postal_address", { "organizer_postal_address", "organizer_post_address" },
            &AutofillFill::organizer_postal_address },
        { "platform", { "platform", "platform_name", "platform_url" }, &AutofillFill::platform },
        { "city", { "city" }, &AutofillFill::city },
    };
    for (const TextField &t : texts) {
        const QString received = text(t.sources);
        fill.*t.field = norm_text(received);
        // The form member holds the norm_text result while extras keeps the text as received. A
        // lone "-" is left out of extras as a placeholder for no value.
        if (!is_blank(received) && received.trimmed() != QLatin1String("-"))
            fill.extras.insert(QString::fromLatin1(t.key), received);
    }

    struct MoneyField {
        const char *key;
        QString AutofillFill::*field;
    };
    const MoneyField money[] = {
        { "nmck", &AutofillFill::nmck },
        { "bid_security", &AutofillFill::bid_security },
        { "contract_security", &AutofillFill::contract_security },
    };
    for (const MoneyField &m : money) {
        const auto it = project.find(m.key);
        // Each amount has a single source key. An absent key gives "" here, and null is handled by
        // format_autofill_money; extras then stores the formatted text, not the received one.
        fill.*m.field = it == project.end() ? QString() : format_autofill_money(*it);
        if (const QString shown = fill.*m.field; !is_blank(shown) && shown.trimmed() != QLatin1String("-"))
            fill.extras.insert(QString::fromLatin1(m.key), shown);
    }

    for (auto it = project.begin(); it != project.end(); ++it)
        fill.source_keys << QString::fromStdString(it.key());
    // ordered_json iterates in the order of the answer, so sorting makes the list the same for the
    // same set of keys.
    std::sort(fill.source_keys.begin(), fill.source_keys.end());
    return fill;
}

QStringList missing_autofill_fields(const AutofillFill &fill)
{
    QStringList missing;
    // The rows point into the caller's fill and are used up before the function returns, so no
    // strings are copied.
    const std::pair<const char *, const QString *> checks[] = {
        { "number", &fill.number },
        { "name", &fill.name },
        { "inn", &fill.inn },
        { "nmck", &fill.nmck },
        { "city", &fill.city },
    };
    for (const auto &[key, value] : checks) {
        if (is_blank(*value))
            missing << QString::fromLatin1(key);
    }
    return missing;
}

// --- failures ---------------------------------------------------------------------

AutofillFailure describe_autofill_failure(const std::exception_ptr &error, const QString &fallback_text)
{
    // The exception is rethrown to sort it by type. The first matching handler wins, so the
    // std::exception handler must stay below the typed ones or their messages would be lost.
    static const QString kError = QStringLiteral("Ошибка");
    AutofillFailure out { AutofillFailure::Kind::Other, true, kError, QString() };
    // The fallback survives when there is no exception at all, or one of a type none of the
    // handlers names.
    QString text = fallback_text;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const BackendAuthError &) {
        return { AutofillFailure::Kind::Auth, true, kError, QStringLiteral("Нужно войти заново") };
    } catch (const BackendRateLimitError &e) {
        // With a retry time of 30 the text reads "Слишком часто. Повторите через 30 сек."; without
        // one it ends after "Повторите". These fixed sentences return at once and skip the
        // filtering below.
        QString message = QStringLiteral("Слишком часто. Повторите");
        if (e.retry_after())
            message += QStringLiteral(" через ") + QString::number(*e.retry_after()) + QStringLiteral(" сек");
        return { AutofillFailure::Kind::RateLimit, true, QStringLiteral("Слишком часто"), message + QLatin1Char('.') };
    } catch (const BackendClientMissing &) {
        return { AutofillFailure::Kind::NoClient, false, QStringLiteral("Недоступно"),
            QStringLiteral("Функция недоступна в Single версии") };
    } catch (const FeatureUnavailableInSingle &) {
        return { AutofillFailure::Kind::NoClient, false, QStringLiteral("Недоступно"),
            QStringLiteral("Функция недоступна в Single версии") };
    } catch (const BackendError &e) {
        text = e.message();
    } catch (const BackendFormatError &e) {
        text = e.message();
    } catch (const BackendValueError &e) {
        text = e.message();
    } catch (const BackendConfigurationError &e) {
        text = e.message();
    } catch (const std::exception &e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
    }
    // Internal and English texts stay in the log; the user gets the sentence.
    const UserFacingError shown
        = user_facing_text(text, QStringLiteral("Не удалось заполнить данные: ошибка парсера."));
    // The details hold what the user does not see, so the log is where the cause can be found.
    if (!shown.details.isEmpty())
        VY_LOG_WARNING("Autofill failure shown as the generic text: {}", shown.details);
    out.text = shown.text;
    return out;
}

// --- diagnostic copy --------------------------------------------------------------

QString parser_debug_dir()
{
    return QDir(get_app_data_dir()).filePath(QStringLiteral("parser_debug"));
}

QString parser_debug_file_name(const QString &purchase_number, const QDateTime &utc_now)
{
    constexpr int kMaxNumberChars = 64;
    QString number;
    for (const QChar c : purchase_number.trimmed()) {
        if (number.size() >= kMaxNumberChars)
            break;
        const char16_t u = c.unicode();
        // Explicit ASCII ranges rather than isLetterOrNumber, which would let Cyrillic through.
        // Dots and slashes become "_" as well: "№ 12/3" gives "__12_3".
        const bool keep = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || u == u'-';
        number += keep ? c : QLatin1Char('_');
    }
    if (number.isEmpty())
        number = QStringLiteral("no_number");
    // The time is converted to UTC and has whole seconds, so two answers for one number within a
    // second get the same name; write_parser_debug_copy then adds a suffix.
    return QStringLiteral("payload_") + number + QLatin1Char('_')
        + utc_now.toUTC().toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".json");
}

std::optional<QString> write_parser_debug_copy(
    const Json &answer, const QString &purchase_number, const QString &given_dir, const QDateTime &utc_now)
{
    // Declared outside the try so that the handler can name the folder in the log.
    QString dir = given_dir;
    try {
        // The default folder is looked up inside the try, so a std::exception from it is logged
        // and gives nothing, like a failed write, and does not disturb the autofill.
        if (dir.isEmpty())
            dir = parser_debug_dir();
        if (!QDir().mkpath(dir))
            throw std::runtime_error("cannot create folder " + dir.toStdString());
        const QDir folder(dir);
        const QString name = parser_debug_file_name(purchase_number, utc_now);
        const QString stem = name.chopped(5); // without ".json"
        // exists() follows links and reports a dangling one as absent; the isSymLink() test makes
        // such a name count as taken too.
        const auto taken = [](const QString &path) {
            const QFileInfo info(path);
            return info.exists() || info.isSymLink();
        };
        QString path = folder.filePath(name);
        // The plain name is tried first, then "_2" up to "_1000"; if all of them are taken the
        // loop throws, which bounds the search in a crowded folder.
        for (int n = 2; taken(path); ++n) {
            if (n > 1000)
                throw std::runtime_error("no free file name for " + name.toStdString());
            path = folder.filePath(stem + QLatin1Char('_') + QString::number(n) + QStringLiteral(".json"));
        }
        const std::string text = answer.dump(2, ' ', false, Json::error_handler_t::replace);
        // QSaveFile writes to a temporary file and puts it in place on commit(). Each throw before
        // that leaves the target name untouched.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error(file.errorString().toStdString());
        if (file.write(text.data(), qint64(text.size())) != qint64(text.size()))
            throw std::runtime_error(file.errorString().toStdString());
        if (!file.commit())
            throw std::runtime_error(file.errorString().toStdString());
        VY_LOG_INFO("JSON парсера сохранён: {}", path);
        return path;
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to save parser JSON into {}: {}", dir, e.what());
        return std::nullopt;
    }
}

// --- the request ----------------------------------------------------------------------

PurchaseAutofill::PurchaseAutofill(QObject *parent)
    : QObject(parent)
{
    // Single shot, so one start gives at most one time-out; starting it again while it runs begins
    // the interval anew.
    m_timer.setSingleShot(true);
    m_timer.setInterval(DEFAULT_TIMEOUT_MS);
    connect(&m_timer, &QTimer::timeout, this, &PurchaseAutofill::on_timeout);
}

PurchaseAutofill::~PurchaseAutofill()
{
    // The worker may still be running. It holds its own client and number and does not touch this
    // object, so marking the task stale is enough.
    abandon();
}

void PurchaseAutofill::set_timeout_ms(int ms)
{
    // Negative values become 0, with which the timer fires as soon as the event loop gets to it.
    m_timer.setInterval(std::max(0, ms));
}

void PurchaseAutofill::begin()
{
    // The old handle is marked stale before the new id is set, so whatever the superseded request
    // still delivers fails is_current().
    if (m_handle)
        m_handle->mark_stale();
    m_handle.reset();
    m_task_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The time-out runs from here, so work done between begin() and submit() uses it up unless
    // restart_timer() is called.
    m_timer.start();
}

void PurchaseAutofill::restart_timer()
{
    // Without a request the timer must stay off, as there would be nothing to time out.
    if (in_flight())
        m_timer.start();
}

void PurchaseAutofill::submit(std::shared_ptr<BackendClient> client, const QString &purchase_number)
{
    // A caller that skipped begin() still gets an id and a running time-out; after begin() the
    // existing id is kept.
    if (!in_flight())
        begin();
    m_number = purchase_number.trimmed();
    // The worker captures this copy, not the member, which the GUI thread may change or destroy
    // meanwhile.
    const QString number = m_number;
    // The qualification is needed: inside the class, the plain name would find the member
    // submit().
    m_handle = vy::submit(
        [client = std::move(client), number](TaskHandle &) -> QVariant {
            const QString law = parser_law_for(number);
            VY_LOG_INFO("Backend parser request: number={} law={}", number, law);
            const QString strategy = get_parser_strategy();
            // Every failure is rethrown so that it reaches the task's error signal. Expired
            // sign-in and rate limits pass without an error line in the log, unlike the other
            // exceptions.
            try {
                return QVariant::fromValue(ParserAnswer { client->parse_purchase(law, number, strategy) });
            } catch (const BackendAuthError &) {
                throw;
            } catch (const BackendRateLimitError &) {
                throw;
            } catch (const std::exception &e) {
                VY_LOG_ERROR("Backend parser request failed: {}", log::describe_exception(e));
                throw;
            }
        },
        m_task_id);
    connect(m_handle.get(), &TaskHandle::result, this, [this](const QVariant &task_id, const QVariant &value) {
        if (is_current(task_id))
            Q_EMIT answered(value.value<ParserAnswer>().json);
    });
    connect(m_handle.get(), &TaskHandle::error, this, [this](const QVariant &task_id, const TaskError &error) {
        if (is_current(task_id))
            Q_EMIT failed(error);
    });
    connect(m_handle.get(), &TaskHandle::finished, this, [this](const QVariant &task_id) {
        if (!is_current(task_id))
            return;
        // State is cleared before ended() goes out, so a slot sees in_flight() as false and may
        // call begin() without its new id being wiped. If a slot of answered() or failed() already
        // abandoned or replaced the request, the check above stops here and ended() is not
        // emitted.
        forget();
        Q_EMIT ended();
    });
}

void PurchaseAutofill::abandon()
{
    // No signal is emitted, so the caller has to restore its own state; calling this with nothing
    // in flight does no harm.
    if (m_handle)
        m_handle->mark_stale();
    forget();
}

bool PurchaseAutofill::is_current(const QVariant &task_id) const
{
    // The id test rejects a superseded request, the stale test one that was given up, and
    // in_flight() keeps an empty id from matching an empty one.
    return in_flight() && m_handle && !m_handle->is_stale() && task_id.toString() == m_task_id;
}

void PurchaseAutofill::forget()
{
    // Stopping the timer keeps timed_out() from following a request that has ended. m_number is
    // kept on purpose, as purchase_number() also answers for the last request.
    m_timer.stop();
    m_task_id.clear();
    m_handle.reset();
}

void PurchaseAutofill::on_timeout()
{
    if (!in_flight())
        return;
    VY_LOG_WARNING("Таймаут автозаполнения — возврат управления пользователю");
    // A failure to mark the task must not keep the form waiting. forget() clears the id in either
    // case, so late deliveries are dropped even then.
    try {
        if (m_handle)
            m_handle->mark_stale();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to mark the autofill task stale: {}", e.what());
    }
    // Cleared before the signal so that a slot can start the next request at once. The late finish
    // of this task no longer matches, so ended() does not follow timed_out().
    forget();
    Q_EMIT timed_out();
}

} // namespace vy
