/*
 * Drives the project list and archive pages over real SQLite databases in a sandbox directory, and
 * checks the rows, sort order, menus, message boxes and status-bar notes that result. One
 * application context is built in initTestCase() and shared by the cases; init() empties its store
 * before each case, which then adds its own projects through add(). A page reads through the
 * session factory it is given and takes the context's store when it has a context. Rows are
 * compared through the table's own model, so sorting is part of what is checked. Message boxes
 * block their caller, so a ModalCloser must exist before the call that opens one.
 */
#include "app/app_context_local.h"
#include "storage/engine.h"
#include "modules/core/local_settings.h"
#include "database_outage.h"
#include "host_window_double.h"
#include "log_capture.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/view/project_list_widget.h"
#include "modules/project/project_model.h"
#include "modules/project/project_statuses.h"
#include "modules/project/view/project_table_model.h"
#include "modules/ui/table_helpers.h"
#include "test_support.h"
#include "modules/ui/host_window.h"
#include "workspace_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBrush>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QThread>
#include <QTimer>

using namespace vy;
using Col = ProjectTableModel::Column;

namespace {

using vy::test::FakeHostWindow;

// The host with a status bar of its own, for the notes the page leaves there.
class HostWithStatusBar : public FakeHostWindow {
public:
    using FakeHostWindow::FakeHostWindow;
    // Overrides the host's virtual, so the page writes its note to the same bar the case later
    // reads with currentMessage().
    QStatusBar *statusBar() const override { return m_bar; }

private:
    // Owned by the window through Qt's parent link. The initialiser may use "this" as a parent
    // because the base widget is already constructed at that point.
    QStatusBar *m_bar = new QStatusBar(this);
};

// The main window as the pages and the project actions see it.
// Records and closes every modal window that comes up while it lives.
class ModalCloser {
public:
    // A modal box runs an event loop of its own inside the call that opened it. The timer keeps
    // firing in that loop, so the box is closed from there and the blocked call in the test
    // returns.
    ModalCloser()
    {
        m_timer.setInterval(10);
        // The lambda uses "this" without a context object. That holds because the timer is a
        // member: it goes with the closer, and the connection goes with it.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            // A box may still be the active one on a later tick, 10 ms on. Without the comparison
            // with m_last its title and text would be recorded twice.
            if (!modal || modal == m_last)
                return;
            m_last = modal;
            titles << modal->windowTitle();
            auto *box = qobject_cast<QMessageBox *>(modal);
            // A modal window that is not a message box adds an empty text, so titles and texts
            // keep the same length and the same index means the same window.
            texts << (box ? box->text() : QString());
            modal->close();
        });
        m_timer.start();
    }
    QStringList titles;
    QStringList texts;

private:
    QTimer m_timer;
    // A QPointer turns null when the window is deleted, so a later box that happens to get the
    // same address still counts as a new one.
    QPointer<QWidget> m_last;
};

// Row r is a row of the view, after sorting, so the list comes back in the order the user sees and
// not in the order the rows were loaded.
QStringList numbers_shown(const ProjectListWidget &page)
{
    QStringList out;
    const QAbstractItemModel *view_model = page.table()->model();
    for (int r = 0; r < view_model->rowCount(); ++r)
        out << view_model->index(r, Col::COL_NUMBER).data().toString();
    return out;
}

// Separators become "---", so comparing two lists also compares how the entries are grouped.
QStringList action_texts(const QMenu &menu)
{
    QStringList out;
    for (const QAction *a : menu.actions())
        out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
}

// Searches the menu's child objects at any depth, so entries of submenus are found too, which
// menu.actions() would not give. Returns null when no text matches.
QAction *find_action(const QMenu &menu, const QString &text)
{
    for (QAction *a : menu.findChildren<QAction *>()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// Runs the reader on a thread of its own, as the registry check's pool does.
QStringList read_on_worker(const ProjectRegistryCheck::ProjectReader &reader)
{
    QStringList numbers;
    // The lambda captures the local list and the reader by reference. This is allowed because the
    // function does not return before the thread has ended.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        for (const Project &p : reader())
            numbers << p.number;
    }));
    worker->start();
    // Waiting also orders the memory accesses: the list is read on this thread after the worker's
    // last write, so it needs no lock.
    worker->wait();
    return numbers;
}

// The point is in viewport coordinates, the ones indexAt() and context_menu_at() take. The row has
// to be laid out first, so callers show the window and wait until it is exposed.
QPoint row_centre(const ProjectListWidget &page, int row)
{
    return page.table()->visualRect(page.table()->model()->index(row, Col::COL_NUMBER)).center();
}

} // namespace

// The project list and archive pages over a real workspace: what they read,
// their order, the toolbar, the context menus, the restore and the reading
// failures.
class TestProjectListWidget : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    test::EnvGuard m_display { "DISPLAY", std::nullopt };
    test::EnvGuard m_bus { "DBUS_SESSION_BUS_ADDRESS", std::nullopt };
    // Declared after the sandbox, so it would also be destroyed before the directory that holds
    // its database.
    std::unique_ptr<AppContextLocal> m_context;

    // Dereferences the context unchecked, so it may be used only after initTestCase() has built
    // it.
    ProjectModel &store() { return *m_context->projects; }
    db::SessionFactory factory() { return *m_context->workspace_session_factory; }

    // Creates the project through the store. A failure ends the run with qFatal, because QVERIFY
    // contains a plain "return" and cannot stand in a function that returns a value.
    Project add(const QString &number, const QString &nmck = {}, bool archived = false)
    {
        std::optional<Project> p = store().create_project({
            { QStringLiteral("number"), number },
            { QStringLiteral("name"), QString(QStringLiteral("Поставка изделий ") + number) },
            { QStringLiteral("tender_type"), QStringLiteral("Электронный аукцион") },
            { QStringLiteral("nmck"), nmck },
            { QStringLiteral("contract_deadline"), QDate(2026, 12, 31) },
            { QStringLiteral("start_date"), QDate(2026, 1, 12) },
        });
        if (!p)
            qFatal("project not created");
        // Archiving is a second write after the creation. The result replaces p, so the caller
        // gets the project with its archived status and not the one from before.
        if (archived)
            p = store().set_status(p->id, statuses::ARCHIVED);
        return *p;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Has to come before the context is built, so that the workspace the context opens lies in
        // the sandbox.
        set_data_directory(m_sandbox.file(QStringLiteral("data")));
        m_context = std::make_unique<AppContextLocal>();
        // When a check in initTestCase() fails, Qt Test runs none of the cases, so the cases may
        // rely on both pointers.
        QVERIFY(m_context->projects && m_context->workspace_session_factory);
    }

    // Qt Test calls this before each case and each data row. A project left by an earlier one
    // would turn up in the numbers the next one compares.
    void init()
    {
        // Held here: each deletion drops the store's cached list.
        const ProjectsSnapshot all = store().get_all_projects(true);
        for (const Project &p : *all)
            store().delete_project(p.id);
    }

    void cleanupTestCase() { m_context.reset(); }

    void listShowsActiveProjectsOldestFirst()
    {
        add("0001", "100");
        // Archived, and created between the other two, so a list that did not filter it out would
        // show it in the middle.
        add("0002", "500", true);
        add("0003", "900");
        FakeHostWindow host(m_context.get());
        host.resize(1300, 600);
        ProjectListWidget page(factory(), m_context.get(), &host);
        QCOMPARE(numbers_shown(page), QStringList({ "0001", "0003" }));
        // The header reports its sort section even while that column is hidden, so the default
        // order can be checked although the user sees no arrow.
        QCOMPARE(page.table()->horizontalHeader()->sortIndicatorSection(), int(Col::COL_CREATED_AT));
        QVERIFY(page.table()->isColumnHidden(Col::COL_CREATED_AT));

        // A header click sorts by that column; the next reload returns to
        // the default order.
        page.table()->sortByColumn(Col::COL_NMCK, Qt::DescendingOrder);
        // Descending by price puts 900 before 100. That is the reverse of the creation order, so
        // the result cannot come from the default sort.
        QCOMPARE(numbers_shown(page), QStringList({ "0003", "0001" }));
        page.load_projects();
        QCOMPARE(numbers_shown(page), QStringList({ "0001", "0003" }));
        QCOMPARE(page.table()->horizontalHeader()->sortIndicatorSection(), int(Col::COL_CREATED_AT));
        QCOMPARE(page.table()->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);

        // Deferred: empty until the window hands over the workspace.
        ProjectListWidget deferred(factory(), m_context.get(), &host, true);
        // The fourth argument puts off the first read. Two active projects exist in the database,
        // so zero rows means that nothing was read.
        QCOMPARE(deferred.table()->model()->rowCount(), 0);
        deferred.set_session_factory(factory(), m_context.get());
        QCOMPARE(numbers_shown(deferred), QStringList({ "0001", "0003" }));
        // The page uses the context's own store object and not a second one on the same database.
        QCOMPARE(deferred.project_model(), m_context->projects);
    }

    void showingRereadsOnlyAfterAChange()
    {
        add("0001");
        const Project second = add("0002");
        FakeHostWindow host(m_context.get());
        ProjectListWidget page(factory(), m_context.get(), &host);
        QCOMPARE(numbers_shown(page), QStringList({ "0001", "0002" }));

        // A row gone behind the program's back: nothing announced it, so the
        // page shows what it read and reads nothing.
        {
            // Deletes with plain SQL in a separate session, so neither the store nor the context
            // learns of it.
            db::Session session = factory().open();
            session.exec(QStringLiteral("DELETE FROM projects WHERE id = ?"), { second.id });
            session.commit();
        }
        // Past the store's own short-lived cache, which the raw delete did not
        // drop: a read now would see the row gone.
        QTest::qSleep(int(CycleCache<QList<Project>>::kMaxAgeMs) + 50);
        page.reload_if_changed();
        // "0002" is no longer in the table. That it is still shown proves that reload_if_changed()
        // did not read.
        QCOMPARE(numbers_shown(page), QStringList({ "0001", "0002" }));

        // An announced change makes the next showing read.
        m_context->_emit_workspace_change({ QStringLiteral("projects") }, QStringLiteral("test"));
        page.reload_if_changed();
        // The earlier raw delete becomes visible only now, with the first real read after it.
        QCOMPARE(numbers_shown(page), QStringList({ "0001" }));

        // So does a write through the store that announces nothing.
        const Project first = store().get_all_projects()->first();
        QVERIFY(store().update_project(first.id, { { QStringLiteral("name"), QStringLiteral("Другое имя") } }));
        page.reload_if_changed();
        QCOMPARE(page.table()->model()->index(0, Col::COL_NAME).data().toString(), QStringLiteral("Другое имя"));

        // And an emptied page always reads.
        page.clear_projects();
        // Nothing has changed since the last read, so the row can come back only because clearing
        // makes the page forget that it has read.
        page.reload_if_changed();
        QCOMPARE(numbers_shown(page), QStringList({ "0001" }));
    }

    void emptyPageIsSortedInTheDefaultOrder()
    {
        // Sorted by the hidden "Добавлен" column before any row arrives, so
        // the first list is sorted once, in that order, not first by "!".
        ProjectListWidget page(std::nullopt, nullptr, nullptr, true);
        QCOMPARE(page.sort_proxy()->sortColumn(), int(Col::COL_CREATED_AT));
        // The proxy's sort and the header's indicator are separate state. Both are checked, since
        // an indicator alone would not prove that rows get sorted.
        QCOMPARE(page.sort_proxy()->sortOrder(), Qt::AscendingOrder);
        QCOMPARE(page.table()->horizontalHeader()->sortIndicatorSection(), int(Col::COL_CREATED_AT));
    }

    void appliedListsAndClearingReadNothing()
    {
        Project old_one;
        old_one.number = QStringLiteral("old");
        // Fixed times three days apart make the expected order certain; two calls for the current
        // time could give equal values.
        old_one.created_at = QDateTime(QDate(2025, 1, 1), QTime(9, 0), Qt::UTC);
        Project new_one = old_one;
        new_one.number = QStringLiteral("new");
        new_one.created_at = old_one.created_at.addDays(3);
        new_one.expiring_soon = true;

        // No context and no database: reading fails quietly into an empty page.
        test::LogCapture log;
        // This page is not deferred, so the constructor reads at once. The log capture has to
        // exist before it to see the error.
        ProjectListWidget page(std::nullopt);
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Не удалось загрузить список проектов")));
        QCOMPARE(page.table()->model()->rowCount(), 0);

        // Handed over newest first and shown oldest first: the page sorts what it is given.
        page.apply_projects({ new_one, old_one });
        QCOMPARE(numbers_shown(page), QStringList({ "old", "new" }));
        // The caller's marks are shown as they are.
        const QModelIndex marked = page.table()->model()->index(1, Col::COL_NAME);
        // "new" is row 1 after sorting, and it is the project with expiring_soon set.
        QCOMPARE(marked.data(Qt::BackgroundRole).value<QBrush>().color(), QColor(QStringLiteral("#ffe5e5")));

        page.table()->sortByColumn(Col::COL_NUMBER, Qt::AscendingOrder);
        page.clear_projects();
        QCOMPARE(page.table()->model()->rowCount(), 0);
        // Clearing keeps the sort the user chose, whereas load_projects() returns to the default
        // order.
        QCOMPARE(page.table()->horizontalHeader()->sortIndicatorSection(), int(Col::COL_NUMBER));
    }

    void toolbarAndBack()
    {
        ProjectListWidget page(factory(), m_context.get(), nullptr, true);
        // The toolbar has to be the first item of the page's layout, and a layout itself and not a
        // widget.
        auto *bar = qobject_cast<QHBoxLayout *>(page.layout()->itemAt(0)->layout());
        QVERIFY(bar);
        QStringList texts;
        for (int i = 0; i < bar->count(); ++i) {
            // A stretch has no widget, so the cast gives null and the position is recorded as
            // "<stretch>". This pins down the place of the gap as well.
            auto *b = qobject_cast<QAbstractButton *>(bar->itemAt(i)->widget());
            texts << (b ? b->text() : QStringLiteral("<stretch>"));
        }
        QCOMPARE(texts, QStringList({ "Назад", "Обновить", "Актуализировать ЕИС", "<stretch>", "×" }));
        auto *close = page.findChild<QPushButton *>(QStringLiteral("closeButton"));
        QVERIFY(close->maximumWidth() <= 36);
        QCOMPARE(close->toolTip(), QStringLiteral("Закрыть список и вернуться в календарь"));
        QCOMPARE(page.findChild<QPushButton *>(QStringLiteral("backButton"))->toolTip(),
            QStringLiteral("Вернуться в календарь"));
        QCOMPARE(page.findChild<QPushButton *>(QStringLiteral("syncButton"))->toolTip(),
            QStringLiteral("Обновить проекты до подписания контракта"));

        QSignalSpy back(&page, &ProjectListWidget::back_requested);
        int through_interface = 0;
        QObject receiver;
        // The receiver is declared after the counter and so destroyed before it. That ends the
        // connection while the captured counter still exists.
        page.connect_back_requested(&receiver, [&] { ++through_interface; });
        QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("backButton")), Qt::LeftButton);
        QTest::mouseClick(close, Qt::LeftButton);
        // Both buttons ask for the same thing, and both routes, the signal and the interface call,
        // must report each click: two clicks, two counts.
        QCOMPARE(back.count(), 2);
        QCOMPARE(through_interface, 2);

        // "Актуализировать ЕИС" starts a non-silent check, which asks for a
        // sign-in first.
        {
            // The inner scope ends the closer before the rest of the case. The click returns only
            // after the box is closed, so the text can be compared straight away.
            ModalCloser closer;
            QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("syncButton")), Qt::LeftButton);
            QCOMPARE(closer.texts, QStringList({ "Войдите в аккаунт для актуализации проектов." }));
        }

        // "Обновить" reads the database again.
        add("0001");
        QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("refreshButton")), Qt::LeftButton);
        QCOMPARE(numbers_shown(page), QStringList({ "0001" }));
    }

    void registryCheckReadsOnItsOwnThread()
    {
        add("0001");
        add("0002", {}, true);
        ProjectListWidget list(factory(), m_context.get());
        ArchiveListWidget archive(factory(), m_context.get());
        // Taken before the page changes its database. It is called again after the change to show
        // that it still reads the first one.
        const ProjectRegistryCheck::ProjectReader before = list.project_sync_reader();
        QCOMPARE(read_on_worker(archive.project_sync_reader()), QStringList({ "0002" }));

        // A reader keeps the database it was made for.
        const db::EnginePtr other = db::Engine::sqlite(m_sandbox.file(QStringLiteral("other.db")));
        test::open_workspace(other);
        list.set_session_factory(db::SessionFactory(other), nullptr);
        QCOMPARE(read_on_worker(before), QStringList({ "0001" }));
        // A reader made after the change goes to the new database, which holds no projects.
        QCOMPARE(read_on_worker(list.project_sync_reader()), QStringList());

        // A reading that fails gives no projects.
        const ProjectRegistryCheck::ProjectReader broken = ProjectListWidget(std::nullopt).project_sync_reader();
        // The page that made this reader was a temporary and is already gone, so the reader must
        // work without it. The capture starts here, after that page's own failed read, so the
        // error it finds comes from the reader.
        test::LogCapture log;
        QCOMPARE(read_on_worker(broken), QStringList());
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Не удалось загрузить список проектов")));
        other->dispose();
    }

    // A page narrower than the columns' minimums scrolls sideways; a whole
    // 19-digit registry number stays readable.
    void narrowPageKeepsMinimumWidthsAndScrolls()
    {
        const QString number = QStringLiteral("0373200000125000777");
        add(number);
        QWidget host;
        host.resize(1100, 600);
        auto *page = new ProjectListWidget(factory(), m_context.get(), &host);
        (new QHBoxLayout(&host))->addWidget(page);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        page->reload();
        QCoreApplication::processEvents();

        QTableView *table = page->table();
        const QFontMetrics metrics(table->font());
        // The full number must fit with 8 pixels to spare, so that it is not cut off with an
        // ellipsis.
        QVERIFY(table->columnWidth(Col::COL_NUMBER) >= metrics.horizontalAdvance(number) + 8);
        // Stops before the last entry: with three columns it would check 0 and 1.
        for (std::size_t c = 0; c + 1 < ProjectListWidget::column_specs().size(); ++c)
            QVERIFY2(table->columnWidth(int(c)) >= ProjectListWidget::column_specs()[c].min_width,
                qPrintable(ProjectListWidget::column_specs()[c].key));
        // A maximum above 0 means that the columns together are wider than the viewport.
        QVERIFY(table->horizontalScrollBar()->maximum() > 0);
    }

    void listMenuComesFromTheSharedBuilder()
    {
        add("0001");
        add("0002");
        FakeHostWindow host(m_context.get());
        host.resize(1900, 600);
        auto *page = new ProjectListWidget(factory(), m_context.get(), &host);
        host.list = page;
        (new QHBoxLayout(&host))->addWidget(page);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        // The visible columns share the whole width of a wide page; the
        // hidden "Добавлен" keeps none of it.
        int widths = 0;
        for (int c = 0; c < Col::COLUMN_COUNT; ++c)
            widths += page->table()->isColumnHidden(c) ? 0 : page->table()->columnWidth(c);
        // Equality is exact, so neither a gap at the right edge nor one pixel of sideways
        // scrolling is accepted.
        QCOMPARE(widths, page->table()->viewport()->width());

        // Both rows are selected first; otherwise the later count of 1 would not show that the
        // right-click changed anything.
        page->table()->selectAll();
        const std::unique_ptr<QMenu> menu = page->context_menu_at(row_centre(*page, 1));
        QVERIFY(menu);
        // The right-click replaced the selection with its row.
        QCOMPARE(page->_selected_projects().size(), 1);
        QCOMPARE(page->_selected_projects().first().number, QStringLiteral("0002"));
        // The callbacks are empty because only the texts are compared and nothing is triggered.
        const std::unique_ptr<QMenu> expected = build_project_context_menu(
            page, page->_selected_projects(), true, [](const Project &) {}, [](const Project &) {},
            [](const Project &) {});
        QCOMPARE(action_texts(*menu), action_texts(*expected));
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("Техническое задание (ТЗ/ООЗ)"));

        // A right-click on the empty part of the table with nothing selected.
        page->table()->clearSelection();
        page->table()->setCurrentIndex({});
        const QPoint below(10, page->table()->viewport()->height() - 5);
        // Makes sure the point really lies below the rows. Over a row, the check that follows
        // would test something else.
        QVERIFY(!page->table()->indexAt(below).isValid());
        QVERIFY(!page->context_menu_at(below));
    }

    void menuCallbacksTellTheUser_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("project date") << "Перейти к дате проекта"
                                      << "Навигация"
                                      << "Навигация к дате проекта будет подключена позже.";
        QTest::newRow("contract end") << "Перейти к дате окончания контракта"
                                      << "Навигация"
                                      << "Навигация к окончанию контракта будет подключена позже.";
        // An empty action tells the case to call open_tz() directly instead of looking for a menu
        // entry.
        QTest::newRow("specification without a project") << ""
                                                         << "ТЗ"
                                                         << "Выберите проект, чтобы открыть ТЗ";
    }

    void menuCallbacksTellTheUser()
    {
        QFETCH(QString, action);
        QFETCH(QString, title);
        QFETCH(QString, text);
        add("0001");
        ProjectListWidget page(factory(), m_context.get());
        ModalCloser closer;
        if (action.isEmpty()) {
            page.open_tz();
        } else {
            // Built from the loaded projects, so the page needs neither to be shown nor to have a
            // selection.
            const std::unique_ptr<QMenu> menu = page.build_context_menu(page.table_model()->projects());
            QAction *entry = find_action(*menu, action);
            // trigger() does nothing on a disabled action, so the state is checked first to tell
            // that apart from a callback that shows no box.
            QVERIFY(entry && entry->isEnabled());
            entry->trigger();
        }
        QCOMPARE(closer.titles, QStringList({ title }));
        QCOMPARE(closer.texts, QStringList({ text }));
    }

    void archiveListsArchivedAndRestores()
    {
        add("0001");
        // Moved to a signing status before it is archived. The restore must bring back that status
        // and not the initial one, and this project tells the two apart.
        const Project won = *store().set_status(add("0002").id, statuses::WON_SIGNING);
        store().set_status(won.id, statuses::ARCHIVED);
        add("0003", {}, true);
        FakeHostWindow host(m_context.get());
        host.resize(1300, 600);
        auto *list = new ProjectListWidget(factory(), m_context.get(), &host);
        auto *archive = new ArchiveListWidget(factory(), m_context.get(), &host);
        // The host has to know both pages, because a restore on one refreshes the other as well.
        host.list = list;
        host.archive = archive;
        auto *layout = new QHBoxLayout(&host);
        layout->addWidget(list);
        layout->addWidget(archive);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCOMPARE(numbers_shown(*archive), QStringList({ "0002", "0003" }));
        QCOMPARE(numbers_shown(*list), QStringList({ "0001" }));

        const std::unique_ptr<QMenu> menu = archive->context_menu_at(row_centre(*archive, 0));
        QVERIFY(menu);
        QCOMPARE(action_texts(*menu), QStringList({ "Открыть проект", "---", "Восстановить из архива" }));

        ModalCloser closer;
        menu->actions().at(0)->trigger();
        QCOMPARE(closer.titles, QStringList({ "Информация о проекте" }));

        // Index 2, since the separator takes index 1. The checks below skip the first recorded
        // box, which belongs to "Открыть проект".
        menu->actions().at(2)->trigger();
        QCOMPARE(closer.titles.mid(1), QStringList({ "Архив" }));
        QCOMPARE(closer.texts.mid(1), QStringList({ "Проекты восстановлены из архива" }));
        QCOMPARE(store().get_project(won.id)->status, statuses::WON_SIGNING);
        // Both pages were refreshed.
        QCOMPARE(numbers_shown(*archive), QStringList({ "0003" }));
        // "0002" comes back in its place by creation time, after "0001".
        QCOMPARE(numbers_shown(*list), QStringList({ "0001", "0002" }));
    }

    // A database that stops answering leaves the rows read last on the page,
    // with a note in the window's status bar, until a read succeeds again.
    // Rows of another database never stay.
    void unreachableDatabaseKeepsTheRowsShown()
    {
        const db::EnginePtr engine = db::Engine::sqlite(m_sandbox.file(QStringLiteral("outage.db")));
        test::open_workspace(engine);
        const db::SessionFactory outage_factory(engine);
        // A store apart from the page's, which was given no context, so the row added later
        // reaches the page only through the database.
        ProjectModel outage_store(outage_factory);
        for (const char *number : { "0001", "0002" })
            outage_store.create_project({ { QStringLiteral("number"), QString::fromLatin1(number) },
                { QStringLiteral("name"), QStringLiteral("Поставка") } });
        test::DatabaseOutage outage(engine);

        HostWithStatusBar host(m_context.get());
        ProjectListWidget page(outage_factory, nullptr, &host);
        QCOMPARE(numbers_shown(page), QStringList({ "0001", "0002" }));
        auto *refresh = page.findChild<QPushButton *>(QStringLiteral("refreshButton"));

        outage.go_down();
        test::LogCapture log;
        refresh->click();
        QVERIFY(log.contains(spdlog::level::err, QStringLiteral("Не удалось загрузить список проектов")));
        QCOMPARE(numbers_shown(page), QStringList({ "0001", "0002" }));
        QCOMPARE(host.statusBar()->currentMessage(),
            QStringLiteral("Нет связи с базой данных. Показаны последние загруженные данные."));

        outage.come_back();
        // Added after the connection is back, so seeing "0003" proves a real read and not the kept
        // rows.
        outage_store.create_project({ { QStringLiteral("number"), QStringLiteral("0003") },
            { QStringLiteral("name"), QStringLiteral("Поставка") } });
        refresh->click();
        QCOMPARE(numbers_shown(page), QStringList({ "0001", "0002", "0003" }));
        // The note must go with the first successful read, or it would claim an outage that has
        // ended.
        QCOMPARE(host.statusBar()->currentMessage(), QString());

        // Another database that cannot be read shows nothing of the first.
        const db::EnginePtr other_engine = db::Engine::sqlite(m_sandbox.file(QStringLiteral("outage-other.db")));
        test::open_workspace(other_engine);
        test::DatabaseOutage other_outage(other_engine);
        other_outage.go_down();
        page.set_session_factory(db::SessionFactory(other_engine), nullptr);
        // The read fails here too, but the rows on show came from the first database, so the page
        // empties instead of keeping them.
        QCOMPARE(page.table()->model()->rowCount(), 0);
        other_engine->dispose();
        engine->dispose();
    }

    void restoreCountsOnlyWhatCameBack()
    {
        const Project archived = add("0001", {}, true);
        const Project active = add("0002");
        Project vanished = archived;
        // An id that no row has: a project that was on the page but has since gone from the
        // database.
        vanished.id = archived.id + 1000;
        FakeHostWindow host(m_context.get());
        host.resize(1300, 600);
        auto *archive = new ArchiveListWidget(factory(), m_context.get(), &host);
        host.archive = archive;
        // A reload resets the table model, so the number of resets is the number of refreshes.
        QSignalSpy refreshed(archive->table_model(), &QAbstractItemModel::modelReset);
        ModalCloser closer;

        QCOMPARE(archive->restore_projects({ active }), 0);
        QCOMPARE(closer.titles, QStringList());
        QCOMPARE(refreshed.count(), 0);

        // Three are passed and one is restored: the first has no row and the last is not archived.
        // One box and one refresh serve the whole call.
        QCOMPARE(archive->restore_projects({ vanished, archived, active }), 1);
        QCOMPARE(closer.titles, QStringList({ "Архив" }));
        QCOMPARE(refreshed.count(), 1);
        QCOMPARE(store().get_project(archived.id)->status, statuses::NEW);

        // Without an application context nothing happens.
        ArchiveListWidget bare(factory());
        // The page has a database but no context, and the project really is archived, so 0 can
        // come only from the missing context.
        QCOMPARE(bare.restore_projects({ *store().set_status(archived.id, statuses::ARCHIVED) }), 0);
        QCOMPARE(store().get_project(archived.id)->status, statuses::ARCHIVED);
    }
};

QTEST_MAIN(TestProjectListWidget)
#include "tst_project_list_widget.moc"
