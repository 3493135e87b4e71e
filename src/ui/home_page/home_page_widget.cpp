/*
 * Lays out the start page as three framed panels and connects them to the sources the window hands
 * in. The setters pass the session factory, the task provider and the calendar page on to the
 * child objects, and calendar changes come back as a dropped cache in the shared
 * CalendarDataProvider. Requests for the full calendar from the tasks and from the month view meet
 * in open_calendar, which calls the window's callback. Showing and hiding the page start and stop
 * the tasks' periodic refresh, and each show or resize recomputes the height limits.
 */
#include "ui/home_page/home_page_widget.h"

#include "modules/calendar/view/calendar_module_widget.h"
#include "modules/calendar/view/calendar_widget.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "ui/home_page/calendar_data_provider.h"
#include "ui/home_page/clock_widget.h"
#include "ui/home_page/mini_calendar_widget.h"
#include "ui/home_page/task_preview_model.h"
#include "ui/home_page/todo_preview_widget.h"

#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

namespace vy {

namespace {

QFrame *section_frame(QWidget *parent, const QString &name)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setStyleSheet(HomePageWidget::FRAME_STYLE);
    return frame;
}

QLabel *section_title(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSize(11);
    font.setBold(true);
    label->setFont(font);
    label->setStyleSheet(HomePageWidget::TITLE_STYLE);
    return label;
}

} // namespace

// The child widgets are created without a parent; build_layout adds them to the frames' layouts,
// which makes the frames their owners. It has to run before update_panel_heights, which uses the
// frame pointers that are null until then.
HomePageWidget::HomePageWidget(QWidget *parent)
    : QWidget(parent)
    , m_calendar_data(new CalendarDataProvider(nullptr, this))
    , m_clock(new ClockWidget)
    , m_todo(new TodoPreviewWidget)
    , m_mini_calendar(new MiniCalendarWidget)
{
    setObjectName(QStringLiteral("homePage"));
    build_layout();
    m_mini_calendar->set_data_provider(m_calendar_data);
    connect(m_mini_calendar, &MiniCalendarWidget::openCalendarRequested, this,
        [this](const QDate &date) { open_calendar(date); });
    // The task list names no day, so the calendar is asked for without a date.
    connect(m_todo, &TodoPreviewWidget::openCalendarRequested, this, [this] { open_calendar(std::nullopt); });
    update_panel_heights();
}

void HomePageWidget::build_layout()
{
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(16, 0, 16, 16);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);

    m_clock_frame = section_frame(this, QStringLiteral("homeClockFrame"));
    auto *clock_layout = new QVBoxLayout(m_clock_frame);
    clock_layout->setContentsMargins(12, 6, 12, 6);
    clock_layout->addWidget(m_clock);
    // The clock keeps to its size hint in height, so that spare room goes to the row below.
    m_clock_frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_clock_frame->setMaximumHeight(CLOCK_MAX_HEIGHT);

    m_tasks_frame = section_frame(this, QStringLiteral("homeTasksFrame"));
    auto *tasks_layout = new QVBoxLayout(m_tasks_frame);
    tasks_layout->setContentsMargins(12, 8, 12, 10);
    tasks_layout->setSpacing(4);
    m_tasks_title = section_title(QStringLiteral("Мои дела"), m_tasks_frame);
    m_tasks_title->setFixedHeight(22);
    tasks_layout->addWidget(m_tasks_title);
    tasks_layout->addWidget(m_todo);

    m_calendar_frame = section_frame(this, QStringLiteral("homeCalendarFrame"));
    auto *calendar_layout = new QVBoxLayout(m_calendar_frame);
    calendar_layout->setContentsMargins(12, 12, 12, 12);
    calendar_layout->setSpacing(8);
    m_calendar_title = section_title(QStringLiteral("Календарь"), m_calendar_frame);
    calendar_layout->addWidget(m_calendar_title);
    calendar_layout->addWidget(m_mini_calendar);

    grid->addWidget(m_clock_frame, 0, 0);
    // With an alignment the panel takes its size hint, up to its maximum height, instead of
    // filling the cell. The heights set in update_panel_heights are therefore limits and not fixed
    // sizes.
    grid->addWidget(m_tasks_frame, 1, 0, Qt::AlignTop);
    // The calendar spans both rows of the second column, beside the clock and the tasks.
    grid->addWidget(m_calendar_frame, 0, 1, 2, 1, Qt::AlignTop);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(0, 0);
    grid->setRowStretch(1, 1);
}

// Each panel may take its share of the page height, but its limit never drops below
// MIN_PANEL_HEIGHT. A height of 1032 leaves 1000, which gives 480 for the calendar panel, 560 for
// the tasks and 440 for the month view inside its panel. A height of 432 leaves 400, where the
// calendar's 192 is raised to 220 and the tasks get 224.
void HomePageWidget::update_panel_heights()
{
    const int available = std::max(0, height() - VERTICAL_RESERVE);
    const int calendar_height = std::max(MIN_PANEL_HEIGHT, int(available * CALENDAR_SHARE));
    const int tasks_height = std::max(MIN_PANEL_HEIGHT, int(available * TASKS_SHARE));
    m_calendar_frame->setMaximumHeight(calendar_height);
    m_tasks_frame->setMaximumHeight(tasks_height);
    m_mini_calendar->setMaximumHeight(calendar_height - CALENDAR_INSET);
}

void HomePageWidget::set_calendar_widget(QWidget *calendar_page)
{
    // The page has to be handed over first, because month_view is asked of the provider right
    // after.
    m_calendar_data->set_calendar_widget(calendar_page);
    // A page without the month view or without its own loading is still
    // shown; only the missing connection is skipped.
    if (const CalendarWidget *view = m_calendar_data->month_view())
        connect(view, &CalendarWidget::notesChanged, m_calendar_data, &CalendarDataProvider::invalidate_cache);
    if (auto *page = qobject_cast<CalendarModuleWidget *>(calendar_page))
        connect(page, &CalendarModuleWidget::projectsLoaded, this, &HomePageWidget::on_projects_loaded);
    // Brings the marks in line with the new page at once, without waiting for one of its signals.
    m_mini_calendar->refresh_marks();
}

void HomePageWidget::set_open_calendar_callback(std::function<void(std::optional<QDate>)> callback)
{
    m_open_calendar = std::move(callback);
}

void HomePageWidget::refresh_calendar_events()
{
    m_calendar_data->invalidate_cache();
}

void HomePageWidget::set_session_factory(const db::SessionFactory &factory, AppContextBase *)
{
    m_todo->set_session_factory(factory);
}

void HomePageWidget::set_tasks_provider(QObject *provider)
{
    // The interface passes a plain QObject. Null or an object of another type becomes null here,
    // which detaches the preview from its former provider.
    m_todo->set_tasks_provider(qobject_cast<TasksDataProvider *>(provider));
}

void HomePageWidget::refresh_tasks()
{
    m_todo->refresh_tasks();
}

void HomePageWidget::set_today_provider(std::function<QDate()> provider)
{
    // The model gets a copy and the calendar the original; in the other order the model would
    // receive a moved-from function.
    m_todo->model()->set_today_provider(provider);
    m_mini_calendar->set_today_provider(std::move(provider));
}

void HomePageWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_todo->start_auto_refresh();
    // The day may have changed while the page was hidden, and no signal tells of that.
    m_mini_calendar->refresh_marks_if_day_changed();
    update_panel_heights();
}

void HomePageWidget::hideEvent(QHideEvent *event)
{
    m_todo->stop_auto_refresh();
    QWidget::hideEvent(event);
}

void HomePageWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    update_panel_heights();
}

void HomePageWidget::on_projects_loaded()
{
    m_calendar_data->invalidate_cache();
    m_todo->refresh_tasks();
}

void HomePageWidget::open_calendar(std::optional<QDate> date)
{
    // Without a callback the request is dropped and a visible tooltip stays.
    if (!m_open_calendar)
        return;
    m_mini_calendar->hide_click_tooltip();
    m_open_calendar(date);
}

} // namespace vy
