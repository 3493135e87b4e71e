// The home page on its own: the clock, the panels and their heights, "Мои
// дела" over a real task provider and database (the first ten tasks, the
// refreshes while shown, the error state of a failed read) and the ways to the
// full calendar.

#include "database_outage.h"
#include "home_page_test_support.h"
#include "log_capture.h"
#include "modules/project/project_model.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "modules/ui/tooltip_helpers.h"
#include "ui/home_page/calendar_data_provider.h"
#include "ui/home_page/clock_widget.h"
#include "ui/home_page/home_page_widget.h"
#include "ui/home_page/mini_calendar_widget.h"
#include "ui/home_page/task_preview_model.h"
#include "ui/home_page/todo_preview_widget.h"
#include "workspace_test_support.h"

#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using vy::HomePageWidget;
using vy::TasksDataProvider;
using vy::TodoPreviewWidget;

namespace {

// A workspace file with `count` projects in "Подать заявку", application
// deadlines from 1 March 2026 on, made in reverse order so that the task
// order is the provider's, not the rows'.
struct Workspace {
    // Must stay above `engine`, whose path is taken from it during initialisation. Members are
    // destroyed in reverse order, so the struct lets go of the engine before the directory is
    // deleted.
    QTemporaryDir dir;
    vy::db::EnginePtr engine;
    // Optional because it is filled in the constructor body, after the workspace has been opened.
    // Tests hand it to the task provider as it is.
    std::optional<vy::db::SessionFactory> factory;

    explicit Workspace(int count, const QString &name_prefix = QStringLiteral("Поставка "))
        : engine(vy::db::Engine::sqlite(dir.filePath(QStringLiteral("tasks.db"))))
    {
        vy::test::open_workspace(engine);
        factory.emplace(engine);
        vy::ProjectModel projects(*factory);
        // Counts down, so with 14 projects the first row created is due on 14 March and the last
        // on 1 March. For i = 3 the number ends in 03 and the deadline is 3 March.
        for (int i = count; i >= 1; --i) {
            // An empty prefix leaves the name empty altogether instead of reducing it to the
            // counter.
            const QString name = name_prefix.isEmpty() ? QString() : name_prefix + QString::number(i);
            (void)projects.create_project(
                { { QStringLiteral("number"), QStringLiteral("03731000001260000%1").arg(i, 2, 10, QLatin1Char('0')) },
                    { QStringLiteral("name"), name },
                    { QStringLiteral("application_deadline"), QDate(2026, 3, 1).addDays(i - 1) } });
        }
    }
};

// Reads the display text of one column from top to bottom, so that a test can compare a whole
// column with one list.
QStringList column(const QAbstractItemModel *model, int col)
{
    QStringList out;
    for (int r = 0; r < model->rowCount(); ++r)
        out << model->index(r, col).data().toString();
    return out;
}

// Gives false when the window does not appear in time, so callers wrap it in QVERIFY before
// relying on visibility or sizes.
bool show_page(QWidget &page)
{
    page.show();
    return QTest::qWaitForWindowExposed(&page);
}

void fire(QTimer *timer)
{
    // Emits the timer's signal by name, without waiting for the interval. With a direct connection
    // the slots living in this thread have run by the time fire() returns. A failed check here
    // leaves only this helper, not the calling test.
    QVERIFY(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
}

} // namespace

class TestHomePageWidget : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void clock();
    void panels();
    void panelHeights_data();
    void panelHeights();
    void previewShowsTheFirstTenTasks();
    void previewWithoutTasks();
    void refreshWhileShownOnly();
    void showingAgainWithNothingChanged();
    void showingWaitsForTheAwaitedList_data();
    void showingWaitsForTheAwaitedList();
    void failedReadIsNotNoTasks_data();
    void failedReadIsNotNoTasks();
    void waysToTheCalendar();
};

void TestHomePageWidget::clock()
{
    vy::ClockWidget clock;
    QDateTime now(QDate(2026, 3, 5), QTime(9, 7, 3));
    // The lambda holds `now` by reference, so assigning to it later moves the clock's time.
    clock.set_clock([&now] { return now; });
    // The labels already follow the new source here, before any tick; hours, minutes and seconds
    // are padded to two digits.
    QCOMPARE(clock.time_label()->text(), QStringLiteral("09:07:03"));
    QCOMPARE(clock.date_label()->text(), QStringLiteral("05 марта 2026"));
    QCOMPARE(clock.time_label()->font().pointSize(), 22);
    QVERIFY(clock.time_label()->font().bold());
    QCOMPARE(clock.date_label()->font().pointSize(), 10);
    QCOMPARE(clock.date_label()->styleSheet(), QStringLiteral("color: #666666;"));
    QCOMPARE(clock.timer()->interval(), 1000);
    QVERIFY(clock.timer()->isActive());

    now = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59));
    // The changed time reaches the labels with the tick, which is fired by hand to save a second
    // of waiting.
    fire(clock.timer());
    QCOMPARE(clock.time_label()->text(), QStringLiteral("23:59:59"));
    QCOMPARE(clock.date_label()->text(), QStringLiteral("31 декабря 2026"));

    clock.show();
    clock.close();
    // Closing the clock has to stop its ticking.
    QVERIFY(!clock.timer()->isActive());
}

void TestHomePageWidget::panels()
{
    HomePageWidget page;
    const auto *grid = qobject_cast<QGridLayout *>(page.layout());
    QVERIFY(grid);
    QCOMPARE(grid->contentsMargins(), QMargins(16, 0, 16, 16));
    QCOMPARE(grid->horizontalSpacing(), 12);
    QCOMPARE(grid->verticalSpacing(), 4);
    int row = -1, col = -1, rows = 0, cols = 0;
    grid->getItemPosition(grid->indexOf(page.calendar_frame()), &row, &col, &rows, &cols);
    // Row 0, column 1, two rows high, one column wide: the calendar fills the right side, beside
    // both the clock's row and the tasks in row 1.
    QCOMPARE(QList<int>({ row, col, rows, cols }), QList<int>({ 0, 1, 2, 1 }));
    grid->getItemPosition(grid->indexOf(page.tasks_frame()), &row, &col, &rows, &cols);
    QCOMPARE(QList<int>({ row, col }), QList<int>({ 1, 0 }));

    for (QFrame *frame : { page.clock_frame(), page.tasks_frame(), page.calendar_frame() }) {
        QCOMPARE(frame->styleSheet(), QStringLiteral("QFrame { background: #FFFFFF; border: 1px solid #e0e0e0; }"));
        QCOMPARE(frame->frameShape(), QFrame::StyledPanel);
    }
    QCOMPARE(page.clock_frame()->maximumHeight(), 140);
    QCOMPARE(page.tasks_title()->text(), QStringLiteral("Мои дела"));
    QCOMPARE(page.calendar_title()->text(), QStringLiteral("Календарь"));
    for (QLabel *title : { page.tasks_title(), page.calendar_title() }) {
        QCOMPARE(title->font().pointSize(), 11);
        QVERIFY(title->font().bold());
        QCOMPARE(title->styleSheet(), QStringLiteral("margin: 0; padding: 0;"));
    }
    QCOMPARE(page.tasks_title()->height(), 22);
    QCOMPARE(page.tasks_frame()->layout()->contentsMargins(), QMargins(12, 8, 12, 10));
    QCOMPARE(page.calendar_frame()->layout()->contentsMargins(), QMargins(12, 12, 12, 12));
    QCOMPARE(page.calendar_frame()->layout()->spacing(), 8);

    TodoPreviewWidget *preview = page.todo_preview();
    QCOMPARE(preview->refresh_timer()->interval(), 60000);
    // The timer stays idle until the page is shown; refreshWhileShownOnly() follows it from there.
    QVERIFY(!preview->refresh_timer()->isActive());
    QCOMPARE(preview->placeholder()->styleSheet(), QStringLiteral("color: #777777;"));
    QCOMPARE(preview->table()->verticalHeader()->defaultSectionSize(), 24);
    QVERIFY(!preview->table()->verticalHeader()->isVisible());
    QVERIFY(!preview->table()->showGrid());
    QCOMPARE(preview->table()->selectionMode(), QAbstractItemView::SingleSelection);
    QStringList headers;
    for (int c = 0; c < preview->model()->columnCount(); ++c)
        headers << preview->model()->headerData(c, Qt::Horizontal).toString();
    // The later tests address columns by these positions: 0 is the flag, 1 the due date, 2 the
    // task and 3 the project. A change of order has to be carried into their column() calls.
    QCOMPARE(headers, (QStringList { "!", "Срок", "Задача", "Проект" }));
}

void TestHomePageWidget::panelHeights_data()
{
    QTest::addColumn<int>("pageHeight");
    QTest::addColumn<int>("calendar");
    QTest::addColumn<int>("tasks");
    QTest::addColumn<int>("mini");
    // In both rows the mini calendar's cap lies 40 px below that of its panel: 464 - 424 here and
    // 220 - 180 in the next one.
    QTest::newRow("1000 px") << 1000 << 464 << 542 << 424;
    // The caps do not simply scale with the page: three tenths of 464 would be about 139, yet both
    // panels still get 220.
    QTest::newRow("300 px") << 300 << 220 << 220 << 180;
}

void TestHomePageWidget::panelHeights()
{
    QFETCH(int, pageHeight);
    QFETCH(int, calendar);
    QFETCH(int, tasks);
    QFETCH(int, mini);
    HomePageWidget page;
    page.resize(1100, pageHeight);
    QVERIFY(show_page(page));
    // Makes sure the window really got the requested height, since the caps below are worked out
    // from it.
    QCOMPARE(page.height(), pageHeight);
    // The caps are compared, not the actual heights, which the layout is free to make smaller.
    QCOMPARE(page.calendar_frame()->maximumHeight(), calendar);
    QCOMPARE(page.tasks_frame()->maximumHeight(), tasks);
    QCOMPARE(page.mini_calendar()->maximumHeight(), mini);
}

void TestHomePageWidget::previewShowsTheFirstTenTasks()
{
    // Four tasks more than the preview shows, so the limit of ten has something to cut.
    Workspace ws(14);
    Workspace unnamed(1, QString());
    // Declared before the page so that it is destroyed after it; the page is given only a pointer.
    TasksDataProvider provider(ws.factory);
    HomePageWidget page;
    // A fixed day keeps the flags in column 0 from depending on the date of the run.
    page.set_today_provider([] { return QDate(2026, 3, 2); });
    page.set_tasks_provider(&provider);
    page.resize(1100, 1000);
    QVERIFY(show_page(page));

    const QAbstractItemModel *model = page.todo_preview()->model();
    QCOMPARE(model->rowCount(), 10);
    QStringList due;
    for (int d = 1; d <= 10; ++d)
        due << QDate(2026, 3, d).toString(QStringLiteral("dd.MM.yyyy"));
    // The earliest deadlines come first although the rows were created latest first, and 11 to 14
    // March are left out.
    QCOMPARE(column(model, 1), due);
    QCOMPARE(column(model, 2), QStringList(10, QStringLiteral("Подать заявку")));
    QCOMPARE(column(model, 3).first(), QStringLiteral("0373100000126000001 — Поставка 1"));
    // On Monday 2 March the deadline of 1 March has passed and that of
    // 3 March is one working day away; 2 March itself is not flagged.
    QCOMPARE(column(model, 0).mid(0, 4), (QStringList { "!", "", "!", "" }));
    QCOMPARE(model->index(0, 0).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
    QVERIFY(model->index(0, 3).data(Qt::UserRole).toLongLong() > 0);
    QVERIFY(page.todo_preview()->table()->isVisible());
    QVERIFY(!page.todo_preview()->placeholder()->isVisible());
    QTableView *table = page.todo_preview()->table();
    QCOMPARE(table->maximumHeight(), page.todo_preview()->table_height(10));
    // One row more adds exactly the 24 px section height that panels() checks; whatever else the
    // height includes does not depend on the number of rows.
    QCOMPARE(page.todo_preview()->table_height(10) - page.todo_preview()->table_height(9), 24);
    // With room enough all ten rows are in sight, without a scroll bar.
    QTRY_COMPARE(table->viewport()->height(), 24 * 10);
    QVERIFY(!table->verticalScrollBar()->isVisible());

    // A project without a name shows its number twice.
    provider.set_session_factory(unnamed.factory);
    // After this refresh the rows come from the other workspace, and the table's cap below shrinks
    // from ten rows to one.
    page.refresh_tasks();
    QCOMPARE(column(model, 3), QStringList { QStringLiteral("0373100000126000001 — 0373100000126000001") });
    QCOMPARE(table->maximumHeight(), page.todo_preview()->table_height(1));
}

void TestHomePageWidget::previewWithoutTasks()
{
    // The database is set up but holds no projects, so the read succeeds with an empty list. That
    // is a different state from the failed read tested further down.
    Workspace ws(0);
    TasksDataProvider provider(ws.factory);
    HomePageWidget page;
    page.set_tasks_provider(&provider);
    QVERIFY(show_page(page));

    TodoPreviewWidget *preview = page.todo_preview();
    QCOMPARE(preview->model()->rowCount(), 0);
    QVERIFY(!preview->table()->isVisible());
    QVERIFY(preview->placeholder()->isVisible());
    QCOMPARE(preview->placeholder()->text(), QStringLiteral("Нет задач"));

    // While the provider reads, the preview says so.
    QString during;
    bool table_hidden = false;
    TasksDataProvider watched(ws.factory);
    // Connected before the page receives this provider. Qt calls slots in the order of their
    // connection, so the lambda sees the preview as it was before any slot the page connects could
    // touch it.
    connect(&watched, &TasksDataProvider::tasksChanged, this, [&] {
        during = preview->placeholder()->text();
        table_hidden = preview->table()->isHidden();
    });
    page.set_tasks_provider(&watched);
    page.refresh_tasks();
    QCOMPARE(during, QStringLiteral("Загрузка…"));
    QVERIFY(table_hidden);
    // The whole read takes place inside refresh_tasks(): once it returns, the loading text is gone
    // again and is_loading() is false.
    QCOMPARE(preview->placeholder()->text(), QStringLiteral("Нет задач"));
    QVERIFY(!preview->is_loading());
}

void TestHomePageWidget::refreshWhileShownOnly()
{
    Workspace ws(2);
    TasksDataProvider provider(ws.factory);
    // In this test each read announces its list once, so the number of signals stands for the
    // number of reads.
    QSignalSpy reads(&provider, &TasksDataProvider::tasksChanged);
    // The page and a sibling share one parent, so the page can be hidden and shown again while the
    // window itself stays open.
    QWidget stack;
    auto *page = new HomePageWidget(&stack);
    auto *other = new QWidget(&stack);
    // Hidden explicitly, since a child that was never hidden would appear together with its
    // parent.
    other->hide();
    page->set_tasks_provider(&provider);
    // Giving a provider to a page that is not shown reads nothing.
    QCOMPARE(reads.size(), 0);
    QCOMPARE(page->todo_preview()->placeholder()->text(), QStringLiteral("Нет задач"));

    QVERIFY(show_page(stack));
    // The first showing reads once and starts the timer.
    QCOMPARE(reads.size(), 1);
    QTimer *timer = page->todo_preview()->refresh_timer();
    QVERIFY(timer->isActive());
    fire(timer);
    QCOMPARE(reads.size(), 2);

    page->hide();
    other->show();
    QVERIFY(!timer->isActive());
    other->hide();
    page->show();
    // One read for the first showing, one for the tick and one for this showing; hiding the page
    // added none.
    QCOMPARE(reads.size(), 3);
    QVERIFY(timer->isActive());
    QCOMPARE(page->todo_preview()->model()->rowCount(), 2);
}

// Shown again while the reload's list is current, the page asks for nothing
// and rebuilds nothing; a new day still moves the flags and today's mark.
void TestHomePageWidget::showingAgainWithNothingChanged()
{
    Workspace ws(4);
    TasksDataProvider provider(ws.factory);
    // Handing over a finished list makes it the provider's current one, so the showings and the
    // tick below have no reason to read.
    provider.publish_tasks(vy::read_tasks(ws.factory).tasks);
    // Captured by reference below, so that the test can let the day change while the page is
    // hidden.
    QDate day(2026, 3, 2);
    QWidget stack;
    auto *page = new HomePageWidget(&stack);
    auto *other = new QWidget(&stack);
    other->hide();
    page->set_today_provider([&day] { return day; });
    page->set_tasks_provider(&provider);
    // Turned to the month of the made-up days, whatever the real date is, because their marks are
    // checked further down.
    page->mini_calendar()->calendar()->setCurrentPage(2026, 3);
    QVERIFY(show_page(stack));
    const QAbstractItemModel *model = page->todo_preview()->model();
    QCOMPARE(column(model, 0), (QStringList { "!", "", "!", "" }));

    // Both spies start after the first showing and so count only what the later ones cause.
    QSignalSpy announced(&provider, &TasksDataProvider::tasksChanged);
    QSignalSpy rebuilt(model, &QAbstractItemModel::modelReset);
    page->hide();
    other->show();
    // The day changes while the page is hidden, so it is the next showing that has to notice it.
    day = QDate(2026, 3, 3);
    other->hide();
    page->show();
    // Even a tick of the timer reads nothing as long as the list is current.
    fire(page->todo_preview()->refresh_timer());
    QCOMPARE(announced.size(), 0);
    QCOMPARE(rebuilt.size(), 0);
    QVERIFY(page->todo_preview()->table()->isVisible());
    // On Tuesday 3 March the deadlines of the 1st and 2nd have passed and the 4th is one working
    // day away; the 3rd itself is not flagged. The flags moved without a model reset.
    QCOMPARE(column(model, 0), (QStringList { "!", "!", "", "!" }));
    const QCalendarWidget *calendar = page->mini_calendar()->calendar();
    const QColor today = vy::MiniCalendarWidget::today_format().background().color();
    // Today's mark is recognised by its background colour: the 3rd has to have it and the 2nd has
    // to have lost it.
    QCOMPARE(calendar->dateTextFormat(day).background().color(), today);
    QVERIFY(calendar->dateTextFormat(QDate(2026, 3, 2)).background().color() != today);

    // Once the projects changed, a showing reads them again.
    provider.mark_stale();
    page->hide();
    page->show();
    // One announcement and one model reset: the stale list is read again once, not once for hiding
    // and once for showing.
    QCOMPARE(announced.size(), 1);
    QCOMPARE(rebuilt.size(), 1);
}

void TestHomePageWidget::showingWaitsForTheAwaitedList_data()
{
    QTest::addColumn<bool>("published");
    QTest::newRow("the reload publishes its list") << true;
    QTest::newRow("the reload ends without one") << false;
}

// The window's first showing comes before its first reload: the preview shows
// the loading state and reads nothing until the reload's list comes, or reads
// once the reload ends without one.
void TestHomePageWidget::showingWaitsForTheAwaitedList()
{
    QFETCH(bool, published);
    Workspace ws(2);
    TasksDataProvider provider(ws.factory);
    HomePageWidget page;
    page.set_tasks_provider(&provider);
    // Has to come before the page is shown; otherwise the showing would read the database at once.
    provider.await_published_tasks();
    QSignalSpy announced(&provider, &TasksDataProvider::tasksChanged);
    QVERIFY(show_page(page));
    QCOMPARE(announced.size(), 0);
    TodoPreviewWidget *preview = page.todo_preview();
    QCOMPARE(preview->placeholder()->text(), QStringLiteral("Загрузка…"));
    QVERIFY(preview->placeholder()->isVisible());
    // A tick during the wait must not start a read either.
    fire(preview->refresh_timer());
    QCOMPARE(announced.size(), 0);

    if (published) {
        vy::ProjectTask task;
        // The published list has one task while the database holds two projects, so the row count
        // tells where the preview got its rows: one from the list, two from a read.
        task.project_id = 7;
        task.project_number = QStringLiteral("0373100000126000099");
        provider.publish_tasks({ task });
        QCOMPARE(preview->model()->rowCount(), 1);
    } else {
        // Ending the wait without a list makes the preview read for itself, with no further
        // showing or tick.
        provider.stop_awaiting();
        QCOMPARE(preview->model()->rowCount(), 2);
    }
    // Either way the list is announced exactly once.
    QCOMPARE(announced.size(), 1);
    QVERIFY(preview->table()->isVisible());
    QVERIFY(!provider.awaits_published_tasks());
    // Waiting again needs a provider that has listed nothing yet.
    provider.await_published_tasks();
    QVERIFY(!provider.awaits_published_tasks());
}

void TestHomePageWidget::failedReadIsNotNoTasks_data()
{
    QTest::addColumn<bool>("withProvider");
    QTest::newRow("through the provider") << true;
    // Here the page has no provider and reads through a session factory of its own.
    QTest::newRow("direct load") << false;
}

void TestHomePageWidget::failedReadIsNotNoTasks()
{
    QFETCH(bool, withProvider);
    Workspace ws(3);
    // Made without a session factory, so its first read cannot succeed.
    TasksDataProvider provider;
    HomePageWidget page;
    if (withProvider)
        page.set_tasks_provider(&provider);
    TodoPreviewWidget *preview = page.todo_preview();
    QLabel *placeholder = preview->placeholder();
    QVERIFY(show_page(page));

    // No factory yet.
    QCOMPARE(preview->model()->rowCount(), 0);
    // A missing factory is treated as a failed read, which is why the text differs from the "Нет
    // задач" of an empty list.
    QCOMPARE(placeholder->text(), QStringLiteral("Не удалось загрузить задачи"));
    QVERIFY(placeholder->isVisible());

    // A factory: the tasks, and the error text is gone.
    if (withProvider)
        provider.set_session_factory(ws.factory);
    else
        page.set_session_factory(*ws.factory, nullptr);
    // The factory is replaced while the page is already on screen, so the refresh is asked for
    // explicitly.
    page.refresh_tasks();
    QCOMPARE(preview->model()->rowCount(), 3);
    QVERIFY(preview->table()->isVisible());

    // The database vanishes between two refreshes.
    vy::test::DatabaseOutage outage(ws.engine);
    outage.go_down();
    // Starts only now, so the messages found below come from the refresh during the outage.
    vy::test::LogCapture log;
    page.refresh_tasks();
    QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Не удалось загрузить задачи")));
    // The first message is logged on both paths; this one belongs to the direct load alone, hence
    // the comparison with !withProvider.
    QCOMPARE(log.contains(spdlog::level::err, QStringLiteral("Не удалось загрузить список задач для главной страницы")),
        !withProvider);
    // The three rows read earlier are dropped, so a failed refresh does not leave old tasks
    // looking current.
    QCOMPARE(preview->model()->rowCount(), 0);
    QCOMPARE(placeholder->text(), QStringLiteral("Не удалось загрузить задачи"));
    QVERIFY(!preview->table()->isVisible());
    outage.come_back();
    // The next refresh recovers by itself, with the same provider or factory as before.
    page.refresh_tasks();
    QCOMPARE(preview->model()->rowCount(), 3);
    QVERIFY(!placeholder->isVisible());
}

void TestHomePageWidget::waysToTheCalendar()
{
    Workspace ws(1);
    TasksDataProvider provider(ws.factory);
    vy::test::MonthViewPage calendar_page;
    const QDate start(2026, 3, 5);
    // A single start on 5 March gives the mini calendar exactly one marked day.
    calendar_page.view->set_projects({ { start, { vy::test::project(1, QStringLiteral("1"), {}) } } }, {});
    HomePageWidget page;
    page.set_tasks_provider(&provider);
    page.set_calendar_widget(&calendar_page);
    page.mini_calendar()->calendar()->setCurrentPage(2026, 3);
    page.resize(1100, 700);
    QVERIFY(show_page(page));
    QCOMPARE(page.mini_calendar()->marked_days(), QSet<QDate> { start });

    QList<std::optional<QDate>> opened;
    QTableView *table = page.todo_preview()->table();
    // The rectangle is in viewport coordinates, which is why the mouse events below go to the
    // viewport and not to the table.
    const QRect row = table->visualRect(table->model()->index(0, 2));

    // Without a callback nothing happens.
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row.center());

    page.set_open_calendar_callback([&](std::optional<QDate> date) { opened << date; });
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row.center());
    // A task row opens the calendar without naming a day, so the callback gets an empty optional.
    QCOMPARE(opened, QList<std::optional<QDate>> { std::nullopt });
    // The key acts on the current row, so one has to be set first.
    table->setCurrentIndex(table->model()->index(0, 1));
    QTest::keyClick(table, Qt::Key_Return);
    QCOMPARE(opened.size(), 2);

    // A marked day: its tooltip goes, the callback gets the day.
    vy::MiniCalendarWidget *mini = page.mini_calendar();
    QWidget *grid = mini->calendar()->grid()->viewport();
    const QPoint cell = mini->calendar()->painted_cell(start).center();
    QTest::mouseClick(grid, Qt::LeftButton, {}, cell);
    // The tooltip may come some time after the click, so the test waits for it; only then can the
    // double click be shown to remove it.
    QTRY_VERIFY(mini->tooltip()->shown_text().has_value());
    QTest::mouseDClick(grid, Qt::LeftButton, {}, cell);
    // The three are the row's double click, the Return key and this double click. The single click
    // before it opened nothing.
    QCOMPARE(opened.size(), 3);
    QCOMPARE(opened.last(), std::optional<QDate>(start));
    QVERIFY(!mini->tooltip()->shown_text().has_value());

    // The window's reload drops the month; a page that is not a calendar
    // page leaves nothing to mark.
    QSignalSpy dropped(page.calendar_data(), &vy::CalendarDataProvider::eventsChanged);
    page.refresh_calendar_events();
    QCOMPARE(dropped.size(), 1);
    // So do the month view's changed notes, whatever they name; showing the
    // page again only re-marks.
    calendar_page.view->emit_notes_changed(std::nullopt);
    calendar_page.view->emit_notes_changed(QSet<QDate> { start });
    // One from the refresh and one from each notes signal, with or without named days.
    QCOMPARE(dropped.size(), 3);
    page.hide();
    page.show();
    QCOMPARE(dropped.size(), 3);
    QWidget plain;
    page.set_calendar_widget(&plain);
    // The marks of the former calendar page must not outlive the switch to a widget that has no
    // month view.
    QVERIFY(mini->marked_days().isEmpty());
}

QTEST_MAIN(TestHomePageWidget)
#include "tst_home_page_widget.moc"
