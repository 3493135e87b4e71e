// The server edition's road end to end, as a new user of an organisation
// walks it: the sign-in dialog from the window's header, the switch to the
// user's file, the organisation password prompt, the binding of the
// organisation's PostgreSQL workspace and its loading; a second client that
// learns of a new project through the change notification; the sign-out
// that leaves nothing behind; and the failures on the way.
//
// With VY_ROAD_SCREENS_DIR set (and a real display), the sign-in dialog, the
// password prompt and the signed-in window are saved there as PNG files.

#include "app/app_context.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "fake_secret_store.h"
#include "log/log.h"
#include "log_capture.h"
#include "modules/auth/view/login_dialog.h"
#include "modules/auth/view/onboarding_wizard.h"
#include "modules/core/auth_manager.h"
#include "modules/core/connectivity.h"
#include "modules/core/task_pool.h"
#include "org_user_fixture.h"
#include "ui/account_header.h"
#include "ui/main_window.h"
#include "ui/org_storage_binding.h"
#include "ui/workspace_binding.h"
#include "ui/workspace_reload.h"
#include "window_test_support.h"

#include <QAbstractItemView>
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QDirIterator>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

using vy::test::EnvGuard;
using vy::test::WindowKind;

namespace {

constexpr int kLong = 30000; // generous limit for anything that crosses a server

const QString kAnna = QStringLiteral("anna@example.ru"); // organisation with a working database
const QString kBoris = QStringLiteral("boris@example.ru"); // organisation whose database fails
const QString kPassword = QStringLiteral("Secret-Pass-1");
const QString kTitle = QStringLiteral("Хранилище организации");
const QString kSeededNumber = QStringLiteral("0373200000125000001");
const QString kCreatedNumber = QStringLiteral("0373200000125000002");
const QString kDetail = QStringLiteral("Сервис временно недоступен"); // what a failing stand-in says

struct Seen {
    QString kind; // "login", "password", "box" or "other"
    QString title;
    QString text; // a box's text, else the dialog's labels joined by "\n"
    QString parent; // the object name of the window it opened over
};

void shoot(const QString &name, QWidget *widget)
{
    const QString dir = qEnvironmentVariable("VY_ROAD_SCREENS_DIR");
    if (dir.isEmpty() || !widget)
        return;
    QTest::qWait(300); // let the window system draw it
    const QPixmap shot = QGuiApplication::platformName() == QLatin1String("xcb")
        ? QGuiApplication::primaryScreen()->grabWindow(0)
        : widget->grab();
    QDir().mkpath(dir);
    shot.save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

QPushButton *button_with_text(QWidget *dialog, const QString &text)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// Answers every modal widget of the road as a user would: types the e-mail
// and password into the sign-in dialog (and cancels it when it comes back
// after a failure), types the organisation password into its prompt, and
// closes every message box. Records each.
class RoadAnswerer {
public:
    RoadAnswerer(QString email, QString org_password)
        : m_email(std::move(email))
        , m_org_password(std::move(org_password))
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    QList<Seen> of_kind(const QString &kind) const
    {
        QList<Seen> out;
        for (const Seen &s : m_seen) {
            if (s.kind == kind)
                out << s;
        }
        return out;
    }
    // Called right after the password prompt was answered.
    std::function<void()> on_prompt_answered;
    // Modal widgets the test drives itself (the set-up wizard, the settings
    // dialog): left open when this answers true.
    std::function<bool(QWidget *)> leave_open;
    // How many of the first password prompts the user cancels.
    int prompts_to_cancel = 0;

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == m_current)
            return;
        m_current = modal;
        if (leave_open && leave_open(modal))
            return;
        Seen seen { QStringLiteral("other"), modal->windowTitle(), {},
            modal->parentWidget() ? modal->parentWidget()->window()->objectName() : QString() };
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            seen.kind = QStringLiteral("box");
            seen.text = box->text();
            m_seen << seen;
            box->close();
            return;
        }
        QStringList texts;
        for (const QLabel *label : modal->findChildren<QLabel *>())
            texts << label->text();
        seen.text = texts.join(QLatin1Char('\n'));
        if (auto *login = qobject_cast<vy::LoginDialog *>(modal)) {
            seen.kind = QStringLiteral("login");
            m_seen << seen;
            answer_login(login);
            return;
        }
        if (auto *field = modal->findChild<QLineEdit *>(QStringLiteral("orgPasswordEdit"))) {
            seen.kind = QStringLiteral("password");
            m_seen << seen;
            answer_prompt(modal, field);
            return;
        }
        m_seen << seen;
        modal->close();
    }

    void answer_login(vy::LoginDialog *dialog)
    {
        if (m_login_tried) {
            // Back after a failure: the user gives up.
            dialog->findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
            return;
        }
        m_login_tried = true;
        QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("emailEdit")), m_email);
        QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit")), kPassword);
        shoot(QStringLiteral("sign-in-dialog"), dialog);
        dialog->findChild<QPushButton *>(QStringLiteral("loginButton"))->click();
    }

    void answer_prompt(QWidget *prompt, QLineEdit *field)
    {
        if (prompts_to_cancel > 0) {
            --prompts_to_cancel;
            button_with_text(prompt, QStringLiteral("Отмена"))->click();
            return;
        }
        QTest::keyClicks(field, m_org_password);
        shoot(QStringLiteral("org-password-prompt"), prompt);
        button_with_text(prompt, QStringLiteral("ОК"))->click();
        if (on_prompt_answered)
            on_prompt_answered();
    }

    QString m_email;
    QString m_org_password;
    bool m_login_tried = false;
    QPointer<QWidget> m_current;
    QList<Seen> m_seen;
    QTimer m_timer;
};

// The second client: the probe program bound to the same organisation
// database, run with a home of its own.
class SecondClient {
public:
    SecondClient(const vy::test::OrgWorkspaceSchema &org, const QString &watched_number)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" }) {
            const QString folder = m_home.filePath(QString::fromLatin1(name));
            QDir().mkpath(folder);
            env.insert(QString::fromLatin1(name), folder);
        }
        for (const char *name : { "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "LOCALAPPDATA", "APPDATA", "VY_LOG_DIR" })
            env.remove(QString::fromLatin1(name));
        const vy::test::StorageTarget target = org.target();
        env.insert(QStringLiteral("VY_PROBE_HOST"), target.host);
        env.insert(QStringLiteral("VY_PROBE_PORT"), QString::number(target.port));
        env.insert(QStringLiteral("VY_PROBE_DBNAME"), target.dbname);
        env.insert(QStringLiteral("VY_PROBE_USER"), target.user);
        env.insert(QStringLiteral("VY_PROBE_NUMBER"), watched_number);
        env.insert(QStringLiteral("VY_ORG_SCHEMA"), org.name());
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            m_lines += QString::fromUtf8(m_process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        });
        m_process.start(QStringLiteral(VY_ROAD_PROBE_PATH), {});
        m_process.write((org.password() + QLatin1Char('\n')).toUtf8());
        m_process.closeWriteChannel();
    }
    ~SecondClient()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool said(const QString &prefix) const
    {
        return std::any_of(m_lines.begin(), m_lines.end(), [&](const QString &l) { return l.startsWith(prefix); });
    }
    const QStringList &lines() const { return m_lines; }
    QProcess &process() { return m_process; }

private:
    QTemporaryDir m_home;
    QProcess m_process;
    QStringList m_lines;
};

// The item of the window's "Файл" menu that reads `text`.
QAction *file_menu_action(QMainWindow &window, const QString &text)
{
    for (QAction *top : window.menuBar()->actions()) {
        if (top->text() != QStringLiteral("Файл") || !top->menu())
            continue;
        for (QAction *action : top->menu()->actions()) {
            if (action->text() == text)
                return action;
        }
    }
    return nullptr;
}

bool has_number(const vy::ProjectList &projects, const QString &number)
{
    return std::any_of(projects.begin(), projects.end(), [&](const vy::Project &p) { return p.number == number; });
}

// Whether a table on the page shows `text` in one of its cells.
bool page_shows(QWidget *page, const QString &text)
{
    for (const QAbstractItemView *view : page->findChildren<QAbstractItemView *>()) {
        const QAbstractItemModel *model = view->model();
        for (int row = 0; model && row < model->rowCount(); ++row) {
            for (int column = 0; column < model->columnCount(); ++column) {
                if (model->index(row, column).data().toString() == text)
                    return true;
            }
        }
    }
    return false;
}

} // namespace

class TestServerEditionRoad : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    vy::test::LocalBackendEnv m_localBackend;
    EnvGuard m_orgPassword { "VY_ORG_DB_PASSWORD", std::nullopt };
    EnvGuard m_orgInit { "VY_ORG_DB_INIT", std::nullopt };
    vy::stub::BackendStub m_stub;
    std::shared_ptr<vy::test::FakeSecretStore> m_secrets = std::make_shared<vy::test::FakeSecretStore>();
    std::unique_ptr<vy::ScopedSecretStore> m_store;
    // One window per test; it lives until the session it saw is signed out,
    // since the window is what tears the workspace down.
    std::unique_ptr<vy::MainWindowBase> m_window;

    vy::AppContext &context() { return static_cast<vy::AppContext &>(m_env.context(WindowKind::Server)); }

    static bool idle()
    {
        const bool done = QTest::qWaitFor([] { return vy::active_task_snapshot().isEmpty(); }, kLong);
        QCoreApplication::processEvents();
        return done;
    }

    std::optional<vy::OrgStorageFingerprint> fingerprint() const
    {
        return static_cast<vy::MainWindow &>(*m_window).binding()._org_storage_fingerprint();
    }

    static QString user_id() { return vy::get_auth_manager().current_user_info().value_or(vy::UserInfo {}).id_text(); }
    static QString org_id()
    {
        return vy::get_auth_manager().current_user_info().value_or(vy::UserInfo {}).org_id.value_or(QString());
    }

    // Session secrets and organisation passwords the credential store holds.
    QStringList held_secrets() const
    {
        QStringList keys;
        for (const QString &key : m_secrets->entries().keys()) {
            if (key.startsWith(QLatin1String("org-db-password:")) || key.endsWith(QLatin1String(":access_token"))
                || key.endsWith(QLatin1String(":refresh_token")) || key.endsWith(QLatin1String(":session_id")))
                keys << key;
        }
        return keys;
    }

    // Neither a log record nor any file under the private home holds a secret.
    void verify_no_secret_leaked(const vy::test::LogCapture &capture, const QStringList &secrets)
    {
        vy::log::flush_logs();
        for (const auto &record : capture.records()) {
            for (const QString &secret : secrets)
                QVERIFY2(!record.message.contains(secret), qPrintable(QStringLiteral("log: ") + record.message));
        }
        QDirIterator files(m_env.sandbox().path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        const QString log_folder = m_env.sandbox().file(QStringLiteral("logs"));
        bool log_file_read = false;
        while (files.hasNext()) {
            const QString path = files.next();
            const QByteArray content = vy::test::read_file(path);
            log_file_read = log_file_read || (path.startsWith(log_folder) && !content.isEmpty());
            for (const QString &secret : secrets)
                QVERIFY2(!content.contains(secret.toUtf8()), qPrintable(QStringLiteral("file: ") + path));
        }
        QVERIFY(log_file_read);
    }

    // Nothing of an organisation workspace is left bound.
    void verify_unbound()
    {
        vy::AppContext &ctx = context();
        QVERIFY(!ctx.is_org_connected());
        QVERIFY(!ctx.org_engine);
        QVERIFY(!ctx.org_session_factory);
        QCOMPARE(ctx.workspace_session_factory->vy_db_role(), QStringLiteral("local"));
        QVERIFY(!ctx.realtime()->listener());
        QCOMPARE(fingerprint(), std::nullopt);
    }

    // The sign-in from the header, typed; returns once the workspace is bound.
    void sign_in_and_bind(vy::MainWindowBase &window, RoadAnswerer &answerer)
    {
        window.header()->auth_action_button()->click(); // returns when the sign-in dialog closed
        QTRY_VERIFY_WITH_TIMEOUT(context().is_org_connected(), kLong);
        QCOMPARE(answerer.of_kind(QStringLiteral("login")).size(), 1);
        QCOMPARE(answerer.of_kind(QStringLiteral("password")).size(), 1);
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void newUserReachesTheOrganisationWorkspace();
    void newOrganisationFromTheWizardEndsOnce();
    void settingsOpenedUnboundSayWhyThePasswordIsAsked();
    void signOutLeavesNothingBehind_data();
    void signOutLeavesNothingBehind();
    void backendFailsOnTheRoad_data();
    void backendFailsOnTheRoad();
    void databaseFailsOnTheRoad_data();
    void databaseFailsOnTheRoad();
};

void TestServerEditionRoad::initTestCase()
{
    vy::log::init_logging(true, m_env.sandbox().file(QStringLiteral("logs")));
    vy::set_data_directory(m_env.sandbox().file(QStringLiteral("vornaly-data")));
    m_stub.start();
    vy::test::write_file(
        vy::get_config_path(), nlohmann::ordered_json { { "api_base_url", m_stub.base_url() } }.dump().c_str());
    m_store = std::make_unique<vy::ScopedSecretStore>(m_secrets);
    m_stub.add_user(kAnna.toStdString(), kPassword.toStdString(), "Анна", "ООО Ромашка", "admin");
    m_stub.add_user(kBoris.toStdString(), kPassword.toStdString(), "Борис", "ООО Лютик", "admin");
    // Retried requests need not wait between attempts here.
    vy::get_auth_manager().backend_client()->set_retry_sleep([](double) {});
}

void TestServerEditionRoad::init()
{
    m_window = m_env.window(WindowKind::Server);
    m_window->show();
}

void TestServerEditionRoad::cleanup()
{
    QVERIFY(idle());
    m_stub.clear_scripts();
    if (vy::get_auth_manager().is_authenticated())
        vy::get_auth_manager().logout();
    QVERIFY(idle());
    m_window.reset();
    vy::get_connectivity_manager().mark_online();
    vy::set_wipe_on_logout(false);
}

void TestServerEditionRoad::newUserReachesTheOrganisationWorkspace()
{
    VY_REQUIRE_PG(pg);
    vy::test::OrgWorkspaceSchema org(pg);
    org.seed_project(
        { { QStringLiteral("number"), kSeededNumber }, { QStringLiteral("name"), QStringLiteral("Поставка бумаги") },
            { QStringLiteral("tender_type"), QStringLiteral("Аукцион") } });
    vy::test::put_org_storage(m_stub, kAnna, org.target());

    QVERIFY(idle()); // the capture is attached while no worker logs
    vy::test::LogCapture capture;
    QSignalSpy ready(&context(), &vy::AppContext::workspace_data_ready);
    vy::MainWindowBase *window = m_window.get();
    const QString guest_file = vy::get_db_path_for_user(std::nullopt);
    QCOMPARE(context().db_context->current_path(), guest_file);

    RoadAnswerer answerer(kAnna, org.password());
    sign_in_and_bind(*window, answerer);
    if (QTest::currentTestFailed())
        return;

    // The prompt named the server and the database.
    const Seen prompt = answerer.of_kind(QStringLiteral("password")).first();
    QCOMPARE(prompt.title, kTitle);
    QVERIFY2(
        prompt.text.contains(QStringLiteral("Введите пароль для базы данных организации.")), qPrintable(prompt.text));
    QVERIFY2(prompt.text.contains(QStringLiteral("Сервер: %1:%2").arg(pg.host).arg(pg.port)), qPrintable(prompt.text));
    QVERIFY2(prompt.text.contains(QStringLiteral("База: ") + pg.database), qPrintable(prompt.text));

    // The user's own file, the organisation workspace, readiness, the pages loaded from PostgreSQL.
    QVERIFY(!user_id().isEmpty());
    QCOMPARE(context().db_context->current_path(), vy::get_db_path_for_user(user_id()));
    QCOMPARE(context().workspace_session_factory->vy_db_role(), QStringLiteral("org"));
    QCOMPARE(fingerprint(), (vy::OrgStorageFingerprint { pg.host, pg.port, pg.database }));
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(ready.begin(), ready.end(),
                                 [](const QList<QVariant> &args) {
                                     const QVariantMap payload = args.first().toMap();
                                     return payload.value(QStringLiteral("db_role")) == QStringLiteral("org")
                                         && payload.value(QStringLiteral("org_connected")).toBool();
                                 }),
        kLong);
    const vy::WorkspaceReloadController &reload = window->reload_controller();
    QTRY_VERIFY_WITH_TIMEOUT(has_number(reload.cached_active_projects(), kSeededNumber), kLong);
    QTRY_VERIFY_WITH_TIMEOUT(page_shows(window->project_list_widget(), kSeededNumber), kLong);
    QVERIFY(answerer.of_kind(QStringLiteral("box")).isEmpty());
    QCOMPARE(window->header()->account_button()->text(), kAnna);
    // The typed password is kept for this organisation, in memory and in the credential store.
    QCOMPARE(context().get_cached_org_password(org_id()), org.password());
    QVERIFY(m_secrets->entries().contains(QStringLiteral("org-db-password:") + org_id()));
    shoot(QStringLiteral("window-signed-in"), window);

    // A project created through the window's store reaches a second client.
    SecondClient second(org, kCreatedNumber);
    QTRY_VERIFY2_WITH_TIMEOUT(second.said(QStringLiteral("listening")), qPrintable(second.lines().join(u'|')), kLong);
    QVERIFY2(second.said(QStringLiteral("absent")), qPrintable(second.lines().join(u'|')));
    const std::optional<vy::Project> created = context().projects->create_project(
        { { QStringLiteral("number"), kCreatedNumber }, { QStringLiteral("name"), QStringLiteral("Ремонт кровли") },
            { QStringLiteral("tender_type"), QStringLiteral("Конкурс") } });
    QVERIFY(created);
    QTRY_VERIFY2_WITH_TIMEOUT(
        second.said(QStringLiteral("seen %1").arg(created->id)), qPrintable(second.lines().join(u'|')), kLong);
    QTRY_COMPARE_WITH_TIMEOUT(second.process().state(), QProcess::NotRunning, kLong);
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 0);
    QVERIFY(org.find_project(kCreatedNumber));
    // The window's own pages follow its write too.
    QTRY_VERIFY_WITH_TIMEOUT(has_number(reload.cached_active_projects(), kCreatedNumber), kLong);

    verify_no_secret_leaked(capture, { org.password(), kPassword });
}

// "Регистрация" in the header: the wizard registers a new organisation with
// its storage settings, password included. The road ends once: the wizard
// says the settings are saved and the window binds the database with the
// password typed in the wizard; nothing says the storage is missing and
// nothing asks for the password again, then or at the next storage change.
void TestServerEditionRoad::newOrganisationFromTheWizardEndsOnce()
{
    VY_REQUIRE_PG(pg);
    vy::test::OrgWorkspaceSchema org(pg);
    const vy::test::StorageTarget target = org.target();
    const QString owner = QStringLiteral("nina@example.ru");
    const QString owner_password = QStringLiteral("Nina-Pass-2024");
    QVERIFY(idle());
    vy::test::LogCapture capture;
    QSignalSpy bound(&context(), &vy::AppContext::org_storage_bound);

    RoadAnswerer answerer(owner, org.password());
    QString final_hint;
    QString final_next;
    bool driven = false;
    answerer.leave_open = [&](QWidget *modal) {
        auto *wizard = qobject_cast<vy::OnboardingWizard *>(modal);
        if (!wizard)
            return false;
        if (driven)
            return true;
        driven = true;
        QTimer::singleShot(0, wizard, [&, wizard] {
            const auto edit = [wizard](const char *name) { return wizard->findChild<QLineEdit *>(QLatin1String(name)); };
            const auto next = [wizard] { wizard->findChild<QPushButton *>(QStringLiteral("wizardNextButton"))->click(); };
            edit("orgNameEdit")->setText(QStringLiteral("ООО Незабудка"));
            QTest::keyClicks(edit("innEdit"), QStringLiteral("7707083893"));
            next();
            QTest::keyClicks(edit("adminEmailEdit"), owner);
            QTest::keyClicks(edit("adminPasswordEdit"), owner_password);
            QTest::keyClicks(edit("adminConfirmationEdit"), owner_password);
            next();
            QTest::keyClicks(edit("storageHostEdit"), target.host);
            QTest::keyClicks(edit("storagePortEdit"), QString::number(target.port));
            QTest::keyClicks(edit("storageDbnameEdit"), target.dbname);
            edit("storageUserEdit")->clear();
            QTest::keyClicks(edit("storageUserEdit"), target.user);
            QTest::keyClicks(edit("storagePasswordEdit"), org.password());
            QTest::keyClicks(edit("storageShareEdit"), target.tender_share_path);
            next(); // the settings wait for the registration
            next(); // "Создать"
            const bool done = QTest::qWaitFor(
                [wizard] {
                    return vy::get_auth_manager().is_authenticated() && !wizard->is_busy()
                        && !vy::get_auth_manager().org_storage_save_pending();
                },
                kLong);
            QTest::qWait(200); // whatever else the answers bring
            final_hint = wizard->findChild<QLabel *>(QStringLiteral("storageHintLabel"))->text();
            final_next = wizard->findChild<QPushButton *>(QStringLiteral("wizardNextButton"))->text();
            if (!done) {
                wizard->done(QDialog::Rejected); // never hangs the test
                return;
            }
            next(); // "Готово"
        });
        return true;
    };
    m_window->header()->register_button()->click(); // returns when the wizard closed
    QVERIFY(driven);
    QVERIFY(idle());

    QCOMPARE(final_hint, QStringLiteral("Настройки сохранены."));
    QCOMPARE(final_next, QStringLiteral("Готово"));
    QVERIFY2(answerer.of_kind(QStringLiteral("box")).isEmpty(),
        qPrintable(answerer.of_kind(QStringLiteral("box")).value(0).text));
    QCOMPARE(answerer.of_kind(QStringLiteral("password")).size(), 0);
    QVERIFY(context().is_org_connected());
    QCOMPARE(fingerprint(), (vy::OrgStorageFingerprint { target.host, target.port, target.dbname }));
    QCOMPARE(bound.size(), 1);
    QCOMPARE(context().workspace_session_factory->vy_db_role(), QStringLiteral("org"));
    QCOMPARE(context().db_context->current_path(), vy::get_db_path_for_user(user_id()));
    // The password that bound is kept for the organisation: the next storage
    // change binds nothing new and asks nothing.
    QCOMPARE(context().get_cached_org_password(org_id()), org.password());
    QSignalSpy changed(&vy::get_auth_manager(), &vy::AuthManager::org_storage_changed);
    vy::get_auth_manager().async_refresh_org_storage();
    QVERIFY(changed.wait(kLong));
    QVERIFY(idle());
    QCOMPARE(answerer.of_kind(QStringLiteral("password")).size(), 0);
    QCOMPARE(bound.size(), 1);
    QVERIFY(answerer.of_kind(QStringLiteral("box")).isEmpty());

    verify_no_secret_leaked(capture, { org.password(), owner_password });
}

// An owner whose organisation database is not bound (the prompt at sign-in
// was cancelled) opens "Настройки": the prompt that the settings' storage
// load brings opens over the settings dialog and says why it comes.
void TestServerEditionRoad::settingsOpenedUnboundSayWhyThePasswordIsAsked()
{
    VY_REQUIRE_PG(pg);
    vy::test::OrgWorkspaceSchema org(pg);
    vy::test::put_org_storage(m_stub, kAnna, org.target());

    RoadAnswerer answerer(kAnna, org.password());
    answerer.prompts_to_cancel = 1;
    m_window->header()->auth_action_button()->click(); // returns when the sign-in dialog closed
    QTRY_COMPARE_WITH_TIMEOUT(answerer.of_kind(QStringLiteral("password")).size(), 1, kLong);
    QVERIFY(idle());
    QVERIFY(!context().is_org_connected());
    const Seen at_sign_in = answerer.of_kind(QStringLiteral("password")).first();
    QVERIFY2(!at_sign_in.text.contains(vy::ORG_PASSWORD_OVER_SETTINGS_REASON), qPrintable(at_sign_in.text));

    QPointer<QWidget> settings;
    answerer.leave_open = [&](QWidget *modal) {
        if (modal->objectName() != QLatin1String("settingsDialog"))
            return false;
        if (!settings) {
            settings = modal;
            // Once the prompt has come and gone, the user closes the settings.
            QTimer::singleShot(0, modal, [&] {
                (void)QTest::qWaitFor([&] { return context().is_org_connected(); }, kLong);
                if (settings)
                    settings->close();
            });
        }
        return true;
    };
    QAction *open_settings = file_menu_action(*m_window, QStringLiteral("Настройки"));
    QVERIFY(open_settings);
    open_settings->trigger(); // returns when the settings dialog closed
    QVERIFY(idle());

    QCOMPARE(answerer.of_kind(QStringLiteral("password")).size(), 2);
    const Seen over_settings = answerer.of_kind(QStringLiteral("password")).last();
    QCOMPARE(over_settings.title, kTitle);
    QCOMPARE(over_settings.parent, QStringLiteral("settingsDialog"));
    QVERIFY2(over_settings.text.startsWith(vy::ORG_PASSWORD_OVER_SETTINGS_REASON), qPrintable(over_settings.text));
    QVERIFY2(over_settings.text.contains(QStringLiteral("Введите пароль для базы данных организации.")),
        qPrintable(over_settings.text));
    QVERIFY(context().is_org_connected());
    QVERIFY(answerer.of_kind(QStringLiteral("box")).isEmpty());
}

void TestServerEditionRoad::signOutLeavesNothingBehind_data()
{
    QTest::addColumn<bool>("wipe");
    QTest::newRow("file kept") << false;
    QTest::newRow("wipe_on_logout") << true;
}

void TestServerEditionRoad::signOutLeavesNothingBehind()
{
    QFETCH(bool, wipe);
    VY_REQUIRE_PG(pg);
    vy::test::OrgWorkspaceSchema org(pg);
    org.seed_project(
        { { QStringLiteral("number"), kSeededNumber }, { QStringLiteral("tender_type"), QStringLiteral("Аукцион") } });
    vy::test::put_org_storage(m_stub, kAnna, org.target());
    vy::set_wipe_on_logout(wipe);

    vy::MainWindowBase *window = m_window.get();
    // A sign-out earlier in this run forgot the password: the prompt comes again.
    RoadAnswerer answerer(kAnna, org.password());
    sign_in_and_bind(*window, answerer);
    if (QTest::currentTestFailed())
        return;
    const vy::WorkspaceReloadController &reload = window->reload_controller();
    QTRY_VERIFY_WITH_TIMEOUT(page_shows(window->project_list_widget(), kSeededNumber), kLong);
    const QString user_file = vy::get_db_path_for_user(user_id());
    const QString signed_in_org = org_id();
    QVERIFY(QFile::exists(user_file));
    QVERIFY(!held_secrets().isEmpty());
    QVERIFY(idle());

    vy::test::LogCapture capture;
    window->header()->auth_action_button()->click(); // "Выход"
    QTRY_VERIFY_WITH_TIMEOUT(!vy::get_auth_manager().is_authenticated(), kLong);
    QVERIFY(idle());

    QCOMPARE(held_secrets(), QStringList());
    QCOMPARE(context().get_cached_org_password(signed_in_org), std::nullopt);
    verify_unbound();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(reload.cached_active_projects().isEmpty());
    QVERIFY(reload.cached_archived_projects().isEmpty());
    QVERIFY(reload.cached_contracts().isEmpty());
    QVERIFY(!page_shows(window->project_list_widget(), kSeededNumber));
    QVERIFY(!capture.contains(QStringLiteral("Workspace cleanup invariant failed")));
    QCOMPARE(context().db_context->current_path(), vy::get_db_path_for_user(std::nullopt));
    QCOMPARE(QFile::exists(user_file), !wipe);
    QCOMPARE(window->header()->auth_action_button()->text(), QStringLiteral("Войти"));
    QVERIFY(answerer.of_kind(QStringLiteral("box")).isEmpty());
}

void TestServerEditionRoad::backendFailsOnTheRoad_data()
{
    QTest::addColumn<QString>("path"); // of the request that fails
    QTest::addColumn<int>("status"); // 0: the connection is dropped without an answer
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QString>("boxTitle");
    QTest::addColumn<QString>("message");

    const QString login = QStringLiteral("/api/v1/auth/login");
    const QString storage = QStringLiteral("/api/v1/org/storage-config");
    const QString auth_title = QStringLiteral("Ошибка авторизации");
    const QString unreachable
        = QStringLiteral("Не удалось подключиться к серверу. Проверьте интернет и доступность сервера.");
    QTest::newRow("sign-in refused") << login << 401 << 0 << auth_title << kDetail;
    QTest::newRow("sign-in dropped") << login << 0 << 0 << auth_title << unreachable;
    QTest::newRow("sign-in slow, then failing") << login << 503 << 1500 << auth_title << kDetail;
    QTest::newRow("storage refused") << storage << 403 << 0 << kTitle << QStringLiteral("Доступ запрещён.");
    QTest::newRow("storage dropped") << storage << 0 << 0 << kTitle << unreachable;
    QTest::newRow("storage slow, then failing") << storage << 503 << 1500 << kTitle << kDetail;
}

void TestServerEditionRoad::backendFailsOnTheRoad()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(int, delayMs);
    QFETCH(QString, boxTitle);
    QFETCH(QString, message);

    vy::stub::CannedAnswer answer = status == 0
        ? vy::stub::CannedAnswer {}
        : vy::stub::CannedAnswer::json(status, { { "detail", kDetail.toStdString() } });
    answer.drop_connection = status == 0;
    answer.delay_ms = delayMs;
    answer.times = 0; // every attempt, retries included
    const bool at_sign_in = path.endsWith(QLatin1String("login"));
    m_stub.script(at_sign_in ? "POST" : "GET", path.toStdString(), answer);

    vy::MainWindowBase *window = m_window.get();
    QSignalSpy bound(&context(), &vy::AppContext::org_storage_bound);
    RoadAnswerer answerer(kBoris, QStringLiteral("never-typed"));
    window->header()->auth_action_button()->click();

    // The failure's Russian message, in a box with the right title (an
    // offline notice may come too).
    const auto box_text = [&]() -> std::optional<QString> {
        for (const Seen &seen : answerer.of_kind(QStringLiteral("box"))) {
            if (seen.title == boxTitle)
                return seen.text;
        }
        return std::nullopt;
    };
    QTRY_VERIFY_WITH_TIMEOUT(box_text(), kLong);
    QCOMPARE(*box_text(), message);
    QVERIFY(idle());

    // Nothing was bound and no password was asked for.
    QVERIFY(answerer.of_kind(QStringLiteral("password")).isEmpty());
    QCOMPARE(bound.size(), 0);
    verify_unbound();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(window->reload_controller().cached_active_projects().isEmpty());
    QCOMPARE(vy::get_auth_manager().is_authenticated(), !at_sign_in);
    if (at_sign_in)
        QCOMPARE(context().db_context->current_path(), vy::get_db_path_for_user(std::nullopt));
}

void TestServerEditionRoad::databaseFailsOnTheRoad_data()
{
    QTest::addColumn<QString>("server"); // "refused", "silent" or "gone"
    QTest::addColumn<QString>("message"); // %1: host:port
    QTest::newRow("nothing listens") << QStringLiteral("refused") << QStringLiteral("Соединение с %1 отклонено.");
    QTest::newRow("never answers") << QStringLiteral("silent")
                                   << QStringLiteral("Истекло время ожидания подключения к %1.");
    QTest::newRow("goes away mid-connect")
        << QStringLiteral("gone") << QStringLiteral("Не удалось подключиться к базе данных организации.");
}

void TestServerEditionRoad::databaseFailsOnTheRoad()
{
    QFETCH(QString, server);
    QFETCH(QString, message);

    std::optional<vy::test::SilentServer> silent;
    vy::stub::SilentServer vanishing;
    int port = 0;
    if (server == QLatin1String("refused")) {
        port = vy::test::refused_local_port();
    } else if (server == QLatin1String("silent")) {
        silent.emplace();
        port = silent->port();
    } else {
        port = vanishing.start();
    }
    vy::test::put_org_storage(
        m_stub, kBoris, { QStringLiteral("127.0.0.1"), port, QStringLiteral("vy_org"), QStringLiteral("vy_app") });

    const QString typed = QStringLiteral("Typed-Org-Pass-7");
    QVERIFY(idle()); // the capture is attached while no worker logs
    vy::test::LogCapture capture;
    vy::MainWindowBase *window = m_window.get();
    QSignalSpy bound(&context(), &vy::AppContext::org_storage_bound);
    RoadAnswerer answerer(kBoris, typed);
    std::jthread stopper; // joined before `vanishing` goes
    if (server == QLatin1String("gone")) {
        // The server closes the connection once the binding has reached it.
        answerer.on_prompt_answered = [&] {
            stopper = std::jthread([&vanishing] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (vanishing.connections() == 0 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                vanishing.stop();
            });
        };
    }
    window->header()->auth_action_button()->click();

    QTRY_VERIFY_WITH_TIMEOUT(!answerer.of_kind(QStringLiteral("box")).isEmpty(), kLong);
    QVERIFY(idle());
    QCOMPARE(answerer.of_kind(QStringLiteral("password")).size(), 1);
    const Seen box = answerer.of_kind(QStringLiteral("box")).first();
    QCOMPARE(box.title, kTitle);
    QCOMPARE(box.text, message.arg(QStringLiteral("127.0.0.1:%1").arg(port)));

    // No half-bound state: still signed in, on the user's own file, nothing of the organisation.
    QVERIFY(vy::get_auth_manager().is_authenticated());
    QCOMPARE(context().db_context->current_path(), vy::get_db_path_for_user(user_id()));
    QCOMPARE(bound.size(), 0);
    verify_unbound();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(window->reload_controller().cached_active_projects().isEmpty());

    verify_no_secret_leaked(capture, { typed, kPassword });
}

QTEST_MAIN(TestServerEditionRoad)
#include "tst_server_edition_road.moc"
