// Every dialog and window that writes, opened from the real window and its
// real pages, with the workspace switched under it while it is open: in the
// server edition the signed-in user's session ends and another user signs
// in (the window moves to that user's file), in the local edition the window
// moves to another file. Both files hold the same rows with the same ids, so
// a write that goes to the wrong one lands on a real row. Nothing may be
// written to either file, and the user is told with the shared "Изменения не
// сохранены" box. Runs twice: the server edition and VY_EDITION=single.
//
// The settings dialog's storage section has a table of its own below: a
// session that ends while the dialog is open never binds the organisation
// database again.

#include "app/app_context.h"
#include "platform/edition.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "binding_test_support.h"
#include "box_answerer.h"
#include "modal_script.h"
#include "modules/auth/view/org_storage_form_widget.h"
#include "modules/calendar/view/calendar_module_widget.h"
#include "modules/calendar/view/date_events_dialog.h"
#include "modules/calendar/view/note_dialog.h"
#include "modules/calendar/view/notes_list_page.h"
#include "modules/calendar/view/calendar_widget.h"
#include "modules/calendar/view/date_projects_dialog.h"
#include "modules/ui/ui.h"
#include "modules/ui/workspace_changed.h"
#include "modules/contracts/view/contract_dialog.h"
#include "modules/contracts/contract_records.h"
#include "modules/contracts/view/contract_spec_models.h"
#include "modules/contracts/view/contract_spec_window.h"
#include "modules/contracts/view/contracts_module_widget.h"
#include "modules/contracts/view/execution_documents_dialog.h"
#include "modules/core/edition_services.h"
#include "modules/project/view/create_project_dialog.h"
#include "pg_test_support.h"
#include "ui/main_window.h"
#include "ui/org_storage_settings_section.h"
#include "ui/settings_dialog.h"
#include "ui/workspace_binding.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTableWidget>

using vy::test::BackendSession;
using vy::test::ModalScript;
using vy::test::PoolSafeLogCapture;
using vy::test::WindowKind;
using Json = nlohmann::ordered_json;

namespace {

const QString kPassword = QStringLiteral("Secret-Pass-1");
const QString kLeaving = QStringLiteral("leaving@example.ru");
const QString kArriving = QStringLiteral("arriving@example.ru");
const QString kMember = QStringLiteral("member@example.ru");
const QString kAdmin = QStringLiteral("admin@example.ru");
const QString kOrgId = QStringLiteral("1"); // the stand-in's first organisation
// With the escapes resolved this is the network path \\srv\tenders.
const QString kShare = QStringLiteral("\\\\srv\\tenders");

// Two projects start on kDay (the picker), one on kOtherDay (the form); kDay
// has one note.
const QDate kDay(2026, 3, 2);
const QDate kOtherDay(2026, 3, 3);
const QString kNumber1 = QStringLiteral("0373200000126000001");
const QString kNumber2 = QStringLiteral("0373200000126000002");
const QString kNumber3 = QStringLiteral("0373200000126000003");
const QString kNote = QStringLiteral("Заметка дня");
// The path contains kNumber1, the purchase number of the seeded contract, so the request made for
// that contract meets the scripted answer.
const std::string kDocsPath = "/api/v1/contracts/0373200000126000001/execution/docs";

// The workspace rows of a file, every column, in id order: nothing written
// leaves it as it was.
QString workspace_rows(const QString &path)
{
    // Opens the file through an engine of its own, so the result is what was committed to the file
    // and not what a page or store of the window holds in memory.
    const vy::db::EnginePtr engine = vy::db::Engine::sqlite(path);
    QStringList out;
    {
        vy::db::Session s(engine);
        for (const char *table : { "projects", "project_events", "notes", "contracts", "contract_spec_items",
                 "contract_spec_audit", "contract_shipment_facts" }) {
            // The table's name is written even when the table is empty, so the text always shows
            // which table a row belongs to.
            out << QString::fromLatin1(table);
            for (const QVariantMap &row :
                s.fetch_all(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(QLatin1String(table)))) {
                QStringList cells;
                // QVariantMap iterates in key order, so the cells of a row come out in the same
                // order on every call and two snapshots can be compared as plain text.
                for (auto it = row.cbegin(); it != row.cend(); ++it)
                    cells << it.key() + QLatin1Char('=') + it.value().toString();
                out << cells.join(QLatin1Char(' '));
            }
        }
    }
    // The inner scope has already closed the session, so no connection is in use when the engine
    // goes.
    engine->dispose();
    return out.join(QLatin1Char('\n'));
}

// Called once for each of the two files with identical inserts in identical order, which is what
// gives the rows the same ids in both. The tests rely on it when they fetch the contract by id 1.
void seed_workspace(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const vy::db::EnginePtr engine = vy::db::Engine::sqlite(path);
    vy::test::open_workspace(engine);
    {
        vy::db::Session s(engine);
        // Takes the sample project and replaces its start day and tender type. The new id is
        // returned, but only the first project's is kept, to link the contract to it.
        const auto project = [&](const QString &number, const QDate &start) {
            vy::Project p = vy::test::sample_project(number);
            p.start_date = start;
            p.tender_type = QStringLiteral("Электронный аукцион");
            return vy::insert_project(s, p);
        };
        const qint64 first = project(kNumber1, kDay);
        project(kNumber2, kDay);
        project(kNumber3, kOtherDay);
        s.exec(QStringLiteral("INSERT INTO notes (date, text) VALUES (?, ?)"), { kDay, kNote });
        // One timestamp serves the contract and its specification line.
        const QVariant now = vy::contract_timestamp_value(vy::contract_utc_now());
        const qint64 contract = s.insert_returning_id(
            QStringLiteral(
                "INSERT INTO contracts (contract_number, project_id, purchase_number, project_number, "
                "contract_reestr_number, is_active, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            { QStringLiteral("К-1"), first, kNumber1, kNumber1, QStringLiteral("2770"),
                s.flag_value(QStringLiteral("contracts"), QStringLiteral("is_active"), true), now, now });
        // The single line has quantity 10 and price 100. The value typed later is 7, different
        // from both, so a write that slipped through would change the row and show up in the
        // snapshot.
        s.exec(
            QStringLiteral("INSERT INTO contract_spec_items (contract_id, line_no, source, name_original, unit, qty, "
                           "unit_price, created_at, updated_at) VALUES (?, 1, 'project_tz', ?, ?, 10, 100, ?, ?)"),
            { contract, QStringLiteral("Бумага офисная"), QStringLiteral("пач"), now, now });
        s.commit();
    }
    engine->dispose();
}

// The storage saved on this machine for the organisation goes, so that the
// next sign-in does not bind it.
void forget_org_storage()
{
    // QSettings::remove() takes the key together with its child keys, so what was saved under it
    // goes for every organisation at once.
    QSettings(QStringLiteral("Vornaly"), QStringLiteral("Vornaly")).remove(QStringLiteral("org_storage_by_org"));
}

// findChildren() searches at any depth, so an item inside a submenu is found as well. Null means
// that no action has this text, and the caller has to check for it.
QAction *menu_action(QMenu &menu, const QString &text)
{
    for (QAction *action : menu.findChildren<QAction *>())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Matches a widget of class T or of a class derived from it, so a step waits for the dialog by its
// type and needs no object name.
template <class T> ModalScript::Match is()
{
    return [](QWidget *w) { return qobject_cast<T *>(w) != nullptr; };
}
// The returned matcher keeps the pointer, not a copy of the text, so the name has to outlive the
// script. String constants do.
ModalScript::Match named(const char *name)
{
    return [name](QWidget *w) { return w->objectName() == QLatin1String(name); };
}
// The button may sit at any depth below the widget but has to exist, as the pointer is used
// unchecked. click() runs the button's handlers before it returns.
void click_named(QWidget *w, const char *name)
{
    w->findChild<QPushButton *>(QString::fromLatin1(name))->click();
}
// Takes the dialog's button box, which has to have a standard OK button. Pressing it goes through
// the same path as a user's click, including the dialog's own checks.
void press_ok(QWidget *w)
{
    w->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
}

} // namespace

// For each data row init() builds a new window on the leaving file. The first test then lets
// prepare() script the steps for one dialog, opens it, moves the window to the arriving file while
// it is open, and compares both files with their snapshots. The second test does without the two
// files' rows: it binds the organisation database from the settings dialog and ends the session
// under it.
class TestDialogsWorkspaceSwitch : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    vy::test::EnvGuard m_allowLocal { "VY_ALLOW_LOCAL_BACKEND", QByteArray("1") };
    vy::test::EnvGuard m_buildMode { "VY_ENV", std::nullopt };
    // Keeps a password from the machine's environment out of the tests, so the storage section has
    // to work with the one typed into its form.
    vy::test::EnvGuard m_noEnvPassword { "VY_ORG_DB_PASSWORD", std::nullopt };
    BackendSession m_backend;
    // Declared after the backend session and the environment, so it would be destroyed before them
    // even if cleanup() had not released it.
    std::unique_ptr<vy::MainWindowBase> m_window;
    QString m_leaving_file; // the workspace the dialog opens on
    QString m_arriving_file; // the workspace the window moves to

    // The edition decides the window's kind, the context, the two file paths and the way the
    // workspace is switched, so everything that differs between the two runs asks here.
    static bool server() { return vy::get_edition() == vy::Edition::MULTI; }
    vy::AppContextBase &context() { return m_env.context(server() ? WindowKind::Server : WindowKind::Local); }
    // With no file open this is an empty string, so a comparison with one of the two paths fails
    // instead of reading an empty optional.
    QString open_file() { return context().db_context->current_path().value_or(QString()); }

    // The window moves to the other workspace while the dialog stays open,
    // and has loaded it before the dialog is used, as a user would see it.
    void switch_workspace()
    {
        // In the server edition the file follows the user, so the switch is a sign-out and a
        // sign-in. A failed check here returns only from this helper; the step that called it goes
        // on, with the failure already recorded.
        if (server()) {
            BackendSession::sign_out();
            QVERIFY(BackendSession::sign_in(kArriving, kPassword));
        } else {
            context().db_context->switch_to(m_arriving_file, QStringLiteral("test"));
        }
        // The path must have changed at once, while loading the new rows takes time and is waited
        // for separately.
        QCOMPARE(open_file(), m_arriving_file);
        QTRY_VERIFY_WITH_TIMEOUT(vy::test::workspace_settled(*m_window), 20000);
    }

    vy::CalendarModuleWidget *calendar_page()
    {
        // Looked up on each call rather than stored, because init() replaces the window for each
        // data row and a kept pointer would dangle.
        return qobject_cast<vy::CalendarModuleWidget *>(m_window->calendar_widget());
    }
    vy::ContractsModuleWidget *contracts_page()
    {
        return qobject_cast<vy::ContractsModuleWidget *>(m_window->contracts_widget());
    }
    void run_day_menu(const QDate &date, const QString &item)
    {
        // The pointer owns the menu until trigger() returns. The dialogs opened from the menu run
        // inside that call, so the menu has to live as long as they do.
        std::unique_ptr<QMenu> menu = calendar_page()->calendar()->build_day_menu(date);
        QAction *action = menu_action(*menu, item);
        QVERIFY2(action, qPrintable(item));
        action->trigger();
    }
    vy::Contract contract_with_spec()
    {
        vy::ContractsModuleWidget *page = contracts_page();
        // The reload fills the map the contract is taken from. Id 1 is the seeded contract, and
        // its specification is loaded here so that the panel has a line before a window or dialog
        // opens on it.
        page->reload();
        const vy::Contract contract = page->contracts_by_id().value(1);
        page->load_contract_spec(contract);
        return contract;
    }

    // The steps that switch the workspace while the dialog is open and then
    // write, and in `start` what opens the dialog (it returns once closed).
    void prepare(const QString &dialog, ModalScript &script, std::function<void()> &start);

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void writesStayOnTheirWorkspace_data();
    void writesStayOnTheirWorkspace();

    void storageSectionNeverBindsAfterSignOut_data();
    void storageSectionNeverBindsAfterSignOut();
};

void TestDialogsWorkspaceSwitch::initTestCase()
{
    vy::install_backend_client_provider(); // as the program's start does
    vy::stub::BackendStub &stub = m_backend.stub();
    // The ids returned for these two users name their workspace files below. The member and the
    // administrator need no file path, as only the storage test signs them in.
    const int leaving = stub.add_user(kLeaving.toStdString(), kPassword.toStdString(), "Уходящий");
    const int arriving = stub.add_user(kArriving.toStdString(), kPassword.toStdString(), "Приходящий");
    stub.add_user(kMember.toStdString(), kPassword.toStdString(), "Участник", "Рога и копыта");
    stub.add_user(kAdmin.toStdString(), kPassword.toStdString(), "Админ", "Рога и копыта", "admin");
    if (server()) {
        m_leaving_file = vy::get_data_folder_db_path_for_user(QString::number(leaving));
        m_arriving_file = vy::get_data_folder_db_path_for_user(QString::number(arriving));
    } else {
        // Without user ids the local edition starts on the data folder's file for no user, and the
        // second file is simply another path inside the sandbox.
        m_leaving_file = vy::get_data_folder_db_path_for_user(std::nullopt);
        m_arriving_file = m_env.sandbox().file(QStringLiteral("other/vornaly.db"));
    }
    context(); // the guest file exists before the rows go in
    seed_workspace(m_leaving_file);
    seed_workspace(m_arriving_file);
    // Points downloads into the sandbox. The folder is created empty, and the documents row later
    // checks that it stayed so.
    vy::set_tender_root_dir(m_env.sandbox().file(QStringLiteral("tenders")));
    QDir().mkpath(vy::get_tender_root_dir().value_or(QString()));
}

void TestDialogsWorkspaceSwitch::init()
{
    m_window = m_env.window(server() ? WindowKind::Server : WindowKind::Local);
    if (server()) {
        vy::test::ModalAnswerer closer; // a storage message of the window, if any
        QVERIFY(BackendSession::sign_in(kLeaving, kPassword));
    } else if (open_file() != m_leaving_file) {
        // In the local edition the previous row left the context on the arriving file, and nothing
        // like a sign-in brings it back, so it is switched here when needed.
        context().db_context->switch_to(m_leaving_file, QStringLiteral("test"));
    }
    QCOMPARE(open_file(), m_leaving_file);
    m_window->resize(1200, 760);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QVERIFY(vy::test::wait_for_first_load(*m_window));
    // Loads directly and then waits for both projects of kDay, since the day menu built later
    // depends on what the calendar holds for that day.
    calendar_page()->load_projects();
    QTRY_COMPARE(calendar_page()->calendar()->proj_by_start().value(kDay).size(), 2);
    // The load the sign-in or the switch above started runs late; the row's
    // dialog must not open into it.
    QTRY_VERIFY_WITH_TIMEOUT(vy::test::workspace_settled(*m_window), 20000);
}

void TestDialogsWorkspaceSwitch::cleanup()
{
    // Tasks still on the pool could report to a window that is about to go, so they have to finish
    // before it is released.
    QVERIFY(vy::test::pool_idle());
    // The workspace box can be shown non-modally, in which case nothing made the test close it.
    // Left open, it could be taken for the next row's box.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(vy::kWorkspaceChangedBoxName))
            w->close();
    // The window goes before the sign-out, so it does not react to the end of the session with a
    // reload or a message.
    m_window.reset();
    BackendSession::sign_out();
    m_backend.stub().clear_scripts();
}

// The first column is the key that prepare() branches on, the second the whole expected text. The
// shared openings say what was open at the time: deleting from the day list expects the list's
// wording even though a question follows, because the switch happens while the list is in front.
void TestDialogsWorkspaceSwitch::writesStayOnTheirWorkspace_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("told"); // the text of the workspace box

    const QString note = QStringLiteral("Пока заметка была открыта, сменилась рабочая база данных. ");
    const QString list = QStringLiteral("Пока список был открыт, сменилась рабочая база данных. ");
    const QString question = QStringLiteral("Пока был открыт вопрос, сменилась рабочая база данных. ");
    const QString spec = QStringLiteral("Пока спецификация была открыта, сменилась рабочая база данных. Изменение не "
                                        "сохранено. Введённое значение — в подробностях.");
    QTest::newRow("note dialog: new note")
        << "new note" << note + "Заметка не сохранена. Введённый текст — в подробностях.";
    QTest::newRow("day list: create") << "day list create"
                                      << list + "Заметка не сохранена. Введённый текст — в подробностях.";
    QTest::newRow("day list: delete") << "day list delete" << list + "Заметка не удалена.";
    QTest::newRow("day menu: delete the note") << "delete note" << question + "Ничего не удалено.";
    QTest::newRow("notes page: note dialog")
        << "notes page edit" << note + "Изменения заметки не сохранены. Введённый текст — в подробностях.";
    QTest::newRow("notes page: delete") << "notes page delete" << question + "Ничего не удалено.";
    // What follows "spec " is the key of the column to edit, so another column can be covered by a
    // new row without new code in prepare().
    QTest::newRow("specification window: unit price") << "spec unit_price" << spec;
    QTest::newRow("specification window: name") << "spec name" << spec;
    QTest::newRow("specification window: shipped") << "spec shipped_qty" << spec;
    QTest::newRow("contract dialog: edit") << "contract edit"
                                           << "Сменилась рабочая база данных. Контракт не изменён.";
    QTest::newRow("contract dialog: create") << "contract create"
                                             << "Сменилась рабочая база данных. Контракт не создан.";
    QTest::newRow("execution documents dialog: download")
        << "execution documents"
        << "Сменилась рабочая база данных. Откройте документы контракта заново.";
    QTest::newRow("project form: create") << "project create" << question + "Проект не создан.";
    QTest::newRow("project form: edit") << "project edit" << question + "Проект не сохранён.";
    QTest::newRow("picker: edit") << "picker" << question + "Ничего не изменено.";
}

// The steps are registered before anything opens, because the call in start blocks until the
// dialog closes and the steps run from within it. The lambdas copy the small helpers they use,
// since those are locals that are gone once this function returns. An unknown key records a
// failure and leaves start empty.
void TestDialogsWorkspaceSwitch::prepare(const QString &dialog, ModalScript &script, std::function<void()> &start)
{
    const auto type_note = [](QWidget *w, const QString &text) {
        w->findChild<QPlainTextEdit *>(QString::fromLatin1(vy::kNoteTextName))->setPlainText(text);
        click_named(w, vy::kNoteSaveName);
    };
    const auto answer_yes = [](QWidget *w) { click_named(w, vy::kAskYesNoYesName); };

    if (dialog == QLatin1String("new note")) {
        // The switch comes first and the typing second, so the text is entered and saved when the
        // dialog's workspace is no longer the open one.
        script.then(is<vy::NoteDialog>(), [=, this](QWidget *w) {
            switch_workspace();
            type_note(w, QStringLiteral("Новая заметка"));
        });
        start = [this] { run_day_menu(kDay, QStringLiteral("Добавить заметку")); };
        return;
    }
    if (dialog == QLatin1String("day list create")) {
        script.then(is<vy::DateEventsDialog>(), [this](QWidget *w) {
            switch_workspace();
            w->findChild<QPlainTextEdit *>(QString::fromLatin1(vy::kNewNoteTextName))
                ->setPlainText(QStringLiteral("Ещё заметка"));
            click_named(w, vy::kCreateNoteName);
        });
        start = [this] { run_day_menu(kDay, QStringLiteral("Редактировать заметку")); };
        return;
    }
    if (dialog == QLatin1String("day list delete")) {
        script
            .then(is<vy::DateEventsDialog>(),
                [this](QWidget *w) {
                    // The workspace changes under the list, before the question appears. The yes
                    // given in the next step must therefore still be refused.
                    switch_workspace();
                    click_named(w, vy::kDeleteNoteName);
                })
            .then(named(vy::kAskYesNoBoxName), answer_yes);
        start = [this] { run_day_menu(kDay, QStringLiteral("Редактировать заметку")); };
        return;
    }
    if (dialog == QLatin1String("delete note")) {
        // Here the question itself is what stands open during the switch: it was asked about a
        // note in one file and is answered when the window is on the other, where a note with the
        // same id exists.
        script.then(named(vy::kAskYesNoBoxName), [=, this](QWidget *w) {
            switch_workspace();
            answer_yes(w);
        });
        start = [this] { run_day_menu(kDay, QStringLiteral("Удалить заметку")); };
        return;
    }
    if (dialog.startsWith(QLatin1String("notes page"))) {
        auto *page = qobject_cast<vy::NotesListPage *>(m_window->notes_list_widget());
        QVERIFY(page);
        page->reload();
        QTRY_COMPARE(page->table()->model()->rowCount(), 1);
        // The index is passed to edit_note() before the switch, while the model still shows the
        // leaving file's only note.
        const QModelIndex first = page->table()->model()->index(0, 0);
        if (dialog.endsWith(QLatin1String("edit"))) {
            script.then(is<vy::NoteDialog>(), [=, this](QWidget *w) {
                switch_workspace();
                type_note(w, QStringLiteral("Правка заметки"));
            });
            start = [page, first] { page->edit_note(first); };
            return;
        }
        // The deletion works on the table's selection, so the row has to be selected before start
        // runs.
        page->table()->selectRow(0);
        script.then(named(vy::kAskYesNoBoxName), [=, this](QWidget *w) {
            switch_workspace();
            answer_yes(w);
        });
        start = [page] { page->delete_selected_notes(); };
        return;
    }
    if (dialog.startsWith(QLatin1String("spec "))) {
        // Drops the five characters of "spec ", so "spec unit_price" gives the column key
        // unit_price.
        const QString key = dialog.mid(5);
        contract_with_spec();
        // The specification window opens on the lines the page has loaded, so its one line must be
        // there first.
        QCOMPARE(contracts_page()->current_spec_items().size(), 1);
        script.then(is<vy::ContractSpecWindow>(), [this, key](QWidget *w) {
            switch_workspace();
            vy::ContractSpecTableModel *model = qobject_cast<vy::ContractSpecWindow *>(w)->model();
            // The name column gets a text and the others a number. Each value differs from the
            // seeded one, so the edit is a real change.
            const QString typed = key == vy::spec_columns::NAME ? QStringLiteral("Бумага A4") : QStringLiteral("7");
            // Setting the value with the edit role is how a cell editor hands over its result, so
            // the write takes the model's normal path without an editor being opened.
            model->setData(model->index(0, model->column_of(key)), typed, Qt::EditRole);
        });
        start = [this] { contracts_page()->open_spec_window(); };
        return;
    }
    if (dialog == QLatin1String("contract edit")) {
        const vy::Contract contract = contract_with_spec();
        // OK is pressed with no field altered: the refusal has to come from the changed workspace
        // and must not depend on there being something new to save.
        script.then(is<vy::ContractDialog>(), [this](QWidget *w) {
            switch_workspace();
            press_ok(w);
        });
        start = [this, contract] { contracts_page()->edit_contract(contract); };
        return;
    }
    if (dialog == QLatin1String("contract create")) {
        contracts_page()->reload();
        script.then(is<vy::ContractDialog>(), [this](QWidget *w) {
            switch_workspace();
            w->findChild<QLineEdit *>(QString::fromLatin1(vy::ContractDialog::kNumberName))
                ->setText(QStringLiteral("К-2"));
            press_ok(w);
        });
        start = [this] { contracts_page()->create_contract(); };
        return;
    }
    if (dialog == QLatin1String("project create")) {
        script.then(is<vy::CreateProjectDialog>(), [this](QWidget *w) {
            switch_workspace();
            auto *form = qobject_cast<vy::CreateProjectDialog *>(w);
            // The number, name and type are filled in so that OK gets as far as saving. The number
            // is one neither file has, so a created project could not be mistaken for a seeded
            // one.
            form->le_number->setText(QStringLiteral("0373200000126000099"));
            form->le_name->setText(QStringLiteral("Новый проект"));
            form->cb_tender_type->setCurrentIndex(form->cb_tender_type->findText(QStringLiteral("Аукцион")));
            press_ok(w);
        });
        start = [this] { run_day_menu(kDay, QStringLiteral("Создать проект")); };
        return;
    }
    if (dialog == QLatin1String("project edit")) {
        script.then(is<vy::CreateProjectDialog>(), [this](QWidget *w) {
            switch_workspace();
            qobject_cast<vy::CreateProjectDialog *>(w)->le_city->setText(QStringLiteral("Тверь"));
            press_ok(w);
        });
        // The day with a single project leads straight to the form, whereas kDay with its two
        // would bring up the picker.
        start = [this] { run_day_menu(kOtherDay, QStringLiteral("Редактировать проект")); };
        return;
    }
    if (dialog == QLatin1String("picker")) {
        script.then(is<vy::DateProjectsDialog>(), [this](QWidget *w) {
            switch_workspace();
            // The button in the third column of the first row chooses that project; the refusal is
            // expected at this click, before any form for it opens.
            qobject_cast<QPushButton *>(qobject_cast<vy::DateProjectsDialog *>(w)->table()->cellWidget(0, 2))->click();
        });
        start = [this] { run_day_menu(kDay, QStringLiteral("Редактировать проект")); };
        return;
    }
    QFAIL(qPrintable(QStringLiteral("no such dialog: ") + dialog));
}

void TestDialogsWorkspaceSwitch::writesStayOnTheirWorkspace()
{
    QFETCH(QString, dialog);
    QFETCH(QString, told);
    // Taken after init() has waited for the loads to settle, so anything these might write is
    // already in both snapshots.
    const QString leaving_before = workspace_rows(m_leaving_file);
    const QString arriving_before = workspace_rows(m_arriving_file);
    QString title, text, name;

    if (dialog == QLatin1String("execution documents")) {
        // The downloads of the local edition are refused before any dialog.
        if (!server())
            QSKIP("the local edition has no execution documents");
        // The document's download address points back at the stub, so an attempt to fetch it would
        // appear among the recorded requests.
        m_backend.stub().script("GET", kDocsPath,
            vy::stub::CannedAnswer::json(200,
                Json { { "documents",
                    Json::array({ Json { { "id", "1" }, { "title", "Акт приёмки" },
                        { "download_url", m_backend.stub().base_url() + "/files/act-1" } } }) } }));
        ModalScript script;
        script.then(is<vy::ExecutionDocumentsDialog>(), [&](QWidget *w) {
            // Waits until the request for the list of documents is finished, so that the switch
            // hits the download and not the listing.
            QVERIFY(QTest::qWaitFor([&] { return vy::active_task_snapshot().isEmpty(); }, 20000));
            switch_workspace();
            click_named(w, vy::ExecutionDocumentsDialog::kDownloadAllName);
            // A download answers late, so its refusal does not wait for the user.
            for (QWidget *shown : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(shown);
                // The box has to be up already when the click returns. It must be non-modal and
                // carry the shared name; its texts are copied now, because they are compared only
                // after the dialog has closed.
                if (box && box->isVisible() && !box->isModal()
                    && box->objectName() == QLatin1String(vy::kWorkspaceChangedBoxName)) {
                    title = box->windowTitle();
                    text = box->text();
                    name = box->objectName();
                }
            }
            // open_execution_documents() returns only once the dialog is closed, so the step has
            // to close it.
            w->close();
        });
        contracts_page()->reload();
        contracts_page()->open_execution_documents(contracts_page()->contracts_by_id().value(1));
        VY_WAIT_FOR_SCRIPT(script);
        QVERIFY(vy::test::pool_idle());
        // Refused means that nothing was even requested: no call for the file reached the stub,
        // and the tender folder is still empty.
        QCOMPARE(m_backend.stub().requests_to("/files/act-1").size(), size_t(0));
        QCOMPARE(QDir(vy::get_tender_root_dir().value_or(QString())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList());
    } else {
        ModalScript script;
        std::function<void()> start;
        prepare(dialog, script, start);
        // A failed check inside prepare() returns only from prepare(). Going on could call an
        // empty std::function, which throws and would hide the real failure.
        if (QTest::currentTestFailed())
            return;
        // Known by its title: the boxes before the shared one were named each
        // its own way.
        const auto workspace_box = [](QWidget *w) {
            return qobject_cast<QMessageBox *>(w) && w->windowTitle() == vy::kWorkspaceChangedTitle;
        };
        // Added after the steps from prepare(), so it is expected last, once the write has been
        // tried. The captures are references, which is fine because the locals they name outlive
        // the script.
        script.then(workspace_box, [&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            title = box->windowTitle();
            text = box->text();
            name = box->objectName();
            box->button(QMessageBox::Ok)->click();
        });
        start();
        // Told after what was written: that says more of a failure than a
        // box that never came.
        (void)QTest::qWaitFor([&] { return script.done(); }, 10000);
        // A write could still be on its way on the pool. The files are read only once it is idle,
        // so a late one would be caught too.
        QVERIFY(vy::test::pool_idle());
        QCOMPARE(workspace_rows(m_leaving_file), leaving_before);
        QCOMPARE(workspace_rows(m_arriving_file), arriving_before);
        VY_WAIT_FOR_SCRIPT(script);
    }
    // For the documents row this is the only comparison of the files; for the others it repeats
    // the check after the script has finished. The three strings below stay empty if no box was
    // read, so a missing box fails there.
    QCOMPARE(workspace_rows(m_leaving_file), leaving_before);
    QCOMPARE(workspace_rows(m_arriving_file), arriving_before);
    QCOMPARE(title, vy::kWorkspaceChangedTitle);
    QCOMPARE(text, told);
    QCOMPARE(name, QString::fromLatin1(vy::kWorkspaceChangedBoxName));
    // The window shows the workspace it moved to, and nothing is left open.
    QCOMPARE(open_file(), m_arriving_file);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// --- the storage section ----------------------------------------------------------

void TestDialogsWorkspaceSwitch::storageSectionNeverBindsAfterSignOut_data()
{
    QTest::addColumn<QString>("who");
    QTest::addColumn<bool>("reachable"); // the storage answers (the test cluster), else a refused connection
    QTest::addColumn<bool>("at_once"); // the session ends before the bind has answered
    // Only this row can run without the test cluster, as it needs nothing but a refused
    // connection. The others are skipped when no cluster is configured.
    QTest::newRow("member's save, refused connection") << kMember << false << false;
    QTest::newRow("member's save, bound") << kMember << true << false;
    QTest::newRow("administrator's successful test, bound") << kAdmin << true << false;
    // Signs out right after save() returns, so the bind completes, if at all, when the session it
    // belonged to is over.
    QTest::newRow("member's save, the bind still on its way") << kMember << true << true;
}

void TestDialogsWorkspaceSwitch::storageSectionNeverBindsAfterSignOut()
{
    if (!server())
        QSKIP("the storage section is the server edition's");
    QFETCH(QString, who);
    QFETCH(bool, reachable);
    QFETCH(bool, at_once);
    // Optional here, unlike in tests that need the cluster throughout, because the row with the
    // refused connection does without it.
    std::optional<vy::test::PgServer> pg = vy::test::pg_server();
    if (reachable && !pg)
        QSKIP("needs the PostgreSQL test cluster (VY_TEST_PG_* not set)");
    // Held by pointers because they are made only for a reachable storage. The guard is declared
    // second and so is released before the schema it names.
    std::unique_ptr<vy::test::PgSchema> schema;
    std::unique_ptr<vy::test::EnvGuard> schema_env;
    if (reachable) {
        schema = std::make_unique<vy::test::PgSchema>(*pg, QStringLiteral("swit"));
        schema_env = std::make_unique<vy::test::EnvGuard>("VY_ORG_SCHEMA", schema->name().toUtf8());
        const vy::db::EnginePtr engine = schema->owner_engine();
        vy::test::seed_projects(engine, { QStringLiteral("0200000000025000001") });
        engine->dispose();
    }
    // The unchecked cast relies on the skip above: only in the server edition is the context an
    // AppContext.
    auto &org_context = static_cast<vy::AppContext &>(context());
    // init() signed in the leaving user. The saved storage is removed before the session changes
    // hands, so signing in as the member or administrator cannot bind by itself and the bind under
    // test is the section's own.
    forget_org_storage();
    BackendSession::sign_out();
    {
        vy::test::ModalAnswerer closer; // the window's message about the missing storage
        QVERIFY(BackendSession::sign_in(who, kPassword));
    }
    QVERIFY(vy::test::pool_idle());

    vy::SettingsDialogRequest request;
    request.email = who;
    request.is_authenticated = true;
    request.app_context = &org_context;
    vy::SettingsDialog dialog(m_window.get(), request);
    dialog.show();
    QVERIFY(vy::test::pool_idle());
    vy::OrgStorageSettingsSection *section = dialog.storage_section();
    QVERIFY(section);
    vy::OrgStorageFormWidget *form = section->form();
    // Fields are found by object name and must exist. The values go in as text, which is why the
    // port is converted from a number first.
    const auto set = [form](const char *name, const QString &text) {
        form->findChild<QLineEdit *>(QString::fromLatin1(name))->setText(text);
    };
    set("storageHostEdit", reachable ? pg->host : QStringLiteral("127.0.0.1"));
    set("storagePortEdit", reachable ? QString::number(pg->port) : QStringLiteral("1"));
    set("storageDbnameEdit", reachable ? pg->database : QStringLiteral("vy"));
    set("storageUserEdit", reachable ? pg->owner_user : QStringLiteral("vy_app"));
    set("storagePasswordEdit", reachable ? pg->owner_password : QStringLiteral("wrong"));
    set("storageShareEdit", kShare);

    vy::test::BoxAnswerer boxes;
    // Closes whatever other modal window comes up, so nothing waits for a user, but spares the
    // settings dialog, whose section is still needed.
    boxes.on_other_modal = [&dialog](QWidget &w) {
        if (&w != &dialog) // the window's password prompt, say
            w.close();
    };
    // The two roles bind in different ways: for the administrator a successful connection test is
    // enough, for the member it is saving the form.
    if (who == kAdmin)
        section->test_connection();
    else
        section->save();
    std::unique_ptr<PoolSafeLogCapture> log;
    if (!at_once) {
        // Lets the attempt run to its end first. Whether the context is connected then has to
        // match the row: bound for the cluster, not bound after the refusal.
        QTRY_VERIFY_WITH_TIMEOUT(!section->is_busy(), 30000);
        QVERIFY(vy::test::pool_idle());
        QCOMPARE(org_context.is_org_connected(), reachable);
        // Capturing starts only now, so the entry written by the section's own bind is not counted
        // and any entry found later belongs to a second one.
        log = std::make_unique<PoolSafeLogCapture>();
    }

    // The session ends while the dialog stays open (with the bind still
    // connecting on the pool, or done).
    BackendSession::sign_out();
    // Keeps the event loop running for a moment, so that queued results and timers get their
    // chance to start another bind before the state is judged.
    QTest::qWait(200);
    QVERIFY(vy::test::pool_idle());
    QVERIFY(!org_context.is_org_connected());
    // There is no log when the session ended at once, since that row's own bind may rightly have
    // started. It is judged by the state checked around here.
    if (log)
        QCOMPARE(log->count(QStringLiteral("Org storage bind_start")), 0);
    QVERIFY(!section->is_busy());
    // Being disconnected is not enough: sessions must open on the local database again, the typed
    // password must be gone from the cache, and the window must list no projects of the
    // organisation.
    QCOMPARE(org_context.workspace_session_factory->vy_db_role(), QStringLiteral("local"));
    QVERIFY(!org_context.get_cached_org_password(kOrgId));
    QCOMPARE(vy::test::shown_rows(m_window->project_list_widget()), 0);
    dialog.close();
    // Clears what a row that failed or bound late could leave in the context and on the machine,
    // so that the next row again starts without a known storage or password.
    org_context.unbind_org_db();
    org_context.clear_org_password_cache();
    forget_org_storage();
}

QTEST_MAIN(TestDialogsWorkspaceSwitch)
#include "tst_dialogs_workspace_switch.moc"
