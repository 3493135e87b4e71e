#pragma once

// The start page: a clock, "Мои дела" with the first tasks of the window's
// task list and a small month calendar whose marked days lead to the full
// calendar. It keeps no data of its own: the tasks come from the window's
// task provider, the calendar marks from the calendar page's month view.

#include "modules/ui/page_interfaces.h"

#include <QDate>
#include <QWidget>
#include <functional>
#include <optional>

class QFrame;
class QGridLayout;
class QLabel;

namespace vy {

class CalendarDataProvider;
class ClockWidget;
class MiniCalendarWidget;
class TodoPreviewWidget;

class HomePageWidget : public QWidget,
                       public HomePageLinks,
                       public SessionFactoryAware,
                       public TasksProviderAware,
                       public TasksRefreshable {
    Q_OBJECT

public:
    static constexpr int MIN_PANEL_HEIGHT = 220;
    static constexpr double CALENDAR_SHARE = 0.48;
    static constexpr double TASKS_SHARE = 0.56;
    static constexpr int CLOCK_MAX_HEIGHT = 140;
    static constexpr int VERTICAL_RESERVE = 32;
    static constexpr int CALENDAR_INSET = 40;
    static inline const QString FRAME_STYLE
        = QStringLiteral("QFrame { background: #FFFFFF; border: 1px solid #e0e0e0; }");
    static inline const QString TITLE_STYLE = QStringLiteral("margin: 0; padding: 0;");

    explicit HomePageWidget(QWidget *parent = nullptr);

    // --- HomePageLinks ---
    void set_calendar_widget(QWidget *calendar_page) override;
    void set_open_calendar_callback(std::function<void(std::optional<QDate>)> callback) override;
    void refresh_calendar_events() override;

    // --- SessionFactoryAware / TasksProviderAware / TasksRefreshable ---
    void set_session_factory(const db::SessionFactory &factory, AppContextBase *app_context) override;
    void set_tasks_provider(QObject *provider) override;
    void refresh_tasks() override;

    // Today for the mini calendar and the tasks' flags; the local date by default.
    void set_today_provider(std::function<QDate()> provider);

    ClockWidget *clock() const { return m_clock; }
    TodoPreviewWidget *todo_preview() const { return m_todo; }
    MiniCalendarWidget *mini_calendar() const { return m_mini_calendar; }
    CalendarDataProvider *calendar_data() const { return m_calendar_data; }
    QFrame *clock_frame() const { return m_clock_frame; }
    QFrame *tasks_frame() const { return m_tasks_frame; }
    QFrame *calendar_frame() const { return m_calendar_frame; }
    QLabel *tasks_title() const { return m_tasks_title; }
    QLabel *calendar_title() const { return m_calendar_title; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void build_layout();
    void update_panel_heights();
    void on_projects_loaded();
    void open_calendar(std::optional<QDate> date);

    CalendarDataProvider *m_calendar_data;
    ClockWidget *m_clock;
    TodoPreviewWidget *m_todo;
    MiniCalendarWidget *m_mini_calendar;
    QFrame *m_clock_frame = nullptr;
    QFrame *m_tasks_frame = nullptr;
    QFrame *m_calendar_frame = nullptr;
    QLabel *m_tasks_title = nullptr;
    QLabel *m_calendar_title = nullptr;
    std::function<void(std::optional<QDate>)> m_open_calendar;
};

} // namespace vy
