// The tasks page as the program builds it: both windows with the real page
// factory, one provider shared with the page, the reload cycle, the project
// actions' refresh and activation; the signed-out server window shows none of
// it, and clearing its workspace empties the provider.

#include "modules/project/view/project_actions.h"
#include "modules/project/project_model.h"
#include "modules/project/project_statuses.h"
#include "modules/tasks/view/my_tasks_page.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "modules/tasks/view/tasks_table_model.h"
#include "ui/main_window_single.h"
#include "ui/workspace_binding.h"
#include "ui/workspace_reload.h"
#include "window_test_support.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTimer>
#include <QTableView>
#include <QTest>

using vy::test::WindowKind;

Q_DECLARE_METATYPE(WindowKind)

class TestTasksPageWindow : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;

    // Stored straight into the window's workspace file, in any status.
    static std::optional<vy::Project> add_project(vy::AppContextBase &context, int n, const QString &status,
        std::optional<QDate> deadline)
    {
        vy::Project p;
        p.number = QStringLiteral("03732000001260002%1").arg(n, 2, 10, QChar('0'));
        p.name = QStringLiteral("Поставка %1").arg(n);
        p.tender_type = QStringLiteral("Электронный аукцион");
        p.customer_name = QStringLiteral("Заказчик %1").arg(n);
        p.status = status;
        p.application_deadline = deadline;
        vy::db::Session s = context.workspace_session_factory->open();
        vy::insert_project(s, p);
        s.commit();
        return p;
    }

    // Through the store, as the program writes: the window hears of it.
    static bool create_heard(vy::AppContextBase &context, int n, std::optional<QDate> deadline)
    {
        QVariantMap fields { { QStringLiteral("number"), QStringLiteral("03732000001260002%1").arg(n, 2, 10, QChar('0')) },
            { QStringLiteral("name"), QStringLiteral("Поставка %1").arg(n) } };
        if (deadline)
            fields.insert(QStringLiteral("application_deadline"), *deadline);
        return context.projects->create_project(fields).has_value();
    }

private Q_SLOTS:
    void realPageInBothWindows_data()
    {
        QTest::addColumn<WindowKind>("kind");
        QTest::newRow("local") << WindowKind::Local;
        QTest::newRow("server") << WindowKind::Server;
    }

    void realPageInBothWindows()
    {
        QFETCH(WindowKind, kind);
        vy::AppContextBase &context = m_env.context(kind);
        // Both editions read one guest file here; the server edition's guest
        // is read-only, so the local context writes the projects for both.
        vy::AppContextBase &writer = m_env.context(WindowKind::Local);
        const int base = 0;
        {
            vy::db::Session s = writer.workspace_session_factory->open();
            s.exec(QStringLiteral("DELETE FROM project_events"));
            s.exec(QStringLiteral("DELETE FROM projects"));
            s.commit();
        }
        const QDate today = QDate::currentDate();
        const auto overdue = add_project(writer, base + 1, vy::statuses::NEW, today.addDays(-1));
        QVERIFY(overdue);
        QVERIFY(add_project(writer, base + 2, vy::statuses::EXECUTING, today.addDays(-1)));
        QVERIFY(add_project(writer, base + 3, vy::statuses::COMPLETED, today.addDays(3)));

        auto window = m_env.window(kind);
        auto dialogs = std::make_unique<vy::test::RecordingDialogs>();
        vy::test::RecordingDialogs *recorded = dialogs.get();
        window->set_dialogs(std::move(dialogs));
        window->resize(1200, 760);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The first reload, after the first frame, hands over the task list.
        if (kind == WindowKind::Local)
            QVERIFY(vy::test::wait_for_first_load(*window));

        auto *provider = qobject_cast<vy::TasksDataProvider *>(window->tasks_provider());
        QVERIFY2(provider, "the real factory builds the task provider");
        QVERIFY(provider->session_factory() == context.workspace_session_factory);
        QCOMPARE(provider->parent(), window.get());

        window->show_my_tasks();
        auto *page = qobject_cast<vy::MyTasksPage *>(window->_tasks_page());
        QVERIFY2(page, "the real factory builds the tasks page");
        QCOMPARE(window->stack()->currentWidget(), page);
        QCOMPARE(page->context(), &context);
        QCOMPARE(page->tasks_provider(), provider);
        if (kind == WindowKind::Server) {
            // Nobody is signed in, so the server window keeps its workspace
            // shut: the provider reads the guest file for the home page's
            // preview, the tasks page shows none of it and opens nothing.
            QTRY_COMPARE(provider->tasks().size(), 2);
            QCOMPARE(page->model()->rowCount(), 0);
            page->refresh_button()->click();
            provider->refresh_tasks();
            QCOMPARE(page->model()->rowCount(), 0);
            window->_open_project_from_task(overdue->id);
            QCOMPARE(recorded->projects_opened, QList<qint64>());

            // Clearing the workspace empties the provider too.
            QSignalSpy changed(provider, &vy::TasksDataProvider::tasksChanged);
            dynamic_cast<vy::MainWindow &>(*window).binding()._clear_workspace_ui(QStringLiteral("test"));
            QVERIFY(changed.size() >= 1);
            QVERIFY(provider->tasks().isEmpty());
            QCOMPARE(page->model()->rowCount(), 0);
            QVERIFY(page->load_error_label()->isHidden());
            return;
        }
        // Shown at once: the open projects, the overdue application red.
        QCOMPARE(page->model()->rowCount(), 2);
        QCOMPARE(provider->tasks().size(), 2);
        const QModelIndex hot = page->proxy()->index(0, vy::TasksTableModel::COL_HOT);
        QCOMPARE(page->proxy()->index(0, vy::TasksTableModel::COL_PROJECT_NUMBER).data().toString(), overdue->number);
        QCOMPARE(hot.data().toString(), QStringLiteral("!"));
        QCOMPARE(page->proxy()->index(1, vy::TasksTableModel::COL_HOT).data().toString(), QString());

        // A row opens the project's card, once.
        QTableView *table = page->table();
        const QPoint row = table->visualRect(page->proxy()->index(0, 4)).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, row);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, row);
        QCOMPARE(recorded->projects_opened, QList<qint64> { overdue->id });

        // The project actions refresh the window's tasks page.
        QSignalSpy changed(provider, &vy::TasksDataProvider::tasksChanged);
        QVERIFY(create_heard(writer, base + 4, today.addDays(10)));
        vy::project_actions::_refresh_ui(window.get());
        QVERIFY(changed.size() >= 1);
        QCOMPARE(page->model()->rowCount(), 3);

        // "Назад" leads to the calendar; showing the page again after a change
        // re-reads it.
        page->back_button()->click();
        QCOMPARE(window->stack()->currentWidget(), window->calendar_widget());
        QVERIFY(create_heard(writer, base + 5, std::nullopt));
        window->show_my_tasks();
        QCOMPARE(page->model()->rowCount(), 4);

        // The reload cycle reaches the real page.
        QVERIFY(add_project(writer, base + 6, vy::statuses::NEW, today.addDays(20)));
        dynamic_cast<vy::MainWindowSingle &>(*window).reload_all_data(QStringLiteral("test"));
        QTRY_COMPARE(page->model()->rowCount(), 5);
    }

    // The reload derives the tasks from the projects it read and hands them
    // to the provider; showing the home page or the tasks page then reads
    // nothing until a change of the projects is heard.
    void reloadServesTheShowings()
    {
        vy::AppContextBase &context = m_env.context(WindowKind::Local);
        {
            vy::db::Session s = context.workspace_session_factory->open();
            s.exec(QStringLiteral("DELETE FROM project_events"));
            s.exec(QStringLiteral("DELETE FROM projects"));
            s.commit();
        }
        // Written through the store, which so forgets the lists it cached.
        const QDate today = QDate::currentDate();
        QVERIFY(create_heard(context, 11, today.addDays(2)));
        QVERIFY(create_heard(context, 12, std::nullopt));

        auto window = m_env.window(WindowKind::Local);
        window->resize(1200, 760);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto *provider = qobject_cast<vy::TasksDataProvider *>(window->tasks_provider());
        QVERIFY(provider);
        auto &single = dynamic_cast<vy::MainWindowSingle &>(*window);
        vy::WorkspaceReloadController &cycle = single.reload_controller();
        single.reload_all_data(QStringLiteral("test"));
        QTRY_VERIFY(!cycle.reload_timer()->isActive() && !cycle.reload_in_progress() && provider->is_current());
        QCOMPARE(provider->tasks().size(), 2);

        // A row the window never heard of: the showings keep the reload's list.
        QVERIFY(add_project(context, 13, vy::statuses::NEW, today.addDays(4)));
        window->show_my_tasks();
        auto *page = qobject_cast<vy::MyTasksPage *>(window->_tasks_page());
        QVERIFY(page);
        QCOMPARE(page->model()->rowCount(), 2);
        window->_set_active_module(0);
        QCOMPARE(window->stack()->currentWidget(), window->home_widget());
        QCOMPARE(provider->tasks().size(), 2);
        window->show_my_tasks();
        QCOMPARE(page->model()->rowCount(), 2);

        // A change through the store is heard: the next showing reads.
        QVERIFY(create_heard(context, 14, today.addDays(5)));
        QVERIFY(!provider->is_current());
        window->_set_active_module(0);
        QCOMPARE(provider->tasks().size(), 4);
        window->show_my_tasks();
        QCOMPARE(page->model()->rowCount(), 4);
    }
};

QTEST_MAIN(TestTasksPageWindow)
#include "tst_tasks_page_window.moc"
