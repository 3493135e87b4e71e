#pragma once

// The day events of the home page's mini calendar. The calendar page keeps
// its month view's date maps up to date; this provider turns them into event
// lines per day, one month at a time, and keeps each built month until it is
// told that the maps changed.

#include <QDate>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace vy {

class CalendarWidget;

namespace event_types {
// A project's start or deadline: the days the mini calendar marks.
inline const QString PROJECT_STICKER = QStringLiteral("project:sticker");
// A submission end, a trading date or a result date.
inline const QString PROJECT_SERVICE = QStringLiteral("project:service");
inline const QString NOTE = QStringLiteral("note");
} // namespace event_types

// One event line of a day. Handed out by value only, so nobody changes the
// provider's copy.
struct EventSummary {
    QString title_line;
    std::optional<QString> subtitle_line;
    std::optional<QString> event_type;

    bool operator==(const EventSummary &) const = default;
};

using DayEvents = QMap<QDate, QList<EventSummary>>;

// Trims the line and, when it is longer than max_len characters (code points,
// so a surrogate pair is never split), keeps max_len - 1 of them without
// trailing blanks and appends "…"; max_len of 1 or less gives "…".
QString cut_line(const QString &line, int max_len);

class CalendarDataProvider : public QObject {
    Q_OBJECT

public:
    static constexpr int DEFAULT_LINE_LEN = 72;

    explicit CalendarDataProvider(QWidget *calendar_widget = nullptr, QObject *parent = nullptr);

    // The calendar page whose month view is read; drops the cache.
    void set_calendar_widget(QWidget *calendar_widget);
    QWidget *calendar_widget() const { return m_page; }
    // The month view of the page set, null when there is none (a page of
    // another kind, or none set).
    const CalendarWidget *month_view() const;

    // Forgets every built month and emits eventsChanged.
    void invalidate_cache();
    // The events of each day of the month, in source order (start, deadline,
    // submission end, trading, results, then notes).
    DayEvents build_events_by_date(int year, int month);
    // The days of the month with a start or a deadline.
    QSet<QDate> get_project_dates_for_month(int year, int month);
    bool has_project_events(const QDate &date);
    // "Стикеры на dd.MM.yyyy:" and a bullet line per start or deadline event
    // (the first max_events of them, then "…и ещё N"); nothing for a day
    // without such events.
    QStringList get_project_tooltip_lines(
        const QDate &date, std::optional<int> max_events = std::nullopt, int max_line_len = DEFAULT_LINE_LEN);

    int cached_month_count() const { return int(m_cache.size()); }

Q_SIGNALS:
    // The cache was dropped; whoever shows the events asks again.
    void eventsChanged();

private:
    QPointer<QWidget> m_page;
    QHash<QPair<int, int>, DayEvents> m_cache;
};

} // namespace vy
