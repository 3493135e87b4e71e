/*
 * Turns the month view's project and note date maps into event lists per day and caches them by
 * year and month. The marked days, the single-day check and the tooltip all read
 * build_events_by_date(), so they agree with each other and share its cache. The cache does not
 * watch the maps: after they change, invalidate_cache() has to be called, or a month already built
 * keeps its old events.
 */
#include "ui/home_page/calendar_data_provider.h"

#include "log/log.h"
#include "modules/calendar/view/calendar_widget.h"
#include "modules/ui/page_interfaces.h"

#include <QWidget>
#include <algorithm>

namespace vy {

namespace {

// These two serve both as shown text and as keys: project_event() compares its label with them to
// tell stickers from service events.
const QString STARTS = QStringLiteral("Старт");
const QString DEADLINES = QStringLiteral("Дедлайн");

// The first line names the source, the city and the number; the project's
// name goes below unless it only repeats one of them.
EventSummary project_event(const QString &label, const Project &project)
{
    const QString phrase = label + QStringLiteral(" проекта");
    const QString city = project.city.trimmed();
    const QString number = project.number.trimmed();
    QStringList parts { phrase };
    if (!city.isEmpty())
        parts << city;
    if (!number.isEmpty())
        parts << number;
    EventSummary event;
    event.title_line = parts.join(QLatin1Char(' '));
    const QString title = project.name.trimmed();
    // The comparison is exact, on trimmed values. With the start label, city "Пермь" and number
    // "12", the title is "Старт проекта Пермь 12"; a name of "12" then gives no subtitle.
    if (!title.isEmpty() && title != phrase && title != city && title != number)
        event.subtitle_line = title;
    event.event_type
        = (label == STARTS || label == DEADLINES) ? event_types::PROJECT_STICKER : event_types::PROJECT_SERVICE;
    return event;
}

// The entries of a day-keyed map that fall into [first, last]; QMap keeps its
// keys sorted, and an invalid key sorts before every valid day.
template <class Map, class Fn> void for_each_day_in(const Map &map, const QDate &first, const QDate &last, Fn fn)
{
    // lowerBound() skips the earlier days and the first key past `last` ends the loop, so only the
    // range itself is walked.
    for (auto it = map.lowerBound(first); it != map.cend() && it.key() <= last; ++it) {
        if (it.key().isValid())
            fn(it.key(), it.value());
    }
}

bool is_sticker(const EventSummary &event)
{
    // An event without a type compares unequal to the string, so it is no sticker.
    return event.event_type == event_types::PROJECT_STICKER;
}

} // namespace

QString cut_line(const QString &line, int max_len)
{
    const QString text = line.trimmed();
    const QList<uint> points = text.toUcs4();
    // Tested before the small limits, so "a" with max_len 1 stays "a", while "ab" becomes "…".
    if (points.size() <= max_len)
        return text;
    if (max_len <= 1)
        return QStringLiteral("…");
    // For "abc def" and max_len 5 this takes "abc ", the loop below drops the blank, and the
    // result is "abc…", shorter than the limit.
    QString head = QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), max_len - 1);
    while (!head.isEmpty() && head.back().isSpace())
        head.chop(1);
    return head + QStringLiteral("…");
}

CalendarDataProvider::CalendarDataProvider(QWidget *calendar_widget, QObject *parent)
    : QObject(parent)
    , m_page(calendar_widget)
{
}

void CalendarDataProvider::set_calendar_widget(QWidget *calendar_widget)
{
    // Set before the cache is dropped, so listeners that ask again during eventsChanged already
    // read the new page.
    m_page = calendar_widget;
    invalidate_cache();
}

const CalendarWidget *CalendarDataProvider::month_view() const
{
    // The widget is cast across to the page interface; a null or destroyed page fails the cast and
    // ends as null too.
    auto *page = dynamic_cast<CalendarPageView *>(m_page.data());
    if (!page)
        return nullptr;
    return dynamic_cast<const CalendarWidget *>(page->month_view());
}

void CalendarDataProvider::invalidate_cache()
{
    // Cleared before the signal, so a listener that calls back at once gets a fresh build.
    m_cache.clear();
    Q_EMIT eventsChanged();
}

DayEvents CalendarDataProvider::build_events_by_date(int year, int month)
{
    const QPair<int, int> key(year, month);
    if (const auto hit = m_cache.constFind(key); hit != m_cache.cend())
        return *hit;
    const QDate first(year, month, 1);
    // This return and the one for a missing view leave the cache alone, so the same month can
    // still be built once a view is there.
    if (!first.isValid())
        return {};
    const CalendarWidget *view = month_view();
    if (!view)
        return {};
    const QDate last(year, month, first.daysInMonth());

    DayEvents events;
    // The order of this table is the order of the events within a day. The pointers refer to the
    // view's own maps and are used only during this call.
    const QPair<QString, const ProjectDateMap *> sources[] = {
        { STARTS, &view->proj_by_start() },
        { DEADLINES, &view->proj_by_deadline() },
        { QStringLiteral("Окончание подачи"), &view->proj_by_submission_end() },
        { QStringLiteral("Торги"), &view->proj_by_tender_date() },
        { QStringLiteral("Итоги"), &view->proj_by_result_date() },
    };
    for (const auto &[label, map] : sources) {
        for_each_day_in(*map, first, last, [&](const QDate &day, const QList<SharedProject> &projects) {
            for (const Project &project : projects)
                events[day].append(project_event(label, project));
        });
    }
    // A day gets a key only when an event is appended, so a day with nothing but blank notes stays
    // out of the result.
    for_each_day_in(view->notes_by_date(), first, last, [&](const QDate &day, const QStringList &notes) {
        for (const QString &note : notes) {
            const QString text = note.trimmed();
            if (!text.isEmpty())
                events[day].append(EventSummary { QStringLiteral("Заметка"), text, event_types::NOTE });
        }
    });
    // A month without events is cached too and is not scanned again.
    m_cache.insert(key, events);
    return events;
}

QSet<QDate> CalendarDataProvider::get_project_dates_for_month(int year, int month)
{
    QSet<QDate> days;
    const DayEvents events = build_events_by_date(year, month);
    for (auto it = events.cbegin(); it != events.cend(); ++it) {
        // Days that hold only service events or notes are left out.
        if (std::any_of(it.value().cbegin(), it.value().cend(), is_sticker))
            days.insert(it.key());
    }
    return days;
}

bool CalendarDataProvider::has_project_events(const QDate &date)
{
    if (!date.isValid())
        return false;
    // Builds or reuses the whole month; value() gives an empty list for a day without events.
    const QList<EventSummary> day = build_events_by_date(date.year(), date.month()).value(date);
    return std::any_of(day.cbegin(), day.cend(), is_sticker);
}

QStringList CalendarDataProvider::get_project_tooltip_lines(
    const QDate &date, std::optional<int> max_events, int max_line_len)
{
    if (!date.isValid())
        return {};
    QList<EventSummary> stickers;
    for (const EventSummary &event : build_events_by_date(date.year(), date.month()).value(date)) {
        if (is_sticker(event))
            stickers.append(event);
    }
    if (stickers.isEmpty())
        return {};
    QStringList lines { QStringLiteral("Стикеры на %1:").arg(date.toString(QStringLiteral("dd.MM.yyyy"))) };
    qsizetype listed = stickers.size();
    // A negative limit counts as none. With 5 stickers and a limit of 3, three bullets and "…и ещё
    // 2" follow the heading; a limit of 0 leaves the heading and "…и ещё 5".
    if (max_events && *max_events >= 0 && *max_events < listed)
        listed = *max_events;
    for (qsizetype i = 0; i < listed; ++i) {
        const EventSummary &event = stickers.at(i);
        QString line = QStringLiteral("• ") + event.title_line;
        if (event.subtitle_line)
            line += QStringLiteral(" — ") + *event.subtitle_line;
        // The cut applies to the joined line, so the bullet and the dash count towards
        // max_line_len; the heading and the closing line are not cut.
        lines << cut_line(line, max_line_len);
    }
    if (listed < stickers.size())
        lines << QStringLiteral("…и ещё %1").arg(stickers.size() - listed);
    return lines;
}

} // namespace vy
