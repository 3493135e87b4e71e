/*
 * Creates, updates, archives, restores, deletes and lists the rows of the projects table, and
 * records events for changes along the way. A write opens its own session, saves, commits, and
 * then clears the shared list cache, so the next list read goes back to the database. Application
 * flag and status are tied in both directions: update_project lets the flag move the status, while
 * set_status lets the status set the flag. List reads go through the cache, and a long active list
 * is fetched in two parts around a row remembered from the previous read. Failed writes are logged
 * and answered with an empty optional, while failed list reads are logged and thrown on.
 */
#include "modules/project/project_model.h"

#include "storage/aware_datetime.h"
#include "log/log.h"
#include "modules/core/concurrent_step.h"
#include "modules/project/field_registry.h"
#include "modules/project/project_status_service.h"
#include "modules/project/project_utils.h"

#include <QMutexLocker>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <utility>

namespace vy {

namespace {

const QString kProjectsTable = QStringLiteral("projects");
const QString kEventsTable = QStringLiteral("project_events");
// Key of the flag both in payloads and in the recorded changes; update_project takes it out of the
// payload and handles it apart from the other fields.
const QString kApplicationSubmitted = QStringLiteral("application_submitted");

// A failing store operation is logged and answers "nothing"; the callers
// treat that as the failure.
template <typename R, typename F> std::optional<R> guarded(const char *operation, F &&f)
{
    // R has to be named by the caller, since it cannot be deduced from the function passed in. A
    // function that answers nullopt for a missing row looks the same to the caller as one that
    // threw; only the log tells them apart.
    try {
        return std::forward<F>(f)();
    } catch (const std::exception &e) {
        VY_LOG_CRITICAL("ProjectModel.{} failed: {}", operation, e.what());
    } catch (...) {
        VY_LOG_CRITICAL("ProjectModel.{} failed: unknown exception", operation);
    }
    return std::nullopt;
}

QString part_or_unknown(const QString &s)
{
    return s.isEmpty() ? QStringLiteral("<unknown>") : s;
}

// Builds the text that names the database in the log. Only host, port, database and user are taken
// from a server URL, so a password in it does not reach the log.
QString make_db_label(const db::SessionFactory &factory)
{
    const QString role = factory.vy_db_role();
    const db::EnginePtr &engine = factory.engine();
    if (!engine)
        return role + QStringLiteral(" <unknown>");
    const QString url = engine->url();
    if (engine->driver() == QLatin1String("QSQLITE")) {
        static const QString prefix = QStringLiteral("sqlite:///");
        const QString path = url.startsWith(prefix) ? url.mid(prefix.size()) : QString();
        return QStringLiteral("%1 sqlite=%2").arg(role, part_or_unknown(path));
    }
    const QUrl u(url);
    if (!u.isValid() || u.host().isEmpty())
        return role + QStringLiteral(" <unknown>");
    // QUrl answers -1 when the URL names no port, which ends up as <unknown> in the label.
    const QString port = u.port() > 0 ? QString::number(u.port()) : QString();
    QString database = u.path();
    if (database.startsWith(QLatin1Char('/')))
        database.remove(0, 1);
    return QStringLiteral("%1 host=%2 port=%3 db=%4 user=%5")
        .arg(role, part_or_unknown(u.host()), part_or_unknown(port), part_or_unknown(database),
            part_or_unknown(u.userName()));
}

// A payload value that an update skips: null, or text that is blank.
bool is_blank(const QVariant &v)
{
    // Zero and false are not blank, so an update can still write them. The text test comes on top
    // of isNull because an empty string need not be a null variant.
    if (!v.isValid() || v.isNull())
        return true;
    return v.typeId() == QMetaType::QString && v.toString().trimmed().isEmpty();
}

// A field value as the change log records it: dates and date-times as ISO text.
QVariant change_value(const QVariant &v)
{
    // Nulls of different types all become one invalid variant, so a null date and a null text do
    // not count as a change when the two sides are compared.
    if (!v.isValid() || v.isNull())
        return {};
    if (v.typeId() == QMetaType::QDate)
        return v.toDate().toString(Qt::ISODate);
    if (v.typeId() == QMetaType::QDateTime)
        return db::AwareDateTime::format(v.toDateTime());
    return v;
}

// Two date-times of one instant; their offsets may differ.
bool same_instant(const QVariant &a, const QVariant &b)
{
    // QDateTime compares the moment, not the written form: 12:00 at +03:00 equals 09:00 UTC. Two
    // invalid date-times answer false and are left to the ordinary comparison.
    return a.typeId() == QMetaType::QDateTime && b.typeId() == QMetaType::QDateTime && a.toDateTime().isValid()
        && a.toDateTime() == b.toDateTime();
}

QVariantMap change_entry(const QVariant &old_value, const QVariant &new_value)
{
    return { { QStringLiteral("old"), old_value }, { QStringLiteral("new"), new_value } };
}

// The statuses the application flag itself sets, and the first statuses of
// the two flows, from which a ticked flag moves a project on.
bool is_flag_set_status(const QString &status)
{
    // Unticking the flag resets the status only from one of these, and set_status turns the flag
    // on when a project enters one of them. A new status that the tick can set has to be added
    // here too, or unticking would not undo it.
    return status == statuses::PREPARING_AUCTION || status == statuses::QUOTATION_SUBMITTED
        || status == statuses::APPLICATION_SUBMITTED;
}

bool is_flow_start(const QString &status)
{
    return status == statuses::NEW || status == statuses::QUOTATION_NEW;
}

QString submitted_status_for(const Project &project)
{
    // The auction test comes first, so it wins if both tests hold; a project that is neither gets
    // the general status. Each result is accepted by is_flag_set_status, which is what lets a
    // later untick take it back.
    if (is_auction(project))
        return statuses::PREPARING_AUCTION;
    if (is_quotation(project))
        return statuses::QUOTATION_SUBMITTED;
    return statuses::APPLICATION_SUBMITTED;
}

// The stored row after a commit; the written record when the re-read fails,
// since the change itself is saved.
Project reloaded(db::Session &session, const Project &written)
{
    // A row that is no longer found ends the same way as a failed read: the caller gets the record
    // as it was written.
    try {
        if (auto stored = find_project(session, written.id))
            return *stored;
    } catch (const std::exception &e) {
        VY_LOG_WARNING("[projects] re-read of project {} after commit failed: {}", written.id, e.what());
    }
    return written;
}

} // namespace

// The label is made from m_factory because the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so m_factory must stay declared before
// m_db_label.
ProjectModel::ProjectModel(db::SessionFactory factory, Clock clock)
    : m_factory(std::move(factory))
    , m_db_label(make_db_label(m_factory))
    , m_cache(std::move(clock))
{
    VY_LOG_INFO("[projects] Active workspace DB = {}", m_factory.vy_db_role());
    VY_LOG_INFO("ProjectModel инициализирован");
}

void ProjectModel::set_change_notifier(ChangeNotifier notifier)
{
    QMutexLocker lock(&m_notifier_mutex);
    m_notifier = std::move(notifier);
}

void ProjectModel::notify(const QSet<QString> &tables, const QString &source)
{
    // The callback is copied under the lock and called outside it, so a slow callback does not
    // block set_change_notifier and a callback may itself replace the notifier. One replaced at
    // that moment can still receive this last call.
    ChangeNotifier notifier;
    {
        QMutexLocker lock(&m_notifier_mutex);
        notifier = m_notifier;
    }
    if (notifier)
        notifier(tables, source);
}

void ProjectModel::log_event_safe(
    db::Session &session, const Project &project, const QString &event_type, const QVariantMap &meta)
{
    // The event is written through the caller's session before the caller commits, so it is saved
    // together with the change it describes. An exception here costs only the event: it is logged
    // and the caller carries on.
    try {
        log_project_event(session, project, event_type, {}, {}, meta);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось записать событие по проекту (project_id={}, event_type={}): {}", project.id,
            event_type, e.what());
    }
}

void ProjectModel::log_transaction_failure(const std::exception &e)
{
    VY_LOG_ERROR("Ошибка в транзакции, откат: {}", e.what());
}

std::optional<Project> ProjectModel::create_project(const QVariantMap &data)
{
    // Tells the handlers below whether the row is already saved: a failure after the commit must
    // still drop cached lists that lack the new project.
    bool committed = false;
    try {
        const QVariantMap payload = _apply_derived_dates(build_db_payload(data), false);
        VY_LOG_INFO("[projects] Active DB: {}", m_db_label);
        db::Session session = m_factory.open();

        Project project;
        for (auto it = payload.constBegin(); it != payload.constEnd(); ++it) {
            // A field the record does not accept is logged and left out; the project is created
            // without it.
            if (!project.set(it.key(), it.value()))
                VY_LOG_WARNING("[projects] create_project: field {} not taken", it.key());
        }
        // These follow the loop so that a payload cannot choose its own id, archived flag or
        // status. The status comes last because it is worked out from the fields just filled in.
        project.id = 0;
        project.archived = false;
        project.status = get_initial_status(project);

        insert_project(session, project);
        log_event_safe(session, project, event_types::PROJECT_CREATED,
            { { QStringLiteral("source"), QStringLiteral("ui.create_project") },
                { QStringLiteral("tender_type"),
                    project.tender_type.isEmpty() ? QVariant() : QVariant(project.tender_type) } });
        session.commit();
        committed = true;
        // Cleared before notify, so that a listener which reloads the list at once does not get
        // the one from before the insert.
        m_cache.clear();

        const Project stored = reloaded(session, project);
        notify({ kProjectsTable, kEventsTable }, QStringLiteral("local.create_project"));
        return stored;
    } catch (const std::exception &e) {
        if (committed)
            m_cache.clear();
        VY_LOG_CRITICAL("Ошибка при создании проекта: {}", e.what());
    } catch (...) {
        if (committed)
            m_cache.clear();
        VY_LOG_CRITICAL("Ошибка при создании проекта: unknown exception");
    }
    return std::nullopt;
}

std::optional<Project> ProjectModel::update_project(qint64 proj_id, const QVariantMap &data)
{
    // The new values are compared with the stored row field by field, and only real differences
    // enter the change log. A null or blank value leaves its field as it was, so this method
    // cannot empty a field.
    return guarded<Project>("update_project", [&]() -> std::optional<Project> {
        QVariantMap payload = build_db_payload(data);
        VY_LOG_INFO(
            "[ProjectModel.update_project] start id={} keys={}", proj_id, payload.keys().join(QStringLiteral(", ")));
        VY_LOG_INFO("[projects] Active DB: {}", m_db_label);
        payload = _apply_derived_dates(payload, true);

        db::Session session = m_factory.open();
        std::optional<Project> found = find_project(session, proj_id);
        if (!found)
            return std::nullopt;
        Project project = std::move(*found);

        // Asked before take, which removes the key. With the flag gone from the payload, the loop
        // below neither sets it nor logs it a second time. A null value given for the flag reads
        // as false, since it does not pass through is_blank.
        const bool flag_given = payload.contains(kApplicationSubmitted);
        const QVariant flag_value = payload.take(kApplicationSubmitted);

        QVariantMap changes;
        for (auto it = payload.constBegin(); it != payload.constEnd(); ++it) {
            if (is_blank(it.value()))
                continue;
            // The same moment written with another offset is no change: the
            // stored text stays as it is.
            if (same_instant(project.get(it.key()), it.value()))
                continue;
            // Both sides are read back from the record, so the comparison is between what it held
            // and what it holds now, not the form in which the payload delivered the value.
            const QVariant before = change_value(project.get(it.key()));
            if (!project.set(it.key(), it.value())) {
                VY_LOG_WARNING("[ProjectModel.update_project] field {} not taken", it.key());
                continue;
            }
            const QVariant after = change_value(project.get(it.key()));
            if (before != after)
                changes.insert(it.key(), change_entry(before, after));
        }

        if (flag_given) {
            const bool old_flag = project.application_submitted;
            const bool new_flag = flag_value.toBool();
            // Kept because change_project_status receives the project itself; the decisions and
            // the event below need the status from before the flag changed.
            const QString status_before = project.status;
            project.application_submitted = new_flag;
            if (old_flag != new_flag) {
                changes.insert(kApplicationSubmitted, change_entry(old_flag, new_flag));
                // The tick moves the status only where the tick governs it: a
                // project past its application (won, executing a contract)
                // keeps its status and its contract whatever the form or the
                // registry says.
                if (new_flag && is_flow_start(status_before)) {
                    // For example, a quotation in QUOTATION_NEW whose flag goes from false to true
                    // is moved to QUOTATION_SUBMITTED.
                    change_project_status(session, project, submitted_status_for(project),
                        QStringLiteral("application_submitted_from_ui"));
                } else if (!new_flag && is_flag_set_status(status_before)) {
                    // Unticking leads to the initial status computed from the project as it is
                    // now, including the fields changed above, and not to a remembered earlier
                    // status.
                    change_project_status(
                        session, project, get_initial_status(project), QStringLiteral("application_unchecked_from_ui"));
                } else {
                    VY_LOG_INFO("[ProjectModel.update_project] id={} application flag {} -> {} keeps status {}",
                        proj_id, old_flag, new_flag, status_before);
                }
                // Written for each real flip of the flag, also when the status stayed where it
                // was.
                log_event_safe(session, project, event_types::APPLICATION_CHECKBOX_CHANGED,
                    { { QStringLiteral("old"), old_flag }, { QStringLiteral("new"), new_flag },
                        { QStringLiteral("source"), QStringLiteral("ui.project_dialog") },
                        { QStringLiteral("status_before"), status_before } });
            }
        }

        if (!changes.isEmpty())
            log_event_safe(session, project, event_types::PROJECT_UPDATED, { { QStringLiteral("changes"), changes } });

        // The record is saved even when no difference was found; only the PROJECT_UPDATED event
        // depends on there being one.
        update_project_record(session, project);
        session.commit();
        // Must follow the commit: cleared earlier, the cache could be refilled by another reader
        // with the rows from before the change.
        m_cache.clear();
        const Project stored = reloaded(session, project);
        VY_LOG_INFO("[ProjectModel.update_project] committed id={}; changed_fields={}", proj_id,
            changes.keys().join(QStringLiteral(", ")));
        return stored;
    });
}

std::optional<Project> ProjectModel::set_status(std::optional<qint64> proj_id, const QString &new_status,
    const std::optional<QString> &actor, const QVariantMap &meta, const QString &event_type)
{
    return guarded<Project>("set_status", [&]() -> std::optional<Project> {
        // A missing id and an unknown project both answer nullopt. A project already in the
        // requested status is returned as it is, with no event, no save and no cache clearing.
        if (!proj_id)
            return std::nullopt;
        db::Session session = m_factory.open();
        std::optional<Project> found = find_project(session, *proj_id);
        if (!found)
            return std::nullopt;
        Project project = std::move(*found);
        if (project.status == new_status)
            return project;

        // Keeps the archived flag in step with the status, so moving an archived project to any
        // other status also takes it out of the archive.
        if (new_status == statuses::ARCHIVED)
            project.archived = true;
        else if (project.archived)
            project.archived = false;
        // Statuses in neither group, such as WON_SIGNING, leave the flag as it was: a won project
        // keeps the record of its application.
        if (is_flag_set_status(new_status))
            project.application_submitted = true;
        else if (is_flow_start(new_status))
            project.application_submitted = false;

        change_project_status(session, project, new_status, std::nullopt, actor, meta,
            event_type.isEmpty() ? event_types::STATUS_CHANGED : event_type);
        update_project_record(session, project);
        session.commit();
        m_cache.clear();
        return reloaded(session, project);
    });
}

QList<Project> ProjectModel::read_projects(db::Session &session, bool include_archived) const
{
    // Only the active list can be read in two parts; with archived projects included, one
    // statement reads the whole table.
    if (!include_archived)
        return read_active_projects(session);
    return fetch_projects(session, QStringLiteral("SELECT * FROM \"projects\" ORDER BY \"created_at\", \"id\""));
}

namespace {

// Below this many rows a second thread costs more than it saves.
constexpr qsizetype kSplitActiveReadFrom = 2000;

// The placeholder %1 takes an extra condition: nothing for the whole list, or one side of the
// split. Both parts rely on this ORDER BY, since they are joined end to end without sorting again.
const QString kActiveSql = QStringLiteral("SELECT * FROM \"projects\" WHERE \"status\" <> ?%1 ORDER BY \"created_at\", \"id\"");

} // namespace

QList<Project> ProjectModel::read_active_projects(db::Session &session) const
{
    std::optional<ActiveSplit> split;
    {
        // Copied out so that the lock is not held during the queries. An outdated split does no
        // harm beyond uneven parts: even if its row has been deleted, its time and id still divide
        // the list.
        QMutexLocker lock(&m_split_mutex);
        split = m_active_split;
    }
    // A session inside a transaction may see its own writes, which another
    // session would not.
    if (!split || session.in_transaction()) {
        QList<Project> active = fetch_projects(session, kActiveSql.arg(QString()), { statuses::ARCHIVED });
        remember_active_split(active);
        return active;
    }
    // The rows after the split row in the order of the ORDER BY, and every
    // other row: whatever the database holds meanwhile, the two parts
    // together are the whole list in its order, each row once (a row without
    // a creation time falls in the first part, where it sorts).
    const QString after = QStringLiteral("(\"created_at\" > ? OR (\"created_at\" = ? AND \"id\" > ?))");
    // Bound in the order of the question marks: the status first, then the time twice and the id
    // for the split condition. Both statements hold the same four, so one list serves both.
    const QVariantList params { statuses::ARCHIVED, split->created_at, split->created_at, split->id };
    // Room for some growth since, and the first part takes the second in.
    const qsizetype expected = split->rows + split->rows / 16 + 16;
    // Reads the later part while this thread reads the earlier one. With 4000 rows last time,
    // expected is 4000 + 250 + 16 = 4266, and this part is given room for 2133.
    ConcurrentStep<QList<Project>> rest(
        [engine = session.engine(), sql = kActiveSql.arg(" AND " + after), params, expected] {
            // A session of its own, since the caller's session is busy with the first part at the
            // same time.
            db::Session own(engine);
            return fetch_projects(own, sql, params, expected / 2);
        });
    // IS NOT TRUE also accepts an unknown result. With a plain NOT, a row without a creation time
    // would match neither part and vanish from the list. The parentheses around the condition keep
    // its OR from bypassing the status test.
    QList<Project> active
        = fetch_projects(session, kActiveSql.arg(" AND " + after + " IS NOT TRUE"), params, expected);
    // Every row of the second part sorts after the split row, so appending it keeps the order; the
    // parts must not be swapped.
    active.append(rest.take().first);
    // The middle is chosen anew from each result, so the parts stay about equal as the list grows
    // or shrinks.
    remember_active_split(active);
    return active;
}

void ProjectModel::remember_active_split(const QList<Project> &active) const
{
    // Where a creation time is missing, the database's own order of such
    // rows decides (first or last by engine): the list is read in one part.
    std::optional<ActiveSplit> split;
    const bool every_time_read
        = std::all_of(active.cbegin(), active.cend(), [](const Project &p) { return p.created_at.isValid(); });
    // A list of 2000 rows splits at index 1000: the first part then holds 1001 rows, the split row
    // included, and the second 999. A shorter list, or one with an unreadable creation time,
    // stores an empty split, which returns the next read to a single statement.
    if (active.size() >= kSplitActiveReadFrom && every_time_read) {
        const Project &middle = active.at(active.size() / 2);
        // The time is bound directly against the created_at column, so it is stored in the form
        // utc_to_db gives rather than as the record holds it.
        split = ActiveSplit { db::utc_to_db(middle.created_at), middle.id, active.size() };
    }
    QMutexLocker lock(&m_split_mutex);
    m_active_split = std::move(split);
}

ProjectsSnapshot ProjectModel::get_all_projects(bool include_archived, db::Session *session)
{
    try {
        // The loader uses the caller's session when there is one; otherwise it opens one that
        // lasts only for this read. The archived choice goes to the cache as well as to the query.
        return m_cache.get_or_load(
            QStringLiteral("get_all_projects"),
            [&] {
                if (session)
                    return read_projects(*session, include_archived);
                db::Session own = m_factory.open();
                return read_projects(own, include_archived);
            },
            include_archived);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Ошибка при получении списка проектов: {}", e.what());
        // Thrown on so that the caller can tell a failed read from an empty list.
        throw;
    }
}

ProjectsSnapshot ProjectModel::get_active_projects(db::Session *session)
{
    return get_all_projects(false, session);
}

QList<Project> ProjectModel::get_archived_projects(db::Session *session)
{
    // Archived projects are selected by status, not by the archived flag, and are read from the
    // database on each call without the cache.
    const auto read = [](db::Session &s) {
        return fetch_projects(s,
            QStringLiteral("SELECT * FROM \"projects\" WHERE \"status\" = ? ORDER BY \"created_at\", \"id\""),
            { statuses::ARCHIVED });
    };
    try {
        if (session)
            return read(*session);
        db::Session own = m_factory.open();
        return read(own);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Ошибка при получении архивных проектов: {}", e.what());
        throw;
    }
}

std::optional<Project> ProjectModel::get_project(qint64 proj_id)
{
    // Nullopt stands for a missing row and for a failed read alike, unlike get_project_by_number,
    // which throws on failure.
    try {
        db::Session session = m_factory.open();
        return find_project(session, proj_id);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Ошибка при получении проекта {}: {}", proj_id, e.what());
    }
    return std::nullopt;
}

std::optional<Project> ProjectModel::get_project_by_number(const QString &number)
{
    try {
        db::Session session = m_factory.open();
        // The number is matched exactly as given, without trimming. If several projects share it,
        // the one with the lowest id is returned.
        const auto row = session.fetch_one(
            QStringLiteral("SELECT * FROM \"projects\" WHERE \"number\" = ? ORDER BY \"id\" LIMIT 1"), { number });
        if (!row)
            return std::nullopt;
        return project_from_row(*row);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Ошибка при поиске проекта по номеру {}: {}", number, e.what());
        throw;
    }
}

std::optional<bool> ProjectModel::delete_project(qint64 proj_id)
{
    // Three answers: true when deleted, false when there is no such project, and nullopt when the
    // operation failed.
    return guarded<bool>("delete_project", [&]() -> std::optional<bool> {
        db::Session session = m_factory.open();
        if (session.fetch_value(QStringLiteral("SELECT \"id\" FROM \"projects\" WHERE \"id\" = ?"), { proj_id })
                .isNull())
            return false;
        // Deletion runs from the bottom up: the rows that carry a contract's id, then the
        // contract, then the project, so that no remaining row points to one already gone. The
        // single commit at the end covers all of it.
        const auto contracts = session.fetch_all(
            QStringLiteral("SELECT \"id\" FROM \"contracts\" WHERE \"project_id\" = ?"), { proj_id });
        for (const QVariantMap &contract : contracts) {
            const QVariant contract_id = contract.value(QStringLiteral("id"));
            for (const QString &table : { QStringLiteral("contract_spec_audit"),
                     QStringLiteral("contract_shipment_facts"), QStringLiteral("contract_spec_items") }) {
                // A table name cannot be bound as a parameter, so it is quoted into the text; it
                // comes from the fixed list above, while the id is bound.
                session.exec(
                    QStringLiteral("DELETE FROM %1 WHERE \"contract_id\" = ?").arg(db::quote_identifier(table)),
                    { contract_id });
            }
            session.exec(QStringLiteral("DELETE FROM \"contracts\" WHERE \"id\" = ?"), { contract_id });
        }
        delete_project_record(session, proj_id);
        session.commit();
        m_cache.clear();
        return true;
    });
}

std::optional<Project> ProjectModel::restore_from_archive(qint64 proj_id, const std::optional<QString> &actor)
{
    return guarded<Project>("restore_from_archive", [&]() -> std::optional<Project> {
        db::Session session = m_factory.open();
        std::optional<Project> found = find_project(session, proj_id);
        if (!found)
            return std::nullopt;
        Project project = std::move(*found);
        // Remembered before the call below, which receives the project itself and may change its
        // status.
        const bool archived = project.status == statuses::ARCHIVED;
        // The vy:: is needed: inside this class the bare name would find the member function
        // instead of the free one.
        vy::restore_from_archive(session, project, actor);
        // A project that was not in the archive is returned without saving or committing, and the
        // cache stays as it is.
        if (!archived)
            return project;
        update_project_record(session, project);
        session.commit();
        m_cache.clear();
        return reloaded(session, project);
    });
}

bool ProjectModel::archive_project(qint64 proj_id)
{
    // Also true when the project was already archived, since set_status then returns it unchanged;
    // false means that it was not found or the change failed.
    return set_status(proj_id, statuses::ARCHIVED).has_value();
}

bool ProjectModel::move_to_archive(qint64 proj_id)
{
    return set_status(proj_id, statuses::ARCHIVED).has_value();
}

bool ProjectModel::mark_project_won(qint64 proj_id)
{
    // Goes through set_status, so marking an archived project as won also clears its archived
    // flag.
    return set_status(proj_id, statuses::WON_SIGNING).has_value();
}

bool ProjectModel::restore_project(qint64 proj_id)
{
    // True for any project that is found, archived or not, unless the operation fails.
    return restore_from_archive(proj_id).has_value();
}

void ProjectModel::_apply_updates_safe(Project &project, const QVariantMap &updates)
{
    // Changes only the record in memory; saving it is left to the caller. Blank values are skipped
    // as in update_project, but a field the record does not accept passes without a log entry.
    for (auto it = updates.constBegin(); it != updates.constEnd(); ++it) {
        if (!is_blank(it.value()))
            project.set(it.key(), it.value());
    }
}

} // namespace vy
