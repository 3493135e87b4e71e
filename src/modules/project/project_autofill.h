#pragma once

// The project form's autofill by purchase number, without its widgets: the
// request to the backend's purchase parser on the task pool with its
// time-out and staleness rules, the reading of the parser's answer into form
// values, the data-source texts, the failure messages, and the diagnostic
// copy of every answer in "parser_debug" of the application data folder.
//
// Everything here runs on the GUI thread except the request's worker.

#include "modules/core/task_pool.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace vy {

class BackendClient;

// --- data source --------------------------------------------------------------

inline const QString SOURCE_EIS_SOAP = QStringLiteral("eis_soap_ip");
inline const QString SOURCE_LEGACY_PARSER = QStringLiteral("eis_html_legacy");
inline const QString SOURCE_MANUAL = QStringLiteral("manual");
inline const QString SOURCE_ERROR = QStringLiteral("error");

// The label text of a data-source state (nothing: "Источник данных: —").
QString data_source_text(const std::optional<QString> &state);
// Shown while a request runs.
inline const QString DATA_SOURCE_REQUEST_TEXT = QStringLiteral("Источник данных: запрос к серверу…");

// "soap" (any case) gives SOURCE_EIS_SOAP; anything else SOURCE_LEGACY_PARSER.
QString source_for_parser_used(const QString &parser_used);

// --- reading an answer ----------------------------------------------------------

// "223" when the trimmed number has fewer than 18 characters, else "44".
QString parser_law_for(const QString &purchase_number);

// A date-time of an answer, as the wall time at UTC+3 (Qt::OffsetFromUTC):
// ISO 8601 with an offset (a trailing "Z" is UTC) converted to UTC+3, without
// one taken as written; else "date time" with "T" read as a blank and "/" as
// "-" (year-month-day, or day.month.year; H, H:M or H:M:S); else a bare date
// at 00:00. Nothing for anything else, the field then keeps its value.
std::optional<QDateTime> parse_autofill_datetime(const nlohmann::ordered_json &value);

// Money of an answer as the form shows it: "" for absent, empty or "-"; a
// number with two decimals and a point ("1234.50"); a text that reads as a
// number once blanks go and a comma is a point, the same; any other text as
// it stands.
QString format_autofill_money(const nlohmann::ordered_json &value);

// An answer's value as text: strings as they are, numbers and flags written
// out; "" for null and absent.
QString answer_text(const nlohmann::ordered_json &value);

// The parser's answer as the form keeps it.
struct AutofillAnswer {
    nlohmann::ordered_json raw = nlohmann::ordered_json::object(); // the whole answer
    nlohmann::ordered_json project = nlohmann::ordered_json::object(); // {} when absent or not an object
    QString parser_used; // lower-cased
    nlohmann::ordered_json debug; // as received (null when absent)
    QStringList provider_errors;
    QStringList warnings;

    bool has_project() const { return project.is_object() && !project.empty(); }
    // The entries parser_used, project and debug for the form's get_data.
    QVariantMap last_payload() const;
};

AutofillAnswer read_autofill_answer(const nlohmann::ordered_json &answer);

// What an answer's project puts on the form, field by field.
struct AutofillFill {
    QString name; // through norm_title
    std::optional<QString> tender_type; // only when the answer names one
    bool quotation_request = false; // the answer's type contains "запрос котиров"
    std::optional<QDateTime> tender_date; // auction_date
    std::optional<QDateTime> results_datetime;
    QString number;
    QString inn;
    std::optional<QDateTime> publication_date;
    std::optional<QDateTime> submission_end;
    // The eight text fields (through norm_text), by get_data key.
    QString customer_name;
    QString customer_address;
    QString customer_postal_address;
    QString organizer_name;
    QString organizer_address;
    QString organizer_postal_address;
    QString platform;
    QString city;
    QString nmck;
    QString bid_security;
    QString contract_security;
    // The text values as received (money as shown), for get_data; only the
    // non-empty ones.
    QMap<QString, QString> extras;
    QStringList source_keys; // the project's keys, sorted
};

AutofillFill map_autofill_project(const nlohmann::ordered_json &project);

// The get_data keys among number, name, inn, nmck and city that the fill
// leaves empty; their absence is worth a warning in the log.
QStringList missing_autofill_fields(const AutofillFill &fill);

// --- failures ---------------------------------------------------------------------

struct AutofillFailure {
    enum class Kind { Auth, RateLimit, NoClient, Other };
    Kind kind = Kind::Other;
    bool warning = true; // else an information box
    QString title;
    QString text;
};

AutofillFailure describe_autofill_failure(const std::exception_ptr &error, const QString &fallback_text = {});

// --- diagnostic copy --------------------------------------------------------------

// "parser_debug" in the application data folder, never the working
// directory, which may be a checkout or a program folder. Throws PathError
// when the application data folder cannot be made.
QString parser_debug_dir();

// "payload_<number>_<yyyyMMdd_HHmmss>.json". The number is the one the
// request was made for, never a text of the answer: only ASCII letters,
// digits and "-" are kept, everything else becomes "_", at most 64
// characters; "no_number" when nothing is left.
QString parser_debug_file_name(const QString &purchase_number, const QDateTime &utc_now);

// Writes the whole answer (UTF-8, non-ASCII kept, indent 2) into `dir`, by
// default parser_debug_dir() (created when missing), under
// parser_debug_file_name, with "_2", "_3" ... before ".json" when that name
// is taken, so that every answer keeps its own file. The file appears
// complete or not at all. Gives the path, or nothing after a logged failure.
std::optional<QString> write_parser_debug_copy(const nlohmann::ordered_json &answer, const QString &purchase_number,
    const QString &dir = {}, const QDateTime &utc_now = QDateTime::currentDateTimeUtc());

// --- the request --------------------------------------------------------------------

// The answer as it travels from the worker to the GUI thread.
struct ParserAnswer {
    nlohmann::ordered_json json;
};

// One form's autofill requests: at most one in flight, identified by a fresh
// task id; a 15 s time-out hands control back to the user and marks the
// request stale, and anything a stale or superseded request delivers later
// is dropped. Signals reach the owner on the GUI thread.
class PurchaseAutofill : public QObject {
    Q_OBJECT
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 15000;

    explicit PurchaseAutofill(QObject *parent = nullptr);
    ~PurchaseAutofill() override;

    void set_timeout_ms(int ms);
    int timeout_ms() const { return m_timer.interval(); }

    bool in_flight() const { return !m_task_id.isEmpty(); }
    const QString &task_id() const { return m_task_id; }
    // The purchase number of the request in flight or of the last one.
    const QString &purchase_number() const { return m_number; }

    // A new task id and the time-out running; nothing is sent yet.
    void begin();
    // Starts the time-out again for the request in flight.
    void restart_timer();
    // Sends the request begun with begin() through the client on the pool.
    void submit(std::shared_ptr<BackendClient> client, const QString &purchase_number);
    // Marks the request in flight stale and forgets it (the form closes, or
    // the request could not be sent).
    void abandon();

Q_SIGNALS:
    // The answer of the request in flight.
    void answered(const nlohmann::ordered_json &answer);
    // Its failure.
    void failed(const vy::TaskError &error);
    // The request in flight ended (after answered or failed).
    void ended();
    // No end came within the time-out; the request is forgotten.
    void timed_out();

private:
    void on_timeout();
    bool is_current(const QVariant &task_id) const;
    void forget();

    QTimer m_timer;
    QString m_task_id;
    QString m_number;
    TaskHandlePtr m_handle;
};

} // namespace vy

Q_DECLARE_METATYPE(vy::ParserAnswer)
