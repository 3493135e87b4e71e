// The server window's binding of the organisation database after a storage
// change: the storage-missing message, the storage request error, the
// candidate hosts, the password prompt and what outdates its answer, failing
// hosts and their throttled dialog, and, against the test cluster, binding,
// a refused password, a missing schema, the last successful host and sign-out.

#include "app/app_context.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "app/workspace_change_mask.h"
#include "binding_test_support.h"
#include "database_outage.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/view/project_list_widget.h"
#include "modules/project/project_model.h"
#include "modules/project/project_statuses.h"
#include "modules/project/view/project_table_model.h"
#include "pg_test_support.h"
#include "ui/org_storage_binding.h"
#include "ui/workspace_binding.h"
#include "ui/workspace_reload.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSettings>
#include <QStatusBar>

using vy::test::BackendSession;
using vy::test::ModalAnswerer;
using vy::test::PoolSafeLogCapture;
using vy::test::shown_rows;
using vy::test::WindowKind;
using Json = nlohmann::ordered_json;

namespace {

const QString kMember = QStringLiteral("member@example.ru");
const QString kAdmin = QStringLiteral("admin@example.ru");
const QString kPassword = QStringLiteral("Secret-Pass-1");
const QString kOrgId = QStringLiteral("1"); // the stand-in's first organisation
const QString kOrgPassword = QStringLiteral("org-db-Pa55word");

// An unchecked cast: the window must have been built with WindowKind::Server, and the reference
// must not outlive the pointer passed in.
vy::MainWindow &server(std::unique_ptr<vy::MainWindowBase> &window)
{
    return static_cast<vy::MainWindow &>(*window);
}

// Builds the storage settings in the shape the backend answers with. Only the connection parts
// vary between tests; the tender path is fixed. The same object also feeds
// OrgStorageSettings::from_payload() in promptAnswerOutdated().
Json storage_json(const QString &host, int port, const QString &dbname, const QString &user)
{
    return Json { { "host", host.toStdString() }, { "port", port }, { "dbname", dbname.toStdString() },
        { "user", user.toStdString() }, { "tender_share_path", "/srv/tenders" } };
}

// The name under which the organisation's password is looked up in the fake secret store, here
// "org-db-password:1". The tests use it to see whether a password was kept or forgotten.
QString password_key()
{
    return QStringLiteral("org-db-password:") + kOrgId;
}

} // namespace

class TestOrgStorageBinding : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    // Both guards are declared before m_backend, so the variables are set before the session
    // helper is constructed and restored only after it is gone.
    vy::test::EnvGuard m_allowLocal { "VY_ALLOW_LOCAL_BACKEND", QByteArray("1") };
    vy::test::EnvGuard m_buildMode { "VY_ENV", std::nullopt };
    BackendSession m_backend;
    // Filled in by initTestCase(). Two tests need it to find the member's own database file, whose
    // path depends on the user id.
    QString m_member_id;

    // The context belongs to m_env and not to a window, so cleanup() can still use it after the
    // test's window is destroyed. What a test leaves in it would reach the next test.
    vy::AppContext &context() { return static_cast<vy::AppContext &>(m_env.context(WindowKind::Server)); }

    // Signs the member in while `answer` deals with the first modal widget.
    bool sign_in_answering(
        const QString &email, const std::function<void(QWidget *)> &answer, vy::test::ModalSeen *seen)
    {
        // The answerer has to exist before the sign-in starts, because a modal dialog opens while
        // sign_in() is still running and would block it. It goes when this function returns, so
        // tests that expect a further dialog install an answerer of their own.
        ModalAnswerer answerer(answer);
        const bool ok = BackendSession::sign_in(email, kPassword);
        // `seen` may be null when the caller does not care. The record is copied out here because
        // the answerer does not outlive the call.
        if (seen)
            *seen = answerer.seen();
        return ok;
    }

    // Asks the session manager for the storage settings again; `answer`
    // deals with the first modal widget that follows.
    vy::test::ModalSeen refresh_storage(const std::function<void(QWidget *)> &answer = {})
    {
        // Without an `answer` the answerer still records what appeared, so callers can check for a
        // dialog or for its absence.
        ModalAnswerer answerer(answer);
        vy::get_auth_manager().async_refresh_org_storage();
        (void)vy::test::pool_idle();
        // The request runs in the task pool and its result comes back through the event loop.
        // Waiting for the pool alone would return before the window has reacted, so the loop gets
        // another 50 ms.
        QTest::qWait(50);
        return answerer.seen();
    }

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void storageMissingMessage_data();
    void storageMissingMessage();
    void storageRequestErrorWhileSignedIn();
    void candidateHosts_data();
    void candidateHosts();
    void cancelledPrompt_data();
    void cancelledPrompt();
    void promptAnswerOutdated_data();
    void promptAnswerOutdated();
    void everyHostFailingIsShownThrottled();

    void promptBindsAndPagesLoadFromPostgres();
    void refusedPasswordIsForgotten();
    void missingSchemaKeepsTheEarlierBinding();
    void lastSuccessfulHostDoesNotHideTheServersHost();
    void signOutClearsEvenWhenTheGuestFileFails();
    void brokenOwnFileLeavesTheOrganisationWorkspaceUsable();
    void organisationDatabaseDownKeepsWhatIsShown();
};

void TestOrgStorageBinding::initTestCase()
{
    // Both users name the same organisation and differ in role. storageMissingMessage() relies on
    // this: only the administrator is offered the way to the settings.
    vy::stub::BackendStub &stub = m_backend.stub();
    m_member_id
        = QString::number(stub.add_user(kMember.toStdString(), kPassword.toStdString(), "Участник", "Рога и копыта"));
    stub.add_user(kAdmin.toStdString(), kPassword.toStdString(), "Админ", "Рога и копыта", "admin");
}

// Runs after each test function and each data row and undoes what they share through m_env and
// m_backend.
void TestOrgStorageBinding::cleanup()
{
    BackendSession::sign_out();
    // The window went with the test function, so nobody answered the sign-out.
    context().unbind_org_db();
    // Several tests put a password into this cache. Left there, it would keep the prompt from
    // opening in a later test that expects to be asked.
    context().clear_org_password_cache();
    // Takes away the storage answers scripted by the last test. Without any, the organisation
    // counts as having no storage, which is the state storageMissingMessage() starts from.
    m_backend.stub().clear_scripts();
    vy::test::clear_settings();
}

void TestOrgStorageBinding::storageMissingMessage_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("press"); // button objectName, or "" for the standard OK
    QTest::addColumn<bool>("settingsOpened");
    QTest::newRow("member") << kMember << QString() << false;
    QTest::newRow("admin closes") << kAdmin << QStringLiteral("orgStorageCloseButton") << false;
    QTest::newRow("admin opens the settings") << kAdmin << QStringLiteral("orgStorageOpenSettingsButton") << true;
}

void TestOrgStorageBinding::storageMissingMessage()
{
    QFETCH(QString, email);
    QFETCH(QString, press);
    QFETCH(bool, settingsOpened);

    auto window = m_env.window(WindowKind::Server);
    // The window takes ownership of the dialogs, so a plain pointer is kept for reading what was
    // opened. It is usable only while the window holds them.
    auto dialogs = std::make_unique<vy::test::RecordingDialogs>();
    vy::test::RecordingDialogs *recorded = dialogs.get();
    window->set_dialogs(std::move(dialogs));

    QStringList buttons;
    std::unique_ptr<ModalAnswerer> settings_closer;
    vy::test::ModalSeen seen;
    QVERIFY(sign_in_answering(
        email,
        [&](QWidget *modal) {
            // The texts are collected while the box is open, since its buttons may be gone once
            // the sign-in returns.
            for (const QPushButton *b : modal->findChildren<QPushButton *>())
                buttons << b->text();
            // The member row names no button: closing the box is the answer, and its button texts
            // are not compared.
            if (press.isEmpty()) {
                modal->close();
                return;
            }
            // Opening the settings can bring up a further modal widget from inside click(). The
            // second answerer must therefore exist before the click, and it lives outside the
            // lambda so that it also covers what follows.
            settings_closer = std::make_unique<ModalAnswerer>();
            modal->findChild<QPushButton *>(press)->click();
        },
        &seen));
    QVERIFY(seen.seen);
    QCOMPARE(seen.object_name, QStringLiteral("orgStorageMissingBox"));
    QCOMPARE(seen.title, QStringLiteral("Хранилище организации"));
    QCOMPARE(seen.text,
        QStringLiteral(
            "Хранилище организации не настроено. Попросите администратора настроить пути к БД и тендерной папке."));
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into further macro arguments.
    if (!press.isEmpty())
        QCOMPARE(buttons, (QStringList { QStringLiteral("Открыть настройки"), QStringLiteral("Закрыть") }));
    QCOMPARE(recorded->opened.contains(QStringLiteral("settings:db")), settingsOpened);
    // Whichever button was pressed, nothing is bound, and the server window does not fall back to
    // loading some other workspace.
    QVERIFY(!context().is_org_connected());
    QVERIFY(!server(window)._can_load_workspace(QStringLiteral("test")));

    // Once per episode: the same answer again shows nothing, unless the
    // settings dialog closed meanwhile with the storage still not ready.
    QCOMPARE(refresh_storage().seen, settingsOpened);
}

void TestOrgStorageBinding::storageRequestErrorWhileSignedIn()
{
    auto window = m_env.window(WindowKind::Server);
    // Scripted before the sign-in, because the sign-in itself leads to the storage request. The
    // 500 has an empty body, so the text shown below has to come from the program and not from the
    // server.
    vy::stub::CannedAnswer failing = vy::stub::CannedAnswer::json(500, Json::object());
    failing.times = 0;
    m_backend.stub().script("GET", "/api/v1/org/storage-config", failing);

    vy::test::ModalSeen seen;
    QVERIFY(sign_in_answering(kMember, {}, &seen));
    QCOMPARE(seen.object_name, QStringLiteral("orgStorageErrorBox"));
    QCOMPARE(seen.title, QStringLiteral("Хранилище организации"));
    QCOMPARE(seen.text, QStringLiteral("Ошибка сервера. Попробуйте позже."));

    // An error can still arrive after the session ended. Calling the handler directly as a guest
    // stands for that case, and it must stay silent.
    BackendSession::sign_out();
    ModalAnswerer none;
    server(window).org_binding()._on_org_storage_error(QStringLiteral("Ошибка"));
    QVERIFY(!none.seen().seen);
}

void TestOrgStorageBinding::candidateHosts_data()
{
    QTest::addColumn<QVariantMap>("config");
    QTest::addColumn<QStringList>("hosts");
    // The blanks around the name are trimmed: " db.local " becomes "db.local".
    QTest::newRow("primary host only") << QVariantMap { { "host", " db.local " } } << QStringList { "db.local" };
    QTest::newRow("older key") << QVariantMap { { "storage_pg_host", "old" } } << QStringList { "old" };
    // Without any host there is no candidate at all, rather than one with an empty host.
    QTest::newRow("no host") << QVariantMap { { "dbname", "x" } } << QStringList {};
    // Internal and LAN hosts come first, then the main host, then the external ones, then the
    // list. "main" under wan_host and "lan" inside `hosts` are repeats, and the blank host_lan is
    // dropped. `endpoints` is not read because `hosts` already gave entries. That leaves six
    // names.
    QTest::newRow("every kind, repeats and blanks dropped") << QVariantMap { { "host", "main" }, { "lan_host", "lan" },
        { "host_internal", "in" }, { "external_host", "ext" }, { "wan_host", "main" }, { "host_lan", "  " },
        { "hosts", QVariantList { "h1", "lan", "h2" } }, { "endpoints", QVariantList { "never" } } }
                                                            << QStringList { "in", "lan", "main", "ext", "h1", "h2" };
    // An empty `hosts` does not end the search: host_list is taken next. Its value is a
    // QStringList where the other rows use a QVariantList, so both kinds must be accepted.
    QTest::newRow("first non-empty list wins")
        << QVariantMap { { "host", "main" }, { "hosts", QVariantList {} }, { "host_list", QStringList { "a", "b" } } }
        << QStringList { "main", "a", "b" };
}

void TestOrgStorageBinding::candidateHosts()
{
    QFETCH(QVariantMap, config);
    QFETCH(QStringList, hosts);
    // Added to each row to show that a candidate is a full copy of the settings in which only the
    // host is replaced. A candidate without the database name could not be connected to.
    config.insert(QStringLiteral("dbname"), QStringLiteral("vy"));
    QStringList got;
    for (const vy::OrgStorageConfig &c : vy::OrgStorageBinding::_build_org_storage_candidates(config)) {
        got << c.value(QStringLiteral("host")).toString();
        QCOMPARE(c.value(QStringLiteral("dbname")).toString(), QStringLiteral("vy"));
    }
    QCOMPARE(got, hosts);
}

void TestOrgStorageBinding::cancelledPrompt_data()
{
    QTest::addColumn<std::optional<QString>>("answer");
    QTest::newRow("cancelled") << std::optional<QString>();
    // Blanks are trimmed to nothing, so this must end exactly like a cancelled prompt instead of
    // trying an empty password.
    QTest::newRow("only blanks") << std::optional<QString>(QStringLiteral(" \t "));
}

void TestOrgStorageBinding::cancelledPrompt()
{
    QFETCH(std::optional<QString>, answer);
    // Nothing accepts connections on this port, so a bind attempted by mistake would fail and show
    // up as an error dialog and in the log.
    const int port = vy::test::refused_local_port();
    m_backend.serve_storage(
        storage_json(QStringLiteral("127.0.0.1"), port, QStringLiteral("vy_test"), QStringLiteral("vy_app")));
    auto window = m_env.window(WindowKind::Server);

    PoolSafeLogCapture log;
    vy::test::ModalSeen seen;
    // The first answerer deals only with the prompt. The callback installs this one while the
    // prompt is being answered, so that an error dialog coming right after it would be recorded.
    std::unique_ptr<ModalAnswerer> after;
    QVERIFY(sign_in_answering(
        kMember, vy::test::answer_prompt(answer, [&] { after = std::make_unique<ModalAnswerer>(); }), &seen));
    QCOMPARE(seen.object_name, QStringLiteral("orgPasswordDialog"));
    QCOMPARE(seen.title, QStringLiteral("Хранилище организации"));
    QCOMPARE(seen.text,
        QStringLiteral("Введите пароль для базы данных организации.\nСервер: 127.0.0.1:%1\nБаза: vy_test").arg(port));
    // Gives a late dialog time to appear; without the wait its absence would prove little.
    QTest::qWait(50);
    QVERIFY(!after->seen().seen); // no error dialog follows
    QVERIFY(log.contains(QStringLiteral("message=Пароль не введен.")));
    // No connection is attempted without a password, and the checks below show that nothing was
    // stored or cached either.
    QVERIFY(!log.contains(QStringLiteral("Org storage bind_start")));
    QVERIFY(!m_backend.secrets().entries().contains(password_key()));
    QVERIFY(!context().get_cached_org_password(kOrgId));
    QCOMPARE(shown_rows(window->project_list_widget()), 0);
}

void TestOrgStorageBinding::promptAnswerOutdated_data()
{
    QTest::addColumn<bool>("signOut"); // else a newer storage change arrives
    QTest::newRow("sign-out during the prompt") << true;
    QTest::newRow("newer storage change during the prompt") << false;
}

void TestOrgStorageBinding::promptAnswerOutdated()
{
    // The password typed here was meant for vy_old. By the time the prompt returns, the session or
    // the storage has changed, so the answer must be dropped: using it could send it to another
    // database or save it for a user who has left.
    QFETCH(bool, signOut);
    const int port = vy::test::refused_local_port();
    m_backend.serve_storage(
        storage_json(QStringLiteral("127.0.0.1"), port, QStringLiteral("vy_old"), QStringLiteral("vy_app")));
    auto window = m_env.window(WindowKind::Server);

    PoolSafeLogCapture log;
    std::unique_ptr<ModalAnswerer> second;
    const auto meanwhile = [&] {
        // Installed before the change, since the newer request may ask straight away. It cancels
        // whatever prompt it meets and records it for the last check.
        second = std::make_unique<ModalAnswerer>(vy::test::answer_prompt(std::nullopt));
        vy::AuthManager &auth = vy::get_auth_manager();
        if (signOut) {
            auth.logout();
            return;
        }
        // Only the database name differs from the first settings. The signal is emitted by hand,
        // so the change arrives at exactly this moment, without a request to the backend.
        Json newer
            = storage_json(QStringLiteral("127.0.0.1"), port, QStringLiteral("vy_new"), QStringLiteral("vy_app"));
        Q_EMIT auth.org_storage_changed(vy::OrgStorageSettings::from_payload(newer));
    };
    // The result of the sign-in is ignored, because in the sign-out row the session ends before
    // the call returns.
    vy::test::ModalSeen seen;
    (void)sign_in_answering(kMember, vy::test::answer_prompt(kOrgPassword, meanwhile), &seen);
    QVERIFY(vy::test::pool_idle());
    QTest::qWait(50);

    QCOMPARE(seen.object_name, QStringLiteral("orgPasswordDialog"));
    // The prompt that was answered belongs to the old settings; the newer change does not rewrite
    // a dialog that is already open.
    QVERIFY(seen.text.endsWith(QStringLiteral("База: vy_old")));
    QVERIFY(log.contains(QStringLiteral("prompt outdated")));
    QVERIFY(!log.contains(QStringLiteral("Org storage bind_start")));
    QVERIFY(!m_backend.secrets().entries().contains(password_key()));
    QVERIFY(!context().get_cached_org_password(kOrgId));
    QVERIFY(!context().is_org_connected());
    // The newer request asks again (and is cancelled here); after a sign-out nothing asks.
    QCOMPARE(second->seen().seen, !signOut);
    if (!signOut)
        QVERIFY(second->seen().text.endsWith(QStringLiteral("База: vy_new")));
}

void TestOrgStorageBinding::everyHostFailingIsShownThrottled()
{
    // Refused connections fail at once, so the test needs no network timeout.
    m_backend.serve_storage(storage_json(QStringLiteral("127.0.0.1"), vy::test::refused_local_port(),
        QStringLiteral("vy_test"), QStringLiteral("vy_app")));
    auto window = m_env.window(WindowKind::Server);
    // The dialog's throttling is measured on this clock, so the test can move through half a
    // minute without waiting. The first failure happens at 1000 ms.
    vy::test::ManualClock clock(1000);
    server(window).binding()._set_monotonic_clock([&clock] { return std::chrono::milliseconds(clock.nowMs()); });
    context().cache_org_password(kOrgId, kOrgPassword); // a cached password: no prompt

    PoolSafeLogCapture log;
    vy::test::ModalSeen seen;
    QVERIFY(sign_in_answering(kMember, {}, &seen));
    QCOMPARE(seen.object_name, QStringLiteral("orgDbErrorBox"));
    QCOMPARE(seen.title, QStringLiteral("Хранилище организации"));
    QVERIFY(!seen.text.isEmpty());
    QVERIFY(log.contains(QStringLiteral("Org storage bind_fail org_id=1 host=127.0.0.1")));
    // A failed bind also clears the pages, so that rows of an earlier workspace are not taken for
    // the organisation's.
    QVERIFY(log.contains(QStringLiteral("Workspace UI cleanup started (reason=org_bind_failed)")));
    QVERIFY(!context().is_org_connected());
    QVERIFY(context().get_cached_org_password(kOrgId)); // not a refused password: kept
    QCOMPARE(shown_rows(window->project_list_widget()), 0);

    // The clock stands at 30000, which is 29 seconds after the dialog, so the failure stays
    // silent. One second later it is 31000, a full 30 seconds, and the dialog comes back. The
    // silent failure in between must not restart the count, or only one second would have passed.
    clock.advanceMs(29000);
    QVERIFY(!refresh_storage().seen);
    clock.advanceMs(1000);
    QCOMPARE(refresh_storage().object_name, QStringLiteral("orgDbErrorBox"));
    // The error and the log lines about it describe the connection, and the password must not be
    // part of them.
    QVERIFY(!log.contains(kOrgPassword));
}

// --- against the test cluster ----------------------------------------------------

namespace {

// An organisation workspace in a schema of its own with one project;
// VY_ORG_SCHEMA names it while the object lives.
struct OrgWorkspace {
    // The members are initialised in the order of their declaration, so the schema exists before
    // its name goes into the variable. They end in reverse, so the variable is restored before the
    // schema object goes.
    explicit OrgWorkspace(const vy::test::PgServer &pg, bool with_tables = true)
        : schema(pg, QStringLiteral("bind"))
        , schema_env("VY_ORG_SCHEMA", schema.name().toUtf8())
    {
        const vy::db::EnginePtr engine = schema.owner_engine();
        // Without tables the schema stays empty, which is what
        // missingSchemaKeepsTheEarlierBinding() needs for a server that accepts the connection but
        // has nothing to load.
        if (with_tables)
            vy::test::seed_projects(engine, { QStringLiteral("0200000000025000001") });
        // Seeding uses an engine of its own and gives it up here; the window connects separately,
        // with the settings the backend serves.
        engine->dispose();
    }
    vy::test::PgSchema schema;
    vy::test::EnvGuard schema_env;
};

// By default the cluster's own host is used. Another `host` reaches the same server under a
// different address, which the window has to treat as changed storage.
Json cluster_storage(const vy::test::PgServer &pg, const QString &host = {})
{
    return storage_json(host.isEmpty() ? pg.host : host, pg.port, pg.database, pg.owner_user);
}

} // namespace

void TestOrgStorageBinding::promptBindsAndPagesLoadFromPostgres()
{
    VY_REQUIRE_PG(pg);
    OrgWorkspace org(pg);
    m_backend.serve_storage(cluster_storage(pg));
    auto window = m_env.window(WindowKind::Server);
    vy::MainWindow &w = server(window);

    PoolSafeLogCapture log;
    vy::test::ModalSeen seen;
    // The password is typed with blanks in front and a line break behind, as happens with pasted
    // text. The cluster would refuse it in that form, so the bind works only if it is cleaned
    // first.
    QVERIFY(sign_in_answering(
        kMember, vy::test::answer_prompt(QStringLiteral("  ") + pg.owner_password + QStringLiteral("\n")), &seen));
    QCOMPARE(seen.object_name, QStringLiteral("orgPasswordDialog"));
    QCOMPARE(seen.text,
        QStringLiteral("Введите пароль для базы данных организации.\nСервер: %1:%2\nБаза: %3")
            .arg(pg.host, QString::number(pg.port), pg.database));

    // Checked without waiting: the binding is complete when the sign-in returns. Only the rows
    // take longer, since the reload cycle loads them afterwards.
    QVERIFY(context().is_org_connected());
    QCOMPARE(context().workspace_session_factory->vy_db_role(), QStringLiteral("org"));
    QTRY_COMPARE_WITH_TIMEOUT(shown_rows(window->project_list_widget()), 1, 20000);
    QVERIFY(w._can_load_workspace(QStringLiteral("test")));
    QCOMPARE(m_backend.secrets().entries().value(password_key()), pg.owner_password); // cleaned before use
    QCOMPARE(vy::get_last_success_org_storage_host(kOrgId), std::optional<QString>(pg.host));
    QVERIFY(log.contains(QStringLiteral("Workspace readiness published reason=org_storage_bound")));
    // Reads the settings file from disk as plain text. The password belongs in the secret store,
    // and the host remembered just above must not bring it along.
    QVERIFY(!vy::test::read_file(QSettings(QStringLiteral("Vornaly"), QStringLiteral("Vornaly")).fileName())
                 .contains(pg.owner_password.toUtf8()));

    // The same database again: nothing is bound anew, nobody is asked.
    const int starts = log.count(QStringLiteral("Org storage bind_start"));
    QVERIFY(!refresh_storage().seen);
    // The count is compared with the one taken before the refresh, since the first bind already
    // wrote such a line.
    QCOMPARE(log.count(QStringLiteral("Org storage bind_start")), starts);

    // Signing out has to undo the whole binding: the connection, the stored and the cached
    // password, and the fingerprint. A fingerprint left behind could make the next sign-in look
    // like the same database and skip the bind. The window then works on the guest's file, which
    // has no projects.
    BackendSession::sign_out();
    QVERIFY(!context().is_org_connected());
    QVERIFY(!m_backend.secrets().entries().contains(password_key()));
    QVERIFY(!context().get_cached_org_password(kOrgId));
    QVERIFY(!w.binding()._org_storage_fingerprint());
    QCOMPARE(w.binding()._active_db_path(), std::optional<QString>(vy::get_data_folder_db_path_for_user(std::nullopt)));
    QCOMPARE(shown_rows(window->project_list_widget()), 0);
    // Goes through all the messages since the log was opened, covering binding, loading and
    // sign-out.
    for (const auto &r : log.records())
        QVERIFY2(!r.message.contains(pg.owner_password), qPrintable(r.message));
}

void TestOrgStorageBinding::refusedPasswordIsForgotten()
{
    VY_REQUIRE_PG(pg);
    OrgWorkspace org(pg);
    m_backend.serve_storage(cluster_storage(pg));
    auto window = m_env.window(WindowKind::Server);

    // Installed from the prompt's callback, because the error box appears while the sign-in is
    // still running and the first answerer has been used up by the prompt.
    std::unique_ptr<ModalAnswerer> error_box;
    vy::test::ModalSeen seen;
    QVERIFY(sign_in_answering(kMember,
        vy::test::answer_prompt(QStringLiteral("wrong"), [&] { error_box = std::make_unique<ModalAnswerer>(); }),
        &seen));
    QVERIFY(error_box->seen().seen);
    QCOMPARE(error_box->seen().object_name, QStringLiteral("orgDbErrorBox"));
    QVERIFY(!error_box->seen().text.isEmpty());
    QVERIFY(!context().is_org_connected());
    // This is the difference from everyHostFailingIsShownThrottled(): there no server judged the
    // password and it is kept; here the server refused it, and keeping it would repeat the same
    // failure without asking.
    QVERIFY(!context().get_cached_org_password(kOrgId));
    QVERIFY(!m_backend.secrets().entries().contains(password_key()));
    QCOMPARE(shown_rows(window->project_list_widget()), 0);

    // The next storage change asks again.
    QCOMPARE(refresh_storage(vy::test::answer_prompt(std::nullopt)).object_name, QStringLiteral("orgPasswordDialog"));
}

void TestOrgStorageBinding::missingSchemaKeepsTheEarlierBinding()
{
    VY_REQUIRE_PG(pg);
    OrgWorkspace org(pg);
    m_backend.serve_storage(cluster_storage(pg));
    auto window = m_env.window(WindowKind::Server);
    // The first bind succeeds. It provides the binding that must survive and the password that the
    // second attempt uses without asking.
    QVERIFY(sign_in_answering(kMember, vy::test::answer_prompt(pg.owner_password), nullptr));
    QVERIFY(context().is_org_connected());
    QTRY_COMPARE_WITH_TIMEOUT(shown_rows(window->project_list_widget()), 1, 20000);
    // Waits until the first load is over and no further run is scheduled, so that the second bind
    // does not overlap with a reload of the first.
    QTRY_VERIFY(window->reload_controller().workspace_loaded_once() && !window->reload_controller().reload_in_progress()
        && !window->reload_controller().reload_timer()->isActive());
    // A copy for comparing later. is_org_connected() alone could not tell the earlier binding from
    // a new one.
    const std::optional<vy::db::SessionFactory> bound = context().workspace_session_factory;

    // Another address of the same server, whose organisation schema is empty.
    OrgWorkspace empty(pg, false);
    // The first bind remembered its host, and a remembered host is tried as well. Emptying it
    // leaves "localhost" as the address to try.
    vy::set_last_success_org_storage_host(kOrgId, QString());
    // The earlier storage answer is removed before the new one is served, so the refresh gets the
    // new address.
    m_backend.stub().clear_scripts();
    m_backend.serve_storage(cluster_storage(pg, QStringLiteral("localhost")));
    PoolSafeLogCapture log;
    QVERIFY(!refresh_storage().seen);

    QVERIFY(log.contains(QStringLiteral("Org storage bind_start org_id=1 host=localhost")));
    // Missing tables are reported in the status bar and not in a dialog. The earlier session
    // factory stays in use and the pages are not cleared, so the user can go on working.
    QCOMPARE(window->statusBar()->currentMessage(),
        QStringLiteral("Соединение с серверной БД установлено, но таблицы не созданы. Откройте настройки хранилища."));
    QVERIFY(context().is_org_connected());
    QVERIFY(context().workspace_session_factory == bound);
    QVERIFY(!log.contains(QStringLiteral("reason=org_bind_failed")));
}

void TestOrgStorageBinding::lastSuccessfulHostDoesNotHideTheServersHost()
{
    VY_REQUIRE_PG(pg);
    OrgWorkspace org(pg);
    // Saved by an earlier run; nothing listens there any more.
    vy::set_org_storage_config(
        kOrgId, vy::OrgStorageConfig { { QStringLiteral("host"), QStringLiteral("127.0.0.2") } });
    vy::set_last_success_org_storage_host(kOrgId, QStringLiteral("127.0.0.2"));
    m_backend.serve_storage(cluster_storage(pg));
    // With the password in the cache no prompt opens, and the test is only about the order of the
    // hosts.
    context().cache_org_password(kOrgId, pg.owner_password);
    auto window = m_env.window(WindowKind::Server);

    PoolSafeLogCapture log;
    QVERIFY(sign_in_answering(kMember, {}, nullptr));
    // The remembered host is tried first and fails, and the host from the server's answer must
    // still get its turn. Both log lines together prove that order of events; the result alone
    // would not show the first attempt.
    QVERIFY(log.contains(QStringLiteral("Org storage bind_start org_id=1 host=127.0.0.2")));
    QVERIFY(log.contains(QStringLiteral("Org storage bind_success org_id=1 host=") + pg.host));
    QVERIFY(context().is_org_connected());
    // The host that worked replaces the remembered one, so the next start does not begin with the
    // dead address.
    QCOMPARE(vy::get_last_success_org_storage_host(kOrgId), std::optional<QString>(pg.host));
}

void TestOrgStorageBinding::signOutClearsEvenWhenTheGuestFileFails()
{
    VY_REQUIRE_PG(pg);
    OrgWorkspace org(pg);
    m_backend.serve_storage(cluster_storage(pg));
    context().cache_org_password(kOrgId, pg.owner_password);
    // The member's own file holds one project with a number different from the organisation's. If
    // the sign-out fell back to this file, the list would show a row, and the check for 0 below
    // would fail.
    vy::test::seed_local_file(vy::get_data_folder_db_path_for_user(m_member_id), { QStringLiteral("0300000000025000001") });
    auto window = m_env.window(WindowKind::Server);
    QVERIFY(sign_in_answering(kMember, {}, nullptr));
    QVERIFY(context().is_org_connected());
    QTRY_COMPARE(shown_rows(window->project_list_widget()), 1);

    // The guest file cannot be opened any more: a folder stands in its place.
    const QString guest = vy::get_data_folder_db_path_for_user(std::nullopt);
    // The folder can only be made once the file is gone. The suffixes are those of SQLite's
    // companion files; removing one that does not exist does no harm.
    for (const char *suffix : { "", "-wal", "-shm", "-journal" })
        QFile::remove(guest + QLatin1String(suffix));
    QVERIFY(QDir().mkpath(guest));

    PoolSafeLogCapture log;
    BackendSession::sign_out();
    // The log line proves that opening the guest file really failed, so the checks below describe
    // the failure path and not an ordinary sign-out.
    QVERIFY(log.contains(QStringLiteral("Failed to switch local database to")));
    QVERIFY(!context().is_org_connected());
    QCOMPARE(shown_rows(window->project_list_widget()), 0); // the member's own file is not shown
    QVERIFY(!server(window)._can_load_workspace(QStringLiteral("test")));
    // Clears the path, so that later tests can have a guest file there again.
    QVERIFY(QDir(guest).removeRecursively());
}

void TestOrgStorageBinding::brokenOwnFileLeavesTheOrganisationWorkspaceUsable()
{
    VY_REQUIRE_PG(pg);
    OrgWorkspace org(pg);
    m_backend.serve_storage(cluster_storage(pg));
    context().cache_org_password(kOrgId, pg.owner_password);
    // The member's own file cannot be opened: a folder stands in its place.
    const QString own = vy::get_data_folder_db_path_for_user(m_member_id);
    for (const char *suffix : { "", "-wal", "-shm", "-journal" })
        QFile::remove(own + QLatin1String(suffix));
    QVERIFY(QDir().mkpath(own));
    // Runs on each way out, including a failed check that returns early. As it is declared before
    // the window, it runs after the window is destroyed.
    const auto remove_folder = qScopeGuard([&] { QDir(own).removeRecursively(); });

    auto window = m_env.window(WindowKind::Server);
    vy::MainWindow &w = server(window);
    // Created before the sign-in, because the signal may be sent while sign_in_answering() is
    // still running.
    QSignalSpy announced(&context(), &vy::AppContext::workspace_data_ready);
    PoolSafeLogCapture log;
    QVERIFY(sign_in_answering(kMember, {}, nullptr));
    // The failure is certain before the rest is checked: the own file did not open, and the
    // organisation's database was bound all the same.
    QVERIFY(log.contains(QStringLiteral("Failed to switch local database to ") + own));
    QVERIFY(context().is_org_connected());

    // The organisation database is the workspace: it loads, and readiness is announced.
    QTRY_COMPARE_WITH_TIMEOUT(shown_rows(window->project_list_widget()), 1, 20000);
    QTRY_VERIFY(!announced.isEmpty());
    QVERIFY(w._can_load_workspace(QStringLiteral("test")));
    // The problem with the own file stays visible as a label of its own in the status bar, beside
    // a workspace that works, instead of blocking it.
    const auto *label = window->statusBar()->findChild<QLabel *>(QStringLiteral("ownFileFailedLabel"));
    QVERIFY(label);
    QVERIFY(label->isVisibleTo(window.get()));
    QCOMPARE(
        label->text(), QStringLiteral("Не удалось открыть локальную базу данных: ") + QDir::toNativeSeparators(own));

    // A change the database reports and a reload from the menu both reach the pages.
    QTRY_VERIFY(
        !window->reload_controller().reload_in_progress() && !window->reload_controller().reload_timer()->isActive());
    {
        // Writes the second project past the window, through a separate connection. The window can
        // learn of it only from the signal below, and the commit must come first or the reload
        // would not see the row.
        const vy::db::EnginePtr engine = org.schema.owner_engine();
        vy::db::Session s(engine);
        vy::Project p = vy::test::sample_project(QStringLiteral("0200000000025000002"));
        vy::insert_project(s, p);
        s.commit();
        engine->dispose();
    }
    // Stands for the report of the poll, naming the one table that changed. The list going from 1
    // to 2 rows shows that the broken own file does not hold such reloads back.
    Q_EMIT context().workspace_data_changed(vy::build_workspace_change_mask(
        { .tables = { QStringLiteral("projects") }, .source = QStringLiteral("poll") }));
    QTRY_COMPARE_WITH_TIMEOUT(shown_rows(window->project_list_widget()), 2, 20000);
    QTRY_VERIFY(
        !window->reload_controller().reload_in_progress() && !window->reload_controller().reload_timer()->isActive());
    // Created only after the reload above has settled, so the one run counted belongs to the call
    // from the menu.
    QSignalSpy runs(&window->reload_controller(), &vy::WorkspaceReloadController::run_started);
    ModalAnswerer none;
    w.reload_all_data();
    QTRY_COMPARE(runs.count(), 1);
    QVERIFY(!none.seen().seen);
}

void TestOrgStorageBinding::organisationDatabaseDownKeepsWhatIsShown()
{
    VY_REQUIRE_PG(pg);
    OrgWorkspace org(pg);
    m_backend.serve_storage(cluster_storage(pg));
    context().cache_org_password(kOrgId, pg.owner_password);
    auto window = m_env.window(WindowKind::Server);
    vy::MainWindow &w = server(window);
    QVERIFY(sign_in_answering(kMember, {}, nullptr));
    QVERIFY(context().is_org_connected());
    auto *list = qobject_cast<vy::ProjectListWidget *>(window->project_list_widget());
    QVERIFY(list);
    QTRY_COMPARE_WITH_TIMEOUT(shown_rows(list), 1, 20000);
    vy::WorkspaceReloadController &cycle = window->reload_controller();
    // The first load must be over before the outage begins; otherwise one of its reads could fail
    // and change what the later checks see.
    QTRY_VERIFY(!cycle.reload_in_progress() && !cycle.reload_timer()->isActive());
    // A copy of the row as loaded, used further down to show that neither the list nor the
    // database took over the new status.
    const vy::Project shown = list->table_model()->projects().first();
    const QString unreachable = QStringLiteral("Нет связи с базой данных. Показаны последние загруженные данные.");

    vy::test::DatabaseOutage outage(context().org_engine);
    outage.go_down();
    QTest::qWait(600); // past the stores' half-second caches

    // A status change from the context menu: the user is told, the list stays.
    std::unique_ptr<QMenu> menu = list->build_context_menu({ shown });
    QAction *status = nullptr;
    // findChildren() also looks into submenus, so the status action is found wherever it hangs. If
    // none matches, `status` stays null and the check below stops the test.
    for (QAction *a : menu->findChildren<QAction *>())
        status = a->text() == vy::statuses::PREPARING_AUCTION ? a : status;
    QVERIFY(status && status->isEnabled());
    // Must exist before trigger(), because the error box opens during that call.
    ModalAnswerer answer;
    status->trigger();
    QCOMPARE(answer.seen().title, QStringLiteral("Ошибка"));
    QCOMPARE(answer.seen().text, QStringLiteral("Не удалось сохранить статус проекта ") + shown.number + '.');
    QCOMPARE(shown_rows(list), 1);
    // The row keeps its old status: the list must not show a change that was not saved.
    QCOMPARE(list->table_model()->projects().first().status, shown.status);

    // Reads that fail keep the list and say so.
    const auto settled = [&cycle] { return !cycle.reload_in_progress() && !cycle.reload_timer()->isActive(); };
    // Counting finished runs is needed besides settled(), which can still be true right after
    // reload_all_data() and would end the wait too early.
    QSignalSpy finished(&cycle, &vy::WorkspaceReloadController::run_finished);
    w.reload_all_data(QStringLiteral("menu"));
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 1 && settled(), 20000);
    QCOMPARE(shown_rows(list), 1);
    QCOMPARE(window->statusBar()->currentMessage(), unreachable);
    // The list's own refresh button takes another way to the data than the reload cycle. Its
    // result is checked without waiting, and it must keep the rows and the message too.
    list->findChild<QPushButton *>(QStringLiteral("refreshButton"))->click();
    QCOMPARE(shown_rows(list), 1);
    QCOMPARE(window->statusBar()->currentMessage(), unreachable);

    // Back again: the next reload reads, and the note goes.
    outage.come_back();
    // The spy already holds the runs from the outage, so the wait is for one more than this number
    // and not simply for any.
    const int runs_before = int(finished.count());
    w.reload_all_data(QStringLiteral("menu"));
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() > runs_before && settled(), 20000);
    QCOMPARE(shown_rows(list), 1);
    // An empty message shows that the successful reload took the note away by itself.
    QCOMPARE(window->statusBar()->currentMessage(), QString());
    // Asks the store for the project once the database is back: the refused change was not kept
    // aside and written later.
    QCOMPARE(context().projects->get_project(shown.id)->status, shown.status);
}

QTEST_MAIN(TestOrgStorageBinding)
#include "tst_org_storage_binding.moc"
