// The windows open the real sign-in, account and organisation dialogs: a
// sign-in typed into the dialog reaches the header, and the project form's
// way to the sign-in dialog is installed with the window.

#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "fake_secret_store.h"
#include "box_answerer.h"
#include "platform/edition.h"
#include "modules/auth/view/login_dialog.h"
#include "modules/auth/view/onboarding_wizard.h"
#include "modules/core/auth_manager.h"
#include "modules/core/task_pool.h"
#include "modules/project/view/sign_in_prompt.h"
#include "ui/account_header.h"
#include "ui/main_window.h"
#include "ui/main_window_single.h"
#include "window_test_support.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QtTest>
#include <nlohmann/json.hpp>

using vy::MainWindowBase;
using vy::test::EnvGuard;
using vy::test::ModalAnswerer;
using vy::test::WindowKind;

// The data columns hold WindowKind values by their meta type, so the enum is declared to Qt before
// addColumn and QFETCH use it.
Q_DECLARE_METATYPE(WindowKind)

namespace {

// This pair is both seeded into the stub by initTestCase and typed into the dialog by
// signInFromTheHeader, so the two sides stay in step.
const QString kEmail = QStringLiteral("anna@example.ru");
const QString kPassword = QStringLiteral("Secret-Pass-1");

// Looks two levels deep inside the "Аккаунт" menu and returns the first action whose text matches
// exactly. A submenu is searched before the next sibling, so an item nested under an earlier entry
// wins over a later direct one. The result is null when nothing matches.
QAction *account_menu_action(MainWindowBase &window, const QString &text)
{
    for (QAction *top : window.menuBar()->actions()) {
        if (top->text() != QStringLiteral("Аккаунт"))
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

} // namespace

// Each test opens a dialog through a window and drives it from a ModalAnswerer while the opening
// call is still blocked. The stub, its seeded user and the sign-in state outlive a single row,
// which is why cleanup signs out between rows.
class TestWindowAuthDialogs : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    vy::test::LocalBackendEnv m_localBackend;
    vy::stub::BackendStub m_stub;
    // Declared after the stub and the environment, so it is destroyed before them; it stays null
    // until initTestCase fills it.
    std::unique_ptr<vy::ScopedSecretStore> m_store;

    // Waits up to 30 seconds for the snapshot of active tasks to become empty. Events are then
    // processed once more, so results queued by the last task are delivered before the caller goes
    // on; a timeout yields false.
    static bool idle()
    {
        const bool done = QTest::qWaitFor([] { return vy::active_task_snapshot().isEmpty(); }, 30000);
        QCoreApplication::processEvents();
        return done;
    }

    static void add_kinds()
    {
        QTest::addColumn<WindowKind>("kind");
        QTest::newRow("server") << WindowKind::Server;
        QTest::newRow("local") << WindowKind::Local;
    }

private Q_SLOTS:
    void initTestCase();
    // Qt Test runs this after every data row, not just after each function, so the local row
    // starts signed out even though the server row before it signed in.
    void cleanup();

    void signInFromTheHeader_data() { add_kinds(); }
    void signInFromTheHeader();
    void accountAndOrganisationMenus_data() { add_kinds(); }
    void accountAndOrganisationMenus();
    void projectFormReachesTheSignInDialog();
    void registrationFromTheHeader_data() { add_kinds(); }
    void registrationFromTheHeader();
};

void TestWindowAuthDialogs::initTestCase()
{
    // The stub starts first because its address goes into the config file below, which has to be
    // in place before a test builds a window.
    m_stub.start();
    vy::test::write_file(
        vy::get_config_path(), nlohmann::ordered_json { { "api_base_url", m_stub.base_url() } }.dump().c_str());
    m_store = std::make_unique<vy::ScopedSecretStore>(std::make_shared<vy::test::FakeSecretStore>());
    m_stub.add_user(kEmail.toStdString(), kPassword.toStdString(), "Анна", "ООО Ромашка", "admin");
}

void TestWindowAuthDialogs::cleanup()
{
    // Running tasks are waited for before the state is read, and the second wait covers work that
    // the sign-out itself starts. If the first wait times out, QVERIFY returns and the sign-out is
    // skipped.
    QVERIFY(idle());
    if (vy::get_auth_manager().is_authenticated())
        vy::get_auth_manager().logout();
    QVERIFY(idle());
}

void TestWindowAuthDialogs::signInFromTheHeader()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.window(kind);
    window->show();

    // Installed before the click, since the click blocks until the dialog closes. An unexpected
    // modal is closed at once, so the test fails on the object name below instead of hanging.
    ModalAnswerer answer([](QWidget *modal) {
        auto *dialog = qobject_cast<vy::LoginDialog *>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        auto *email = dialog->findChild<QLineEdit *>(QStringLiteral("emailEdit"));
        auto *password = dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"));
        QTest::keyClicks(email, kEmail);
        QTest::keyClicks(password, kPassword);
        dialog->findChild<QPushButton *>(QStringLiteral("loginButton"))->click();
    });
    window->header()->auth_action_button()->click(); // returns when the dialog closed
    QCOMPARE(answer.seen().object_name, QStringLiteral("loginDialog"));
    QCOMPARE(answer.seen().title, QStringLiteral("Вход в аккаунт"));
    QVERIFY(vy::get_auth_manager().is_authenticated());
    // The header may follow the sign-in state with a delay, so its text is polled while events
    // run; the account button is read once that has settled.
    QTRY_COMPARE(window->header()->auth_action_button()->text(), QStringLiteral("Выход"));
    QCOMPARE(window->header()->account_button()->text(), kEmail);
    QVERIFY(window->findChildren<vy::LoginDialog *>().isEmpty());
}

void TestWindowAuthDialogs::accountAndOrganisationMenus()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.window(kind);

    // Joins object name and title into one string, for example "accountDialog|Аккаунт", so one
    // comparison checks both. A missing item gives a readable marker instead of a null
    // dereference, and every call gets its own answerer.
    const auto opened = [&](const QString &item) -> QString {
        ModalAnswerer answer;
        QAction *action = account_menu_action(*window, item);
        if (!action)
            return QStringLiteral("<no menu item>");
        action->trigger();
        return answer.seen().object_name + QLatin1Char('|') + answer.seen().title;
    };
    QCOMPARE(opened(QStringLiteral("Аккаунт")), QStringLiteral("accountDialog|Аккаунт"));
    QCOMPARE(opened(QStringLiteral("Аккаунт организации")), QStringLiteral("organizationDialog|Организация"));
    QCOMPARE(opened(QStringLiteral("Мастер настройки…")), QStringLiteral("onboardingWizard|Мастер настройки"));
    QVERIFY(window->findChildren<QDialog *>().isEmpty());
}

void TestWindowAuthDialogs::projectFormReachesTheSignInDialog()
{
    // The window is built before open_sign_in_dialog is called, because building it is what
    // installs the way to the dialog.
    auto window = m_env.window(WindowKind::Server);
    ModalAnswerer answer;
    QVERIFY(vy::open_sign_in_dialog(window.get()));
    QCOMPARE(answer.seen().object_name, QStringLiteral("loginDialog"));
    QVERIFY(window->findChildren<QDialog *>().isEmpty());
}

// "Регистрация" opens the set-up wizard, which registers a new organisation
// and signs its owner in; the window's header follows.
void TestWindowAuthDialogs::registrationFromTheHeader()
{
    QFETCH(WindowKind, kind);
    // The stub keeps its state across rows, so each row registers an address of its own.
    const QString email = kind == WindowKind::Server ? QStringLiteral("olga@example.ru") : QStringLiteral("oleg@example.ru");
    auto window = m_env.window(kind);
    window->show();
    vy::test::BoxAnswerer boxes;
    boxes.answers = { true }; // the server edition's question: go on without storage
    // Set only once the wizard has signed the owner in; it tells a completed run from one that was
    // closed or rejected.
    bool driven = false;
    ModalAnswerer answer([&](QWidget *modal) {
        auto *wizard = qobject_cast<vy::OnboardingWizard *>(modal);
        if (!wizard) {
            modal->close();
            return;
        }
        const auto edit = [wizard](const char *name) { return wizard->findChild<QLineEdit *>(QLatin1String(name)); };
        const auto next = [wizard] { wizard->findChild<QPushButton *>(QStringLiteral("wizardNextButton"))->click(); };
        edit("orgNameEdit")->setText(QStringLiteral("ООО Лютик"));
        // Typed key by key, so the field's input handling sees each character, which setText would
        // partly bypass.
        QTest::keyClicks(edit("innEdit"), QStringLiteral("7707083893"));
        next();
        QTest::keyClicks(edit("adminEmailEdit"), email);
        QTest::keyClicks(edit("adminPasswordEdit"), QStringLiteral("Olga-Pass-2024"));
        QTest::keyClicks(edit("adminConfirmationEdit"), QStringLiteral("Olga-Pass-2024"));
        next();
        // The number of pages depends on the edition: three clicks reach the end of "Создать"
        // without the storage page, four with it.
        if (vy::ENABLE_ORG_STORAGE_UI())
            next(); // the storage page, left empty
        next(); // "Создать"
        if (!QTest::qWaitFor([] { return vy::get_auth_manager().is_authenticated(); }, 20000)) {
            wizard->done(QDialog::Rejected); // never hangs the test
            return;
        }
        driven = true;
        (void)QTest::qWaitFor([wizard] { return !wizard->is_busy(); }, 20000);
        // Clicked even if the wait for the wizard to stop being busy ran out; the checks after the
        // opener returns decide the outcome.
        next(); // "Готово"
    });
    window->header()->register_button()->click(); // returns when the wizard closed
    QCOMPARE(answer.seen().object_name, QStringLiteral("onboardingWizard"));
    QVERIFY(driven);
    QVERIFY(vy::get_auth_manager().is_authenticated());
    QTRY_COMPARE(window->header()->account_button()->text(), email);
    QVERIFY(window->findChildren<vy::OnboardingWizard *>().isEmpty());
}

QTEST_MAIN(TestWindowAuthDialogs)
#include "tst_window_auth_dialogs.moc"
