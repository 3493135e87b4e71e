/*
 * Turns stored project events into rows for a history table. load_history_rows reads the events in
 * a database session and hands each to history_row, which gathers time, title, details and actor.
 * The details come from the event's meta, which is read as a JSON object where possible and shown
 * as plain text otherwise; the event type chooses the formatter. Standard exceptions from the
 * query give an empty list, and those from formatting an event fall back to its raw meta, so one
 * odd event does not cost the whole history.
 */
#include "modules/project/project_history.h"

#include "log/log.h"
#include "modules/project/project_status_service.h"
#include "modules/project/project_statuses.h"

#include <QStringList>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace vy {

namespace {

using Json = nlohmann::ordered_json;

const QString kDash = QStringLiteral("—");

// An event's meta as stored and, when the text is a JSON object, its entries
// in the order they were written.
struct Meta {
    QString text;
    // Stays true for an empty object, which generic_details shows as a dash instead of the text
    // "{}".
    bool is_object = false;
    Json object;

    bool has_entries() const { return is_object && !object.empty(); }

    // The entry's value, or null when the entry is absent.
    const Json *entry(const char *key) const
    {
        if (!is_object)
            return nullptr;
        // The pointer refers into this Meta's object, so it must not outlive the Meta.
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
};

Meta read_meta(const QString &text)
{
    Meta meta;
    meta.text = text;
    if (text.trimmed().isEmpty())
        return meta;
    // The last argument turns parse exceptions off: broken JSON comes back as a discarded value.
    // That case, and valid JSON that is not an object, such as a list, leaves only the text set.
    Json parsed = Json::parse(text.toStdString(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        meta.is_object = true;
        meta.object = std::move(parsed);
    }
    return meta;
}

QString json_text(const Json &value)
{
    // Bytes that are not valid UTF-8 are replaced instead of making dump throw. The indent of -1
    // keeps the result on one line.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The text form of a value in the generic details: texts as they are,
// flags as "Да"/"Нет", null as "—", numbers, lists and nested maps (such as
// the changes of an update) as compact JSON with Cyrillic kept readable.
QString value_text(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return kDash;
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("Да") : QStringLiteral("Нет");
    return json_text(value);
}

// A meta entry that names something: a non-empty text, or any other non-null
// value in its text form; nothing otherwise.
std::optional<QString> named_entry(const Meta &meta, const char *key)
{
    const Json *v = meta.entry(key);
    if (!v || v->is_null())
        return std::nullopt;
    // A number or flag keeps its JSON form here, so false gives "false" and not "Нет". A text of
    // blanks counts as absent, letting callers go on to their next key.
    const QString text = v->is_string() ? QString::fromStdString(v->get<std::string>()) : json_text(*v);
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return text;
}

QString meta_text_or_dash(const Meta &meta)
{
    return meta.text.trimmed().isEmpty() ? kDash : meta.text;
}

QString created_details(const Meta &meta)
{
    if (!meta.is_object)
        return meta_text_or_dash(meta);
    QStringList parts;
    if (const auto source = named_entry(meta, "source")) {
        QString origin;
        if (*source == QLatin1String("ui.create_project"))
            origin = QStringLiteral("создан из интерфейса");
        else if (*source == QLatin1String("parser"))
            origin = QStringLiteral("создан парсером");
        else
            origin = QStringLiteral("источник: ") + *source;
        parts << QStringLiteral("Источник: ") + origin;
    }
    // The first key that names something wins, in the order tender_type, regime, mode. A parser
    // source with regime "X" reads "Источник: создан парсером; Тип: X".
    std::optional<QString> type = named_entry(meta, "tender_type");
    if (!type)
        type = named_entry(meta, "regime");
    if (!type)
        type = named_entry(meta, "mode");
    if (type)
        parts << QStringLiteral("Тип: ") + *type;
    return parts.isEmpty() ? kDash : parts.join(QStringLiteral("; "));
}

QString quoted_label(const QString &status)
{
    return QLatin1Char('"') + get_status_label(status) + QLatin1Char('"');
}

QString status_details(const ProjectEvent &event, const Meta &meta)
{
    // Each side is resolved on its own: the meta key, then its alias, then the event's column. One
    // status can therefore come from meta and the other from the column.
    auto pick = [&](const char *key, const char *alias, const QString &column) -> QString {
        if (const auto v = named_entry(meta, key))
            return *v;
        if (const auto v = named_entry(meta, alias))
            return *v;
        return column;
    };
    const QString old_status = pick("old_status", "from", event.old_status);
    const QString new_status = pick("new_status", "to", event.new_status);
    // A change is spelled out only when both sides are known; with just one, plain-text meta is
    // shown if there is any, else the general phrase.
    if (!old_status.isEmpty() && !new_status.isEmpty())
        return QStringLiteral("Статус: ") + quoted_label(old_status) + QStringLiteral(" → ") + quoted_label(new_status);
    if (!meta.is_object && !meta.text.trimmed().isEmpty())
        return meta.text;
    return QStringLiteral("Изменение статуса");
}

QString generic_details(const Meta &meta)
{
    if (meta.has_entries()) {
        QStringList parts;
        // For example, {"a":true,"b":null} reads "a: Да; b: —".
        for (const auto &[key, value] : meta.object.items())
            parts << QString::fromStdString(key) + QStringLiteral(": ") + value_text(value);
        return parts.join(QStringLiteral("; "));
    }
    if (meta.is_object)
        return kDash;
    return meta_text_or_dash(meta);
}

QString details_of(const ProjectEvent &event)
{
    const Meta meta = read_meta(event.meta);
    const QString &type = event.event_type;
    if (type == event_types::PROJECT_CREATED)
        return created_details(meta);
    if (type == QLatin1String("status_change") || type == event_types::STATUS_CHANGED
        || type == QLatin1String("status_change_rollback"))
        return status_details(event, meta);
    return generic_details(meta);
}

} // namespace

QString event_action_title(const QString &event_type)
{
    if (event_type == event_types::PROJECT_CREATED)
        return QStringLiteral("Проект создан");
    if (event_type == event_types::STATUS_CHANGED || event_type == QLatin1String("status_change"))
        return QStringLiteral("Изменение статуса");
    if (event_type == QLatin1String("deadline_changed"))
        return QStringLiteral("Изменение срока");
    if (event_type.isEmpty())
        return QStringLiteral("Событие");
    return QStringLiteral("Событие: ") + event_type;
}

QPair<QString, QString> format_event(const ProjectEvent &event)
{
    // Declared outside the try and filled before the details are built, so the title survives when
    // the details throw.
    QString action;
    try {
        action = event_action_title(event.event_type);
        return { action, details_of(event) };
    } catch (const std::exception &e) {
        VY_LOG_WARNING("format_event: event {} unreadable: {}", event.id, e.what());
    } catch (...) {
        VY_LOG_WARNING("format_event: event {} unreadable", event.id);
    }
    return { action, event.meta.trimmed().isEmpty() ? kDash : event.meta };
}

QString shorten_details(const QString &details, int limit)
{
    // Every run of whitespace becomes one space, so the search below needs to look for that
    // character alone.
    const QString text = details.simplified();
    // The limit is applied to code points, so the cut cannot split a surrogate pair.
    const QList<uint> chars = text.toUcs4();
    if (chars.size() <= limit)
        return text;
    const QString ellipsis = QStringLiteral("…");
    // One place is kept for the ellipsis. A longer text with a limit of 1 or less becomes the
    // ellipsis alone.
    const qsizetype room = qsizetype(limit) - 1;
    if (room <= 0)
        return ellipsis;
    qsizetype cut = room;
    // The index is valid because the text is longer than the limit. "one two three" with limit 9
    // has room 8, which falls on the "t" of "three"; the blank at 7 gives "one two…". With no
    // blank to go back to, the word is cut: "abcdefgh" with limit 5 gives "abcd…".
    if (chars.at(room) != uint(' ')) {
        // The character after the room goes on with a word: end at the blank
        // before that word, unless the word alone is longer than the room.
        qsizetype blank = room - 1;
        while (blank >= 0 && chars.at(blank) != uint(' '))
            --blank;
        if (blank > 0)
            cut = blank;
    }
    while (cut > 0 && chars.at(cut - 1) == uint(' '))
        --cut;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(chars.constData()), cut) + ellipsis;
}

QString history_time_text(const QVariant &time)
{
    static const QString format = QStringLiteral("dd.MM.yyyy HH:mm");
    if (!time.isValid() || time.isNull())
        return {};
    if (time.typeId() == QMetaType::QDateTime) {
        const QDateTime dt = time.toDateTime();
        return dt.isValid() ? dt.toString(format) : QString();
    }
    if (time.typeId() == QMetaType::QDate) {
        const QDate d = time.toDate();
        // A bare date shows as 00:00. UTC has no clock changes, which in local time can move the
        // start of a day.
        return d.isValid() ? d.startOfDay(Qt::UTC).toString(format) : QString();
    }
    const QString text = time.toString().trimmed();
    if (text.isEmpty())
        return {};
    QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Accepts the database style "yyyy-MM-dd HH:mm:ss" by putting the ISO "T" at index 10. Text
    // that still cannot be read is shown as it is, not dropped.
    if (!dt.isValid() && text.size() > 10 && text.at(10) == QLatin1Char(' '))
        dt = QDateTime::fromString(QString(text).replace(10, 1, QLatin1Char('T')), Qt::ISODateWithMs);
    return dt.isValid() ? dt.toString(format) : text;
}

QString event_actor(const ProjectEvent &event)
{
    try {
        // Parses the meta again, separately from format_event; a missing or blank actor gives an
        // empty string.
        return named_entry(read_meta(event.meta), "actor").value_or(QString());
    } catch (const std::exception &) {
        return {};
    }
}

HistoryRow history_row(const ProjectEvent &event)
{
    HistoryRow row;
    row.event_id = event.id;
    row.time = event.created_at();
    // An invalid time is passed on as an empty QVariant, which leaves the cell blank.
    row.time_text = history_time_text(row.time.isValid() ? QVariant(row.time) : QVariant());
    const auto [action, details] = format_event(event);
    row.action = action;
    // The full text is kept beside the shortened one, since shortening also collapses line breaks
    // and cannot be undone.
    row.details_full = details;
    row.details = shorten_details(details);
    row.user = event_actor(event);
    return row;
}

QList<HistoryRow> load_history_rows(const std::optional<db::SessionFactory> &factory, std::optional<qint64> project_id)
{
    // The caller gets the same empty list for a missing connection, an unsaved project, a failed
    // query and a project without events; only the log tells them apart.
    if (!factory || !project_id || *project_id <= 0) {
        VY_LOG_WARNING("Отсутствует соединение с БД для загрузки истории проекта (project_id={})",
            project_id ? QString::number(*project_id) : QStringLiteral("None"));
        return {};
    }
    QList<ProjectEvent> events;
    try {
        // The session lives only inside this block, so it is gone before the rows are formatted.
        db::Session session = factory->open();
        events = get_project_events(session, *project_id);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось загрузить историю проекта (project_id={}): {}", *project_id, e.what());
        return {};
    }
    QList<HistoryRow> rows;
    rows.reserve(events.size());
    // Rows keep the order in which the events were returned; nothing is sorted here.
    for (const ProjectEvent &event : events)
        rows.append(history_row(event));
    return rows;
}

} // namespace vy
