// The server window's gate in front of every page and every change, with the
// real page factory: signed out, and as a user of an organisation whose
// database did not bind, the pages show nothing of the open file (the guest
// file, or the user's own file in place of the organisation's database) and
// the creating and editing actions write nothing into it. The organisation's
// user is told why, at most once per 30 s; the home page's task preview still
// reads the open file.

#include "app/local_db_context.h"
#include "binding_test_support.h"
#include "box_answerer.h"
#include "modules/calendar/view/calendar_module_widget.h"
#include "modules/calendar/view/calendar_project_list_widget.h"
#include "modules/calendar/view/date_events_dialog.h"
#include "modules/calendar/view/note_dialog.h"
#include "modules/calendar/note_model.h"
#include "modules/calendar/view/notes_list_page.h"
#include "modules/calendar/view/calendar_widget.h"
#include "modules/contracts/view/contract_dialog.h"
#include "modules/contracts/contracts_model.h"
#include "modules/contracts/view/contracts_module_widget.h"
#include "modules/project/view/create_project_dialog.h"
#include "modules/project/project_model.h"
#include "modules/project/project_statuses.h"
#include "modules/tasks/view/my_tasks_page.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "modules/tasks/view/tasks_table_model.h"
#include "pg_test_support.h"
#include "ui/home_page/home_page_widget.h"
#include "ui/home_page/task_preview_model.h"
#include "ui/home_page/todo_preview_widget.h"
#include "ui/workspace_binding.h"

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTableView>
#include <QToolButton>

using vy::test::BackendSession;
using vy::test::WindowKind;
using Json = nlohmann::ordered_json;

namespace {

const QString kMember = QStringLiteral("member@example.ru");
const QString kPassword = QStringLiteral("Secret-Pass-1");
const QString kOrgId = QStringLiteral("1"); // the stand-in's first organisation
// Both days and the seeded submission end, 8 March, fall in one month, so a single calendar page
// covers them. They differ so that a project's menu and a note's menu open on separate days.
const QDate kStartDay(2025, 3, 3);
const QDate kNoteDay(2025, 3, 10);
// Written as title and text joined by a bar, the form in which the box answerer records what it
// saw, so the two can be compared directly.
const QString kBlockedBox = QStringLiteral("Хранилище организации|Подключитесь к серверу организации, иначе данные "
                                           "не сохранятся.");

// How the gate is shut.
enum class Shut { SignedOut, OrgDatabaseDown };

// An open project, an archived one, a note and a contract, and nothing else:
// something for every page to show, the same for every row.
void seed_workspace_file(const QString &path, const QString &tag)
{
    // Works on an engine of its own, apart from the window's. Any failure ends the process,
    // because a file left without data would let the tests for empty pages pass for the wrong
    // reason.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const vy::db::EnginePtr engine = vy::db::Engine::sqlite(path);
    vy::test::open_workspace(engine);
    {
        // The session sits in its own block so that it is closed before the models open theirs on
        // the same file.
        vy::db::Session wipe(engine);
        // Contracts carry a project id, so they are emptied before the projects. Table names
        // cannot be bound as SQL parameters, hence the text substitution from this fixed list.
        for (const char *table : { "contract_shipment_facts", "contract_spec_audit", "contract_spec_items", "contracts",
                 "notes", "project_events", "projects" })
            wipe.exec(QStringLiteral("DELETE FROM %1").arg(QLatin1String(table)));
        wipe.commit();
    }
    {
        const vy::db::SessionFactory factory(engine);
        vy::ProjectModel projects(factory);
        // The number is the tag plus two digits: "01000000000250000" and "01" give
        // "0100000000025000001". The tag is also part of the name, which tells the guest's rows
        // from the member's.
        const auto make = [&](const QString &number) {
            return projects.create_project({ { QStringLiteral("number"), number },
                { QStringLiteral("name"), QString(QStringLiteral("Поставка ") + tag) },
                { QStringLiteral("tender_type"), QStringLiteral("Электронный аукцион") },
                { QStringLiteral("start_date"), kStartDay },
                { QStringLiteral("submission_end"), kStartDay.addDays(5) } });
        };
        const std::optional<vy::Project> open = make(tag + QStringLiteral("01"));
        const std::optional<vy::Project> archived = make(tag + QStringLiteral("02"));
        // Both projects start out alike; changing the status of the second is what gives the
        // archive page something to show.
        if (!open || !archived || !projects.set_status(archived->id, vy::statuses::ARCHIVED))
            qFatal("seeding the projects of %s failed", qPrintable(path));
        if (vy::NoteModel(factory).add_note(kNoteDay, QStringLiteral("заметка ") + tag) != vy::NoteWriteStatus::Done)
            qFatal("seeding the note of %s failed", qPrintable(path));
        if (!vy::ContractsModel(factory).create_contract({ { QStringLiteral("project_id"), open->id },
                { QStringLiteral("contract_number"), QString(QStringLiteral("К-") + tag) } }))
            qFatal("seeding the contract of %s failed", qPrintable(path));
    }
    // Releases the engine's connections before a window opens the same file.
    engine->dispose();
}

// Every row of the tables the pages show and the actions write.
QStringList dump_workspace(const vy::db::SessionFactory &factory)
{
    // The texts can be compared before and after an action: rows are ordered by id and QVariantMap
    // iterates its keys in sorted order, so unchanged tables give the same list. An edit changes a
    // line, while an insert or a delete changes the number of lines.
    QStringList rows;
    // Goes straight to the factory, past the window's gate, so it sees the data that the pages
    // must hide.
    vy::db::Session session = factory.open();
    for (const char *table : { "projects", "notes", "contracts" }) {
        for (const QVariantMap &row :
            session.fetch_all(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(QLatin1String(table)))) {
            QStringList values;
            for (auto it = row.cbegin(); it != row.cend(); ++it)
                values << it.key() + QLatin1Char('=') + it.value().toString();
            rows << QLatin1String(table) + QLatin1Char(':') + values.join(QLatin1Char(','));
        }
    }
    return rows;
}

// Counts projects over all days, not the days themselves: one day with two projects and another
// with one give 3.
int map_entries(const vy::ProjectDateMap &map)
{
    int n = 0;
    for (const QList<vy::SharedProject> &projects : map)
        n += int(projects.size());
    return n;
}

// Both texts must match exactly, and null means no such entry. The action belongs to the menu, so
// the caller has to keep the menu alive while using it.
QAction *menu_action(QMenu &menu, const QString &submenu, const QString &text)
{
    for (QAction *entry : menu.actions()) {
        if (entry->menu() && entry->text() == submenu) {
            for (QAction *action : entry->menu()->actions())
                if (action->text() == text)
                    return action;
        }
    }
    return nullptr;
}

// Fills whichever form an action opened and accepts it, so that a form that
// should not have opened writes what it would write.
void fill_and_accept(QWidget &modal)
{
    // The casts try the known forms one after another. Each is given enough text to be worth
    // saving, so that a gate that let the form open would show up as a changed table as well.
    if (auto *form = qobject_cast<vy::CreateProjectDialog *>(&modal)) {
        form->le_number->setText(QStringLiteral("0999000000025000777"));
        form->le_name->setText(QStringLiteral("Новый проект"));
        // Ends the dialog through done() without going through accept(). The function is virtual
        // in QDialog, so calling it through the base still runs an override.
        static_cast<QDialog *>(form)->done(QDialog::Accepted);
    } else if (auto *contract = qobject_cast<vy::ContractDialog *>(&modal)) {
        if (auto *number = contract->findChild<QLineEdit *>(QLatin1String(vy::ContractDialog::kNumberName)))
            number->setText(QStringLiteral("К-новый"));
        contract->accept();
    } else if (auto *note = qobject_cast<vy::NoteDialog *>(&modal)) {
        note->findChild<QPlainTextEdit *>(QLatin1String(vy::kNoteTextName))->setPlainText(QStringLiteral("новая"));
        note->accept();
    } else if (auto *day = qobject_cast<vy::DateEventsDialog *>(&modal)) {
        // Here the note is made by the dialog's own button, so the dialog itself is then simply
        // dismissed.
        day->findChild<QPlainTextEdit *>(QLatin1String(vy::kNewNoteTextName))->setPlainText(QStringLiteral("новая"));
        day->findChild<QPushButton *>(QLatin1String(vy::kCreateNoteName))->click();
        day->reject();
    } else {
        // An unknown modal still has to be closed, or the call that opened it would not return and
        // the test would hang.
        modal.close();
    }
}

} // namespace

// Lets the enum be stored in a QVariant, which the test data columns need. The macro has to stand
// at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Shut)

class TestWorkspaceGate : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    vy::test::EnvGuard m_allowLocal { "VY_ALLOW_LOCAL_BACKEND", QByteArray("1") };
    vy::test::EnvGuard m_buildMode { "VY_ENV", std::nullopt };
    BackendSession m_backend;
    // Declared before the window, and so destroyed after it: the window's binding reads this clock
    // through a callback. It is not reset between rows; what matters is the time that passes
    // within a row.
    vy::test::ManualClock m_clock { 1000 };
    QString m_member_id;
    // Holds the current row's window. cleanup() destroys it, so references taken from the helpers
    // below must not be kept from one row to the next.
    std::unique_ptr<vy::MainWindowBase> m_window;

    vy::AppContext &context() { return static_cast<vy::AppContext &>(m_env.context(WindowKind::Server)); }
    // Dereferences the cast without a check, so it relies on an open window whose calendar page is
    // the real widget and not a placeholder.
    vy::CalendarModuleWidget &calendar_page()
    {
        return *qobject_cast<vy::CalendarModuleWidget *>(m_window->calendar_widget());
    }
    vy::ContractsModuleWidget &contracts_page()
    {
        return *qobject_cast<vy::ContractsModuleWidget *>(m_window->contracts_widget());
    }

    // A server window with the real pages, its gate shut the row's way; the
    // boxes of getting there are answered.
    void open_shut_window(Shut shut);
    // The open file's project and contract, read past the gate.
    vy::Project stored_open_project();
    // Returns a default contract if the file has none, so callers have to check the id.
    vy::Contract stored_contract();

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void pagesShowNothing_data();
    void pagesShowNothing();
    void changesWriteNothing_data();
    void changesWriteNothing();
};

void TestWorkspaceGate::initTestCase()
{
    // Added once for the whole run; the id chooses the member's own local file, which init() seeds
    // before each row.
    m_member_id = QString::number(
        m_backend.stub().add_user(kMember.toStdString(), kPassword.toStdString(), "Участник", "Рога и копыта"));
}

void TestWorkspaceGate::init()
{
    // A change that got through in an earlier row stays out of this one.
    seed_workspace_file(vy::get_data_folder_db_path_for_user(std::nullopt), QStringLiteral("01000000000250000"));
    // Both files are filled whichever way the gate will be shut: a signed-out window opens the
    // guest's, and a failed organisation binding leaves the member's open.
    seed_workspace_file(vy::get_data_folder_db_path_for_user(m_member_id), QStringLiteral("01000000000250001"));
}

// The window goes first, so the sign-out and the unbinding have no pages left to update. The
// cached password and the scripted answers go too, since a signed-out row must not inherit an
// organisation's set-up.
void TestWorkspaceGate::cleanup()
{
    m_window.reset();
    BackendSession::sign_out();
    context().unbind_org_db();
    context().clear_org_password_cache();
    m_backend.stub().clear_scripts();
}

// A failed check in here returns from this function alone, which is why each caller asks
// currentTestFailed() before going on.
void TestWorkspaceGate::open_shut_window(Shut shut)
{
    QVERIFY(!vy::get_auth_manager().is_authenticated());
    m_window = m_env.window(WindowKind::Server);
    auto &window = static_cast<vy::MainWindow &>(*m_window);
    // Set before any sign-in, so a warning raised on the way to the shut gate is timed by the same
    // clock as those in the test itself.
    window.binding()._set_monotonic_clock([this] { return std::chrono::milliseconds(m_clock.nowMs()); });
    window.resize(1200, 760);
    window.show();
    // The double-click test needs real cell geometry, which requires a window that is laid out and
    // on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (shut == Shut::OrgDatabaseDown) {
        // The organisation's server refuses every connection: the binding
        // fails and the user's own file stays open.
        m_backend.serve_storage(Json { { "host", "127.0.0.1" }, { "port", vy::test::refused_local_port() },
            { "dbname", "vy_org" }, { "user", "vy_app" }, { "tender_share_path", "/srv/tenders" } });
        // The storage settings and the password are both in place before the sign-in, because
        // signing in is what starts the binding.
        context().cache_org_password(kOrgId, QStringLiteral("org-db-Pa55word"));
        vy::test::BoxAnswerer boxes;
        QVERIFY(BackendSession::sign_in(kMember, kPassword));
        QTRY_VERIFY(!boxes.seen.isEmpty()); // the failed binding's error
        // These two conditions together are the state wanted here: the user needs the
        // organisation's database, and it is not connected.
        QVERIFY(window.binding()._is_org_storage_required());
        QVERIFY(!context().is_org_connected());
    }
    // Background work begun by the window or the sign-in has to finish here, or its results could
    // arrive in the middle of the test's own checks.
    QVERIFY(vy::test::pool_idle());
    QVERIFY(!window._can_load_workspace(QStringLiteral("test")));
    // The control for both tests: the open file does have rows, so an empty page is the gate's
    // doing.
    QVERIFY(!dump_workspace(*context().workspace_session_factory).isEmpty());
}

// Takes the lowest id that is not archived, which in a freshly seeded file is the first project.
vy::Project TestWorkspaceGate::stored_open_project()
{
    vy::db::Session session = context().workspace_session_factory->open();
    const QVariant id = session.fetch_value(
        QStringLiteral("SELECT id FROM projects WHERE status <> ? ORDER BY id LIMIT 1"), { vy::statuses::ARCHIVED });
    // If nothing is found the result is a default project; changesWriteNothing() checks the id
    // before using it.
    return vy::find_project(session, id.toLongLong()).value_or(vy::Project());
}

vy::Contract TestWorkspaceGate::stored_contract()
{
    const QList<vy::Contract> contracts
        = vy::ContractsModel(*context().workspace_session_factory).get_active_contracts();
    // value(0) gives a default contract for an empty list, where indexing would be out of range.
    return contracts.value(0);
}

// Seven pages by two ways of shutting the gate make 14 rows, named like "signed out: month view".
void TestWorkspaceGate::pagesShowNothing_data()
{
    QTest::addColumn<Shut>("shut");
    QTest::addColumn<QString>("page");
    const QStringList pages { QStringLiteral("calendar list"), QStringLiteral("month view"),
        QStringLiteral("notes page"), QStringLiteral("tasks page"), QStringLiteral("contracts page"),
        QStringLiteral("project list"), QStringLiteral("archive") };
    for (const auto &[shut, name] : { std::pair { Shut::SignedOut, "signed out" },
             std::pair { Shut::OrgDatabaseDown, "organisation database down" } }) {
        for (const QString &page : pages)
            QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(name), page))) << shut << page;
    }
}

// Opens one page, sets off its ways of reading again, and adds up what it holds. The sum has to be
// 0, and the boxes seen since the window was ready have to match the way the gate was shut.
void TestWorkspaceGate::pagesShowNothing()
{
    QFETCH(Shut, shut);
    QFETCH(QString, page);
    open_shut_window(shut);
    if (QTest::currentTestFailed())
        return;
    // Created after the window has reached its state, so the box about the failed binding is not
    // among those compared at the end.
    vy::test::BoxAnswerer boxes;
    const vy::db::SessionFactory factory = *context().workspace_session_factory;
    auto &window = static_cast<vy::MainWindow &>(*m_window);

    // Opened, and made to read in every way it has, no page shows the open
    // file; a user of an organisation hears why, once.
    const QHash<QString, int> index { { QStringLiteral("calendar list"), window._calendar_index() },
        { QStringLiteral("month view"), window._calendar_index() },
        { QStringLiteral("notes page"), window._notes_list_index() },
        { QStringLiteral("contracts page"), window._contracts_index() },
        { QStringLiteral("project list"), window._project_list_index() },
        { QStringLiteral("archive"), window._archive_list_index() } };
    // The tasks page has no entry in the table and is opened through the window's own method
    // instead.
    if (index.contains(page))
        window._set_active_module(index.value(page));
    else
        window.show_my_tasks();
    // Starts at a value that cannot pass, so a branch that forgot to count would fail the
    // comparison with 0.
    int shown = -1;
    if (page == QLatin1String("calendar list")) {
        vy::CalendarModuleWidget &calendar = calendar_page();
        calendar.load_projects();
        calendar.btn_list()->click();
        calendar.on_database_changed(factory);
        // Adds the page's own rows to those of the visible list, so data that was loaded but not
        // displayed is caught as well.
        shown = int(calendar._project_rows().size()) + calendar.project_list()->model()->rowCount();
    } else if (page == QLatin1String("month view")) {
        vy::CalendarWidget &month = *calendar_page().calendar();
        // Moves to March 2025, the month of the seeded project dates and the note; in any other
        // month empty highlights would prove little.
        month.setCurrentPage(kStartDay.year(), kStartDay.month());
        month.clear_highlights();
        month.refresh_highlights();
        // Sent by hand to act as a note change elsewhere in the calendar, which is one more reason
        // for the view to read again.
        Q_EMIT month.notesChanged(QSet<QDate> { kNoteDay });
        month.on_database_changed(factory, context().calendar);
        // None of the three counts can be negative, so the sum is 0 only if starts, deadlines and
        // notes are all empty.
        shown = map_entries(month.proj_by_start()) + map_entries(month.proj_by_deadline())
            + int(month.notes_by_date().size());
    } else if (page == QLatin1String("notes page")) {
        auto *notes = qobject_cast<vy::NotesListPage *>(window.notes_list_widget());
        notes->reload();
        window.show_notes_page();
        notes->set_model(context().calendar);
        shown = notes->table()->model()->rowCount();
    } else if (page == QLatin1String("tasks page")) {
        window.show_my_tasks();
        auto *tasks = qobject_cast<vy::MyTasksPage *>(window._tasks_page());
        tasks->refresh_button()->click();
        // The provider the home page's preview shares reads the open file:
        // that preview is the one place allowed to show it.
        auto *home = qobject_cast<vy::HomePageWidget *>(window.home_widget());
        home->refresh_tasks();
        // Also shows that the file can be read at this moment, so the tasks page's empty table
        // cannot be blamed on missing data.
        QVERIFY(home->todo_preview()->model()->rowCount() > 0);
        shown = tasks->model()->rowCount();
    } else if (page == QLatin1String("contracts page")) {
        vy::ContractsModuleWidget &contracts = contracts_page();
        contracts.reload();
        // The page is handed a working factory for the open file, so it could read the data
        // directly if it did not ask the gate.
        contracts.set_session_factory(factory, &context());
        window._set_active_module(window._contracts_index());
        shown = contracts.table_model()->rowCount();
    } else {
        const bool list = page == QLatin1String("project list");
        QWidget *widget = list ? window.project_list_widget() : window.archive_list_widget();
        widget->findChild<QPushButton *>(QStringLiteral("refreshButton"))->click();
        window._set_active_module(list ? window._project_list_index() : window._archive_list_index());
        shown = vy::test::shown_rows(widget);
    }
    QCOMPARE(shown, 0);
    // The clock stands still during the test, so the repeated loads all fall within one 30 s
    // period: an organisation's user gets one warning from the first of them, and a signed-out
    // user gets none.
    QCOMPARE(boxes.seen, shut == Shut::SignedOut ? QStringList() : QStringList { kBlockedBox });
}

// Thirteen actions by two ways of shutting the gate make 26 rows. The box column matters for the
// signed-out rows alone.
void TestWorkspaceGate::changesWriteNothing_data()
{
    QTest::addColumn<Shut>("shut");
    QTest::addColumn<QString>("action");
    // The boxes a signed-out user sees; a user of an organisation sees the
    // blocked-action warning alone.
    QTest::addColumn<QStringList>("signedOutBoxes");
    // An empty list means the action is refused silently. The sync entry lists its message twice
    // because the test runs each action twice and this message is not held back by the 30 s limit.
    const QList<std::pair<QString, QStringList>> actions {
        { QStringLiteral("calendar: Создать проект"), {} },
        { QStringLiteral("month view: day menu, Создать проект"), {} },
        { QStringLiteral("month view: day menu, Добавить заметку"), {} },
        { QStringLiteral("month view: day menu, Редактировать заметку"), {} },
        { QStringLiteral("month view: day menu, Удалить заметку"), {} },
        { QStringLiteral("month view: double click on a day"), {} },
        { QStringLiteral("calendar: edit a project"), {} },
        { QStringLiteral("calendar: delete a project"), {} },
        { QStringLiteral("calendar: Актуализировать ЕИС"),
            { QStringLiteral("Синхронизация|Войдите в аккаунт для актуализации проектов."),
                QStringLiteral("Синхронизация|Войдите в аккаунт для актуализации проектов.") } },
        { QStringLiteral("window: open a task's project"), {} },
        { QStringLiteral("contracts: Добавить контракт"), {} },
        { QStringLiteral("contracts: edit a contract"), {} },
        { QStringLiteral("contracts: delete a contract"), {} },
    };
    for (const auto &[shut, name] : { std::pair { Shut::SignedOut, "signed out" },
             std::pair { Shut::OrgDatabaseDown, "organisation database down" } }) {
        for (const auto &[action, signed_out_boxes] : actions)
            QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(name), action)))
                << shut << action << signed_out_boxes;
    }
}

// Takes a dump of the tables, runs one action twice with everything prepared for it to succeed,
// and expects no form, the right boxes and an identical dump.
void TestWorkspaceGate::changesWriteNothing()
{
    QFETCH(Shut, shut);
    QFETCH(QString, action);
    QFETCH(QStringList, signedOutBoxes);
    open_shut_window(shut);
    if (QTest::currentTestFailed())
        return;
    auto &window = static_cast<vy::MainWindow &>(*m_window);
    const vy::db::SessionFactory factory = *context().workspace_session_factory;
    const QStringList before = dump_workspace(factory);
    // The records are read from the file because the pages list nothing. Passing real ones to the
    // edit and delete handlers leaves the gate as the thing that stops them.
    const vy::Project project = stored_open_project();
    const vy::Contract contract = stored_contract();
    QVERIFY(project.id > 0);
    QVERIFY(contract.id > 0);
    {
        vy::test::BoxAnswerer switching; // the calendar's own warning, 30 s before the change
        window._set_active_module(window._calendar_index());
    }
    // Uses up the limit started by the page switch. If that warning came at 1000 ms, the first run
    // at 31000 may warn again and the second, at the same time, may not.
    m_clock.advanceMs(30000);
    vy::CalendarModuleWidget &calendar = calendar_page();
    vy::CalendarWidget &month = *calendar.calendar();
    month.setCurrentPage(kNoteDay.year(), kNoteDay.month());

    // Checks inside the lambda return from the lambda alone, so after a failure the rest of the
    // test still runs.
    const auto run = [&] {
        if (action == QStringLiteral("calendar: Создать проект")) {
            calendar.btn_create()->click();
        } else if (action.startsWith(QLatin1String("month view: day menu, "))) {
            // Takes what follows the first comma and space: "month view: day menu, Добавить
            // заметку" gives "Добавить заметку", which is also the text of the menu entry.
            const QString entry = action.section(QStringLiteral(", "), 1);
            const bool project_entry = entry == QStringLiteral("Создать проект");
            // Note entries use the day that has the seeded note, so editing and deleting have
            // something to act on. The pointer keeps the menu, and with it the action, alive
            // through the trigger.
            std::unique_ptr<QMenu> menu = month.build_day_menu(project_entry ? kStartDay : kNoteDay);
            QAction *item
                = menu_action(*menu, project_entry ? QStringLiteral("Проект") : QStringLiteral("Заметки"), entry);
            QVERIFY(item);
            item->trigger();
        } else if (action == QLatin1String("month view: double click on a day")) {
            QTableView *cells = month.table_view();
            // The day after the note, 11 March, has neither a seeded note nor a project date. An
            // item view takes its mouse events on the viewport, so the click is sent there.
            const QRect cell = month.cell_rect(kNoteDay.addDays(1));
            QVERIFY(cell.isValid());
            QTest::mouseDClick(cells->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        } else if (action == QLatin1String("calendar: edit a project")) {
            calendar._edit_project(project);
        } else if (action == QLatin1String("calendar: delete a project")) {
            calendar._delete_project(project);
        } else if (action == QStringLiteral("calendar: Актуализировать ЕИС")) {
            calendar.btn_sync()->click();
        } else if (action == QLatin1String("window: open a task's project")) {
            window._open_project_from_task(project.id);
        } else if (action == QStringLiteral("contracts: Добавить контракт")) {
            contracts_page().add_button()->click();
        } else if (action == QLatin1String("contracts: edit a contract")) {
            contracts_page().edit_contract(contract);
        } else if (action == QLatin1String("contracts: delete a contract")) {
            contracts_page().delete_contract(contract);
        } else {
            // A misspelt action name in the data would otherwise do nothing and pass.
            QFAIL(qPrintable(QStringLiteral("no such action: ") + action));
        }
        // Waits after each run, so a write handed to a background thread is finished before the
        // tables are compared.
        QVERIFY(vy::test::pool_idle());
    };

    vy::test::BoxAnswerer boxes;
    // Agrees to up to four boxes, so a deletion that got past the gate would not be stopped by its
    // confirmation.
    boxes.answers = { true, true, true, true };
    QStringList forms;
    // Records the class of any form that opens, which names the culprit in a failure, and then
    // completes the form so that the action runs to its end.
    boxes.on_other_modal = [&forms](QWidget &modal) {
        forms << QString::fromLatin1(modal.metaObject()->className());
        fill_and_accept(modal);
    };
    // Twice within 30 s: the organisation's user is told once.
    run();
    run();
    // Gives forms or boxes queued by the second run a chance to appear before the lists are
    // compared.
    QTest::qWait(50);

    // Stricter than the dump alone: a form that opened and was then refused on saving would leave
    // the tables unchanged but still fail here.
    QCOMPARE(forms, QStringList());
    QCOMPARE(boxes.seen, shut == Shut::SignedOut ? signedOutBoxes : QStringList { kBlockedBox });
    // Compares whole rows, so an edit to a single column is noticed as well as an added or missing
    // record.
    QCOMPARE(dump_workspace(factory), before);
}

QTEST_MAIN(TestWorkspaceGate)
#include "tst_workspace_gate.moc"
