// What the main windows' menus and header open: the about box, the
// notifications dialog, the support and update messages, the account
// dialogs, the settings dialog, and a project's information window.

#include "platform/edition.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "modules/core/installation_info.h"
#include "modules/project/project_records.h"
#include "ui/account_header.h"
#include "ui/notifications_dialog.h"
#include "ui/placeholder_page.h"
#include "window_test_support.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

using vy::MainWindowBase;
using vy::test::ModalAnswerer;
using vy::test::RecordingDialogs;
using vy::test::WindowKind;

Q_DECLARE_METATYPE(WindowKind)

namespace {

// Finds an action by exact text in the named top-level menu or one submenu below it, and returns
// null when there is none. The menu title matters because the same text can name both a menu and
// an item, as "Аккаунт" does.
QAction *menu_action(MainWindowBase &window, const QString &menu_title, const QString &text)
{
    for (QAction *top : window.menuBar()->actions()) {
        if (top->text() != menu_title)
            continue;
        for (QAction *action : top->menu()->actions()) {
            if (action->text() == text)
                return action;
            if (action->menu()) {
                for (QAction *inner : action->menu()->actions()) {
                    if (inner->text() == text)
                        return inner;
                }
            }
        }
    }
    return nullptr;
}

// The number is spelled out instead of taken from CLIENT_VERSION, so the about box tests fail when
// the displayed version changes and this line does not.
QString version_line()
{
    return QStringLiteral("Версия: 1.0.4 (") + vy::BUILD_LABEL_RU() + QLatin1Char(')');
}

} // namespace

// The tests trigger a menu item or header button, let a ModalAnswerer close what appears, and then
// check what was seen. Those on a recording window also check which dialogs were requested, or
// swap in a fake settings dialog. The environment is shared by all tests, so a test that moves the
// database has to put it back.
class TestWindowDialogs : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;

    // Hands out the window with a plain pointer to its recorder. The window owns the recorder, so
    // the pointer is taken before the move and is good only while the window lives.
    std::pair<std::unique_ptr<MainWindowBase>, RecordingDialogs *> recording_window(WindowKind kind)
    {
        auto window = m_env.window(kind);
        auto dialogs = std::make_unique<RecordingDialogs>();
        RecordingDialogs *raw = dialogs.get();
        window->set_dialogs(std::move(dialogs));
        return { std::move(window), raw };
    }

    static void add_kinds()
    {
        QTest::addColumn<WindowKind>("kind");
        QTest::newRow("server") << WindowKind::Server;
        QTest::newRow("local") << WindowKind::Local;
    }

private Q_SLOTS:
    void init();
    void installationRecordAtConstruction();
    void aboutBox_data();
    void aboutBox();
    void aboutBoxWithoutARecord();
    void notificationsDialog();
    void supportAndUpdateMessages_data();
    void supportAndUpdateMessages();
    void accountDialogs_data() { add_kinds(); }
    void accountDialogs();
    void settingsDialogSwitchesOnlyOnChange();
    void settingsDialogDeletedWhileOpen_data() { add_kinds(); }
    void settingsDialogDeletedWhileOpen();
    void localSettingsDialogRefreshesTheIndicator();
    void openProject_data();
    void openProject();
    void openProjectShowsItsInformation_data() { add_kinds(); }
    void openProjectShowsItsInformation();
};

void TestWindowDialogs::init()
{
    // Runs before every data row. Without it a record written by an earlier server window would
    // reach the next test, and developer mode would stay on after
    // localSettingsDialogRefreshesTheIndicator. Removing a file that is not there merely returns
    // false.
    QFile::remove(vy::get_about_file_path());
    vy::set_developer_mode(false);
}

void TestWindowDialogs::installationRecordAtConstruction()
{
    // The server window records the installation while it is built; the local one does not.
    m_env.window(WindowKind::Local);
    // The local window is a temporary, already destroyed here. It has to come before the server
    // window, whose construction creates the very file this line expects to be absent.
    QVERIFY(!QFile::exists(vy::get_about_file_path()));

    auto base = m_env.window(WindowKind::Server);
    auto *window = static_cast<vy::MainWindow *>(base.get());
    const std::optional<vy::AboutInfo> stored = vy::load_about_info();
    QVERIFY(stored);
    QCOMPARE(stored->version, vy::CLIENT_VERSION);
    // Makes sure a date is really present, so the comparison below cannot pass on two empty
    // values.
    QVERIFY(stored->installed_at);
    QCOMPARE(window->installed_at(), stored->installed_at);
}

void TestWindowDialogs::aboutBox_data()
{
    QTest::addColumn<WindowKind>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    // The record written by aboutBox holds 2024-05-06T07:08:09; the box shows it to the minute,
    // with the seconds dropped and a space for the T.
    QTest::newRow("server") << WindowKind::Server << "О программе"
                            << "Vornaly\n" + version_line() + "\nДата установки: 2024-05-06 07:08";
    // The local box takes no installation record, even when one exists.
    QTest::newRow("local") << WindowKind::Local << "Vornaly"
                           << "Vornaly\n" + version_line();
}

void TestWindowDialogs::aboutBox()
{
    QFETCH(WindowKind, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    // Written after init removed any earlier record and before the window is built, so the server
    // window finds an installation already recorded and its date has to survive construction.
    vy::test::write_file(vy::get_about_file_path(), R"({"version": "1.0.4", "installed_at": "2024-05-06T07:08:09"})");
    auto window = m_env.window(kind);

    ModalAnswerer answer;
    menu_action(*window, "О программе", "Версия")->trigger();
    QVERIFY(answer.seen().seen);
    QCOMPARE(answer.seen().object_name, QStringLiteral("aboutBox"));
    QCOMPARE(answer.seen().title, title);
    QCOMPARE(answer.seen().text, text);
}

void TestWindowDialogs::aboutBoxWithoutARecord()
{
    auto window = m_env.window(WindowKind::Server);
    // The installation folder cannot be made: its parent is a file.
    const QString blocker = m_env.sandbox().file(QStringLiteral("blocked"));
    vy::test::write_file(blocker, "x");
    // Redirected only after the window exists, so construction works with the normal folder and
    // just the about box meets the blocked path. The expected text then has no date line.
    vy::test::EnvGuard local("LOCALAPPDATA", QFile::encodeName(blocker));

    ModalAnswerer answer;
    window->_show_about_dialog();
    QCOMPARE(answer.seen().text, "Vornaly\n" + version_line());
}

void TestWindowDialogs::notificationsDialog()
{
    auto window = m_env.window(WindowKind::Server);
    // Neither Accepted (1) nor Rejected (0), so a dialog that never finishes cannot pass for
    // either result.
    int accepted = -1;
    ModalAnswerer answer([&](QWidget *modal) {
        auto *dialog = qobject_cast<vy::NotificationsDialog *>(modal);
        QVERIFY(dialog);
        QCOMPARE(dialog->parentWidget(), window.get());
        // Connected before the click, because finished is emitted while the click is still being
        // handled.
        connect(dialog, &QDialog::finished, [&](int r) { accepted = r; });
        dialog->findChild<QPushButton *>(QStringLiteral("closeButton"))->click();
    });
    // Blocks until the callback above has closed the dialog, so everything below sees the final
    // state.
    QTest::mouseClick(window->header()->notifications_button(), Qt::LeftButton);
    QCOMPARE(answer.seen().title, QStringLiteral("Уведомления"));
    QCOMPARE(answer.seen().text, QStringLiteral("Уведомлений пока нет."));
    QCOMPARE(accepted, int(QDialog::Accepted));
    // The window does not keep the dialog once it closed.
    QVERIFY(window->findChildren<vy::NotificationsDialog *>().isEmpty());
}

void TestWindowDialogs::supportAndUpdateMessages_data()
{
    QTest::addColumn<WindowKind>("kind");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    // Gives the rows "server support" and "local support", which expect the same title and text.
    for (const auto &[kind, name] :
        { std::pair { WindowKind::Server, "server" }, std::pair { WindowKind::Local, "local" } })
        QTest::addRow("%s support", name) << kind << "Техническая поддержка"
                                          << "Техническая поддержка"
                                          << "Функционал пока не реализован";
    // The local window's refusal comes from the local edition's services.
    if (vy::get_edition() == vy::Edition::SINGLE)
        QTest::newRow("local updates") << WindowKind::Local << "Обновления"
                                       << "Недоступно"
                                       << "Функция недоступна в Single версии";
}

void TestWindowDialogs::supportAndUpdateMessages()
{
    QFETCH(WindowKind, kind);
    QFETCH(QString, item);
    QFETCH(QString, title);
    QFETCH(QString, text);
    auto window = m_env.window(kind);
    // The support item sits in a menu of its own name, while "Обновления" is found under "О
    // программе".
    const QString menu = item == QStringLiteral("Обновления") ? QStringLiteral("О программе") : item;

    ModalAnswerer answer;
    QAction *action = menu_action(*window, menu, item);
    // Checked before the trigger, so a renamed or missing item fails the test instead of
    // dereferencing null.
    QVERIFY(action);
    action->trigger();
    QVERIFY(answer.seen().seen);
    QCOMPARE(answer.seen().title, title);
    QCOMPARE(answer.seen().text, text);
}

void TestWindowDialogs::accountDialogs()
{
    QFETCH(WindowKind, kind);
    auto [window, dialogs] = recording_window(kind);

    // Each opener gets a fresh answerer, so a modal seen for one cannot count for the next. A
    // failed QVERIFY leaves only this lambda: the failure is recorded and the remaining openers
    // still run.
    const auto run = [&](const std::function<void()> &open) {
        ModalAnswerer answer;
        open();
        QVERIFY(answer.seen().seen);
    };
    run([&] { menu_action(*window, "Аккаунт", "Аккаунт")->trigger(); });
    run([&] { menu_action(*window, "Аккаунт", "Аккаунт организации")->trigger(); });
    run([&] { menu_action(*window, "Аккаунт", "Мастер настройки…")->trigger(); });
    run([&] { window->header()->register_button()->click(); });
    // Signed out, the header's button signs in.
    run([&] { window->header()->auth_action_button()->click(); });
    run([&] { menu_action(*window, "Файл", "Настройки")->trigger(); });

    // The order follows the calls above. "onboarding" appears twice because the wizard is opened
    // once from the menu and once by the header's register button.
    QCOMPARE(dialogs->opened,
        (QStringList { "account", "organization", "onboarding", "onboarding", "login", "settings:db" }));
    QVERIFY(!dialogs->last_settings_request->is_authenticated);
    // The request comes from the "Файл" menu run, the only one above that opens settings, and it
    // must carry the context of the window's own kind.
    QCOMPARE(dialogs->last_settings_request->app_context, &m_env.context(kind));
    QVERIFY(window->settings_dialog() == nullptr);
    // Every dialog is gone once its opener returned.
    QVERIFY(window->findChildren<QDialog *>().isEmpty());
}

// Three runs on one server window show that the database moves only when the dialog is accepted
// and the directory differs from the current one.
void TestWindowDialogs::settingsDialogSwitchesOnlyOnChange()
{
    auto [window, dialogs] = recording_window(WindowKind::Server);
    // Kept for the comparisons and for the restore at the end, since the last case moves both the
    // directory and the database.
    const QString original_dir = vy::get_data_directory();
    const QString original_db = *vy::get_current_db_path();
    const QString other_dir = m_env.sandbox().file(QStringLiteral("other-data"));

    struct Case {
        const char *name;
        bool accept;
        bool change_dir;
        bool switches;
    };
    // The switching case comes last: the first two expect the original database to be open still.
    // "cancel" offers the other directory but rejects it, while "ok unchanged" accepts the
    // directory already in use.
    for (const Case &c : { Case { "cancel", false, true, false }, Case { "ok unchanged", true, false, false },
             Case { "ok changed", true, true, true } }) {
        // Replaced on each pass, because the factory captures the current case by reference and
        // must not be called once that case is gone.
        dialogs->make_settings = [&](const vy::SettingsDialogRequest &, QWidget *parent) -> QDialog * {
            const QString dir = c.change_dir ? other_dir : original_dir;
            auto *dialog = new vy::test::FakeSettingsDialog(parent, dir, false, std::nullopt);
            // The real dialog stores what it edits when it is accepted.
            connect(dialog, &QDialog::accepted, [dir] { vy::set_data_directory(dir); });
            return dialog;
        };
        ModalAnswerer answer([&](QWidget *modal) {
            // While the dialog is open the window reports it through settings_dialog(); after the
            // opener returns the same call has to give null.
            QCOMPARE(window->settings_dialog(), modal);
            c.accept ? static_cast<QDialog *>(modal)->accept() : static_cast<QDialog *>(modal)->reject();
        });
        window->_open_settings_dialog();
        QVERIFY2(answer.seen().seen, c.name);
        QVERIFY2(window->settings_dialog() == nullptr, c.name);
        // After a switch the open file is vornaly_guest.db inside the new directory, so "ok
        // changed" expects it under other-data.
        const QString expected
            = c.switches ? QDir(other_dir).filePath(QStringLiteral("vornaly_guest.db")) : original_db;
        QCOMPARE(*vy::get_current_db_path(), expected);
    }

    // The stored directory and the open database are put back separately; later tests use the same
    // environment and compare against the current path.
    vy::set_data_directory(original_dir);
    vy::local_db_context().switch_to(original_db, QStringLiteral("test-restore"));
}

void TestWindowDialogs::settingsDialogDeletedWhileOpen()
{
    QFETCH(WindowKind, kind);
    auto [window, dialogs] = recording_window(kind);
    const QString db_before = *vy::get_current_db_path();
    const QString other_dir = m_env.sandbox().file(QStringLiteral("gone-data"));

    // A dialog that deletes itself on close, after an accepted change: the
    // window must neither read it nor fail.
    dialogs->make_settings = [&](const vy::SettingsDialogRequest &, QWidget *parent) -> QDialog * {
        auto *dialog = new vy::test::FakeSettingsDialog(parent, other_dir, true, std::nullopt);
        // The dialog is destroyed as part of closing, so a pointer the window kept from before the
        // opener ran would dangle.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        return dialog;
    };
    // A QPointer turns null when its dialog is destroyed, which lets the test prove below that the
    // deletion took place before the opener returned.
    QPointer<QDialog> seen;
    ModalAnswerer answer([&](QWidget *modal) {
        seen = static_cast<QDialog *>(modal);
        seen->accept();
    });
    window->_open_settings_dialog();
    QVERIFY(answer.seen().seen);
    QVERIFY(seen.isNull());
    QVERIFY(window->settings_dialog() == nullptr);
    // The dialog offered another directory, but no handler stored it on acceptance, so the open
    // database must stay the same.
    QCOMPARE(*vy::get_current_db_path(), db_before);
}

void TestWindowDialogs::localSettingsDialogRefreshesTheIndicator()
{
    auto [window, dialogs] = recording_window(WindowKind::Local);
    const QString db_before = *vy::get_current_db_path();
    dialogs->make_settings = [&](const vy::SettingsDialogRequest &, QWidget *parent) -> QDialog * {
        auto *dialog = new vy::test::FakeSettingsDialog(parent, QStringLiteral("/elsewhere"), true, std::nullopt);
        // Acceptance turns developer mode on, and that is what brings up the database label. The
        // init slot switches it off again for the next test.
        connect(dialog, &QDialog::accepted, [] { vy::set_developer_mode(true); });
        return dialog;
    };
    // The window is never shown here, so isVisible() would be false in any case; isVisibleTo()
    // asks whether the label would appear if the window did. This check also proves that the label
    // starts hidden.
    QVERIFY(!window->db_path_label()->isVisibleTo(window.get()));
    ModalAnswerer answer([](QWidget *modal) { static_cast<QDialog *>(modal)->accept(); });
    window->_open_settings_dialog();
    QVERIFY(answer.seen().seen);
    QVERIFY(window->db_path_label()->isVisibleTo(window.get()));
    QCOMPARE(window->db_path_label()->text(), QStringLiteral("DB: ") + db_before);
    // The local window compares nothing and switches nothing.
    QCOMPARE(*vy::get_current_db_path(), db_before);
}

void TestWindowDialogs::openProject_data()
{
    QTest::addColumn<WindowKind>("kind");
    QTest::addColumn<int>("pageAfter");
    QTest::addColumn<bool>("opens");
    // The local window shows the calendar first; the server one stays where
    // it is, and with nobody signed in it keeps its workspace shut.
    QTest::newRow("server, signed out") << WindowKind::Server << 3 << false;
    // Both rows start on page 3, so ending on 2 proves that the local window moved, and the 3 of
    // the server row that it did not.
    QTest::newRow("local") << WindowKind::Local << 2 << true;
}

void TestWindowDialogs::openProject()
{
    QFETCH(WindowKind, kind);
    QFETCH(int, pageAfter);
    QFETCH(bool, opens);
    auto [window, dialogs] = recording_window(kind);
    qint64 id = 0;
    {
        vy::db::Session session = m_env.context(kind).workspace_session_factory->open();
        vy::Project project;
        // The data tag becomes part of the number, as in "0123-local", which keeps the rows'
        // projects distinct if they land in one database.
        project.number = QStringLiteral("0123-") + QString::fromLatin1(QTest::currentDataTag());
        project.name = QStringLiteral("Поставка бумаги");
        id = vy::insert_project(session, project);
        // Committed, and the session closed with its block, before the window looks the project up
        // by id.
        session.commit();
    }

    window->_set_active_module(3);
    window->_open_project_from_task(id);
    QCOMPARE(dialogs->projects_opened, opens ? QList<qint64> { id } : QList<qint64>());
    QCOMPARE(window->stack()->currentIndex(), pageAfter);

    // Back to page 3, since the first opening may have moved the window and the page check would
    // otherwise prove nothing.
    window->_set_active_module(3);
    // No project is expected under this id. The local window still goes to the calendar but
    // requests no card, so the count stays at 1.
    window->_open_project_from_task(id + 1000);
    QCOMPARE(dialogs->projects_opened.size(), opens ? 1 : 0);
    QCOMPARE(window->stack()->currentIndex(), pageAfter);
}

void TestWindowDialogs::openProjectShowsItsInformation()
{
    QFETCH(WindowKind, kind);
    // No recorder is installed here, so the real information dialog opens, while the placeholder
    // pages count the calls made to them.
    auto window = m_env.placeholder_window(kind);
    qint64 id = 0;
    {
        vy::db::Session session = m_env.context(kind).workspace_session_factory->open();
        vy::Project project;
        project.number = QStringLiteral("0456-") + QString::fromLatin1(QTest::currentDataTag());
        project.name = QStringLiteral("Поставка картриджей");
        id = vy::insert_project(session, project);
        session.commit();
    }
    vy::PlaceholderPage *list = vy::test::placeholder(window->project_list_widget());
    QVERIFY(list);
    // Forgets calls made while the window was being built, so the counts below belong to opening
    // and closing the project alone.
    list->clear_calls();

    QString number_shown;
    // The label is read before the dialog is closed, while its children surely exist. If it is not
    // found, number_shown stays empty and the check below fails.
    ModalAnswerer answer([&](QWidget *modal) {
        if (const auto *value = modal->findChild<QLabel *>(QStringLiteral("value_number")))
            number_shown = value->text();
        modal->close();
    });
    window->_open_project_from_task(id);
    if (kind == WindowKind::Server) {
        // Nobody is signed in: the guest file's project stays closed.
        QTest::qWait(50);
        // Looked at only after a short wait with events running, so a dialog opened by a queued
        // call would have been caught as well.
        QVERIFY(!answer.seen().seen);
        QCOMPARE(list->call_count(QStringLiteral("load_projects")), 0);
        return;
    }
    QVERIFY(answer.seen().seen);
    QCOMPARE(answer.seen().object_name, QStringLiteral("projectInfoDialog"));
    QCOMPARE(answer.seen().title, QStringLiteral("Информация о проекте"));
    QVERIFY2(number_shown.contains(QStringLiteral("0456-")), qPrintable(number_shown));
    // Closing it refreshes the pages that show projects.
    QCOMPARE(list->call_count(QStringLiteral("load_projects")), 1);
}

QTEST_MAIN(TestWindowDialogs)
#include "tst_window_dialogs.moc"
