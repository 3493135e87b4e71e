#pragma once

// The audit log of projects and the status change with its trail: every
// status change writes a project_events row and keeps the project's contract
// in step when the project enters or leaves contract execution. Everything
// here works inside the caller's session and never commits; the caller saves
// the project row and commits the event and the contract change with it.
//
// Steps that may fail without failing the change around them (an event
// write, the contract sync) each run under their own savepoint, so a failed
// statement is rolled back alone and the caller's transaction stays usable.

#include "modules/project/project_records.h"

#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace vy {

namespace db {
class Session;
}

namespace event_types {
inline const QString PROJECT_CREATED = QStringLiteral("project_created");
inline const QString STATUS_CHANGED = QStringLiteral("status_changed");
inline const QString RESTORED_FROM_ARCHIVE = QStringLiteral("restored_from_archive");
inline const QString APPLICATION_CHECKBOX_CHANGED = QStringLiteral("application_checkbox_changed");
inline const QString PROJECT_UPDATED = QStringLiteral("project_updated");
} // namespace event_types

// The meta text of an event: null for an empty map, else the map as a JSON
// object with non-ASCII characters kept as they are. Dates are written as
// ISO text. A map holding a value JSON cannot carry (a non-finite number, an
// object without a text form) is rendered as "key=value; ..." instead, which
// readers treat as carrying no keys.
QString event_meta_text(const QVariantMap &meta);
// The keys of a stored meta text; empty when it is not a JSON object.
QVariantMap event_meta_map(const QString &meta_text);

// Writes one event of the project. Never throws: a failure is logged as a
// warning and rolled back alone.
void log_project_event(db::Session &session, const Project &project, const QString &event_type,
    const QString &old_status = {}, const QString &new_status = {}, const QVariantMap &meta = {});

// Moves the project (in memory) to new_status, writes the event (type
// event_type, else "status_changed") and syncs the contract. Nothing happens
// when the status is already new_status. The meta gets reason, actor ("local"
// without one, unless the caller's meta names the actor, even as null),
// old_status and new_status where the caller's meta lacks them.
void change_project_status(db::Session &session, Project &project, const QString &new_status,
    const std::optional<QString> &reason = std::nullopt, const std::optional<QString> &actor = std::nullopt,
    const QVariantMap &meta = {}, const QString &event_type = {});

// The project's events, newest first.
QList<ProjectEvent> get_project_events(db::Session &session, qint64 project_id);

// The status an event records: its new_status column, else the new_status
// key of its meta; nothing when neither is set.
std::optional<QString> event_recorded_status(const ProjectEvent &event);

// Brings an archived project back to the last status it had before the
// archive (the first status of its flow when no event records one). A project
// that is not archived is left unchanged, with a warning.
Project &restore_from_archive(
    db::Session &session, Project &project, const std::optional<QString> &actor = std::nullopt);

} // namespace vy
