// The sign-in, account and organisation dialogs driven by their widgets
// against the backend stand-in, with a session manager of their own and an
// in-memory credential store.

#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "fake_secret_store.h"
#include "modules/auth/view/account_dialog.h"
#include "modules/auth/view/login_dialog.h"
#include "modules/auth/view/organization_dialog.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/task_pool.h"
#include "modules/core/user_paths.h"
#include "test_support.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include "session_test_support.h"

#include <QtTest>
#include <functional>
#include <memory>

using Json = nlohmann::ordered_json;
using vy::AuthManager;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::EnvGuard;
using vy::test::FakeSecretStore;

namespace {

// Runs the three dialogs on screen without exec(): a test shows one, finds its widgets by object
// name, clicks them and then waits on labels, results or the requests the stub has recorded.
// init() gives a test its own credential store, session manager and stub state with Anna as the
// one known user, and cleanup() drains the task pool before taking the manager down. Modal windows
// block the click or the event that opens them, so a ModalWatcher has to exist before such a step;
// its timer ticks inside the nested event loop and closes or drives what came up.
// RegisteringWizard plugs into the sign-in dialog's factory argument. Order matters throughout:
// canned answers are scripted after signing in and before the dialog under test is shown.
const QString ANNA = QStringLiteral("anna@example.ru");
const QString ANNA_PASSWORD = QStringLiteral("Secret-Pass-1");
const QString BORIS = QStringLiteral("boris@example.ru");
const QString ORG = QStringLiteral("ООО Ромашка");

// Copies of the strings, taken before the box is closed, so that they can be compared after the
// box itself is gone.
struct SeenBox {
    QString title;
    QString text;
};

// Closes every message box that comes up, keeping its title and text, and
// hands other modal dialogs of interest to a handler once each.
class ModalWatcher {
public:
    // The timer is a member and the connection belongs to it, so the captured this cannot outlive
    // the watcher. With a 10 ms interval a box stays up for roughly one tick before it is
    // answered.
    ModalWatcher()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    QList<SeenBox> boxes;
    // Optional; left empty, dialogs that are not message boxes are ignored. It must be set before
    // the click that opens the dialog, since that click does not return until the dialog closes.
    std::function<void(QDialog *)> on_dialog;

private:
    // Looks at the one active modal widget per tick, so stacked modals are handled from the top
    // down over several ticks. With no modal widget both casts yield null and the tick does
    // nothing.
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        // Tested before the general case because a QMessageBox is a QDialog too; without the early
        // return below, a box would also be passed to on_dialog.
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes << SeenBox { box->windowTitle(), box->text() };
            // Ends the box's own event loop with the Ok answer, which lets the code that opened
            // the box carry on.
            box->done(QMessageBox::Ok);
            return;
        }
        auto *dialog = qobject_cast<QDialog *>(modal);
        if (!dialog || !on_dialog)
            return;
        // A QPointer turns null when its dialog is deleted, so an old entry can never match a new
        // dialog that happens to be allocated at the same address.
        for (const QPointer<QDialog> &seen : m_handled) {
            if (seen == dialog)
                return;
        }
        // The dialog normally stays up for many more ticks while its request is under way. This
        // entry keeps those ticks from filling it in and clicking it again.
        m_handled << dialog;
        on_dialog(dialog);
    }

    QTimer m_timer;
    QList<QPointer<QDialog>> m_handled;
};

// Searches all descendants, not just direct children. A wrong name or a wrong widget type gives a
// warning and null, so callers that dereference the result at once rely on the object name being
// right.
template <class T> T *child(QWidget &parent, const char *name)
{
    T *found = parent.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qWarning("no child %s", name);
    return found;
}

// Turns a missing label into a visible "<missing>", so that the comparison fails with a readable
// text rather than on a null pointer.
QString label_text(QWidget &parent, const char *name)
{
    QLabel *label = child<QLabel>(parent, name);
    return label ? label->text() : QStringLiteral("<missing>");
}

// Types ASCII text as a user would; Cyrillic goes in directly (see the
// toolchain notes on keyClicks).
void type_into(QLineEdit *edit, const QString &text)
{
    // The two ways of entering text differ: keyClicks inserts at the cursor and keeps what is
    // already there, while setText replaces everything. Callers clear the field first to get the
    // same result from both.
    edit->setFocus();
    bool ascii = true;
    // One character from 128 upwards sends the whole text through setText. An empty text counts as
    // ASCII and types nothing.
    for (QChar c : text)
        ascii = ascii && c.unicode() < 128;
    if (ascii)
        QTest::keyClicks(edit, text);
    else
        edit->setText(text);
}

// Clears both fields before typing, because a second attempt from the same dialog would otherwise
// append to the text left from the first.
void fill_login(QWidget &dialog, const QString &email, const QString &password)
{
    child<QLineEdit>(dialog, "emailEdit")->clear();
    child<QLineEdit>(dialog, "passwordEdit")->clear();
    type_into(child<QLineEdit>(dialog, "emailEdit"), email);
    type_into(child<QLineEdit>(dialog, "passwordEdit"), password);
}

// A stand-in for the set-up wizard: registers as the real one would, and
// closes once the session manager announces the sign-in (or a failure).
class RegisteringWizard : public QDialog {
public:
    // Holds the manager by reference, so the manager must outlive the wizard. Both outcomes close
    // the dialog: logged_in gives Accepted and auth_error gives Rejected.
    RegisteringWizard(AuthManager &auth, QWidget *parent, bool with_org)
        : QDialog(parent)
    {
        setObjectName(QStringLiteral("fakeWizard"));
        connect(&auth, &AuthManager::logged_in, this, &QDialog::accept);
        connect(&auth, &AuthManager::auth_error, this, &QDialog::reject);
        // The zero timer puts the registration off until an event loop is running, after the
        // constructor has returned and the signals above are connected. Passing this as context
        // drops the call if the wizard is destroyed first.
        QTimer::singleShot(0, this, [&auth, with_org] {
            if (with_org)
                auth.async_register_with_org(QStringLiteral("ООО Лютик"), QStringLiteral("7707083893"),
                    QStringLiteral("vera@example.ru"), QStringLiteral("Vera-Pass-2024"), QStringLiteral("Вера"));
            else
                auth.async_register(
                    QStringLiteral("vera@example.ru"), QStringLiteral("Vera-Pass-2024"), QStringLiteral("Вера"));
        });
        QTimer::singleShot(60000, this, &QDialog::reject); // never hangs the test
    }
};

} // namespace

// Fixture shared by the tests. Members are destroyed in reverse order, so the manager goes first,
// then the scope that installs the credential store, then the store and the stub. Keep m_manager
// last when adding members.
class TestAuthDialogs : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    QTemporaryDir m_runtime;
    // Its initialiser reads the path of m_runtime, so the temporary directory has to be declared
    // before it. The guard is also destroyed before the directory is removed.
    EnvGuard m_runtimeDir { "XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()) };
    vy::test::LocalBackendEnv m_localBackend;
    BackendStub m_stub;
    std::shared_ptr<FakeSecretStore> m_secrets;
    std::unique_ptr<vy::ScopedSecretStore> m_scope;
    std::unique_ptr<AuthManager> m_manager;

    // Every task done and every queued result delivered.
    static bool idle()
    {
        return vy::test::pool_idle();
    }

    AuthManager &manager() { return *m_manager; }

    // Signs in without any dialog, for tests that start from a session. The spy is set up before
    // the request so the signal cannot be missed. On a timeout the remaining conditions are
    // skipped and the result is false; on success the pool is drained, so follow-up work of the
    // sign-in does not leak into the request counts of the test.
    bool sign_in(const QString &email = ANNA, const QString &password = ANNA_PASSWORD)
    {
        QSignalSpy in(m_manager.get(), &AuthManager::logged_in);
        manager().async_login(email, password);
        return in.wait(30000) && idle() && manager().is_authenticated();
    }

    size_t requests_to(const char *path) const { return m_stub.requests_to(path).size(); }

private Q_SLOTS:
    // Qt Test calls these slots by name: initTestCase once at the start, init and cleanup around a
    // test function and around each of its data rows. A slot ending in _data supplies the rows for
    // the slot of the same name without the suffix.
    void initTestCase();
    void init();
    void cleanup();

    void signInClosesWithTheUserShown();
    void signInFailureKeepsTheDialog_data();
    void signInFailureKeepsTheDialog();
    void emptyFields_data();
    void emptyFields();
    void registrationFromTheWizard_data();
    void registrationFromTheWizard();
    void wizardWithoutAFactory();
    void closedDialogStaysQuiet();
    void accountSignedOut();
    void accountShowsTheProfile();
    void accountRefreshFailure();
    void accountProfileWithoutEmail();
    void organizationSignedOutOffersSignIn();
    void organizationShowsInfoUsersAndMetrics();
    void organizationDeviceCount_data();
    void organizationDeviceCount();
    void organizationWithoutOrganisation();
    void organizationError();
};

// The stub has to be started before its base URL is written to the config, and the config has to
// be there before init() creates the first AuthManager.
void TestAuthDialogs::initTestCase()
{
    m_stub.start();
    vy::test::write_file(vy::get_config_path(), Json { { "api_base_url", m_stub.base_url() } }.dump().c_str());
}

// Rebuilds the state in dependency order: stub and user, credential store, saved session file, and
// the manager last, so that it starts signed out and works on the new store.
void TestAuthDialogs::init()
{
    m_stub.reset();
    m_stub.add_user(ANNA.toStdString(), ANNA_PASSWORD.toStdString(), "Анна", ORG.toStdString(), "admin");
    m_secrets = std::make_shared<FakeSecretStore>();
    // Emptied explicitly because the assignment below constructs the new scope before it destroys
    // the old one. Without this line, the old scope's destructor would run after the new store was
    // already installed.
    m_scope.reset();
    m_scope = std::make_unique<vy::ScopedSecretStore>(m_secrets);
    QFile::remove(vy::get_auth_state_path());
    m_manager = std::make_unique<AuthManager>();
}

// Draining comes first, so that no task is still running against the manager when it is destroyed;
// the store's scope goes after the manager. If the pool does not come to rest, QVERIFY leaves the
// function here and the next init() replaces both objects.
void TestAuthDialogs::cleanup()
{
    QVERIFY(idle());
    m_manager.reset();
    m_scope.reset();
}

// Follows one successful sign-in from the untouched dialog through the busy state to the closed
// one, then opens the account dialog on the same manager to see that the session is shared.
void TestAuthDialogs::signInClosesWithTheUserShown()
{
    ModalWatcher watcher;
    vy::LoginDialog dialog(manager());
    dialog.show();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Вход в аккаунт"));
    QCOMPARE(child<QLineEdit>(dialog, "passwordEdit")->echoMode(), QLineEdit::Password);
    QVERIFY(!child<QLineEdit>(dialog, "emailEdit")->placeholderText().isEmpty());
    QCOMPARE(label_text(dialog, "statusLabel"), QString());
    QCOMPARE(label_text(dialog, "hintLabel"),
        QStringLiteral("Создайте организацию и администратора через меню Аккаунт -> Мастер настройки…"));

    fill_login(dialog, "  " + ANNA + " ", ANNA_PASSWORD);
    QPushButton *login = child<QPushButton>(dialog, "loginButton");
    // No event loop runs between this click and the checks of the busy state, so the answer cannot
    // be handled in between and the checks do not depend on the stub's speed.
    login->click();

    // Busy until the answer: nothing can be typed or clicked twice.
    QCOMPARE(label_text(dialog, "statusLabel"), QStringLiteral("Вход..."));
    QCOMPARE(login->text(), QStringLiteral("Входим..."));
    for (const char *name : { "emailEdit", "passwordEdit", "loginButton", "wizardButton", "cancelButton" })
        QVERIFY2(!child<QWidget>(dialog, name)->isEnabled(), name);

    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 30000);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(watcher.boxes.isEmpty());
    QVERIFY(manager().is_authenticated());
    QCOMPARE(manager().email(), std::optional<QString>(ANNA));
    // The e-mail went out trimmed; the password is gone from the closed dialog.
    const auto sent = m_stub.requests_to("/api/v1/auth/login");
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(QString::fromStdString(sent[0].json().value("email", std::string())), ANNA);
    QCOMPARE(child<QLineEdit>(dialog, "passwordEdit")->text(), QString());
    // An empty field is not enough: with an undo step left, the password could be brought back
    // into it.
    QVERIFY(!child<QLineEdit>(dialog, "passwordEdit")->isUndoAvailable());
    QVERIFY(idle());

    vy::AccountDialog account(manager());
    account.show();
    QCOMPARE(label_text(account, "userLabel"), "Пользователь: " + ANNA);
    QCOMPARE(label_text(account, "statusLabel"), QStringLiteral("Статус: Выполнен вход"));
}

// The rows differ in who causes the failure. "wrong password" uses no canned answer and lets the
// stub refuse by itself; the others send the right password and replace the answer.
void TestAuthDialogs::signInFailureKeepsTheDialog_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status"); // a canned answer for auth/login; 0: none
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<QString>("message");

    QTest::newRow("wrong password") << "wrong-password-1" << 0 << QByteArray() << false
                                    << QStringLiteral("Неправильный логин или пароль");
    // Status and body are those of a good answer; the cut flag drops the connection before the
    // first byte of it, so the connection message must win.
    QTest::newRow("network failure") << ANNA_PASSWORD << 200 << QByteArray(R"({"access_token":"x"})") << true
                                     << vy::CONNECTION_ERROR_MESSAGE;
    // The number is taken from the body: retry_after 30 becomes "30 секунд" in the message.
    QTest::newRow("rate limit") << ANNA_PASSWORD << 429 << QByteArray(R"({"retry_after":30})") << false
                                << QStringLiteral("Слишком часто. Повторите через 30 секунд.");
    QTest::newRow("answer without a token") << ANNA_PASSWORD << 200 << QByteArray(R"({"token_type":"bearer"})") << false
                                            << QStringLiteral("Сервер не вернул токен авторизации");
    // A server text containing a link is replaced by the general message. Compare
    // accountRefreshFailure, where a plain Russian detail is shown word for word.
    QTest::newRow("server text with an address")
        << ANNA_PASSWORD << 400 << QByteArray(R"({"detail":"see https://status.example.ru"})") << false
        << QStringLiteral("Ошибка запроса. Попробуйте позже.");
}

// Checks that a failed attempt leaves the dialog usable: the same text in the box and in the
// status label, captions and widgets restored, and then a second attempt that succeeds.
void TestAuthDialogs::signInFailureKeepsTheDialog()
{
    QFETCH(QString, password);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, cut);
    QFETCH(QString, message);

    if (status) {
        CannedAnswer answer = CannedAnswer::text(status, body.toStdString(), "application/json");
        // Zero bytes means that nothing of the answer arrives. Rows without the flag leave the
        // field at its default.
        if (cut)
            answer.cut_after_bytes = 0;
        // Zero does not turn the answer off: the checks below expect the canned failure, and the
        // scripts are cleared before the second attempt.
        answer.times = 0;
        m_stub.script("POST", "/api/v1/auth/login", answer);
    }

    ModalWatcher watcher;
    vy::LoginDialog dialog(manager());
    dialog.show();
    fill_login(dialog, ANNA, password);
    child<QPushButton>(dialog, "loginButton")->click();

    QTRY_COMPARE_WITH_TIMEOUT(watcher.boxes.size(), 1, 30000);
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Ошибка авторизации"));
    QCOMPARE(watcher.boxes[0].text, message);
    QVERIFY(dialog.isVisible());
    QVERIFY(!dialog.is_busy());
    QCOMPARE(label_text(dialog, "statusLabel"), message);
    QCOMPARE(child<QPushButton>(dialog, "loginButton")->text(), QStringLiteral("Войти"));
    QCOMPARE(child<QPushButton>(dialog, "wizardButton")->text(), QStringLiteral("Мастер настройки"));
    for (const char *name : { "emailEdit", "passwordEdit", "loginButton", "wizardButton", "cancelButton" })
        QVERIFY2(child<QWidget>(dialog, name)->isEnabled(), name);
    QVERIFY(!manager().is_authenticated());

    // A new attempt from the same dialog.
    m_stub.clear_scripts();
    fill_login(dialog, ANNA, ANNA_PASSWORD);
    child<QPushButton>(dialog, "loginButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 30000);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // Still the one box from the first attempt: the successful one must not open another.
    QCOMPARE(watcher.boxes.size(), 1);
    QVERIFY(manager().is_authenticated());
}

// The expected split: an e-mail counts as empty after trimming, a password only when it has no
// characters at all. So "   " is refused as an e-mail but is sent as a password.
void TestAuthDialogs::emptyFields_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("refused");

    QTest::newRow("both empty") << ""
                                << "" << true;
    QTest::newRow("no e-mail") << ""
                               << "pw" << true;
    QTest::newRow("e-mail of blanks") << "   "
                                      << "pw" << true;
    QTest::newRow("no password") << ANNA << "" << true;
    // Blanks are a password like any other.
    QTest::newRow("password of blanks") << ANNA << "   " << false;
}

// Fills the fields with setText, so the blanks arrive exactly as the row gives them. The two
// outcomes are told apart by the box title: "Ошибка" for the dialog's own refusal, "Ошибка
// авторизации" for an answer from the backend.
void TestAuthDialogs::emptyFields()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(bool, refused);

    ModalWatcher watcher;
    vy::LoginDialog dialog(manager());
    dialog.show();
    child<QLineEdit>(dialog, "emailEdit")->setText(email);
    child<QLineEdit>(dialog, "passwordEdit")->setText(password);
    child<QPushButton>(dialog, "loginButton")->click();

    if (refused) {
        // The box ran inside the click; nothing was sent, nothing is busy.
        QCOMPARE(watcher.boxes.size(), 1);
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("Ошибка"));
        QCOMPARE(watcher.boxes[0].text, QStringLiteral("Введите email и пароль"));
        QVERIFY(!dialog.is_busy());
        QCOMPARE(label_text(dialog, "statusLabel"), QString());
        // Drained before counting; otherwise a request still waiting in the pool would go
        // unnoticed and the zero below would prove nothing.
        QVERIFY(idle());
        QCOMPARE(requests_to("/api/v1/auth/login"), size_t(0));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(watcher.boxes.size(), 1, 30000);
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("Ошибка авторизации"));
        QCOMPARE(requests_to("/api/v1/auth/login"), size_t(1));
    }
    QVERIFY(dialog.isVisible());
}

void TestAuthDialogs::registrationFromTheWizard_data()
{
    QTest::addColumn<bool>("with_org");
    QTest::newRow("user only") << false;
    QTest::newRow("organisation with its administrator") << true;
}

// Takes the sign-in dialog through a wizard supplied by the factory. The dialog must close as
// accepted although nothing was typed into it, because the wizard signed in on the same manager.
// The organisation dialog then shows what the registration created.
void TestAuthDialogs::registrationFromTheWizard()
{
    QFETCH(bool, with_org);

    QWidget *wizard_parent = nullptr;
    ModalWatcher watcher;
    // The factory gets the manager and the parent from the dialog. The captures are references to
    // locals, which is enough because the wizard is created inside the click below, while they are
    // still alive.
    vy::LoginDialog dialog(manager(), nullptr, [&](AuthManager &auth, QWidget *parent) -> QDialog * {
        wizard_parent = parent;
        return new RegisteringWizard(auth, parent, with_org);
    });
    dialog.show();
    child<QPushButton>(dialog, "wizardButton")->click(); // returns when the wizard closed

    QCOMPARE(wizard_parent, &dialog);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 30000);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(dialog.findChildren<QDialog *>().isEmpty()); // the wizard is gone with its run
    QCOMPARE(manager().email(), std::optional<QString>(QStringLiteral("vera@example.ru")));
    QVERIFY(idle());

    vy::OrganizationDialog org(manager());
    org.show();
    QVERIFY(idle());
    QTRY_VERIFY(requests_to("/api/v1/org/me") >= 2); // after the sign-in and from the dialog
    QVERIFY(idle());
    auto *pages = child<QStackedWidget>(org, "pages");
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("infoPage"));
    auto *table = child<QTableWidget>(org, "usersTable");
    if (with_org) {
        QVERIFY(watcher.boxes.isEmpty());
        QCOMPARE(label_text(org, "nameValue"), QStringLiteral("ООО Лютик"));
        QCOMPARE(label_text(org, "devicesValue"), QStringLiteral("1"));
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("vera@example.ru"));
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("owner"));
    } else {
        // The backend knows no organisation for her: the message, the empty page.
        QVERIFY(!watcher.boxes.isEmpty());
        // Looks at the last box and not at their number, as more than one may have come up by now.
        QCOMPARE(watcher.boxes.last().title, QStringLiteral("Организация"));
        // The server's English text stays out of the box.
        QCOMPARE(watcher.boxes.last().text, QStringLiteral("Ошибка запроса. Попробуйте позже."));
        QCOMPARE(label_text(org, "nameValue"), QStringLiteral("-"));
        QCOMPARE(label_text(org, "devicesValue"), QStringLiteral("-"));
        QCOMPARE(table->rowCount(), 0);
    }
}

// The factory argument is left out, so the button has nothing to open. No ModalWatcher exists
// here: a modal window would keep click() from returning, with nobody to close it.
void TestAuthDialogs::wizardWithoutAFactory()
{
    vy::LoginDialog dialog(manager());
    dialog.show();
    child<QPushButton>(dialog, "wizardButton")->click();
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.findChildren<QDialog *>().isEmpty());
}

// Keeps a closed account dialog alive next to a sign-in dialog on the same manager. A failed and
// then a successful sign-in must produce neither a second box nor a changed label from the closed
// one.
void TestAuthDialogs::closedDialogStaysQuiet()
{
    ModalWatcher watcher;
    vy::AccountDialog account(manager());
    account.show();
    child<QPushButton>(account, "closeButton")->click();
    QVERIFY(!account.isVisible());
    QCOMPARE(account.result(), int(QDialog::Accepted));

    vy::LoginDialog login(manager());
    login.show();
    fill_login(login, ANNA, QStringLiteral("wrong-password-1"));
    child<QPushButton>(login, "loginButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(watcher.boxes.size(), 1, 30000);
    QVERIFY(idle());
    // Gives a late second box time to appear: 100 ms is about ten ticks of the watcher.
    QTest::qWait(100);
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Ошибка авторизации"));

    // The closed account dialog did not follow a later sign-in either.
    login.close();
    QVERIFY(sign_in());
    QCOMPARE(label_text(account, "userLabel"), QStringLiteral("Пользователь: Гость"));
}

// Without a session, the refresh button answers with a message and sends nothing. The box is
// counted right after the click with no wait, so it has to be opened and closed within the click.
void TestAuthDialogs::accountSignedOut()
{
    ModalWatcher watcher;
    vy::AccountDialog dialog(manager());
    dialog.show();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Аккаунт"));
    QCOMPARE(label_text(dialog, "userLabel"), QStringLiteral("Пользователь: Гость"));
    QCOMPARE(label_text(dialog, "statusLabel"), QStringLiteral("Статус: Не выполнен вход"));
    QVERIFY(!child<QPushButton>(dialog, "logoutButton")->isEnabled());
    QVERIFY(!dialog.is_refreshing());

    child<QPushButton>(dialog, "refreshButton")->click();
    QCOMPARE(watcher.boxes.size(), 1);
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Аккаунт"));
    QCOMPARE(watcher.boxes[0].text, QStringLiteral("Выполните вход, чтобы получить данные аккаунта."));
    QVERIFY(!dialog.is_refreshing());
    QVERIFY(idle());
    QCOMPARE(requests_to("/api/v1/user/me"), size_t(0));
}

void TestAuthDialogs::accountShowsTheProfile()
{
    QVERIFY(sign_in());
    // Starts the count from zero after the sign-in, so that the 1 and 2 expected below are
    // requests of this dialog alone.
    m_stub.clear_requests();

    ModalWatcher watcher;
    vy::AccountDialog dialog(manager());
    dialog.show();
    // Opening refreshes the profile at once.
    QPushButton *refresh = child<QPushButton>(dialog, "refreshButton");
    QVERIFY(dialog.is_refreshing());
    QVERIFY(!refresh->isEnabled());
    QCOMPARE(refresh->text(), QStringLiteral("Обновление..."));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.is_refreshing(), 30000);
    QVERIFY(refresh->isEnabled());
    QCOMPARE(refresh->text(), QStringLiteral("Обновить данные"));
    QCOMPARE(requests_to("/api/v1/user/me"), size_t(1));
    QCOMPARE(label_text(dialog, "userLabel"), "Пользователь: " + ANNA);
    QCOMPARE(label_text(dialog, "statusLabel"), QStringLiteral("Статус: Выполнен вход"));
    QVERIFY(child<QPushButton>(dialog, "logoutButton")->isEnabled());

    // is_refreshing() has to be true by the time the click returns. If it turned true later, the
    // wait below would pass at once and the count could still be 1.
    refresh->click();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.is_refreshing(), 30000);
    QCOMPARE(requests_to("/api/v1/user/me"), size_t(2));

    // Signing out keeps the dialog open on the guest.
    child<QPushButton>(dialog, "logoutButton")->click();
    // Checked directly after the click: signing out takes effect on the manager and on the labels
    // without waiting for an answer.
    QVERIFY(!manager().is_authenticated());
    QVERIFY(dialog.isVisible());
    QCOMPARE(label_text(dialog, "userLabel"), QStringLiteral("Пользователь: Гость"));
    QCOMPARE(label_text(dialog, "statusLabel"), QStringLiteral("Статус: Не выполнен вход"));
    QVERIFY(!child<QPushButton>(dialog, "logoutButton")->isEnabled());

    // A sign-in elsewhere while it is open shows up at once.
    QVERIFY(sign_in());
    QCOMPARE(label_text(dialog, "userLabel"), "Пользователь: " + ANNA);

    child<QPushButton>(dialog, "closeButton")->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(watcher.boxes.isEmpty());
}

// The profile request is scripted only after the sign-in, which therefore runs against the stub's
// ordinary answers. Just the refresh that opening the dialog starts meets the 400.
void TestAuthDialogs::accountRefreshFailure()
{
    QVERIFY(sign_in());
    CannedAnswer refused = CannedAnswer::json(400, Json { { "detail", "Профиль временно недоступен" } });
    refused.times = 0;
    m_stub.script("GET", "/api/v1/user/me", refused);

    ModalWatcher watcher;
    vy::AccountDialog dialog(manager());
    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(watcher.boxes.size(), 1, 30000);
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Ошибка"));
    QCOMPARE(watcher.boxes[0].text, QStringLiteral("Профиль временно недоступен"));
    QVERIFY(!dialog.is_refreshing());
    QCOMPARE(child<QPushButton>(dialog, "refreshButton")->text(), QStringLiteral("Обновить данные"));
    QVERIFY(child<QPushButton>(dialog, "refreshButton")->isEnabled());
    // The session stays and so does what the dialog shows.
    QVERIFY(manager().is_authenticated());
    QCOMPARE(label_text(dialog, "userLabel"), "Пользователь: " + ANNA);
}

// An empty e-mail in the profile is shown as it is, with nothing after the colon. It must not be
// taken for a missing session, which would read "Гость".
void TestAuthDialogs::accountProfileWithoutEmail()
{
    QVERIFY(sign_in());
    CannedAnswer profile = CannedAnswer::json(200, Json { { "id", 77 }, { "email", "" }, { "role", "member" } });
    profile.times = 0;
    m_stub.script("GET", "/api/v1/user/me", profile);

    vy::AccountDialog dialog(manager());
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.is_refreshing(), 30000);
    QCOMPARE(label_text(dialog, "userLabel"), QStringLiteral("Пользователь: "));
}

// Starts signed out, signs in through a nested dialog and ends on the organisation page. Boris
// joins the organisation that Anna already belongs to, hence the two rows at the end.
void TestAuthDialogs::organizationSignedOutOffersSignIn()
{
    m_stub.add_user(BORIS.toStdString(), "Boris-Pass-1", "Борис", ORG.toStdString(), "member");
    ModalWatcher watcher;
    vy::OrganizationDialog dialog(manager());
    dialog.show();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Организация"));
    auto *pages = child<QStackedWidget>(dialog, "pages");
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("signInPage"));
    QCOMPARE(label_text(dialog, "wizardHintLabel"),
        QStringLiteral("Создать организацию можно через меню Аккаунт → Мастер настройки…"));
    QVERIFY(idle());
    QCOMPARE(requests_to("/api/v1/org/me"), size_t(0));

    // "Войти" opens the sign-in dialog over this one; a sign-in there brings the organisation.
    QWidget *login_parent = nullptr;
    // Runs from the watcher's timer while the click below is blocked in the sign-in dialog. It
    // only fills in and clicks, then returns; the answer closes the dialog later and releases the
    // outer click.
    watcher.on_dialog = [&](QDialog *modal) {
        if (!qobject_cast<vy::LoginDialog *>(modal))
            return;
        login_parent = modal->parentWidget();
        fill_login(*modal, BORIS, QStringLiteral("Boris-Pass-1"));
        child<QPushButton>(*modal, "loginButton")->click();
    };
    child<QPushButton>(dialog, "loginButton")->click();
    QCOMPARE(login_parent, &dialog);
    QVERIFY(manager().is_authenticated());
    QTRY_COMPARE_WITH_TIMEOUT(pages->currentWidget()->objectName(), QStringLiteral("infoPage"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog, "nameValue"), ORG, 30000);
    QCOMPARE(child<QTableWidget>(dialog, "usersTable")->rowCount(), 2);
    QVERIFY(watcher.boxes.isEmpty());
}

// Covers the life of the dialog in one session: cached state, first refresh, refresh by button,
// and sign-out while it is open.
void TestAuthDialogs::organizationShowsInfoUsersAndMetrics()
{
    m_stub.add_user(BORIS.toStdString(), "Boris-Pass-1", "Борис", ORG.toStdString(), "member");
    QVERIFY(sign_in());
    m_stub.clear_requests();

    ModalWatcher watcher;
    vy::OrganizationDialog dialog(manager());
    dialog.show();
    // The cached state shows at once, and a refresh goes out.
    auto *pages = child<QStackedWidget>(dialog, "pages");
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("infoPage"));
    // Read before any event loop has run, so the name can only come from what the sign-in left in
    // the manager, not from the refresh just started.
    QCOMPARE(label_text(dialog, "nameValue"), ORG);
    QVERIFY(idle());
    QCOMPARE(requests_to("/api/v1/org/me"), size_t(1));
    QCOMPARE(requests_to("/api/v1/org/users"), size_t(1));
    QCOMPARE(requests_to("/api/v1/org/metrics"), size_t(1));

    QCOMPARE(label_text(dialog, "devicesValue"), QStringLiteral("1"));
    QVERIFY(!child<QPushButton>(dialog, "inviteButton")->isEnabled());
    auto *table = child<QTableWidget>(dialog, "usersTable");
    QCOMPARE(table->columnCount(), 3);
    QStringList headers;
    for (int c = 0; c < 3; ++c)
        headers << table->horizontalHeaderItem(c)->text();
    QCOMPARE(headers, (QStringList { "Email", "Роль", "Последний вход" }));
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(table->rowCount(), 2);
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r)
        rows << table->item(r, 0)->text() + " " + table->item(r, 1)->text();
    // Sorted so that this check does not depend on the order in which the backend lists the users.
    rows.sort();
    QCOMPARE(rows, (QStringList { ANNA + " admin", BORIS + " member" }));
    // Anna signed in, so the stand-in knows when she was last seen; Boris never was.
    for (int r = 0; r < table->rowCount(); ++r)
        QCOMPARE(table->item(r, 2)->text().isEmpty(), table->item(r, 0)->text() == BORIS);

    child<QPushButton>(dialog, "refreshButton")->click();
    QVERIFY(idle());
    QCOMPARE(requests_to("/api/v1/org/me"), size_t(2));
    // Filled again, the columns fit their contents and the last one takes the rest.
    QTRY_COMPARE(table->columnWidth(0) + table->columnWidth(1) + table->columnWidth(2), table->viewport()->width());
    QVERIFY(table->columnWidth(0) >= table->fontMetrics().horizontalAdvance(BORIS));

    // Signing out elsewhere turns the dialog to the sign-in page, table emptied.
    manager().logout();
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("signInPage"));
    QCOMPARE(table->rowCount(), 0);
    QVERIFY(watcher.boxes.isEmpty());
}

// Rows for choosing the device count. The metrics decide as soon as they contain the key, even
// with 0 or null, both shown as "0"; only when the key is absent does the organisation's 5 count,
// and with neither the label is "0".
void TestAuthDialogs::organizationDeviceCount_data()
{
    QTest::addColumn<QByteArray>("org");
    QTest::addColumn<QByteArray>("users");
    QTest::addColumn<QByteArray>("metrics");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QStringList>("rows"); // "email|role|last seen"

    const QByteArray two = R"({"users":[{"email":"a@x.ru","role":"owner","last_seen":"2024-05-01"},)"
                           R"({"email":"b@x.ru","last_seen_at":"2024-04-02"}, 7, {"role":"member"}]})";
    const QStringList two_rows { "a@x.ru|owner|2024-05-01", "b@x.ru||2024-04-02", "|member|" };

    QTest::newRow("metrics hold the count")
        << QByteArray(R"({"organization":{"name":"Альфа","active_devices_count":5}})") << two
        << QByteArray(R"({"active_devices_count":3})") << "Альфа"
        << "3" << two_rows;
    QTest::newRow("metrics zero wins over the organisation")
        << QByteArray(R"({"organization":{"name":"Альфа","active_devices_count":5}})") << two
        << QByteArray(R"({"active_devices_count":0})") << "Альфа"
        << "0" << two_rows;
    QTest::newRow("metrics null") << QByteArray(R"({"organization":{"name":"Альфа","active_devices_count":5}})") << two
                                  << QByteArray(R"({"active_devices_count":null})") << "Альфа"
                                  << "0" << two_rows;
    QTest::newRow("metrics without it, organisation's")
        << QByteArray(R"({"organization":{"name":"Альфа","active_devices_count":5}})") << two
        << QByteArray(R"({"users_count":2})") << "Альфа"
        << "5" << two_rows;
    // The organisation comes without the "organization" wrapper and its name must still be found.
    // A string in place of the user list gives an empty table.
    QTest::newRow("neither has it") << QByteArray(R"({"name":"Бета"})") << QByteArray(R"({"users":"none"})")
                                    << QByteArray(R"({})") << "Бета"
                                    << "0" << QStringList();
    // An empty name is shown as "-", and a count sent as the string "2" is accepted as a number.
    QTest::newRow("no name") << QByteArray(R"({"organization":{"name":"","id":"9"}})") << QByteArray(R"({})")
                             << QByteArray(R"({"active_devices_count":"2"})") << "-"
                             << "2" << QStringList();
}

// Replaces all three organisation answers with the row's bodies, then compares what the labels and
// the table make of them.
void TestAuthDialogs::organizationDeviceCount()
{
    QFETCH(QByteArray, org);
    QFETCH(QByteArray, users);
    QFETCH(QByteArray, metrics);
    QFETCH(QString, name);
    QFETCH(QString, devices);
    QFETCH(QStringList, rows);

    QVERIFY(sign_in());
    const auto canned = [](const QByteArray &body) {
        CannedAnswer answer = CannedAnswer::text(200, body.toStdString(), "application/json");
        answer.times = 0;
        return answer;
    };
    // Scripted after sign_in() and before the dialog is shown, so the sign-in works with the
    // stub's own data and the dialog's refresh gets the row's.
    m_stub.script("GET", "/api/v1/org/me", canned(org));
    m_stub.script("GET", "/api/v1/org/users", canned(users));
    m_stub.script("GET", "/api/v1/org/metrics", canned(metrics));

    vy::OrganizationDialog dialog(manager());
    dialog.show();
    QVERIFY(idle());
    // The wait is for the name to change: until the refresh arrives, the label may still show the
    // organisation cached at sign-in.
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog, "nameValue"), name, 30000);
    QCOMPARE(label_text(dialog, "devicesValue"), devices);
    auto *table = child<QTableWidget>(dialog, "usersTable");
    QStringList seen;
    for (int r = 0; r < table->rowCount(); ++r)
        seen << QStringList { table->item(r, 0)->text(), table->item(r, 1)->text(), table->item(r, 2)->text() }.join(
            '|');
    // Unlike the sorted comparison in organizationShowsInfoUsersAndMetrics, this one is in order:
    // the table must keep the sequence of the answer.
    QCOMPARE(seen, rows);
}

// Boris is added without an organisation. The page depends on the session alone, so he gets the
// info page with "-" and no rows, plus one message, and not the sign-in page.
void TestAuthDialogs::organizationWithoutOrganisation()
{
    m_stub.add_user(BORIS.toStdString(), "Boris-Pass-1", "Борис");
    QVERIFY(sign_in(BORIS, QStringLiteral("Boris-Pass-1")));

    ModalWatcher watcher;
    vy::OrganizationDialog dialog(manager());
    dialog.show();
    QCOMPARE(child<QStackedWidget>(dialog, "pages")->currentWidget()->objectName(), QStringLiteral("infoPage"));
    QTRY_COMPARE_WITH_TIMEOUT(watcher.boxes.size(), 1, 30000);
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Организация"));
    QCOMPARE(label_text(dialog, "nameValue"), QStringLiteral("-"));
    QCOMPARE(child<QTableWidget>(dialog, "usersTable")->rowCount(), 0);
}

// Only the organisation request fails; the users and metrics requests keep the stub's ordinary
// answers. The failure is reported once and must not blank the name already shown.
void TestAuthDialogs::organizationError()
{
    QVERIFY(sign_in());
    CannedAnswer cut = CannedAnswer::json(200, Json::object());
    cut.cut_after_bytes = 0;
    cut.times = 0;
    m_stub.script("GET", "/api/v1/org/me", cut);

    ModalWatcher watcher;
    vy::OrganizationDialog dialog(manager());
    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(watcher.boxes.size(), 1, 30000);
    QCOMPARE(watcher.boxes[0].title, QStringLiteral("Организация"));
    QCOMPARE(watcher.boxes[0].text, vy::CONNECTION_ERROR_MESSAGE);
    // The cached organisation stays on screen.
    QCOMPARE(label_text(dialog, "nameValue"), ORG);
    // The single row is Anna, the only user that init() puts into the organisation.
    QCOMPARE(child<QTableWidget>(dialog, "usersTable")->rowCount(), 1);
}

QTEST_MAIN(TestAuthDialogs)
#include "tst_auth_dialogs.moc"
