#pragma once

// How a project's audit events read in its history: the action title of an
// event type, the details text of an event's meta, and the rows of the
// history window with their time, shortened details and user. Nothing here
// fails on an odd event: meta that cannot be read shows as its text or "—".

#include "storage/session.h"
#include "modules/project/project_records.h"

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <optional>

namespace vy {

// "Проект создан", "Изменение статуса", "Изменение срока", else "Событие: "
// and the type ("Событие" for an empty type).
QString event_action_title(const QString &event_type);

// (action text, details text) of one event. Never throws.
QPair<QString, QString> format_event(const ProjectEvent &event);

// The longest details text a history cell shows.
inline constexpr int kHistoryDetailsLimit = 120;

// Blank runs collapsed; a text longer than `limit` characters is cut after
// the last whole word that fits with "…" appended within the limit.
QString shorten_details(const QString &details, int limit = kHistoryDetailsLimit);

// An event time as "dd.MM.yyyy HH:mm", as stored (UTC, never converted). A
// text is read as ISO 8601 and given back unchanged when it does not read;
// empty for no time.
QString history_time_text(const QVariant &time);

// The meta's `actor` as text; empty when the meta names none (or null).
QString event_actor(const ProjectEvent &event);

// One row of the history window.
struct HistoryRow {
    qint64 event_id = 0;
    QDateTime time; // invalid when the event has none
    QString time_text;
    QString action;
    QString details; // shortened for the cell
    QString details_full; // the cell's tooltip
    QString user;
};

HistoryRow history_row(const ProjectEvent &event);

// The project's events as rows, newest first, read in one session of the
// factory. Without a factory or an id (0 or none) the warning
// "Отсутствует соединение с БД для загрузки истории проекта" is logged; a
// failed read is logged as "Не удалось загрузить историю проекта". Both give
// no rows; nothing is thrown.
QList<HistoryRow> load_history_rows(const std::optional<db::SessionFactory> &factory, std::optional<qint64> project_id);

} // namespace vy
