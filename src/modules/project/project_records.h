#pragma once

// The project and project-event records, their tables on the shared Base, and
// the row-level operations the project store builds on. Every operation works
// inside the caller's session and leaves the commit to it, unless it says
// otherwise; database failures escape as db::DbError.

#include "storage/base.h"
#include "modules/project/project_statuses.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace vy {

namespace db {
class Dialect;
class IndexedRow;
class RowColumns;
class Session;
}

// One tender project (table "projects"). Nullable texts are null QStrings.
// The four date-times with offset (publication_date, submission_end,
// tender_date, results_datetime) are QVariants as db::AwareDateTime reads
// them: null, a QDateTime with its offset, or stored text that does not read
// as a date-time.
struct Project {
    qint64 id = 0; // 0 until stored
    QString number;
    QString inn;
    QString name;
    QString status = statuses::NEW;
    QVariant publication_date;
    std::optional<QDate> start_date;
    QVariant submission_end;
    std::optional<QDate> application_deadline;
    QVariant tender_date; // stored in the column "auction_date"
    QVariant results_datetime;
    std::optional<QDate> result_date;
    std::optional<QDate> contract_deadline;
    QString tender_type;
    QString city;
    QString customer_name;
    QString customer_address;
    QString customer_postal_address;
    QString organizer_name;
    QString organizer_address;
    QString organizer_post_address;
    QString platform;
    QString nmck;
    QString bid_security;
    QString contract_security;
    QDateTime created_at; // naive UTC (Qt::UTC); set at insert when invalid
    bool archived = false;
    bool application_submitted = false;

    // Set in memory by the contract pages; never stored.
    std::optional<bool> expiring_soon;
    std::optional<int> contract_days_left;
    std::optional<bool> fully_shipped_contract;

    // The procedure time under its column's name.
    const QVariant &auction_date() const { return tender_date; }
    void set_auction_date(const QVariant &value);

    // Access by record attribute name ("tender_date" and "auction_date" name
    // the same value). get() gives a null QVariant for a null field and for an
    // unknown name; set() converts the value to the field's type (a date-time
    // with offset goes through AwareDateTime as a stored value would) and
    // gives false, changing nothing, for an unknown name or a value that does
    // not convert.
    QVariant get(const QString &attribute) const;
    bool set(const QString &attribute, const QVariant &value);
    // The stored attributes in column order ("tender_date", not "auction_date").
    static const QStringList &attributes();
};

// One audit event of a project (table "project_events").
struct ProjectEvent {
    qint64 id = 0;
    qint64 project_id = 0;
    QDateTime timestamp; // naive UTC (Qt::UTC); set at insert when invalid
    QString event_type;
    QString old_status;
    QString new_status;
    QString meta; // a JSON object as text, or null

    const QDateTime &created_at() const { return timestamp; }
};

db::Table projects_table();
db::Table project_events_table();
// Declares "projects" and "project_events" on the shared Base, with the
// repair run at every opening (the tender_type column an old schema lacks,
// then fill_missing_application_deadlines); repeatable.
void register_project_tables();

// A record from a row of "projects" as column name -> driver value (columns
// the record does not map, such as updated_source_at, are ignored), and the
// values to bind for each column but "id".
Project project_from_row(const QVariantMap &row);
QVariantMap project_to_row(const Project &project);

// Reads "projects" rows by column index, the columns matched to the record's
// fields once per query; gives what project_from_row gives for the same row
// as a map.
class ProjectRowReader {
public:
    explicit ProjectRowReader(const db::RowColumns &columns);
    Project read(const db::IndexedRow &row) const;

private:
    QList<int> m_field_columns; // per stored field, its column or -1
    int m_id_column = -1;
};

// The projects of a query of "projects" rows, in the order the rows come;
// room for `expected_rows` is made at once (a list grown row by row moves
// every project at each growth).
QList<Project> fetch_projects(
    db::Session &session, const QString &sql, const QVariantList &params = {}, qsizetype expected_rows = 0);
ProjectEvent project_event_from_row(const QVariantMap &row);

// Inserts the project and sets its id (and created_at when unset). A procedure
// type longer than an older database's column is cut to fit, with a warning.
qint64 insert_project(db::Session &session, Project &project);
// Writes every column of the stored project with the project's id.
void update_project_record(db::Session &session, const Project &project);
std::optional<Project> find_project(db::Session &session, qint64 id);
// Deletes the project and its events; false when there was no such project.
bool delete_project_record(db::Session &session, qint64 id);

// Inserts the event and sets its id (and timestamp when unset).
qint64 insert_project_event(db::Session &session, ProjectEvent &event);
// The events of one project, oldest timestamp first.
QList<ProjectEvent> project_events(db::Session &session, qint64 project_id);

// Gives every project whose submission end is set and whose application
// deadline is empty the working day before the submission end's date (the
// date in the offset the value is stored with). A submission end that reads
// as neither a date nor a date-time is left alone. Commits the session when
// at least one project changed; gives the number changed.
int fill_missing_application_deadlines(db::Session &session);
// The projects that repair mends, as a condition on "projects" in a dialect:
// a submission end and no deadline (on SQLite a blank text counts as none; a
// PostgreSQL date cannot be blank). A partial index over the same condition
// lets the repair read only those rows, normally none.
QString missing_application_deadline_condition(const db::Dialect &dialect);

// The length a text column enforces in the session's database, or nothing
// (no limit, a missing column, or a dialect that enforces none).
std::optional<int> column_max_length(db::Session &session, const QString &table, const QString &column);
// The value cut to the column's enforced length in characters (never inside
// a surrogate pair), with a warning when it had to be cut; older organisation
// schemas may keep a narrower column than the one declared now.
QString fit_text_to_column(db::Session &session, const QString &table, const QString &column, const QString &value);
// The first `max_chars` characters (code points) of the text.
QString cut_to_characters(const QString &text, int max_chars);

} // namespace vy

// Every member moves by a plain copy of its bytes: lists of projects grow and
// shift without running a constructor for each of them.
Q_DECLARE_TYPEINFO(vy::Project, Q_RELOCATABLE_TYPE);
