/*
 * Turns a status change into three linked effects: the status in memory, an event row with its
 * meta as text, and the contract's active state. change_project_status completes the meta, hands
 * it to log_project_event, then calls sync_contract; the event and the contract step each have a
 * savepoint of their own. Restoring from the archive reads the events back, newest first, to find
 * the status to return to, and then takes the same change path. The project row is not written
 * here, so the caller has to save it.
 */
#include "modules/project/project_status_service.h"

#include "storage/aware_datetime.h"
#include "storage/session.h"
#include "log/log.h"
#include "modules/contracts/contract_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <exception>

namespace vy {

namespace {

const QString kActor = QStringLiteral("actor");
const QString kReason = QStringLiteral("reason");
const QString kOldStatus = QStringLiteral("old_status");
const QString kNewStatus = QStringLiteral("new_status");

// A value as JSON; ok turns false for one JSON cannot carry.
QJsonValue to_json(const QVariant &value, bool &ok)
{
    // Null is a legal JSON value and leaves ok alone, so a key that is present but null survives
    // in the stored meta.
    if (!value.isValid() || value.isNull())
        return QJsonValue(QJsonValue::Null);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return QJsonValue(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // JSON has no NaN or infinity. The number is still returned, but the cleared ok makes
        // event_meta_text drop the whole object.
        if (!std::isfinite(d))
            ok = false;
        return d;
    }
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QDate:
        return value.toDate().toString(Qt::ISODate);
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        return dt.isValid() ? QJsonValue(db::AwareDateTime::format(dt)) : QJsonValue(QJsonValue::Null);
    }
    case QMetaType::QVariantMap: {
        QJsonObject o;
        const QVariantMap m = value.toMap();
        for (auto it = m.constBegin(); it != m.constEnd(); ++it)
            o.insert(it.key(), to_json(it.value(), ok));
        return o;
    }
    // toList() also unpacks a QStringList, so both kinds are walked alike, and each element shares
    // the caller's ok.
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray a;
        for (const QVariant &v : value.toList())
            a.append(to_json(v, ok));
        return a;
    }
    default:
        break;
    }
    // A type without a case above is stored as its text form; an empty text counts as having none.
    if (value.canConvert<QString>()) {
        const QString text = value.toString();
        if (!text.isEmpty())
            return text;
    }
    ok = false;
    return QJsonValue(QJsonValue::Null);
}

// QVariantMap iterates in key order, so the text does not depend on insertion order: b=2 added
// before a=1 still gives "a=1; b=2".
QString plain_rendering(const QVariantMap &meta)
{
    QStringList parts;
    for (auto it = meta.constBegin(); it != meta.constEnd(); ++it)
        parts << it.key() + QLatin1Char('=') + it.value().toString();
    return parts.join(QStringLiteral("; "));
}

QString text_or_null(const QVariant &v)
{
    return v.isNull() ? QStringLiteral("null") : v.toString();
}

QString text_or_null(const QString &s)
{
    return s.isNull() ? QStringLiteral("null") : s;
}

// The contract follows its project into and out of contract execution. Runs
// under its own savepoint: a failure leaves the status change standing with
// no contract change, and the next entry into execution tries again.
void sync_contract(db::Session &session, const Project &project, const QString &old_status, const QString &new_status)
{
    // Only crossing the border of EXECUTING matters: SUPPLIER_SIGNED to EXECUTING enters,
    // EXECUTING to ARCHIVED leaves, and CONTRACT_SIGNING to SUPPLIER_SIGNED returns without
    // opening a savepoint.
    const bool entering = new_status == statuses::EXECUTING && old_status != statuses::EXECUTING;
    const bool leaving = old_status == statuses::EXECUTING && new_status != statuses::EXECUTING;
    if (!entering && !leaving)
        return;
    try {
        db::Savepoint step = session.savepoint();
        if (entering) {
            // A false result from the upsert skips the activation but still reaches the release
            // below; only an exception counts as a failure.
            if (upsert_from_project(session, ContractProjectFields::from_record(project)))
                set_active_for_project(session, project.id, true);
        } else {
            set_active_for_project(session, project.id, false);
        }
        step.release();
    } catch (const std::exception &e) {
        VY_LOG_WARNING(
            "Не удалось синхронизировать контракт при смене статуса проекта (project_id={}): {}", project.id, e.what());
    }
}

} // namespace

// One ok flag runs through all nested values, so a single unsupported one, even deep inside a
// list, switches the whole map to plain_rendering.
QString event_meta_text(const QVariantMap &meta)
{
    if (meta.isEmpty())
        return {};
    bool ok = true;
    QJsonObject o;
    for (auto it = meta.constBegin(); it != meta.constEnd(); ++it)
        o.insert(it.key(), to_json(it.value(), ok));
    if (!ok)
        return plain_rendering(meta);
    // QJsonDocument writes UTF-8 as it is: Cyrillic stays readable.
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QVariantMap event_meta_map(const QString &meta_text)
{
    if (meta_text.isEmpty())
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(meta_text.toUtf8(), &error);
    // A JSON array and the "key=value" form both end here, so callers can look keys up without a
    // check of their own.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return doc.object().toVariantMap();
}

void log_project_event(db::Session &session, const Project &project, const QString &event_type,
    const QString &old_status, const QString &new_status, const QVariantMap &meta)
{
    try {
        ProjectEvent event;
        event.project_id = project.id;
        event.event_type = event_type;
        event.old_status = old_status;
        event.new_status = new_status;
        event.meta = event_meta_text(meta);
        // Opened once the event is complete, so building the meta needs no rollback. If the insert
        // throws, the savepoint object is destroyed before the handler logs.
        db::Savepoint step = session.savepoint();
        insert_project_event(session, event);
        step.release();
        // Comes after the release, so a failed insert never leaves a line saying the event was
        // written.
        VY_LOG_INFO("Project {} event: {} ({} -> {}, actor={})", project.id, event_type, text_or_null(old_status),
            text_or_null(new_status), text_or_null(meta.value(kActor)));
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось сохранить событие проекта (project_id={}): {}", project.id, e.what());
    } catch (...) {
        // Takes exceptions not derived from std::exception too, which is what keeps the no-throw
        // promise; they offer no text to log.
        VY_LOG_WARNING("Не удалось сохранить событие проекта (project_id={})", project.id);
    }
}

void change_project_status(db::Session &session, Project &project, const QString &new_status,
    const std::optional<QString> &reason, const std::optional<QString> &actor, const QVariantMap &meta,
    const QString &event_type)
{
    // Copied before the assignment below, because both the event and sync_contract need the status
    // being left.
    const QString old_status = project.status;
    if (old_status == new_status)
        return;
    project.status = new_status;

    // Defaults go only into absent keys, so what the caller put in wins. The test is for the key
    // and not its value: an actor given as null stays null.
    QVariantMap event_meta = meta;
    if (reason && !event_meta.contains(kReason))
        event_meta.insert(kReason, *reason);
    if (!event_meta.contains(kActor))
        event_meta.insert(kActor, actor ? *actor : QStringLiteral("local"));
    if (!event_meta.contains(kOldStatus))
        event_meta.insert(kOldStatus, old_status.isNull() ? QVariant() : QVariant(old_status));
    if (!event_meta.contains(kNewStatus))
        event_meta.insert(kNewStatus, new_status);

    try {
        log_project_event(session, project, event_type.isEmpty() ? event_types::STATUS_CHANGED : event_type, old_status,
            new_status, event_meta);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось записать событие смены статуса проекта (project_id={}): {}", project.id, e.what());
    }

    // Runs even when the event could not be stored, since the contract follows the status and not
    // the log.
    sync_contract(session, project, old_status, new_status);
}

QList<ProjectEvent> get_project_events(db::Session &session, qint64 project_id)
{
    // The store gives the oldest event first; restore_from_archive relies on this reversal to meet
    // the latest status first.
    QList<ProjectEvent> events = project_events(session, project_id);
    std::reverse(events.begin(), events.end());
    return events;
}

std::optional<QString> event_recorded_status(const ProjectEvent &event)
{
    if (!event.new_status.isEmpty())
        return event.new_status;
    // The meta is parsed only when the column is empty. A new_status that is not text, such as a
    // number or null, counts as missing.
    const QVariant from_meta = event_meta_map(event.meta).value(kNewStatus);
    if (from_meta.typeId() == QMetaType::QString && !from_meta.toString().isEmpty())
        return from_meta.toString();
    return std::nullopt;
}

Project &restore_from_archive(db::Session &session, Project &project, const std::optional<QString> &actor)
{
    if (project.status != statuses::ARCHIVED) {
        VY_LOG_WARNING("Попытка восстановления неархивного проекта (project_id={})", project.id);
        return project;
    }
    QString restored;
    // The archiving event records ARCHIVED and is passed over, as are events without a status.
    // With EXECUTING recorded before ARCHIVED, the project returns to EXECUTING.
    for (const ProjectEvent &event : get_project_events(session, project.id)) {
        const std::optional<QString> status = event_recorded_status(event);
        if (status && *status != statuses::ARCHIVED) {
            restored = *status;
            break;
        }
    }
    if (restored.isEmpty())
        restored = get_initial_status(project);

    // The flag is separate from the status and change_project_status does not touch it, so it is
    // cleared here.
    project.archived = false;
    // The actor key is present even when null, which stops change_project_status from filling in
    // "local".
    const QVariantMap meta {
        { kOldStatus, statuses::ARCHIVED },
        { QStringLiteral("restored_status"), restored },
        { kActor, actor ? QVariant(*actor) : QVariant() },
    };
    // The restored status is never ARCHIVED here, so the call cannot return early as unchanged.
    // Restoring to EXECUTING also counts as entering execution and syncs the contract.
    change_project_status(session, project, restored, std::nullopt, actor, meta, event_types::RESTORED_FROM_ARCHIVE);
    return project;
}

} // namespace vy
