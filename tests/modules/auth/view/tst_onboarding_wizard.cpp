// The set-up wizard driven through its widgets as a user would, against the
// backend stand-in (with a session manager of its own and an in-memory
// credential store) and, for the storage tests, the PostgreSQL test cluster.
// Runs once per edition (tst_onboarding_wizard, tst_onboarding_wizard_single).

#include "platform/edition.h"
#include "app/org_db.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "box_answerer.h"
#include "fake_secret_store.h"
#include "log_capture.h"
#include "modules/auth/account_validators.h"
#include "modules/auth/view/login_dialog.h"
#include "modules/auth/view/onboarding_wizard.h"
#include "modules/auth/view/org_storage_form_widget.h"
#include "modules/ui/ui.h"
#include "modules/core/auth_manager.h"
#include "modules/core/task_pool.h"
#include "modules/core/user_paths.h"
#include "pg_test_support.h"
#include "session_test_support.h"
#include "test_support.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>
#include <memory>

using Json = nlohmann::ordered_json;
using vy::AuthManager;
using vy::OnboardingWizard;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::BoxAnswerer;
using vy::test::EnvGuard;
using vy::test::FakeSecretStore;

namespace {

// ANNA and MARK are registered with the backend stub by init() as administrator and member of one
// organisation. VERA is not, so her address is free to register, while registering ANNA's is
// refused as taken.
const QString ANNA = QStringLiteral("anna@example.ru");
const QString ANNA_PASSWORD = QStringLiteral("Secret-Pass-1");
const QString MARK = QStringLiteral("mark@example.ru");
const QString MARK_PASSWORD = QStringLiteral("Member-Pass-1");
const QString VERA = QStringLiteral("vera@example.ru");
// Mostly Cyrillic on purpose: it takes the key-event branch of type_text() and must still arrive
// unchanged in the registration request.
const QString VERA_PASSWORD = QStringLiteral("Вера-пароль-2024");
// The wording is distinctive because tests search files, credential entries and the log for it. A
// commoner text could match something unrelated.
const QString DB_PASSWORD = QStringLiteral("db-secret-Пароль-7");
// Escaped for C++: the value itself is \\srv\tenders.
const QString SHARE = QStringLiteral("\\\\srv\\tenders");
// Loads (GET) and saves (PUT) share this path, so a test that counts or inspects saves must filter
// by method or clear the recorded requests first.
const QString STORAGE_PATH = QStringLiteral("/api/v1/org/storage-config");

// The same source is built for both editions, so tests branch on this at run time or skip
// themselves when they need the storage page.
bool server_edition()
{
    return vy::ENABLE_ORG_STORAGE_UI();
}

// Searches the whole widget tree below the parent by object name. A null result is preceded by a
// warning with the name, which tells which widget was renamed or is absent when the calling test
// then stops.
template <class T> T *child(QWidget *parent, const char *name)
{
    T *found = parent ? parent->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    if (!found)
        qWarning("no child %s", name);
    return found;
}

// Typed a character at a time; Cyrillic through key events without a key
// code, as the toolchain notes say (keyClicks aborts on it).
void type_text(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    for (QChar c : text) {
        // A QChar is one UTF-16 unit, and the choice is made per character: "Пароль1" sends six
        // raw key events and then one keyClicks() for the digit.
        if (c.unicode() < 128)
            QTest::keyClicks(edit, QString(c));
        else
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Replaces the content as a user would, so it also works on fields the wizard has prefilled. An
// empty text leaves the field empty, which tests use to check the defaults for port and user.
void retype(QLineEdit *edit, const QString &text)
{
    // Everything is selected first so that one Delete clears the field; without it only the
    // character after the cursor would go.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    type_text(edit, text);
}

QString page_of(QWidget *wizard)
{
    QWidget *current = child<QStackedWidget>(wizard, "wizardPages")->currentWidget();
    return current ? current->objectName() : QStringLiteral("<none>");
}

// "caption:enabled" of the three navigation buttons.
QString nav(QWidget *wizard)
{
    QStringList parts;
    // The order here is the order in every expected string: back, next, cancel.
    for (const char *name : { "wizardBackButton", "wizardNextButton", "wizardCancelButton" }) {
        QPushButton *b = child<QPushButton>(wizard, name);
        // The bool is printed as a number, so a disabled back button and enabled others on the
        // first page read "Назад:0 Далее:1 Отмена:1". Caption and state are then compared in one
        // go.
        parts << b->text() + QLatin1Char(':') + QString::number(b->isEnabled());
    }
    return parts.join(QLatin1Char(' '));
}

// A missing label gives a text no real label has, so the comparison in the test fails readably
// instead of dereferencing null.
QString label(QWidget *parent, const char *name)
{
    QLabel *l = child<QLabel>(parent, name);
    return l ? l->text() : QStringLiteral("<missing>");
}

void click(QWidget *parent, const char *name)
{
    QPushButton *b = child<QPushButton>(parent, name);
    // A disabled or hidden button fails the test here, since a user could not press it. The macro
    // returns from this helper only, so the calling test runs on after the failure.
    QVERIFY2(b && b->isEnabled() && b->isVisible(), name);
    // Directly connected slots run before click() returns, which is why tests may read the page, a
    // label or is_busy() on the very next line.
    b->click();
}

// A canned answer for every request, not just the next one.
CannedAnswer always(CannedAnswer answer)
{
    // Zero lifts the limit on uses. It is needed where the same request is sent more than once,
    // for example the storage load after the sign-in and the one a newly opened wizard starts.
    answer.times = 0;
    return answer;
}

// The storage settings as the server reports them. The password is never included, only the flag
// that one is held, which is what makes the form lock its password field.
Json storage_answer(bool with_share, bool has_password = true)
{
    Json body { { "host", "db.romashka.local" }, { "port", 5432 }, { "dbname", "tenders" }, { "user", "vy_app" },
        { "has_password", has_password } };
    // Without the share path the settings count as incomplete: the wizard keeps offering
    // "Сохранить", and is_setup_required() is true for an administrator.
    if (with_share)
        body["tender_share_path"] = SHARE.toStdString();
    return body;
}

// Every file under the folder whose content holds the text.
QStringList files_holding(const QString &folder, const QString &text)
{
    QStringList found;
    // Hidden files are asked for explicitly because the iterator leaves them out by default, and
    // the subdirectories flag makes it descend the whole tree. A secret in a dot file would
    // otherwise go unnoticed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        // The search compares UTF-8 bytes with the whole content of the file. Files that cannot be
        // opened are passed over.
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text.toUtf8()))
            found << path;
    }
    return found;
}

} // namespace

// One backend stub serves the whole run, while its users and scripts, the credential store and the
// session manager are renewed by init() before each test. Tests open the wizard without a parent,
// drive it by object names and check three things: what it shows, which message boxes appeared,
// and what reached the stub.
class TestOnboardingWizard : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    // Must stay declared above m_runtimeDir, whose initialiser reads this path: members are
    // initialised in declaration order. Destruction runs the other way, so the variable is
    // restored before the folder is removed.
    QTemporaryDir m_runtime;
    EnvGuard m_runtimeDir { "XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()) };
    vy::test::LocalBackendEnv m_localBackend;
    BackendStub m_stub;
    // Shared with the scope below, so a test can still read the entries the application stored.
    std::shared_ptr<FakeSecretStore> m_secrets;
    // Puts the fake store in place of the real one while it lives. It has to exist before the
    // session manager is built and to outlast it.
    std::unique_ptr<vy::ScopedSecretStore> m_scope;
    std::unique_ptr<AuthManager> m_manager;

    // Used as a wait as much as a check: tests call it after starting background work and read the
    // results on the next line.
    static bool idle()
    {
        return vy::test::pool_idle();
    }

    // Valid only between init() and cleanup(), which create and destroy the manager.
    AuthManager &manager() { return *m_manager; }

    // Signs in and lets the work that follows finish. Because nothing is left running, an answer
    // scripted after this call is used by the test's next request and not by the storage load that
    // belongs to the sign-in.
    bool sign_in(const QString &email, const QString &password)
    {
        // The spy is attached before the call, so a signal that comes quickly is not missed.
        QSignalSpy info(m_manager.get(), &AuthManager::account_info_changed);
        manager().async_login(email, password);
        // The order matters: first the signal, then the end of the background work, and only then
        // the resulting state. A failed sign-in runs into the timeout and gives false.
        return info.wait(30000) && idle() && manager().is_authenticated();
    }

    // Shown with show(), not exec(), so the test's own event loop drives it. Nobody owns the
    // result: callers hold it in a QPointer and wait for that to become null, since the wizard
    // deletes itself once closed. cleanup() collects those left over.
    OnboardingWizard *open(bool required = false)
    {
        auto *wizard = new OnboardingWizard(manager(), nullptr, vy::OnboardingWizardOptions { required });
        wizard->resize(720, 520);
        wizard->show();
        return wizard;
    }

    // The organisation and administrator pages filled and passed.
    void pass_first_pages(QWidget *wizard, const QString &email = VERA)
    {
        type_text(child<QLineEdit>(wizard, "orgNameEdit"), QStringLiteral("ООО Лютик"));
        // Ten digits, one of the two lengths the wizard accepts for an INN.
        type_text(child<QLineEdit>(wizard, "innEdit"), QStringLiteral("7707083893"));
        click(wizard, "wizardNextButton");
        QCOMPARE(page_of(wizard), QStringLiteral("administratorPage"));
        type_text(child<QLineEdit>(wizard, "adminEmailEdit"), email);
        // The surrounding spaces are deliberate: registrationWithStorage() expects the name to be
        // sent without them.
        type_text(child<QLineEdit>(wizard, "adminFullNameEdit"), QStringLiteral(" Вера Иванова "));
        type_text(child<QLineEdit>(wizard, "adminPasswordEdit"), VERA_PASSWORD);
        type_text(child<QLineEdit>(wizard, "adminConfirmationEdit"), VERA_PASSWORD);
        // Leads to the storage page in the server edition and straight to the summary in the local
        // one, so callers must check or branch on the edition next.
        click(wizard, "wizardNextButton");
    }

    // Overwrites all storage inputs, whatever the form had loaded. Passing an empty port or user
    // is allowed and still counts as complete; an empty user is sent as "vy_app".
    void fill_storage(QWidget *wizard, const QString &host, const QString &port, const QString &db, const QString &user,
        const QString &password, const QString &share)
    {
        retype(child<QLineEdit>(wizard, "storageHostEdit"), host);
        retype(child<QLineEdit>(wizard, "storagePortEdit"), port);
        retype(child<QLineEdit>(wizard, "storageDbnameEdit"), db);
        retype(child<QLineEdit>(wizard, "storageUserEdit"), user);
        // The field is locked while the server holds a password. In that case the password
        // argument is ignored, so a test that needs it typed must press the change button first.
        if (child<QLineEdit>(wizard, "storagePasswordEdit")->isEnabled())
            retype(child<QLineEdit>(wizard, "storagePasswordEdit"), password);
        retype(child<QLineEdit>(wizard, "storageShareEdit"), share);
    }

    // Host, port and database come from the test cluster; the caller supplies the role and
    // password, normally those of its own schema owner.
    void fill_storage_for(QWidget *wizard, const vy::test::PgServer &pg, const QString &user, const QString &password)
    {
        fill_storage(wizard, pg.host, QString::number(pg.port), pg.database, user, password, SHARE);
    }

private Q_SLOTS:
    // Qt Test calls initTestCase() once, and init() and cleanup() around each test, or around each
    // row where a function has data.
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test finds tests through these slots and runs them in this order. A slot with the suffix
    // _data is not a test but supplies the rows for the one it is named after, so both names must
    // change together.
    void pagesAndButtons();
    void organizationChecks_data();
    void organizationChecks();
    void passwordFeedbackMarksTheFields();
    void styleSheetAppendedOnce();
    void registrationWithStorage();
    void registrationWaitsForItsSave_data();
    void registrationWaitsForItsSave();
    void adminSaveOutlivesALaterLoad();
    void registrationWithoutStorage();
    void refusedRegistration_data();
    void refusedRegistration();
    void storageInputsSignedIn();
    void memberView_data();
    void memberView();
    void databaseTestAndSetUp();
    void databaseFailures_data();
    void databaseFailures();
    void adminDoneAsksAboutMissingTables();
    void requiredMode();
    void exitQuestionAskedOnce();
    void closingDuringWork_data();
    void closingDuringWork();
    void openedFromTheSignInDialog();
    void longStorageHintStaysAboveTheButtons();
};

void TestOnboardingWizard::initTestCase()
{
    // The stub has to be running before its address can be written to the configuration on the
    // next line.
    m_stub.start();
    // Every session manager built later in init() is pointed at the stub through this file, which
    // lies in the sandbox.
    vy::test::write_file(vy::get_config_path(), Json { { "api_base_url", m_stub.base_url() } }.dump().c_str());
}

// Builds the state of one test from the bottom up: the server's users, the credential store, no
// saved session, and last the manager that reads them.
void TestOnboardingWizard::init()
{
    m_stub.reset();
    m_stub.add_user(ANNA.toStdString(), ANNA_PASSWORD.toStdString(), "Анна", "ООО Ромашка", "admin");
    m_stub.add_user(MARK.toStdString(), MARK_PASSWORD.toStdString(), "Марк", "ООО Ромашка", "member");
    m_secrets = std::make_shared<FakeSecretStore>();
    // Ends the old scope before the new one begins. The assignment alone would build the new scope
    // first and destroy the old one afterwards, undoing the replacement. cleanup() normally did
    // this already, but a failed check there returns early.
    m_scope.reset();
    m_scope = std::make_unique<vy::ScopedSecretStore>(m_secrets);
    // Otherwise the new manager could start from the session the previous test left behind.
    QFile::remove(vy::get_auth_state_path());
    m_manager = std::make_unique<AuthManager>();
}

// Takes the state down in the reverse order of init(), after the background work has ended.
void TestOnboardingWizard::cleanup()
{
    // A test that failed midway, or that ended without closing its wizard, leaves one behind.
    // Wizards opened by open() have no parent, so they are found among the top-level widgets.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (qobject_cast<OnboardingWizard *>(w))
            w->deleteLater();
    }
    // No task may still be running when the manager goes. If this check fails the function returns
    // here, and init() replaces the remaining objects.
    QVERIFY(idle());
    // The manager goes before the scope, so that it never outlives the credential store it works
    // with.
    m_manager.reset();
    m_scope.reset();
}

// Opens the wizard in three situations (signed out, signed out in required mode, signed in) and
// compares pages, captions and how it closes. The set of pages depends on both the edition and the
// session.
void TestOnboardingWizard::pagesAndButtons()
{
    // The pointer turns null when the wizard is deleted, which is how the tests see that closing
    // also destroyed it.
    QPointer<OnboardingWizard> out = open();
    QCOMPARE(out->windowTitle(), QStringLiteral("Мастер настройки"));
    QStackedWidget *stack = child<QStackedWidget>(out, "wizardPages");
    QStringList pages;
    for (int i = 0; i < stack->count(); ++i)
        pages << stack->widget(i)->objectName();
    const QStringList expected = server_edition()
        ? QStringList { "organizationPage", "administratorPage", "storagePage", "summaryPage" }
        : QStringList { "organizationPage", "administratorPage", "summaryPage" };
    QCOMPARE(pages, expected);
    QCOMPARE(nav(out), QStringLiteral("Назад:0 Далее:1 Отмена:1"));
    QCOMPARE(label(out, "organizationIntroLabel"),
        QStringLiteral("Укажите данные организации. Пользователи будут добавляться под эту организацию."));
    click(out, "wizardCancelButton");
    // The deletion needs the event loop, so the check is retried instead of made once.
    QTRY_VERIFY(!out);

    QPointer<OnboardingWizard> required = open(true);
    QCOMPARE(nav(required), QStringLiteral("Назад:0 Далее:1 Выйти:1"));
    click(required, "wizardCancelButton"); // nobody signed in: setup is not required, so it closes
    QTRY_VERIFY(!required);

    // The session has to exist before the wizard is opened: a signed-in user gets the storage page
    // only, with no organisation or administrator page.
    QVERIFY(sign_in(ANNA, ANNA_PASSWORD));
    QPointer<OnboardingWizard> in = open();
    stack = child<QStackedWidget>(in, "wizardPages");
    if (server_edition()) {
        QCOMPARE(stack->count(), 1);
        QCOMPARE(page_of(in), QStringLiteral("storagePage"));
        QVERIFY(idle()); // the storage load it started
        // "Сохранить" and not "Готово", because this organisation has no complete storage settings
        // yet.
        QCOMPARE(nav(in), QStringLiteral("Назад:0 Сохранить:1 Отмена:1"));
        QCOMPARE(
            label(in, "storageStatusLabel"), QStringLiteral("Настройте хранилище организации перед началом работы."));
        QCOMPARE(child<QLineEdit>(in, "storageUserEdit")->text(), QStringLiteral("vy_app"));
        QCOMPARE(child<QLineEdit>(in, "storagePortEdit")->placeholderText(), QStringLiteral("5432"));
        QCOMPARE(
            child<QLineEdit>(in, "storageShareEdit")->placeholderText(), QStringLiteral("\\\\SERVER\\TenderShare"));
        click(in, "wizardCancelButton");
    } else {
        // The local edition has nothing to ask a signed-in user, so there are no pages at all and
        // the button already reads "Готово".
        QCOMPARE(stack->count(), 0);
        QCOMPARE(nav(in), QStringLiteral("Назад:0 Готово:1 Отмена:1"));
        click(in, "wizardNextButton");
    }
    QTRY_VERIFY(!in);
}

// In each row at most one input is wrong, so the expected box, written as title|text, can come
// from that rule alone.
void TestOnboardingWizard::organizationChecks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("inn");
    QTest::addColumn<QString>("box"); // empty: the administrator page follows
    const bool server = server_edition();
    const QString length = QStringLiteral("Организация|ИНН должен содержать 10 или 12 цифр");
    QTest::newRow("no name") << ""
                             << "7707083893"
                             << "Организация|Введите название организации";
    QTest::newRow("blank name") << "   "
                                << "7707083893"
                                << "Организация|Введите название организации";
    // The one row whose outcome depends on the edition: the INN is mandatory in the server
    // edition, while the local one lets the page pass.
    QTest::newRow("empty INN") << "ООО Лютик"
                               << "" << (server ? "Организация|ИНН обязателен" : "");
    // Eight digits and two letters make ten characters, so a check of the length alone would
    // accept it.
    QTest::newRow("INN with letters") << "ООО Лютик"
                                      << "77070838ab" << length;
    // Eleven lies between the two accepted lengths, which shows that 10 and 12 are separate values
    // and not the ends of a range.
    QTest::newRow("INN of 11 digits") << "ООО Лютик"
                                      << "77070838931" << length;
    QTest::newRow("INN of 12 digits") << "ИП Иванов"
                                      << "500100732259"
                                      << "";
}

void TestOnboardingWizard::organizationChecks()
{
    QFETCH(QString, name);
    QFETCH(QString, inn);
    QFETCH(QString, box);
    // Has to exist before the click, since a message box opened by the click waits for its answer.
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open();
    type_text(child<QLineEdit>(wizard, "orgNameEdit"), name);
    type_text(child<QLineEdit>(wizard, "innEdit"), inn);
    click(wizard, "wizardNextButton");
    if (box.isEmpty()) {
        QCOMPARE(page_of(wizard), QStringLiteral("administratorPage"));
        // The list is also checked for being empty, as a box shown before moving on would
        // otherwise go unnoticed.
        QVERIFY(boxes.seen.isEmpty());
    } else {
        QTRY_COMPARE(boxes.seen, QStringList { box });
        // A refused page stays where it is, with the inputs still available for correction.
        QCOMPARE(page_of(wizard), QStringLiteral("organizationPage"));
    }
    wizard->close();
}

// Follows the two password fields from empty to valid. The feedback label, the validationState
// property, the drawn border and the next button must change together at each step.
void TestOnboardingWizard::passwordFeedbackMarksTheFields()
{
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open();
    type_text(child<QLineEdit>(wizard, "orgNameEdit"), QStringLiteral("ООО Лютик"));
    type_text(child<QLineEdit>(wizard, "innEdit"), QStringLiteral("7707083893"));
    click(wizard, "wizardNextButton");
    QCOMPARE(page_of(wizard), QStringLiteral("administratorPage"));
    QLineEdit *password = child<QLineEdit>(wizard, "adminPasswordEdit");
    QLineEdit *confirmation = child<QLineEdit>(wizard, "adminConfirmationEdit");
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QCOMPARE(confirmation->echoMode(), QLineEdit::Password);
    // Untouched fields are not blamed: the button is off, but no message is shown until something
    // is typed.
    QCOMPARE(nav(wizard), QStringLiteral("Назад:1 Далее:0 Отмена:1")); // both empty: not valid, nothing listed
    QCOMPARE(label(wizard, "passwordFeedbackLabel"), QString());

    // The confirmation alone: the empty password's three errors, then the mismatch.
    type_text(confirmation, QStringLiteral("ж"));
    const QStringList expected = vy::validate_password_policy(QString()) << QStringLiteral("Пароли не совпадают");
    // Pins the count, three policy errors plus the mismatch, so that a changed policy is noticed
    // here and not hidden by the computed text.
    QCOMPARE(expected.size(), 4);
    QCOMPARE(label(wizard, "passwordFeedbackLabel"), expected.join(QLatin1Char('\n')));
    // The style sheet selects on this property. Both fields are marked, although the policy errors
    // concern only the first one.
    QCOMPARE(password->property("validationState").toString(), QStringLiteral("invalid"));
    QCOMPARE(confirmation->property("validationState").toString(), QStringLiteral("invalid"));
    QCOMPARE(nav(wizard), QStringLiteral("Назад:1 Далее:0 Отмена:1"));
    // The mark shows at once: the style sheet's red border is drawn.
    const QImage marked = password->grab().toImage();
    // Sampled at the left edge halfway down, which is on the border and away from the corners.
    QCOMPARE(marked.pixelColor(0, marked.height() / 2).name(), QStringLiteral("#d14343"));

    // Cyrillic letters count as letters; a short one breaks the length rule only.
    type_text(password, QStringLiteral("Пароль1"));
    QCOMPARE(label(wizard, "passwordFeedbackLabel"),
        (vy::validate_password_policy(QStringLiteral("Пароль1")) << QStringLiteral("Пароли не совпадают"))
            .join(QLatin1Char('\n')));
    // Seven characters with letters and a digit: exactly one rule is broken, so the label holds
    // that error and the mismatch.
    QCOMPARE(vy::validate_password_policy(QStringLiteral("Пароль1")).size(), 1);

    retype(password, VERA_PASSWORD);
    QCOMPARE(label(wizard, "passwordFeedbackLabel"), QStringLiteral("Пароли не совпадают"));
    // The password itself is valid now, but the mismatch alone keeps it marked.
    QCOMPARE(password->property("validationState").toString(), QStringLiteral("invalid"));
    retype(confirmation, VERA_PASSWORD);
    QCOMPARE(label(wizard, "passwordFeedbackLabel"), QString());
    // Valid fields return to no state at all; there is no separate mark for success.
    QCOMPARE(password->property("validationState").toString(), QString());
    QCOMPARE(confirmation->property("validationState").toString(), QString());
    const QImage cleared = password->grab().toImage();
    // A second picture is needed because a changed property does not by itself make Qt restyle a
    // widget. The red must really be gone from the screen.
    QVERIFY(cleared.pixelColor(0, cleared.height() / 2).name() != QStringLiteral("#d14343"));
    // The button depends on the passwords alone. The missing e-mail is reported only when it is
    // pressed, as the next step shows.
    QCOMPARE(nav(wizard), QStringLiteral("Назад:1 Далее:1 Отмена:1"));

    // No e-mail: the page stops with its own box.
    click(wizard, "wizardNextButton");
    QTRY_COMPARE(boxes.seen, QStringList { "Администратор|Email и пароль обязательны" });
    QCOMPARE(page_of(wizard), QStringLiteral("administratorPage"));
    // Going back needs no valid input, even though this page has just been refused.
    click(wizard, "wizardBackButton");
    QCOMPARE(page_of(wizard), QStringLiteral("organizationPage"));
    wizard->close();
}

// Applying the onboarding style twice must leave the sheet as after the first time, both on a
// plain widget and on one with rules of its own.
void TestOnboardingWizard::styleSheetAppendedOnce()
{
    QWidget plain;
    vy::apply_onboarding_style(&plain);
    // The result on a plain widget is the reference for the comparisons below, so the full sheet
    // need not be repeated here.
    const QString once = plain.styleSheet();
    QVERIFY(once.contains(QStringLiteral("QLineEdit[validationState=\"invalid\"]")));
    vy::apply_onboarding_style(&plain);
    QCOMPARE(plain.styleSheet(), once);

    QWidget styled;
    styled.setStyleSheet(QStringLiteral("QLabel { font-weight: bold; }"));
    vy::apply_onboarding_style(&styled);
    // The widget's own rules stay in front, followed by a line break and the onboarding rules.
    QCOMPARE(styled.styleSheet(), QStringLiteral("QLabel { font-weight: bold; }\n") + once);
    vy::apply_onboarding_style(&styled);
    QCOMPARE(styled.styleSheet(), QStringLiteral("QLabel { font-weight: bold; }\n") + once);
}

// The full path: the storage settings are only kept while nobody is signed in, registration signs
// the administrator in, and then the kept settings are sent. The end of the test makes sure the
// typed passwords left no trace.
void TestOnboardingWizard::registrationWithStorage()
{
    if (!server_edition())
        QSKIP("the local edition has no storage page");
    // Started before anything is typed, so the log of the entire run is covered by the checks at
    // the end.
    const vy::test::LogCapture logs;
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open();
    pass_first_pages(wizard);
    QCOMPARE(page_of(wizard), QStringLiteral("storagePage"));
    QCOMPARE(nav(wizard), QStringLiteral("Назад:1 Сохранить:1 Отмена:1"));

    // The spaces around the host and the empty user are deliberate: the request checked below must
    // hold the trimmed host and the user "vy_app". The port differs from 5432 to show that the
    // typed one is sent.
    fill_storage(wizard, QStringLiteral(" db.lutik.local "), QStringLiteral("6432"), QStringLiteral("tenders"),
        QString(), DB_PASSWORD, SHARE);
    QCheckBox *show = child<QCheckBox>(wizard, "storageShowPasswordCheck");
    show->click();
    QCOMPARE(child<QLineEdit>(wizard, "storagePasswordEdit")->echoMode(), QLineEdit::Normal);
    show->click();
    QCOMPARE(child<QLineEdit>(wizard, "storagePasswordEdit")->echoMode(), QLineEdit::Password);
    // With complete inputs the button changes from "Сохранить" to "Далее", since there is no
    // account yet to save them under.
    QCOMPARE(nav(wizard), QStringLiteral("Назад:1 Далее:1 Отмена:1"));
    click(wizard, "wizardNextButton");
    QCOMPARE(page_of(wizard), QStringLiteral("summaryPage"));
    // The settings are held in the wizard until the registration gives it a session to send them
    // with.
    QVERIFY(wizard->has_pending_storage());
    QCOMPARE(label(wizard, "storageHintLabel"),
        QStringLiteral("Настройки сохранены. Они будут применены после регистрации."));
    QCOMPARE(nav(wizard), QStringLiteral("Назад:1 Создать:1 Отмена:1"));
    QCOMPARE(label(wizard, "summaryLabel"),
        QStringLiteral("Нажмите \"Создать\", чтобы создать организацию и администратора."));

    // Drops what was recorded so far, so the counts below cover only what pressing "Создать"
    // causes.
    m_stub.clear_requests();
    // The session manager's own load after the sign-in answers after the
    // wizard's save: the saved settings stand and the form shows them.
    CannedAnswer late_load = CannedAnswer::json(404, Json { { "detail", "Storage is not configured" } });
    // Long enough for the save to be answered first. The 404 then arrives last and must not wipe
    // the settings just saved.
    late_load.delay_ms = 800;
    m_stub.script("GET", STORAGE_PATH.toStdString(), late_load);
    QSignalSpy in(m_manager.get(), &AuthManager::logged_in);
    click(wizard, "wizardNextButton");
    QCOMPARE(label(wizard, "summaryLabel"), QStringLiteral("Создание организации и администратора..."));
    // Read right after the click: all three buttons are off, so the registration can be neither
    // repeated nor left halfway.
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Создать:0 Отмена:0"));
    QVERIFY(in.wait(20000));
    QCOMPARE(label(wizard, "summaryLabel"), QStringLiteral("Организация создана, выполнен вход"));
    // The wizard returns to the storage page by itself, because the outcome of the save is shown
    // there.
    QCOMPARE(page_of(wizard), QStringLiteral("storagePage"));
    QVERIFY(idle());
    // Cancel stays disabled after a registration: the organisation exists now, so "Готово" is the
    // way out.
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Готово:1 Отмена:0"));
    QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Настройки сохранены."));
    QVERIFY(boxes.seen.isEmpty());
    QVERIFY(manager().is_authenticated());
    QVERIFY(manager().is_admin());
    QCOMPARE(manager().email(), std::optional<QString>(VERA));

    const auto registered = m_stub.requests_to("/api/v1/auth/register_with_org");
    // Exactly one request: a second would try to create the organisation twice.
    QCOMPARE(registered.size(), size_t(1));
    const Json body = registered[0].json();
    QCOMPARE(QString::fromStdString(body.value("org_name", std::string())), QStringLiteral("ООО Лютик"));
    QCOMPARE(QString::fromStdString(body.value("inn", std::string())), QStringLiteral("7707083893"));
    QCOMPARE(QString::fromStdString(body.value("admin_email", std::string())), VERA);
    QCOMPARE(QString::fromStdString(body.value("password", std::string())), VERA_PASSWORD);
    QCOMPARE(QString::fromStdString(body.value("full_name", std::string())), QStringLiteral("Вера Иванова"));
    QVERIFY(body.contains("device_id"));

    // The settings went out after the sign-in, with the typed password.
    const auto saved = m_stub.requests_to(STORAGE_PATH.toStdString());
    // The manager's own load goes to the same path, so the save is picked out by its method.
    const auto put = std::find_if(saved.cbegin(), saved.cend(), [](const auto &r) { return r.method == "PUT"; });
    QVERIFY(put != saved.cend());
    // The save needs the new session, so it can only have been sent after the sign-in.
    QVERIFY(put->has_header("Authorization"));
    const Json sent = put->json();
    QCOMPARE(QString::fromStdString(sent.value("host", std::string())), QStringLiteral("db.lutik.local"));
    QCOMPARE(sent.value("port", 0), 6432);
    QCOMPARE(QString::fromStdString(sent.value("user", std::string())), QStringLiteral("vy_app"));
    QCOMPARE(QString::fromStdString(sent.value("password", std::string())), DB_PASSWORD);
    QCOMPARE(QString::fromStdString(sent.value("tender_share_path", std::string())), SHARE);
    // The settings are still complete although the delayed load reported none.
    QVERIFY(manager().org_storage_settings() && manager().org_storage_settings()->is_complete());
    QVERIFY(!manager().is_setup_required());
    // The form now shows what the server holds: a password, not its text.
    QCOMPARE(child<QLineEdit>(wizard, "storagePasswordEdit")->text(), QString());
    QCOMPARE(label(wizard, "storagePasswordStateLabel"), QStringLiteral("Пароль сохранен на сервере"));

    click(wizard, "wizardNextButton");
    QTRY_VERIFY(!wizard);
    // Waits for any remaining background work, so the search below sees the files in their final
    // state.
    QVERIFY(idle());
    // Neither a file of the home nor the credential store nor the log holds the database password.
    QCOMPARE(files_holding(m_sandbox.path(), DB_PASSWORD), QStringList());
    // The store may hold other entries of the session; only the database password must not be
    // among them.
    for (const QString &value : m_secrets->entries())
        QVERIFY(!value.contains(DB_PASSWORD));
    QVERIFY(!logs.contains(DB_PASSWORD));
    QVERIFY(!logs.contains(VERA_PASSWORD));
}

// The rows vary the outcome of the save and which of the two answers comes first.
void TestOnboardingWizard::registrationWaitsForItsSave_data()
{
    QTest::addColumn<int>("put_status"); // 204: saved with an empty answer
    QTest::addColumn<bool>("load_first"); // the session manager's own load answers before the save
    QTest::newRow("failed save after the load") << 500 << true;
    QTest::newRow("empty answer after the load") << 204 << true;
    QTest::newRow("empty answer before the load") << 204 << false;
}

// After the registration the wizard's save and the session manager's own
// load run side by side: only the save's answer says whether the settings
// were saved.
void TestOnboardingWizard::registrationWaitsForItsSave()
{
    if (!server_edition())
        QSKIP("the local edition has no storage page");
    QFETCH(int, put_status);
    QFETCH(bool, load_first);
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open();
    pass_first_pages(wizard);
    // An empty port still counts as complete input, so the click leads on to the summary page.
    fill_storage(
        wizard, QStringLiteral("db.lutik.local"), QString(), QStringLiteral("tenders"), QString(), DB_PASSWORD, SHARE);
    click(wizard, "wizardNextButton");
    QCOMPARE(page_of(wizard), QStringLiteral("summaryPage"));

    // A load that finds nothing configured, which contradicts the save and so shows whether the
    // wizard confuses the two.
    CannedAnswer load = CannedAnswer::json(404, Json { { "detail", "Storage is not configured" } });
    // The 204 has no body, so the settings to show and keep must come from what was sent, not from
    // the answer. The answer chosen by load_first is delayed by 1.5 s, so the other one arrives
    // first.
    CannedAnswer put = put_status == 204
        ? CannedAnswer::text(204, "")
        : CannedAnswer::json(put_status, Json { { "detail", "Хранилище недоступно" } });
    (load_first ? put : load).delay_ms = 1500;
    m_stub.script("GET", STORAGE_PATH.toStdString(), load);
    m_stub.script("PUT", STORAGE_PATH.toStdString(), put);
    QSignalSpy loaded(m_manager.get(), &AuthManager::org_storage_changed);
    QSignalSpy saved(m_manager.get(), &AuthManager::org_storage_saved);
    QSignalSpy failed(m_manager.get(), &AuthManager::org_storage_save_failed);
    click(wizard, "wizardNextButton");
    if (load_first) {
        QVERIFY(loaded.wait(20000));
        // The load has been answered, but neither outcome of the save has been reported, so the
        // wizard must still say that it is saving.
        QCOMPARE(saved.count() + failed.count(), 0);
        QCOMPARE(page_of(wizard), QStringLiteral("storagePage"));
        QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Сохраняем настройки хранилища..."));
        QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Готово:0 Отмена:0"));
    }
    // Counting both signals together waits for whichever outcome the row produces and also shows
    // that only one of them came.
    QTRY_COMPARE_WITH_TIMEOUT(saved.count() + failed.count(), 1, 20000);
    QVERIFY(idle());
    // Gives a late message box the chance to appear before the test states that there was none.
    QTest::qWait(50);
    if (put_status == 204) {
        QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Настройки сохранены."));
        QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Готово:1 Отмена:0"));
        QCOMPARE(boxes.seen, QStringList());
        // Once saved, the kept settings are dropped, so they cannot be sent again.
        QVERIFY(!wizard->has_pending_storage());
        QVERIFY(!manager().is_setup_required());
        click(wizard, "wizardNextButton");
        QTRY_VERIFY(!wizard);
        // The rest of the function concerns the failed save only.
        return;
    }

    // The failure is shown, and the page keeps what was typed.
    const QString message = failed.at(0).at(1).toString();
    QVERIFY(!message.isEmpty());
    // The expected text is taken from the signal, so the test requires box, label and signal to
    // agree without fixing the wording.
    QTRY_COMPARE(boxes.seen, QStringList { QStringLiteral("Хранилище|") + message });
    QCOMPARE(page_of(wizard), QStringLiteral("storagePage"));
    QCOMPARE(label(wizard, "storageHintLabel"), message);
    QCOMPARE(child<QLineEdit>(wizard, "storageHostEdit")->text(), QStringLiteral("db.lutik.local"));
    QCOMPARE(child<QLineEdit>(wizard, "storagePasswordEdit")->text(), DB_PASSWORD);
    // The settings stay pending after the failure, which is what makes the second try below
    // possible.
    QVERIFY(wizard->has_pending_storage());
    // "Сохранить" is back for another try, but cancel stays disabled because the organisation has
    // already been created.
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Сохранить:1 Отмена:0"));
    QVERIFY(manager().is_setup_required());
    // A later load changes nothing of it.
    manager().async_refresh_org_storage();
    QVERIFY(loaded.wait(20000));
    QCOMPARE(label(wizard, "storageHintLabel"), message);
    QCOMPARE(child<QLineEdit>(wizard, "storagePasswordEdit")->text(), DB_PASSWORD);
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Сохранить:1 Отмена:0"));

    // Sent again, the settings are saved.
    m_stub.clear_requests();
    // The scripted failure was used up by the first try, so the stub handles this save in its
    // regular way.
    click(wizard, "wizardNextButton");
    QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Сохраняем настройки хранилища..."));
    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, 20000);
    QVERIFY(idle());
    QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Настройки сохранены."));
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Готово:1 Отмена:0"));
    const auto puts = m_stub.requests_to(STORAGE_PATH.toStdString());
    // Counts every request to the path since the list was cleared, so it also shows that the retry
    // caused no extra load.
    QCOMPARE(puts.size(), size_t(1));
    QCOMPARE(QString::fromStdString(puts[0].json().value("password", std::string())), DB_PASSWORD);
    QVERIFY(!manager().is_setup_required());
    click(wizard, "wizardNextButton");
    QTRY_VERIFY(!wizard);
}

// A signed-in administrator's save, overtaken by a load someone else started
// later (the main window, say): the wizard waits for its save, and the saved
// settings stand.
void TestOnboardingWizard::adminSaveOutlivesALaterLoad()
{
    if (!server_edition())
        QSKIP("the local edition has no storage page");
    QVERIFY(sign_in(ANNA, ANNA_PASSWORD));
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open();
    // The load started by opening the wizard must end here. Otherwise it would use up the GET
    // answer scripted below, which is meant for the later refresh.
    QVERIFY(idle());
    fill_storage(wizard, QStringLiteral("db.romashka.local"), QString(), QStringLiteral("tenders"), QString(),
        DB_PASSWORD, SHARE);
    CannedAnswer put = CannedAnswer::text(204, "");
    // The save takes 1.5 s, so the refresh begins after it and is still answered before it.
    put.delay_ms = 1500;
    m_stub.script("PUT", STORAGE_PATH.toStdString(), put);
    m_stub.script(
        "GET", STORAGE_PATH.toStdString(), CannedAnswer::json(404, Json { { "detail", "Storage is not configured" } }));
    QSignalSpy loaded(m_manager.get(), &AuthManager::org_storage_changed);
    click(wizard, "wizardNextButton");
    QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Сохраняем настройки хранилища..."));
    QTest::qWait(200); // the save is on its way
    manager().async_refresh_org_storage();
    QVERIFY(loaded.wait(20000));
    QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Сохраняем настройки хранилища..."));
    // The load's answer must not unlock the buttons while the save is outstanding.
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Сохранить:0 Отмена:0"));

    QTRY_VERIFY_WITH_TIMEOUT(!wizard->is_busy(), 20000);
    QVERIFY(idle());
    QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Настройки сохранены."));
    // Unlike after a registration, cancel is available again: this administrator was signed in
    // before the wizard opened.
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Готово:1 Отмена:1"));
    QCOMPARE(boxes.seen, QStringList());
    const std::optional<vy::OrgStorageSettings> stored = manager().org_storage_settings();
    QVERIFY(stored && stored->is_complete());
    // The 204 brought no settings and the load reported none, so this host can only come from the
    // saved input.
    QCOMPARE(stored->storage_pg_host, std::optional<QString>(QStringLiteral("db.romashka.local")));
    click(wizard, "wizardNextButton");
    QTRY_VERIFY(!wizard);
}

// Registers without storage: the server edition asks once whether to skip it, the local one has no
// such page. In both, no storage settings may be sent.
void TestOnboardingWizard::registrationWithoutStorage()
{
    BoxAnswerer boxes;
    // One Yes, meant for the question about skipping the storage.
    boxes.answers = { true };
    QPointer<OnboardingWizard> wizard = open();
    type_text(child<QLineEdit>(wizard, "orgNameEdit"), QStringLiteral("ООО Лютик"));
    if (server_edition())
        type_text(child<QLineEdit>(wizard, "innEdit"), QStringLiteral("7707083893"));
    click(wizard, "wizardNextButton");
    type_text(child<QLineEdit>(wizard, "adminEmailEdit"), VERA);
    type_text(child<QLineEdit>(wizard, "adminPasswordEdit"), VERA_PASSWORD);
    type_text(child<QLineEdit>(wizard, "adminConfirmationEdit"), VERA_PASSWORD);
    click(wizard, "wizardNextButton");
    const QString skip = QStringLiteral(
        "Хранилище|Без подключения к хранилищу вы не сможете пользоваться программой, данные не будут сохраняться.");
    if (server_edition()) {
        QCOMPARE(page_of(wizard), QStringLiteral("storagePage"));
        // Clears the prefilled user; with only the host typed afterwards the inputs are
        // incomplete, and the next click asks instead of saving.
        child<QLineEdit>(wizard, "storageUserEdit")->clear();
        type_text(child<QLineEdit>(wizard, "storageHostEdit"), QStringLiteral("db.lutik.local"));
        click(wizard, "wizardNextButton"); // "Сохранить" with incomplete inputs asks to skip
        QTRY_COMPARE(boxes.seen, QStringList { skip });
        QVERIFY(!wizard->has_pending_storage());
    }
    QCOMPARE(page_of(wizard), QStringLiteral("summaryPage"));
    QSignalSpy in(m_manager.get(), &AuthManager::logged_in);
    click(wizard, "wizardNextButton"); // "Создать" does not ask again
    QVERIFY(in.wait(20000));
    QVERIFY(idle());
    QCOMPARE(boxes.seen, server_edition() ? QStringList { skip } : QStringList());
    // With nothing to save, the wizard stays on the summary after the sign-in instead of returning
    // to the storage page.
    QCOMPARE(page_of(wizard), QStringLiteral("summaryPage"));
    QCOMPARE(label(wizard, "summaryLabel"), QStringLiteral("Организация создана, выполнен вход"));
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Готово:1 Отмена:0"));
    const Json body = m_stub.requests_to("/api/v1/auth/register_with_org").at(0).json();
    // In the server edition the key holds the typed number, in the local one it must be present
    // and null. contains() comes first because reading a missing key of a const object is not
    // allowed.
    QCOMPARE(body.contains("inn") && body["inn"].is_null(), !server_edition()); // the local edition's empty INN
    QVERIFY(!body.contains("full_name")); // left out when not given
    QVERIFY(m_stub.requests_to("/api/v1/org/storage-config").size() <= 1); // at most the manager's own load
    for (const auto &r : m_stub.requests_to("/api/v1/org/storage-config"))
        QCOMPARE(QString::fromStdString(r.method), QStringLiteral("GET"));
    click(wizard, "wizardNextButton");
    QTRY_VERIFY(!wizard);
}

void TestOnboardingWizard::refusedRegistration_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("e-mail taken") << "taken";
    QTest::newRow("422") << "422";
    QTest::newRow("429") << "429";
    QTest::newRow("dropped connection") << "drop";
}

// A refused registration must show its reason, give the buttons back and leave nobody signed in.
// The row with the taken e-mail goes on to correct the address and register successfully.
void TestOnboardingWizard::refusedRegistration()
{
    QFETCH(QString, how);
    const std::string path = "/api/v1/auth/register_with_org";
    if (how == "422")
        m_stub.script("POST", path, CannedAnswer::json(422, Json { { "detail", "org_name is required" } }));
    else if (how == "429")
        m_stub.script("POST", path, CannedAnswer::json(429, Json { { "detail", "Too many requests" } }));
    else if (how == "drop") {
        CannedAnswer dropped;
        dropped.drop_connection = true;
        // Repeats without limit, so a second attempt at the request would be dropped as well.
        dropped.times = 0;
        m_stub.script("POST", path, dropped);
    }
    BoxAnswerer boxes;
    // Two answers, because the row that goes back passes the storage page twice and is asked about
    // skipping it each time.
    boxes.answers = { true, true };
    QPointer<OnboardingWizard> wizard = open();
    // ANNA is already known to the stub, so that row needs no scripted answer: the stub refuses
    // her address by itself.
    pass_first_pages(wizard, how == "taken" ? ANNA : VERA);
    if (server_edition())
        click(wizard, "wizardNextButton"); // skip the storage
    QCOMPARE(page_of(wizard), QStringLiteral("summaryPage"));
    // Forgets the question about skipping, so the list below holds only what the registration
    // caused.
    boxes.seen.clear();
    QSignalSpy failed(m_manager.get(), &AuthManager::auth_error);
    click(wizard, "wizardNextButton");
    QVERIFY(failed.wait(30000));
    // The box and the label are compared with the text of the signal, so the wording may change
    // without touching this test.
    const QString message = failed.at(0).at(0).toString();
    QVERIFY(!message.isEmpty());
    QTRY_COMPARE(boxes.seen, QStringList { "Настройка|" + message });
    QCOMPARE(label(wizard, "summaryLabel"), message);
    QCOMPARE(nav(wizard), QStringLiteral("Назад:1 Создать:1 Отмена:1"));
    QVERIFY(!manager().is_authenticated());
    QVERIFY(wizard->isVisible());
    // The other rows end here with the wizard still open; cleanup() removes it.
    if (how != "taken")
        return;
    // Back to the administrator, another e-mail, and the second try goes through.
    m_stub.clear_scripts();
    click(wizard, "wizardBackButton");
    // The server edition has the storage page between the summary and the administrator, hence one
    // more step back.
    if (server_edition())
        click(wizard, "wizardBackButton");
    QCOMPARE(page_of(wizard), QStringLiteral("administratorPage"));
    // Only the address is typed again: the next click succeeds because the page kept its other
    // inputs.
    retype(child<QLineEdit>(wizard, "adminEmailEdit"), VERA);
    click(wizard, "wizardNextButton");
    if (server_edition())
        click(wizard, "wizardNextButton"); // the storage page asks to skip again
    QSignalSpy in(m_manager.get(), &AuthManager::logged_in);
    click(wizard, "wizardNextButton");
    QVERIFY(in.wait(20000));
    QCOMPARE(manager().email(), std::optional<QString>(VERA));
    // The server edition shows the refusal and the second question about skipping, the local one
    // just the refusal.
    QCOMPARE(boxes.seen.size(), server_edition() ? 2 : 1);
}

// An administrator completes settings the server already holds in part. The session's settings
// decide between "Сохранить" and "Готово", not what is typed, and a password kept by the server
// need not be entered again.
void TestOnboardingWizard::storageInputsSignedIn()
{
    if (!server_edition())
        QSKIP("the local edition has no storage page");
    QVERIFY(sign_in(ANNA, ANNA_PASSWORD));
    // The server holds a password but no share path.
    m_stub.script("GET", STORAGE_PATH.toStdString(), CannedAnswer::json(200, storage_answer(false)));
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open();
    QVERIFY(idle());
    QLineEdit *password = child<QLineEdit>(wizard, "storagePasswordEdit");
    QCOMPARE(child<QLineEdit>(wizard, "storageHostEdit")->text(), QStringLiteral("db.romashka.local"));
    QCOMPARE(child<QLineEdit>(wizard, "storagePortEdit")->text(), QStringLiteral("5432"));
    QCOMPARE(label(wizard, "storagePasswordStateLabel"), QStringLiteral("Пароль сохранен на сервере"));
    // Locked because the server already holds a password; the change button is the way to enter
    // another.
    QVERIFY(!password->isEnabled());
    QVERIFY(child<QPushButton>(wizard, "storageChangePasswordButton")->isVisible());
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Сохранить:1 Отмена:1"));

    // Incomplete, then a port with a letter: the save stops at the port.
    click(wizard, "wizardNextButton");
    // value() gives an empty string while the list is still too short, so the retries can run
    // before the box has appeared.
    QTRY_COMPARE(
        boxes.seen.value(0), QStringLiteral("Хранилище|Заполните хост, базу данных и путь к тендерной папке."));
    type_text(child<QLineEdit>(wizard, "storageShareEdit"), SHARE);
    QCOMPARE(
        nav(wizard), QStringLiteral("Назад:0 Сохранить:1 Отмена:1")); // the session's settings are not complete yet
    retype(child<QLineEdit>(wizard, "storagePortEdit"), QStringLiteral("54a2"));
    click(wizard, "wizardNextButton");
    QTRY_COMPARE(boxes.seen.value(1), QStringLiteral("Хранилище|Порт должен быть числом"));
    // The test takes that port as 5432, but needs a typed password.
    click(wizard, "storageTestButton");
    QTRY_COMPARE(boxes.seen.value(2), QStringLiteral("Проверка|Укажите пароль для базы данных"));
    QVERIFY(!wizard->is_busy());

    // Saved without a password: the server keeps its own (and says so).
    retype(child<QLineEdit>(wizard, "storagePortEdit"), QStringLiteral("5433"));
    m_stub.script("PUT", STORAGE_PATH.toStdString(), CannedAnswer::json(200, storage_answer(true)));
    // Leaves the coming save as the only request to count.
    m_stub.clear_requests();
    click(wizard, "wizardNextButton");
    QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Сохраняем настройки хранилища..."));
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Сохранить:0 Отмена:0"));
    QVERIFY(idle());
    const auto puts = m_stub.requests_to(STORAGE_PATH.toStdString());
    QCOMPARE(puts.size(), size_t(1));
    // The key is left out altogether; an empty string could be taken for a new, empty password.
    QVERIFY(!puts[0].json().contains("password"));
    QCOMPARE(puts[0].json().value("port", 0), 5433);
    QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Настройки сохранены."));
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Готово:1 Отмена:1"));

    // "Изменить пароль" empties, unlocks and focuses the field; then a password is needed.
    wizard->activateWindow();
    click(wizard, "storageChangePasswordButton");
    QVERIFY(password->isEnabled());
    QCOMPARE(password->text(), QString());
    QTRY_VERIFY(password->hasFocus());
    QCOMPARE(label(wizard, "storagePasswordStateLabel"), QString());
    QVERIFY(!child<QPushButton>(wizard, "storageChangePasswordButton")->isVisible());
    // Still the three boxes from above: neither the save nor unlocking the password asked
    // anything.
    QCOMPARE(boxes.seen.size(), 3);
    click(wizard, "wizardNextButton"); // the session's settings are complete: "Готово" closes
    QTRY_VERIFY(!wizard);
}

void TestOnboardingWizard::memberView_data()
{
    QTest::addColumn<bool>("stored");
    QTest::newRow("no storage") << false;
    QTest::newRow("storage complete") << true;
}

// A member cannot edit the storage settings. Without any, the form gives way to a notice and only
// cancel works; with complete ones the form is shown read-only and "Готово" closes the wizard.
void TestOnboardingWizard::memberView()
{
    if (!server_edition())
        QSKIP("the local edition has no storage page");
    QFETCH(bool, stored);
    // Scripted before the sign-in and without a limit, since both the sign-in and the wizard load
    // the settings.
    if (stored)
        m_stub.script("GET", STORAGE_PATH.toStdString(), always(CannedAnswer::json(200, storage_answer(true))));
    QVERIFY(sign_in(MARK, MARK_PASSWORD));
    QVERIFY(!manager().is_admin());
    QPointer<OnboardingWizard> wizard = open();
    QVERIFY(idle());
    QWidget *form = child<QWidget>(wizard, "storageFormFields");
    QLabel *block = child<QLabel>(wizard, "storageBlockLabel");
    QCOMPARE(block->text(),
        QStringLiteral(
            "Хранилище организации не настроено. Попросите администратора настроить пути к БД и тендерной папке."));
    if (!stored) {
        QVERIFY(block->isVisible());
        QVERIFY(!form->isVisible());
        QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Сохранить:0 Отмена:1"));
        click(wizard, "wizardCancelButton");
    } else {
        QVERIFY(!block->isVisible());
        QVERIFY(form->isVisible());
        // Visible but disabled as a whole, so the member can read the values without changing
        // them.
        QVERIFY(!form->isEnabled());
        QVERIFY(!child<QPushButton>(wizard, "storageTestButton")->isEnabled());
        QCOMPARE(child<QLineEdit>(wizard, "storageShareEdit")->text(), SHARE);
        QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Готово:1 Отмена:1"));
        click(wizard, "wizardNextButton");
    }
    QTRY_VERIFY(!wizard);
}

// Takes an empty schema through the test, the set-up and a second test against a real database.
// The set-up is offered only after a test has found tables missing.
void TestOnboardingWizard::databaseTestAndSetUp()
{
    if (!server_edition())
        QSKIP("the local edition has no storage page");
    VY_REQUIRE_PG(pg);
    // Owns a schema and role for this test. The schema name goes into the environment on the next
    // line, where the application picks it up; being declared later, that setting is undone before
    // the owner goes.
    const vy::test::PgSchemaOwner owner(pg, QStringLiteral("wiz"));
    const EnvGuard schema("VY_ORG_SCHEMA", owner.schema().toUtf8());
    const vy::test::LogCapture logs;
    QVERIFY(sign_in(ANNA, ANNA_PASSWORD));
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open();
    QVERIFY(idle());
    fill_storage_for(wizard, pg, owner.role(), owner.password());
    QPushButton *init = child<QPushButton>(wizard, "storageInitButton");
    // Nothing has been tested yet, so there are no parameters the set-up could use.
    QVERIFY(!init->isEnabled());

    // An empty schema: the question names the eight tables; No leaves the hint.
    const QString missing = vy::get_required_org_tables(owner.schema()).join(QStringLiteral(", "));
    // Fixes the number of tables, which the success text further down repeats as "8/8".
    QCOMPARE(vy::get_required_org_tables(owner.schema()).size(), 8);
    const QString question
        = QStringLiteral("Подключение к PostgreSQL успешно, но база не инициализирована (нет таблиц: ") + missing
        + QStringLiteral(").");
    // No to creating the tables at once, so the set-up can be started from its own button later.
    boxes.answers = { false };
    click(wizard, "storageTestButton");
    QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Проверяем соединение..."));
    QVERIFY(!child<QPushButton>(wizard, "storageTestButton")->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(
        boxes.seen, QStringList { "Хранилище|" + question + " Создать таблицы и применить миграции?" }, 20000);
    QVERIFY(idle());
    QCOMPARE(label(wizard, "storageHintLabel"), question);
    QVERIFY(init->isEnabled());
    QVERIFY(logs.contains(QStringLiteral("Org DB test result ok=false type=schema_missing")));

    // The set-up takes the tested parameters, not the edited field; the retest reads the fields.
    retype(child<QLineEdit>(wizard, "storageDbnameEdit"), QStringLiteral("vy_no_such_db"));
    // The list is compared by position below, so the question from the first test has to go.
    boxes.seen.clear();
    boxes.answers = { true };
    click(wizard, "storageInitButton");
    // Three boxes in a row: the confirmation, the notice that the set-up succeeded, and the result
    // of the test that follows it.
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 3, 60000);
    QCOMPARE(boxes.seen.at(0),
        QStringLiteral("Хранилище|Инициализация создаст таблицы и применит миграции в выбранной базе. Продолжить?"));
    QCOMPARE(boxes.seen.at(1), QStringLiteral("Хранилище|База данных инициализирована"));
    const vy::OrgDbBindResult no_db
        = vy::test_org_db_connection(vy::OrgStorageConfig { { "host", pg.host }, { "port", pg.port },
            { "dbname", "vy_no_such_db" }, { "user", owner.role() }, { "password", owner.password() } });
    // The retest read the altered database name and failed, which proves that the successful
    // set-up before it used the parameters tested earlier.
    QCOMPARE(boxes.seen.at(2), "Проверка|" + no_db.message);
    QVERIFY(idle());
    // The last test failed to connect rather than finding tables missing, so the set-up is no
    // longer offered.
    QVERIFY(!init->isEnabled());

    // The right database again: the test passes with all tables.
    retype(child<QLineEdit>(wizard, "storageDbnameEdit"), pg.database);
    boxes.seen.clear();
    click(wizard, "storageTestButton");
    QTRY_COMPARE_WITH_TIMEOUT(
        boxes.seen, QStringList { "Проверка|Подключение к PostgreSQL успешно. Таблиц: 8/8." }, 20000);
    QVERIFY(idle());
    QCOMPARE(label(wizard, "storageHintLabel"), QStringLiteral("Подключение к PostgreSQL успешно. Таблиц: 8/8."));
    QVERIFY(!logs.contains(owner.password()));
    wizard->close();
    QTRY_VERIFY(!wizard);
    QCOMPARE(files_holding(m_sandbox.path(), owner.password()), QStringList());
}

void TestOnboardingWizard::databaseFailures_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("wrong password") << "password";
    QTest::newRow("refused port") << "refused";
    QTest::newRow("silent port") << "silent";
    QTest::newRow("host that does not resolve") << "host";
    QTest::newRow("database that does not exist") << "database";
}

// Each kind of connection failure must reach the user in the words of the database module, without
// freezing the window.
void TestOnboardingWizard::databaseFailures()
{
    if (!server_edition())
        QSKIP("the local edition has no storage page");
    VY_REQUIRE_PG(pg);
    QFETCH(QString, how);
    const vy::test::PgSchemaOwner owner(pg, QStringLiteral("wizf"));
    const EnvGuard schema("VY_ORG_SCHEMA", owner.schema().toUtf8());
    vy::test::SilentServer silent;
    // Starts from values that work; the branches below spoil a single one, so the failure has one
    // cause.
    QString host = pg.host;
    QString port = QString::number(pg.port);
    QString db = pg.database;
    QString password = owner.password();
    if (how == "password")
        password = QStringLiteral("wrong-Пароль");
    else if (how == "refused")
        port = QString::number(vy::test::refused_local_port());
    else if (how == "silent")
        port = QString::number(silent.port());
    else if (how == "host")
        host = QStringLiteral("no-such-host.invalid");
    else
        db = QStringLiteral("vy_no_such_db");
    // What the organisation database module says for it.
    const vy::OrgDbBindResult expected = vy::test_org_db_connection(vy::OrgStorageConfig { { "host", host },
        { "port", port.toInt() }, { "dbname", db }, { "user", owner.role() }, { "password", password } });
    // Makes sure the direct call failed with a text, as the wizard's box is compared with that
    // text afterwards.
    QVERIFY(!expected.ok);
    QVERIFY(!expected.message.isEmpty());

    QVERIFY(sign_in(ANNA, ANNA_PASSWORD));
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open();
    QVERIFY(idle());
    fill_storage(wizard, host, port, db, owner.role(), password, SHARE);
    // The window keeps answering while the test runs.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // The timer fires in the window's own thread, so ticks can only grow while the event loop is
    // running.
    ticker.start(50);
    QElapsedTimer clock;
    // Started after the direct call above, so the waiting time of that call is not counted.
    clock.start();
    click(wizard, "storageTestButton");
    QVERIFY(wizard->is_busy());
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen, QStringList { "Проверка|" + expected.message }, 20000);
    if (how == "silent") {
        QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        // More than 20 ticks means over a second of live event loop during the wait; a blocked
        // window would give almost none.
        QVERIFY2(ticks > 20, qPrintable(QString::number(ticks))); // about 60 in the 3 s of waiting
    }
    QVERIFY(idle());
    QCOMPARE(label(wizard, "storageHintLabel"), expected.message);
    QVERIFY(!wizard->is_busy());
    QVERIFY(child<QPushButton>(wizard, "storageTestButton")->isEnabled());
    wizard->close();
}

// With complete stored settings the button reads "Готово", but after a test that found tables
// missing it first asks whether to go on without them.
void TestOnboardingWizard::adminDoneAsksAboutMissingTables()
{
    if (!server_edition())
        QSKIP("the local edition has no storage page");
    VY_REQUIRE_PG(pg);
    const vy::test::PgSchemaOwner owner(pg, QStringLiteral("wizd"));
    const EnvGuard schema("VY_ORG_SCHEMA", owner.schema().toUtf8());
    m_stub.script("GET", STORAGE_PATH.toStdString(), always(CannedAnswer::json(200, storage_answer(true))));
    QVERIFY(sign_in(ANNA, ANNA_PASSWORD));
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open();
    QVERIFY(idle());
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Готово:1 Отмена:1"));
    // Unlocks the password field, which fill_storage() would otherwise skip because the server
    // holds a password.
    click(wizard, "storageChangePasswordButton");
    fill_storage_for(wizard, pg, owner.role(), owner.password());
    boxes.answers = { false };
    click(wizard, "storageTestButton");
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 20000);
    QVERIFY(idle());
    const QString text = QStringLiteral("Подключение к PostgreSQL успешно, но база не инициализирована (нет таблиц: ")
        + vy::get_required_org_tables(owner.schema()).join(QStringLiteral(", "))
        + QStringLiteral("). Продолжить без инициализации?");
    // First No, which keeps the wizard open, then Yes, which closes it.
    boxes.answers = { false, true };
    click(wizard, "wizardNextButton");
    QTRY_COMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen.at(1), "Хранилище|" + text);
    QVERIFY(wizard);
    click(wizard, "wizardNextButton");
    QTRY_COMPARE(boxes.seen.size(), 3);
    QTRY_VERIFY(!wizard);
}

// In required mode the wizard can be left only by completing the settings or by agreeing to quit
// the application. Each way of closing is tried, both idle and during a save.
void TestOnboardingWizard::requiredMode()
{
    if (!server_edition())
        QSKIP("setup is required only where the organisation needs storage");
    QVERIFY(sign_in(ANNA, ANNA_PASSWORD));
    QVERIFY(manager().is_setup_required());
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open(true);
    int quits = 0;
    // Counts the requests to quit; really quitting would end the test run.
    wizard->set_quit_handler([&] { ++quits; });
    QVERIFY(idle());
    QCOMPARE(nav(wizard), QStringLiteral("Назад:0 Сохранить:1 Выйти:1"));
    const QString question = QStringLiteral("Настройка обязательна|Настройка не завершена. Выйти из приложения?");

    // Escape, the close button and "Выйти" ask; No stays.
    QTest::keyClick(wizard, Qt::Key_Escape);
    QTRY_COMPARE(boxes.seen, QStringList { question });
    QVERIFY(wizard && wizard->isVisible());
    // No answers were set up, so the question gets No and the wizard must refuse to close.
    wizard->close();
    QTRY_COMPARE(boxes.seen.size(), 2);
    QVERIFY(wizard && wizard->isVisible());
    wizard->accept(); // ignored while setup is required
    QVERIFY(wizard && wizard->isVisible());
    QCOMPARE(boxes.seen.size(), 2);

    // While busy nothing is asked: a save that answers late.
    CannedAnswer late = CannedAnswer::text(204, "");
    // Keeps the save outstanding long enough to try closing in the meantime.
    late.delay_ms = 1500;
    m_stub.script("PUT", STORAGE_PATH.toStdString(), late);
    fill_storage(wizard, QStringLiteral("db.romashka.local"), QString(), QStringLiteral("tenders"), QString(),
        DB_PASSWORD, SHARE);
    click(wizard, "wizardNextButton");
    QVERIFY(wizard->is_busy());
    QTest::keyClick(wizard, Qt::Key_Escape);
    wizard->close();
    // A question would have been shown and recorded by now.
    QTest::qWait(100);
    QCOMPARE(boxes.seen.size(), 2);
    // The complete answer closes the wizard by itself.
    QTRY_VERIFY_WITH_TIMEOUT(!wizard, 20000);
    QVERIFY(!manager().is_setup_required());
    // Finishing the set-up closes the wizard without going through the quit handler.
    QCOMPARE(quits, 0);

    // Yes quits.
    m_stub.script("GET", STORAGE_PATH.toStdString(), always(CannedAnswer::json(200, storage_answer(false))));
    manager().async_refresh_org_storage();
    QVERIFY(idle());
    QVERIFY(manager().is_setup_required());
    QPointer<OnboardingWizard> again = open(true);
    again->set_quit_handler([&] { ++quits; });
    QVERIFY(idle());
    boxes.seen.clear();
    boxes.answers = { true };
    click(again, "wizardCancelButton");
    QTRY_COMPARE(boxes.seen, QStringList { question });
    // The handler was called once for the Yes, and the wizard closes as well.
    QCOMPARE(quits, 1);
    QTRY_VERIFY(!again);
}

// A second close while the exit question is open asks nothing more.
void TestOnboardingWizard::exitQuestionAskedOnce()
{
    if (!server_edition())
        QSKIP("setup is required only where the organisation needs storage");
    QVERIFY(sign_in(ANNA, ANNA_PASSWORD));
    QPointer<OnboardingWizard> wizard = open(true);
    // An empty handler, so that no path of this test can end the application.
    wizard->set_quit_handler([] {});
    QVERIFY(idle());
    int questions = 0;
    int open_boxes = 0;
    // Answers the question itself instead of using BoxAnswerer, because it has to act while the
    // box is still open.
    QTimer answerer;
    answerer.setInterval(15);
    connect(&answerer, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // Until the box is really on the screen there is nothing to answer; the next tick looks
        // again.
        if (!box || !box->isVisible())
            return;
        ++questions;
        if (wizard)
            wizard->reject(); // the close button pressed again behind the question
        // Counts the message boxes visible after the second close. Two would mean the question had
        // been asked again on top of the first.
        for (QWidget *w : QApplication::topLevelWidgets())
            open_boxes += qobject_cast<QMessageBox *>(w) && w->isVisible() ? 1 : 0;
        // Found by object name, so the caption of the button may change.
        box->findChild<QPushButton *>(QLatin1String(vy::kAskYesNoNoName))->click();
    });
    answerer.start();
    click(wizard, "wizardCancelButton");
    QTRY_COMPARE(questions, 1);
    // Leaves time for a delayed second question before the count is checked again.
    QTest::qWait(100);
    QCOMPARE(questions, 1);
    QCOMPARE(open_boxes, 1);
    QVERIFY(wizard && wizard->isVisible());
    // Ends the wizard directly: reject() would ask the question once more.
    wizard->done(QDialog::Rejected);
}

void TestOnboardingWizard::closingDuringWork_data()
{
    QTest::addColumn<bool>("setup");
    QTest::newRow("test") << false;
    QTest::newRow("set-up") << true;
}

// Outside required mode the wizard may be closed while it works. The task then finishes on its
// own, and its result must neither open a box nor touch the deleted wizard.
void TestOnboardingWizard::closingDuringWork()
{
    if (!server_edition())
        QSKIP("the local edition has no storage page");
    QFETCH(bool, setup);
    QVERIFY(sign_in(ANNA, ANNA_PASSWORD));
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open();
    QVERIFY(idle());
    // Held by pointer because only the set-up row creates them. The owner is declared first, so
    // the environment is restored before the schema goes.
    std::unique_ptr<vy::test::PgSchemaOwner> owner;
    std::unique_ptr<EnvGuard> schema;
    vy::test::SilentServer silent;
    if (setup) {
        const auto pg = vy::test::pg_server();
        if (!pg)
            QSKIP("the set-up needs the PostgreSQL cluster");
        owner = std::make_unique<vy::test::PgSchemaOwner>(*pg, QStringLiteral("wizc"));
        schema = std::make_unique<EnvGuard>("VY_ORG_SCHEMA", owner->schema().toUtf8());
        fill_storage_for(wizard, *pg, owner->role(), owner->password());
        // Yes to creating the tables, asked after the test finds the schema empty.
        boxes.answers = { true };
        click(wizard, "storageTestButton");
        // The question's Yes starts the set-up; close as soon as it runs.
        QTRY_VERIFY_WITH_TIMEOUT(vy::active_task_snapshot().contains(QVariant(QStringLiteral("storage_init"))), 20000);
    } else {
        // The silent server keeps the connection test waiting, which leaves time to close the
        // wizard during it.
        fill_storage(wizard, QStringLiteral("127.0.0.1"), QString::number(silent.port()), QStringLiteral("tenders"),
            QString(), DB_PASSWORD, SHARE);
        click(wizard, "storageTestButton");
        // The connection has arrived, so the test is really under way when the wizard is closed.
        QTRY_VERIFY(silent.has_connection());
    }
    QVERIFY(wizard->is_busy());
    // Taken before closing, so that any box added by the late answer shows as a difference.
    const int seen = boxes.seen.size();
    wizard->close();
    QTRY_VERIFY(!wizard);
    QVERIFY(idle()); // the late answer arrives and is dropped
    QTest::qWait(100);
    QCOMPARE(boxes.seen.size(), seen);
    QCOMPARE(files_holding(m_sandbox.path(), DB_PASSWORD), QStringList());
}

// Covers the wizard started from the sign-in dialog: registering signs the user in and closes the
// dialog, while the wizard stays open until its last button is pressed.
void TestOnboardingWizard::openedFromTheSignInDialog()
{
    BoxAnswerer boxes;
    boxes.answers = { true };
    // The dialog gets the wizard through this function and passes a parent, so the wizard here is
    // a child of the dialog, unlike those made by open().
    vy::LoginDialog login(manager(), nullptr,
        [](AuthManager &auth, QWidget *parent) -> QDialog * { return new OnboardingWizard(auth, parent); });
    login.show();
    // The wizard runs its own loop inside the button's click: it is driven
    // from a timer that finds it there.
    bool login_closed = false;
    bool wizard_stayed = false;
    QString buttons_after;
    QTimer driver;
    driver.setInterval(20);
    connect(&driver, &QTimer::timeout, this, [&] {
        auto *wizard = qobject_cast<OnboardingWizard *>(QApplication::activeModalWidget());
        if (!wizard)
            return;
        // The waits below run nested event loops in which the timer would fire again and start a
        // second pass.
        driver.stop();
        // The wizard may be deleted during those waits, so it is checked through this pointer
        // afterwards.
        QPointer<OnboardingWizard> guard(wizard);
        pass_first_pages(wizard);
        if (server_edition())
            click(wizard, "wizardNextButton"); // skip the storage: Yes
        QSignalSpy in(m_manager.get(), &AuthManager::logged_in);
        click(wizard, "wizardNextButton");
        if (!in.wait(20000))
            return;
        // The dialog must close while the wizard is still running its loop, which the next line
        // confirms.
        login_closed = QTest::qWaitFor([&] { return !login.isVisible(); }, 5000);
        wizard_stayed = guard && guard->isVisible();
        (void)QTest::qWaitFor([&] { return guard && !guard->is_busy(); }, 5000);
        if (guard) {
            buttons_after = nav(guard);
            // Pressing "Готово" ends the wizard's loop and lets the click that opened it return.
            click(guard, "wizardNextButton");
        }
    });
    driver.start();
    login.findChild<QPushButton *>(QStringLiteral("wizardButton"))->click(); // returns when the wizard closed
    QVERIFY(login_closed);
    QCOMPARE(login.result(), int(QDialog::Accepted));
    QVERIFY(wizard_stayed);
    QCOMPARE(buttons_after, QStringLiteral("Назад:0 Готово:1 Отмена:0"));
    QVERIFY(manager().is_authenticated());
    // The dialog itself is still alive here, so the wizard must have been deleted on its own and
    // not along with its parent.
    QTRY_VERIFY(login.findChildren<OnboardingWizard *>().isEmpty());
}

// Opened at its own size, the wizard grows with a storage outcome of several
// lines rather than laying it over its buttons.
void TestOnboardingWizard::longStorageHintStaysAboveTheButtons()
{
    if (!server_edition())
        QSKIP("the local edition has no storage page");
    BoxAnswerer boxes;
    QPointer<OnboardingWizard> wizard = open();
    // Replaces the fixed size given by open() with the wizard's own, as extra room could hide a
    // hint that does not fit.
    wizard->resize(wizard->sizeHint());
    pass_first_pages(wizard);
    QCOMPARE(page_of(wizard), QStringLiteral("storagePage"));
    auto *form = wizard->findChild<vy::OrgStorageFormWidget *>();
    QVERIFY(form);
    // Sets the text directly, which gives a hint of several lines without needing a failed
    // connection.
    form->set_hint(QStringLiteral("Не удалось подключиться к базе данных организации: сервер 127.0.0.1:1 не отвечает "
                                  "или отклонил соединение. Проверьте адрес сервера, порт и доступность сети, затем "
                                  "повторите проверку соединения."));
    // Lets the layout react to the longer text before anything is measured.
    QApplication::processEvents();
    const QLabel *hint = child<QLabel>(wizard, "storageHintLabel");
    // A window's new size may come back from the window system later.
    QTRY_VERIFY_WITH_TIMEOUT(hint->height() >= hint->heightForWidth(hint->width()), 2000);
    // Both positions are converted to the wizard's coordinates, since label and button have
    // different parents.
    const QRect shown(hint->mapTo(wizard.data(), QPoint(0, 0)), hint->size());
    const int buttons_top = child<QPushButton>(wizard, "wizardNextButton")->mapTo(wizard.data(), QPoint(0, 0)).y();
    // Repeats the condition waited for above, this time printing the heights if it fails.
    QVERIFY2(hint->height() >= hint->heightForWidth(hint->width()),
        qPrintable(QStringLiteral("%1 of %2 px").arg(hint->height()).arg(hint->heightForWidth(hint->width()))));
    // bottom() is the last row of pixels inside the label: one starting at 400 and 48 high ends at
    // 447, so buttons beginning at 448 do not overlap it.
    QVERIFY2(shown.bottom() < buttons_top,
        qPrintable(
            QStringLiteral("the hint ends at %1, the buttons begin at %2").arg(shown.bottom()).arg(buttons_top)));
    wizard->close();
}

// Supplies main() with a QApplication. The .moc file is included below because a class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestOnboardingWizard)
#include "tst_onboarding_wizard.moc"
