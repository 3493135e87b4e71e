// The home page as the program builds it: both windows with the real page
// factory over their workspace file. The calendar page's own load marks the
// projects' start and deadline days on the mini calendar (not in the
// signed-out server window, whose preview alone reads the guest file), a
// marked day lists its projects and opens the full calendar at that day, and
// a task row opens the calendar where it stands.

#include "../window_test_support.h"
#include "modules/calendar/view/calendar_module_widget.h"
#include "modules/calendar/view/calendar_widget.h"
#include "modules/project/project_model.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "modules/ui/tooltip_helpers.h"
#include "ui/home_page/calendar_data_provider.h"
#include "ui/home_page/home_page_widget.h"
#include "ui/home_page/mini_calendar_widget.h"
#include "ui/home_page/task_preview_model.h"
#include "ui/home_page/todo_preview_widget.h"
#include "ui/workspace_reload.h"

#include <QHeaderView>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

using vy::test::WindowKind;

Q_DECLARE_METATYPE(WindowKind)

class TestHomePageWindow : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;

private Q_SLOTS:
    void markedDaysOpenTheCalendar_data();
    void markedDaysOpenTheCalendar();
    void everyWeekRowShows_data();
    void everyWeekRowShows();
};

void TestHomePageWindow::markedDaysOpenTheCalendar_data()
{
    QTest::addColumn<WindowKind>("kind");
    QTest::newRow("local") << WindowKind::Local;
    QTest::newRow("server") << WindowKind::Server;
}

void TestHomePageWindow::markedDaysOpenTheCalendar()
{
    QFETCH(WindowKind, kind);
    vy::AppContextBase &context = m_env.context(kind);
    // Both windows open the same guest file; each row has a month of its own.
    const int month = kind == WindowKind::Local ? 3 : 4;
    const QDate start(2026, month, 4), deadline(2026, month, 18);
    const QString tag = kind == WindowKind::Local ? QStringLiteral("1") : QStringLiteral("2");
    QStringList numbers;
    for (int i = 1; i <= 2; ++i) {
        numbers << QStringLiteral("03731000001260%1000%2").arg(tag).arg(i);
        QVERIFY(context.projects->create_project({ { QStringLiteral("number"), numbers.last() },
            { QStringLiteral("name"), QStringLiteral("Поставка %1").arg(i) }, { QStringLiteral("start_date"), start },
            { QStringLiteral("application_deadline"), deadline.addDays(i - 1) } }));
    }

    auto window = m_env.window(kind);
    auto *home = qobject_cast<vy::HomePageWidget *>(window->home_widget());
    auto *calendar = qobject_cast<vy::CalendarModuleWidget *>(window->calendar_widget());
    QVERIFY2(home && calendar, "the real factory builds the home and calendar pages");
    auto *provider = qobject_cast<vy::TasksDataProvider *>(window->tasks_provider());
    QVERIFY(provider);
    QCOMPARE(home->todo_preview()->tasks_provider(), provider);
    home->set_today_provider([month] { return QDate(2026, month, 12); });
    vy::MiniCalendarWidget *mini = home->mini_calendar();
    mini->calendar()->setCurrentPage(2026, month);
    QCOMPARE(mini->data_provider()->calendar_widget(), calendar);

    window->resize(1100, 760);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    if (kind == WindowKind::Local)
        QVERIFY(vy::test::wait_for_first_load(*window));
    QCOMPARE(window->stack()->currentWidget(), home);

    // The calendar page's own load announces its projects: the marks follow
    // and the preview reads the tasks again.
    QSignalSpy reads(provider, &vy::TasksDataProvider::tasksChanged);
    calendar->load_projects();
    QVERIFY(reads.size() >= 1);
    QStringList shown;
    for (int r = 0; r < home->todo_preview()->model()->rowCount(); ++r)
        shown << home->todo_preview()->model()->index(r, 3).data().toString().section(QStringLiteral(" — "), 0, 0);
    for (const QString &number : numbers)
        QVERIFY2(shown.contains(number), qPrintable(number));
    if (kind == WindowKind::Server) {
        // Nobody is signed in: the preview reads the guest file, but the
        // calendar page reads nothing of it, so no day is marked.
        QCOMPARE(mini->marked_days(), QSet<QDate>());
        window->show_calendar_page();
    } else {
        QCOMPARE(mini->marked_days(), (QSet<QDate> { start, deadline, deadline.addDays(1) }));

        // A marked day lists the projects that start then.
        QWidget *grid = mini->calendar()->grid()->viewport();
        QTRY_VERIFY(!mini->calendar()->painted_cell(start).isEmpty());
        const QPoint at = mini->calendar()->painted_cell(start).center();
        QTest::mouseClick(grid, Qt::LeftButton, {}, at);
        QTRY_VERIFY(mini->tooltip()->shown_text().has_value());
        const QStringList lines = mini->tooltip()->shown_text()->split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), QStringLiteral("Стикеры на %1:").arg(start.toString(QStringLiteral("dd.MM.yyyy"))));
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.value(1).startsWith(QStringLiteral("• Старт проекта ")));
        QVERIFY(lines.value(1).contains(QStringLiteral("Поставка")));

        // A double click opens the full calendar at that day.
        calendar->calendar()->setCurrentPage(2025, 1);
        QTest::mouseDClick(grid, Qt::LeftButton, {}, at);
        QCOMPARE(window->stack()->currentWidget(), calendar);
        QCOMPARE(calendar->calendar()->selectedDate(), start);
        QCOMPARE(calendar->calendar()->monthShown(), month);
        QVERIFY(!mini->tooltip()->shown_text().has_value());
    }

    // Back home: the preview asks for its list again unless the list shown
    // is the reload's, still current; once the projects changed it reads
    // again. A task row opens the calendar without moving it.
    const qsizetype before = reads.size();
    const bool current = provider->is_current();
    window->_set_active_module(0);
    QCOMPARE(reads.size(), before + (current ? 0 : 1));
    window->show_calendar_page();
    provider->mark_stale();
    window->_set_active_module(0);
    QCOMPARE(reads.size(), before + (current ? 1 : 2));
    calendar->calendar()->setCurrentPage(2025, 1);
    QTableView *table = home->todo_preview()->table();
    QTRY_VERIFY(table->isVisible() && table->viewport()->height() > table->rowHeight(0));
    // A user's double click: press and release, then the second press.
    const QPoint row = table->visualRect(table->model()->index(0, 3)).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row);
    QCOMPARE(window->stack()->currentWidget(), calendar);
    QCOMPARE(calendar->calendar()->yearShown(), 2025);

    // Switched away, the minute timer rests.
    QVERIFY(!home->todo_preview()->refresh_timer()->isActive());

    // A new project: the reload cycle refills the calendar, drops the home
    // page's month and refreshes its preview. The server window loads nothing
    // before a sign-in, so only the local one gets that far here.
    if (kind != WindowKind::Local)
        return;
    window->_set_active_module(0);
    vy::WorkspaceReloadController &cycle = window->reload_controller();
    QSignalSpy finished(&cycle, &vy::WorkspaceReloadController::run_finished);
    QSignalSpy dropped(mini->data_provider(), &vy::CalendarDataProvider::eventsChanged);
    const QDate later(2026, month, 25);
    const QString number = QStringLiteral("0373100000126019999");
    QVERIFY(context.projects->create_project({ { QStringLiteral("number"), number },
        { QStringLiteral("name"), QStringLiteral("Уборка") }, { QStringLiteral("start_date"), later } }));
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 1, 10000);
    QVERIFY(dropped.count() >= 1);
    QVERIFY(mini->marked_days().contains(later));
    const QAbstractItemModel *model = home->todo_preview()->model();
    QStringList shown_after;
    for (int r = 0; r < model->rowCount(); ++r)
        shown_after << model->index(r, 3).data().toString();
    QVERIFY(shown_after.contains(number + QStringLiteral(" — Уборка")));
}

void TestHomePageWindow::everyWeekRowShows_data()
{
    vy::test::add_window_size_rows();
}

// March 2026 begins on a Sunday: its 30th and 31st stand in the sixth week
// row, which the page must not cut off at any window size.
void TestHomePageWindow::everyWeekRowShows()
{
    QFETCH(QSize, size);
    auto window = m_env.window(WindowKind::Local);
    auto *home = qobject_cast<vy::HomePageWidget *>(window->home_widget());
    QVERIFY(home);
    vy::MiniCalendarWidget *mini = home->mini_calendar();
    mini->calendar()->setCurrentPage(2026, 3);
    window->resize(size);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->stack()->currentWidget(), home);

    QTableView *grid = mini->calendar()->grid();
    QTRY_VERIFY(!mini->calendar()->painted_cell(QDate(2026, 3, 31)).isEmpty());
    // Seven rows: the day names and six weeks, each whole on screen.
    QCOMPARE(grid->model()->rowCount(), 7);
    const QRect last_row(0, grid->rowViewportPosition(6), grid->viewport()->width(), grid->rowHeight(6));
    QVERIFY2(last_row.bottom() < grid->viewport()->height(),
        qPrintable(
            QStringLiteral("row ends at %1, viewport %2").arg(last_row.bottom()).arg(grid->viewport()->height())));
    const QRegion seen = grid->viewport()->visibleRegion();
    QVERIFY2(seen.intersected(last_row) == QRegion(last_row),
        qPrintable(QStringLiteral("seen %1 of the row's %2 px")
                       .arg(seen.intersected(last_row).boundingRect().height())
                       .arg(last_row.height())));
}

QTEST_MAIN(TestHomePageWindow)
#include "tst_home_page_window.moc"
