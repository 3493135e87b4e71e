#pragma once

// The home page's small month calendar: the days on which projects start or
// reach their deadline are marked; a click on such a day lists the projects
// in a tooltip, a double click asks for the full calendar at that day.

#include "modules/common/local_day.h"

#include <QCalendarWidget>
#include <QDate>
#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QTextCharFormat>
#include <QWidget>
#include <functional>

class QTableView;

namespace vy {

class CalendarDataProvider;
class HoverTooltipController;

// The calendar control: Qt's own cell painting, then today's frame; every
// painted cell's rectangle is recorded for placing the day tooltip.
class MiniCalendarControl : public QCalendarWidget {
    Q_OBJECT

public:
    using TodayProvider = std::function<QDate()>;

    explicit MiniCalendarControl(QWidget *parent = nullptr);

    void set_today_provider(TodayProvider provider) { m_today = std::move(provider); }
    // The provider's day, else the local date.
    QDate today() const;
    // The day's cell as last painted, in the grid's viewport coordinates;
    // empty when it has not been painted since the last forget.
    QRect painted_cell(const QDate &date) const { return m_cells.value(date); }
    void forget_painted_cells() { m_cells.clear(); }
    // The grid view inside the control.
    QTableView *grid() const;

protected:
    void paintCell(QPainter *painter, const QRect &rect, QDate date) const override;

private:
    TodayProvider m_today;
    // Asked for every painted cell.
    mutable LocalDayClock m_day_clock;
    // paintCell is const; the rectangles are a record of painting, not state.
    mutable QHash<QDate, QRect> m_cells;
};

class MiniCalendarWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int TOOLTIP_MAX_WIDTH = 280;
    static constexpr int TOOLTIP_MAX_EVENTS = 3;
    static constexpr int TOOLTIP_LINE_LEN = 72;

    explicit MiniCalendarWidget(QWidget *parent = nullptr);

    void set_data_provider(CalendarDataProvider *provider);
    CalendarDataProvider *data_provider() const;
    // Marks the start and deadline days of the shown month and today.
    void refresh_marks();
    // The marks follow every change they are told of; only the day passes
    // unannounced. Refreshes them when today is another day than at the
    // last refresh.
    void refresh_marks_if_day_changed();
    void hide_click_tooltip();

    void set_today_provider(MiniCalendarControl::TodayProvider provider);

    MiniCalendarControl *calendar() const { return m_calendar; }
    HoverTooltipController *tooltip() const { return m_tooltip; }
    const QSet<QDate> &marked_days() const { return m_marked; }

    // The three day formats.
    static QTextCharFormat marked_format();
    static QTextCharFormat today_marked_format();
    static QTextCharFormat today_format();

Q_SIGNALS:
    void openCalendarRequested(const QDate &date);

private:
    void on_day_clicked(const QDate &date);
    void on_day_activated(const QDate &date);

    MiniCalendarControl *m_calendar;
    HoverTooltipController *m_tooltip;
    QPointer<CalendarDataProvider> m_provider;
    QMetaObject::Connection m_provider_connection;
    QSet<QDate> m_marked;
    QDate m_marks_day; // today at the last refresh of the marks
};

} // namespace vy
