// The tasks page and its table model: texts, red rows over a settable day,
// the default sort, activation, the project menu and the load failure.

#include "storage/session.h"
#include "box_answerer.h"
#include "log_capture.h"
#include "modules/project/project_records.h"
#include "modules/project/project_statuses.h"
#include "modules/tasks/view/my_tasks_page.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "modules/tasks/view/tasks_table_model.h"
#include "modules/ui/table_helpers.h"
#include "pg_test_support.h"
#include "test_support.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QBrush>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace vy;

namespace {

// Builds a task in memory without a project or a database. The status is also its label, and the
// id defaults to 1 because a task with id 0 does not react to activation.
ProjectTask task(const QString &number, const QString &status, std::optional<QDate> deadline,
    std::optional<QDate> due = std::nullopt, qint64 id = 1)
{
    ProjectTask t;
    t.project_id = id;
    t.project_number = number;
    t.title = QStringLiteral("Поставка ") + number;
    t.status = status;
    t.status_label = status;
    t.project_deadline = deadline;
    // Without a due date of its own the task is due on the project deadline. Tests that must tell
    // the two apart give both: no deadline and a due date of 5 March leaves only the latter to be
    // shown.
    t.due_date = due ? due : deadline;
    return t;
}

// Reads the rows in the order of the given model. Given the proxy it returns the sorted order the
// user sees, given the source model the order of the list.
QStringList column_texts(const QAbstractItemModel &model, int column)
{
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r)
        out << model.index(r, column).data().toString();
    return out;
}

// Runs `act` on the popup menu once it is up, then closes it.
void on_next_menu(std::function<void(QMenu &)> act, bool *seen)
{
    // Has to be called before the menu is opened: the menu runs its own event loop, and the timer
    // fires inside it after 50 ms. Without a popup nothing happens and *seen keeps its value.
    // Since the timer may fire later, *seen and whatever `act` refers to must live until then.
    QTimer::singleShot(50, [act = std::move(act), seen] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        *seen = true;
        act(*menu);
        // Ends the menu's event loop. Without it the code that opened the menu would not return,
        // and the test would hang.
        menu->close();
    });
}

} // namespace

// Tests the table model alone first, then the page over lists sent through the provider's signal,
// and last the page over real SQLite files. The provider's signal is emitted directly where only
// the display matters, which needs no database.
class TestMyTasksPage : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    // Holds the SQLite files of the tests that need a database; it is removed with the test
    // object.
    QTemporaryDir m_dir;

private Q_SLOTS:
    // The tables have to be known before create_all can make them in a new database.
    void initTestCase() { register_project_tables(); }

    void modelTexts()
    {
        TasksTableModel model;
        // The testers follow the signals of the model and the proxy and report a contradiction,
        // such as a wrong row count around a reset, as a failure of this test. They stay active
        // through every update_tasks below.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSortFilterProxyModel proxy;
        proxy.setSourceModel(&model);
        QAbstractItemModelTester proxy_tester(&proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);

        QCOMPARE(model.columnCount(), 8);
        QStringList headers;
        for (int c = 0; c < model.columnCount(); ++c)
            headers << model.headerData(c, Qt::Horizontal).toString();
        QCOMPARE(headers,
            (QStringList { "!", "Срок", "Задача", "Статус проекта", "Номер закупки", "Наименование", "Режим",
                "Заказчик" }));
        QCOMPARE(model.headerData(0, Qt::Vertical).toInt(), 1); // Qt's own numbering

        // Has a due date but no project deadline, so the date in the "Срок" column can only come
        // from due_date.
        ProjectTask dated = task("N-1", statuses::EXECUTING, std::nullopt, QDate(2026, 3, 5));
        dated.law_regime = QStringLiteral("44-ФЗ");
        dated.extra = { { "customer_name", QStringLiteral("МБОУ СОШ № 3") } };
        // Has neither status nor label nor date, which brings out what each column shows when its
        // value is missing.
        ProjectTask unlabelled = task("N-2", QString(), std::nullopt);
        unlabelled.status_label = QString();
        unlabelled.status = std::nullopt;
        unlabelled.task_type = TaskType::PREPARE_FOR_AUCTION;
        model.update_tasks({ dated, unlabelled });

        auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
            return model.index(row, column).data(role);
        };
        QCOMPARE(cell(0, 1).toString(), QStringLiteral("05.03.2026"));
        // Qt::UserRole gives the value to sort by. It is a real date, because the displayed text
        // starts with the day: as text "05.03.2026" would stand before "06.01.2026".
        QCOMPARE(cell(0, 1, Qt::UserRole).toDate(), QDate(2026, 3, 5));
        // The task column shows the status label when there is one; the type of the task is used
        // only without it, as in the second row.
        QCOMPARE(cell(0, 2).toString(), statuses::EXECUTING);
        QCOMPARE(cell(0, 3).toString(), statuses::EXECUTING);
        QCOMPARE(cell(0, 4).toString(), QStringLiteral("N-1"));
        QCOMPARE(cell(0, 5).toString(), QStringLiteral("Поставка N-1"));
        QCOMPARE(cell(0, 6).toString(), QStringLiteral("44-ФЗ"));
        QCOMPARE(cell(0, 7).toString(), QStringLiteral("МБОУ СОШ № 3"));
        QCOMPARE(cell(0, 7, Qt::UserRole).toString(), QStringLiteral("МБОУ СОШ № 3"));
        // The sort value of the "!" column is empty, so sorting by it has nothing to order the
        // rows by.
        QCOMPARE(cell(0, 0, Qt::UserRole).toString(), QString());
        QCOMPARE(cell(0, 0, Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
        QCOMPARE(cell(0, 5, Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft | Qt::AlignVCenter));

        QCOMPARE(cell(1, 1).toString(), QString());
        // A missing date is sorted as the last day of the year 9999, which puts undated tasks
        // after all dated ones. The cell itself stays empty.
        QCOMPARE(cell(1, 1, Qt::UserRole).toDate(), QDate(9999, 12, 31));
        // With no status label the text comes from the task type, here PREPARE_FOR_AUCTION.
        QCOMPARE(cell(1, 2).toString(), QStringLiteral("Подготовка к торгам"));
        QCOMPARE(cell(1, 7).toString(), QString());

        QCOMPARE(model.task_at(1)->project_number, QStringLiteral("N-2"));
        // An index past the end or below zero gives a null result instead of a task, so callers
        // can pass on a row without checking it first.
        QVERIFY(!model.task_at(2));
        QVERIFY(!model.task_at(-1));
        // The keys stand in the same order as the headers. The page names its column widths by the
        // same keys, as pageControls checks.
        QCOMPARE(TasksTableModel::column_keys(),
            (QStringList { "hot", "due_date", "task_type", "status_label", "project_number", "title", "law_regime",
                "customer_name" }));
        model.update_tasks({});
        QCOMPARE(model.rowCount(), 0);
    }

    // A new project is flagged on the working day before its deadline and after the deadline, but
    // not on the day itself. One in preparation is flagged only on the working day before.
    // Executing and submitted projects are not flagged in these cases.
    void flaggedRows_data()
    {
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QDate>("deadline");
        QTest::addColumn<bool>("flagged");
        // 2 March 2026 is a Monday. The working day before it is Friday 27 February, so Friday is
        // flagged for a Monday deadline while Saturday the 28th is not.
        const QDate mon(2026, 3, 2), tue(2026, 3, 3), wed(2026, 3, 4), fri(2026, 2, 27), sat(2026, 2, 28);
        QTest::newRow("new, deadline yesterday") << tue << statuses::NEW << mon << true;
        QTest::newRow("new, deadline today") << tue << statuses::NEW << tue << false;
        QTest::newRow("new, deadline tomorrow") << mon << statuses::NEW << tue << true;
        QTest::newRow("preparing, Monday before Tuesday") << mon << statuses::PREPARING_AUCTION << tue << true;
        QTest::newRow("preparing, Monday before Wednesday") << mon << statuses::PREPARING_AUCTION << wed << false;
        QTest::newRow("preparing, Friday before Monday") << fri << statuses::PREPARING_AUCTION << mon << true;
        QTest::newRow("quotation new, Friday before Monday") << fri << statuses::QUOTATION_NEW << mon << true;
        QTest::newRow("new, Saturday before Monday") << sat << statuses::NEW << mon << false;
        QTest::newRow("preparing, deadline passed") << wed << statuses::PREPARING_AUCTION << mon << false;
        QTest::newRow("executing, deadline passed") << wed << statuses::EXECUTING << mon << false;
        QTest::newRow("executing, deadline tomorrow") << mon << statuses::EXECUTING << tue << false;
        QTest::newRow("submitted, deadline tomorrow") << mon << statuses::APPLICATION_SUBMITTED << tue << false;
        // The invalid date becomes a task without a deadline; its due date alone must not raise a
        // flag.
        QTest::newRow("new, no deadline") << tue << statuses::NEW << QDate() << false;
    }

    void flaggedRows()
    {
        QFETCH(QDate, today);
        QFETCH(QString, status);
        QFETCH(QDate, deadline);
        QFETCH(bool, flagged);
        TasksTableModel model;
        QDate day = today;
        // The lambda refers to `day` itself, so assigning to it later changes the model's idea of
        // today without another call.
        model.set_today_provider([&day] { return day; });
        // The due date is 20 March in every case, well away from the deadlines. It differs from
        // them so that the flag can be traced to the project deadline.
        model.update_tasks({ task("N-1", status, deadline.isValid() ? std::optional<QDate>(deadline) : std::nullopt,
            QDate(2026, 3, 20)) });

        QCOMPARE(model.index(0, 0).data().toString(), flagged ? QStringLiteral("!") : QString());
        // The whole row is coloured, not just the "!" cell. A row without a flag returns invalid
        // values, which leaves the colours to the view and keeps its alternating rows.
        for (int c = 0; c < model.columnCount(); ++c) {
            const QVariant fg = model.index(0, c).data(Qt::ForegroundRole);
            const QVariant bg = model.index(0, c).data(Qt::BackgroundRole);
            if (flagged) {
                QCOMPARE(fg.value<QBrush>().color(), QColor("#b01717"));
                QCOMPARE(bg.value<QBrush>().color(), QColor("#ffecec"));
            } else {
                QVERIFY(!fg.isValid());
                QVERIFY(!bg.isValid());
            }
        }
        // Worked out on every request: another day, another answer.
        day = QDate(2030, 1, 1);
        // In 2030 the deadline of a new project has long passed, so even the row that was not
        // flagged before must now show "!". The model received no new list in between, so an
        // answer kept from the first request would fail here.
        if (deadline.isValid() && status == statuses::NEW)
            QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("!"));
        // Another list in the same row: its own answer.
        day = today;
        // The day is back to the first one and the new task takes row 0. If the model remembered
        // answers by row, a flagged case would leave its mark on this task.
        model.update_tasks({ task("N-2", statuses::EXECUTING, std::nullopt, QDate(2026, 3, 20)) });
        QCOMPARE(model.index(0, 0).data().toString(), QString());
        QVERIFY(!model.index(0, 1).data(Qt::BackgroundRole).isValid());
    }

    // Checks the page as it is built, with no provider and no database.
    void pageControls()
    {
        MyTasksPage page;
        QCOMPARE(page.context(), nullptr);
        QCOMPARE(page.back_button()->text(), QStringLiteral("Назад"));
        QCOMPARE(page.back_button()->toolTip(), QStringLiteral("Вернуться в календарь"));
        QCOMPARE(page.refresh_button()->text(), QStringLiteral("Обновить"));
        QCOMPARE(page.close_button()->text(), QStringLiteral("×"));
        QCOMPARE(page.close_button()->toolTip(), QStringLiteral("Закрыть список задач"));
        QVERIFY(page.close_button()->autoRaise());
        QVERIFY(page.close_button()->maximumWidth() <= 28);

        QTableView *table = page.table();
        QCOMPARE(table->model(), page.proxy());
        // The proxy compares the model's sort values, not the displayed texts, which is what makes
        // dates sort as dates.
        QCOMPARE(page.proxy()->sortRole(), int(Qt::UserRole));
        QCOMPARE(page.proxy()->sortCaseSensitivity(), Qt::CaseInsensitive);
        QVERIFY(table->alternatingRowColors());
        QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QVERIFY(table->isSortingEnabled());
        QVERIFY(!table->wordWrap());
        QCOMPARE(table->textElideMode(), Qt::ElideRight);
        QCOMPARE(table->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
        // With this policy the table only sends customContextMenuRequested and the page opens the
        // menu. The contextMenu test relies on it by emitting that signal itself.
        QCOMPARE(table->contextMenuPolicy(), Qt::CustomContextMenu);

        auto *columns = table->findChild<AdaptiveColumnController *>();
        QVERIFY(columns);
        const std::vector<ColumnSpec> &specs = columns->specs();
        // The count is checked before the loop, which indexes the expected list by the position in
        // specs.
        QCOMPARE(specs.size(), std::size_t(8));
        const struct {
            const char *key;
            int min, max;
            // Only the title and the customer's name stretch; the other columns stay between their
            // two widths.
            bool stretch;
        } expected[] = { { "hot", 28, 34, false }, { "due_date", 120, 160, false }, { "task_type", 160, 220, false },
            { "status_label", 160, 220, false }, { "project_number", 140, 200, false }, { "title", 200, 360, true },
            { "law_regime", 120, 180, false }, { "customer_name", 200, 320, true } };
        for (std::size_t i = 0; i < specs.size(); ++i) {
            QCOMPARE(specs[i].key, QString::fromLatin1(expected[i].key));
            QCOMPARE(specs[i].min_width, expected[i].min);
            QCOMPARE(specs[i].max_width, expected[i].max);
            QCOMPARE(specs[i].stretch, expected[i].stretch);
        }

        QSignalSpy back(&page, &MyTasksPage::backRequested);
        page.back_button()->click();
        page.close_button()->click();
        // Both buttons send the same request, so two clicks give two signals.
        QCOMPARE(back.size(), 2);

        // An empty list: headers, no rows, the sort indicator on "Срок".
        page.clear_tasks();
        // Clearing works without a provider and also puts the sort back on the date column,
        // ascending.
        QCOMPARE(page.model()->rowCount(), 0);
        QCOMPARE(table->horizontalHeader()->sortIndicatorSection(), 1);
        QCOMPARE(table->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
        QVERIFY(page.load_error_label()->isHidden());
    }

    void defaultSortOnEveryList()
    {
        // Created before the page and therefore destroyed after it, so the page does not outlive
        // the provider it was given.
        TasksDataProvider provider;
        MyTasksPage page;
        page.resize(1100, 600);
        page.show();
        page.set_tasks_provider(&provider);
        QTableView *table = page.table();

        // Given out of date order and with an undated task first, so the sorted result differs
        // from the list as sent.
        const QList<ProjectTask> tasks { task("undated-1", statuses::NEW, std::nullopt),
            task("late", statuses::NEW, QDate(2026, 4, 1)), task("early", statuses::NEW, QDate(2026, 3, 1)),
            task("undated-2", statuses::NEW, std::nullopt) };
        // Every announced list is shown sorted by "Срок".
        QSignalSpy reset(page.model(), &QAbstractItemModel::modelReset);
        Q_EMIT provider.tasksChanged(tasks);
        // A new list replaces the rows with a single reset; sorting is the proxy's work and adds
        // none to the source model.
        QCOMPARE(reset.size(), 1);
        // The two undated tasks have the same sort value and keep the order of the list.
        QCOMPARE(column_texts(*page.proxy(), 4), (QStringList { "early", "late", "undated-1", "undated-2" }));

        // Sorting by "!" keeps the rows where they are.
        table->horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder);
        QCOMPARE(column_texts(*page.proxy(), 4), (QStringList { "early", "late", "undated-1", "undated-2" }));

        // Descending: undated first; the user's sort lasts until the next list.
        table->sortByColumn(1, Qt::DescendingOrder);
        // Only the dated rows are checked by position. The order of the two undated ones among
        // themselves is left open, and the next line just asks that one of them comes first.
        QCOMPARE(column_texts(*page.proxy(), 4).mid(2), (QStringList { "late", "early" }));
        QVERIFY(column_texts(*page.proxy(), 4).first().startsWith(QStringLiteral("undated")));
        table->sortByColumn(5, Qt::AscendingOrder);
        // The user has just sorted by the title, column 5. The next list sets the sort back to
        // column 1, ascending.
        Q_EMIT provider.tasksChanged(tasks);
        QCOMPARE(table->horizontalHeader()->sortIndicatorSection(), 1);
        QCOMPARE(table->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
        QCOMPARE(column_texts(*page.proxy(), 4), (QStringList { "early", "late", "undated-1", "undated-2" }));
    }

    void activation()
    {
        MyTasksPage page;
        page.resize(1100, 600);
        page.show();
        // The rows must be laid out in a visible window before visualRect gives a place that the
        // mouse can hit.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        TasksDataProvider provider;
        page.set_tasks_provider(&provider);
        // The ids are 41 and 0: the first task can be opened, the second stands for one without a
        // project.
        Q_EMIT provider.tasksChanged({ task("A", statuses::NEW, QDate(2026, 3, 1), std::nullopt, 41),
            task("B", statuses::NEW, QDate(2026, 3, 2), std::nullopt, 0) });

        QSignalSpy activated(&page, &MyTasksPage::taskActivated);
        QList<qint64> ids;
        // A second way to listen, beside the signal itself. Both must report the same activations.
        page.connect_task_activated(this, [&](qint64 id) { ids << id; });
        QTableView *table = page.table();
        const QRect first = table->visualRect(page.proxy()->index(0, 4));
        // A user's double click: a click, then the second press reported as a double click.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, first.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, first.center());
        // The click and the double click together count as one activation, so the single click
        // must not open anything.
        QCOMPARE(activated.size(), 1);
        QCOMPARE(ids, QList<qint64> { 41 });

        table->setCurrentIndex(page.proxy()->index(0, 2));
        QTest::keyClick(table, Qt::Key_Return);
        QTest::keyClick(table, Qt::Key_Enter);
        // Return and Enter each activate the current row once, which makes three with the double
        // click.
        QCOMPARE(ids, (QList<qint64> { 41, 41, 41 }));

        // A task without a project id activates nothing.
        table->setCurrentIndex(page.proxy()->index(1, 2));
        QTest::keyClick(table, Qt::Key_Return);
        // The count stays at three: id 0 is stopped before the signal is sent.
        QCOMPARE(activated.size(), 3);
    }

    void providerSwitch()
    {
        TasksDataProvider first, second;
        MyTasksPage page;
        QSignalSpy reset(page.model(), &QAbstractItemModel::modelReset);
        page.set_tasks_provider(&first);
        // Taking on a provider loads its list at once, here an empty one, without waiting for its
        // next signal.
        QCOMPARE(reset.size(), 1);
        page.set_tasks_provider(&first); // the same one: nothing happens
        QCOMPARE(reset.size(), 1);
        QCOMPARE(page.tasks_provider(), &first);

        page.set_tasks_provider(&second);
        QCOMPARE(reset.size(), 2);
        // The page must have let go of the first provider; otherwise its old list would overwrite
        // the one of the second.
        Q_EMIT first.tasksChanged({ task("old", statuses::NEW, std::nullopt) });
        QCOMPARE(reset.size(), 2);
        Q_EMIT second.tasksChanged({ task("new", statuses::NEW, std::nullopt) });
        QCOMPARE(page.model()->tasks().front().project_number, QStringLiteral("new"));

        page.set_tasks_provider(nullptr);
        QCOMPARE(page.tasks_provider(), nullptr);
        Q_EMIT second.tasksChanged({});
        // Without a provider the page keeps the rows it has. The empty list just sent would have
        // brought the count to 0 if the page were still listening.
        QCOMPARE(page.model()->rowCount(), 1);
        // The setter accepts any QObject, so an object of another type has to be recognised and
        // treated like nullptr.
        QObject other;
        page.set_tasks_provider(&other); // not a provider: counts as none
        QCOMPARE(page.tasks_provider(), nullptr);
    }

    // A failed read is not shown as "no tasks": the page says so above the
    // empty table until a read succeeds, with a provider and without one.
    void loadFailureShown()
    {
        test::TestDatabase database(QStringLiteral("sqlite"), m_dir.path());
        db::Base::create_all(database.engine());
        {
            db::Session s(database.engine());
            Project p;
            p.number = QStringLiteral("N-1");
            p.application_deadline = QDate(2026, 3, 5);
            insert_project(s, p);
            s.commit();
        }
        const db::SessionFactory factory(database.engine());
        test::LogCapture log;

        MyTasksPage page;
        page.show();
        // With nothing to read from, the refresh counts as a failure and not as an empty list.
        page.refresh_tasks(); // no provider, no factory
        QCOMPARE(page.model()->rowCount(), 0);
        QVERIFY(page.load_error_label()->isVisible());
        QCOMPARE(page.load_error_label()->text(), QStringLiteral("Не удалось загрузить задачи"));
        // Given a factory, the page reads the tasks itself while it has no provider, and the
        // success hides the message.
        page.set_session_factory(factory, nullptr);
        page.refresh_button()->click();
        QCOMPARE(page.model()->rowCount(), 1);
        QVERIFY(page.load_error_label()->isHidden());

        // The page still has its working factory here, but a provider takes precedence. Its
        // failure is shown, and the page does not fall back to reading by itself.
        TasksDataProvider provider; // no factory yet
        page.set_tasks_provider(&provider);
        page.refresh_tasks();
        QCOMPARE(page.model()->rowCount(), 0);
        QVERIFY(page.load_error_label()->isVisible());
        provider.set_session_factory(factory);
        page.refresh_tasks();
        QCOMPARE(page.model()->rowCount(), 1);
        QVERIFY(page.load_error_label()->isHidden());

        // A new page handed a provider whose last read failed says so at once.
        provider.set_session_factory(std::nullopt);
        // The failure happens before the next page exists, so that page cannot hear the signal for
        // it. It has to ask the provider for last_read_failed when it is attached.
        provider.refresh_tasks();
        MyTasksPage later;
        later.show();
        later.set_tasks_provider(&provider);
        QVERIFY(later.load_error_label()->isVisible());
        // An emptied list is not a failed one, so clearing hides the message.
        page.clear_tasks();
        QVERIFY(page.load_error_label()->isHidden());
    }

    void contextMenu()
    {
        test::TestDatabase database(QStringLiteral("sqlite"), m_dir.path());
        db::Base::create_all(database.engine());
        qint64 id = 0;
        {
            db::Session s(database.engine());
            Project p;
            p.number = QStringLiteral("0373200000126000009");
            p.name = QStringLiteral("Поставка мебели");
            p.start_date = QDate(2026, 3, 1);
            p.application_deadline = QDate(2026, 3, 5);
            p.contract_deadline = QDate(2026, 12, 1);
            // The id is kept to delete the project near the end of the test, behind the page's
            // back.
            id = insert_project(s, p);
            s.commit();
        }
        TasksDataProvider provider(db::SessionFactory(database.engine()));
        MyTasksPage page;
        // The page gets a factory of its own beside the provider that supplies the list. Later it
        // is replaced on the page alone while the provider keeps the first database.
        page.set_session_factory(db::SessionFactory(database.engine()), nullptr);
        page.set_tasks_provider(&provider);
        page.resize(1100, 600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        provider.refresh_tasks();
        QCOMPARE(page.model()->rowCount(), 1);
        // Created after the first refresh, so it counts only the refreshes that the menu causes.
        QSignalSpy refreshed(&provider, &TasksDataProvider::tasksChanged);
        QTableView *table = page.table();

        // Below the last row: no menu, no refresh.
        bool seen = false;
        on_next_menu([](QMenu &) {}, &seen);
        // With a single row in a window 600 pixels high, a point 5 pixels above the bottom edge
        // lies below the rows.
        Q_EMIT table->customContextMenuRequested(QPoint(20, table->viewport()->height() - 5));
        // Waits longer than the 50 ms of the timer. It must have fired before `seen` is judged and
        // before another one is set, or it could close the next menu.
        QTest::qWait(120);
        QVERIFY(!seen);
        QCOMPARE(refreshed.size(), 0);

        // Closed without a choice: one refresh.
        const QPoint row = table->visualRect(page.proxy()->index(0, 4)).center();
        QStringList top;
        on_next_menu(
            [&](QMenu &menu) {
                for (QAction *a : menu.actions())
                    if (!a->isSeparator())
                        top << a->text();
            },
            &seen);
        // The signal returns only after the menu has closed, so `seen` can be checked at once
        // without waiting.
        Q_EMIT table->customContextMenuRequested(row);
        QVERIFY(seen);
        QCOMPARE(top.value(0), QStringLiteral("Техническое задание (ТЗ/ООЗ)"));
        QCOMPARE(refreshed.size(), 1);

        // The two navigation entries answer with their boxes.
        for (const auto &[entry, text] : { std::pair { 0, "Навигация к дате проекта будет подключена позже." },
                 std::pair { 1, "Навигация к окончанию контракта будет подключена позже." } }) {
            // Answers the message box of the chosen entry and keeps its title and text, joined by
            // "|". A new one for each entry means that its list holds just that box.
            test::BoxAnswerer boxes;
            seen = false;
            on_next_menu(
                [entry = entry](QMenu &menu) {
                    auto *nav = menu.findChild<QMenu *>(QStringLiteral("projectNavigationMenu"));
                    // A failed check here leaves only the lambda. The test then continues, but it
                    // is already marked as failed, and the missing box is noticed below.
                    QVERIFY(nav);
                    QAction *action = nav->actions().value(entry);
                    QVERIFY(action && action->isEnabled());
                    action->trigger();
                },
                &seen);
            Q_EMIT table->customContextMenuRequested(row);
            QVERIFY(seen);
            QCOMPARE(boxes.seen, QStringList { QStringLiteral("Навигация|") + QString::fromUtf8(text) });
        }
        // One refresh from the menu closed without a choice and one for each of the two entries.
        QCOMPARE(refreshed.size(), 3);

        // Another workspace while the menu is open: the menu goes, nothing
        // acts on the project of the old one, the list is read again.
        {
            test::TestDatabase other(QStringLiteral("sqlite"), m_dir.path());
            db::Base::create_all(other.engine());
            test::BoxAnswerer boxes;
            bool still_open = false;
            seen = false;
            QTimer::singleShot(50, [&] {
                auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                if (!menu)
                    return;
                seen = true;
                // Changes the database from inside the menu's event loop, as a switch of workspace
                // would while the user has the menu open.
                page.set_session_factory(db::SessionFactory(other.engine()), nullptr);
                still_open = menu->isVisible();
                // Reached only when the menu survived the switch. Triggering the entry would then
                // record a box, and closing the menu lets the test end with a failure instead of
                // hanging.
                if (still_open) {
                    menu->findChild<QMenu *>(QStringLiteral("projectNavigationMenu"))->actions().value(0)->trigger();
                    menu->close();
                }
            });
            Q_EMIT table->customContextMenuRequested(row);
            QVERIFY(seen);
            QVERIFY(!still_open);
            QVERIFY(boxes.seen.isEmpty());
            // The switch and the closing of the menu cause one refresh together, not one each.
            QCOMPARE(refreshed.size(), 4);
            // The second database goes out of scope at the end of this block, so the page gets the
            // first one back before that. With no menu open this causes no refresh, as the count
            // at the end is still four.
            page.set_session_factory(db::SessionFactory(database.engine()), nullptr);
        }

        // A project gone from the database: no menu and no refresh.
        {
            db::Session s(database.engine());
            // The page is not told, so the row is still in the table and the click below lands on
            // a project that no longer exists.
            QVERIFY(delete_project_record(s, id));
            s.commit();
        }
        seen = false;
        on_next_menu([](QMenu &) {}, &seen);
        Q_EMIT table->customContextMenuRequested(row);
        QTest::qWait(120);
        QVERIFY(!seen);
        QCOMPARE(refreshed.size(), 4);
    }
};

// Widgets need a QApplication, which this macro creates before it runs the slots.
QTEST_MAIN(TestMyTasksPage)
#include "tst_my_tasks_page.moc"
