// The server window's workspace binding against the backend stand-in: the
// restored session that must not load another user's file, the gates and the
// throttled blocked-action warning, the joined post-login refresh, the first
// announcement of a user without an organisation, and sign-out.

#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "binding_test_support.h"
#include "modules/core/auth_session.h"
#include "modules/core/user_paths.h"
#include "ui/workspace_binding.h"
#include "ui/workspace_reload.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

using vy::test::BackendSession;
using vy::test::ModalAnswerer;
using vy::test::PoolSafeLogCapture;
using vy::test::shown_rows;
using vy::test::WindowKind;

namespace {

// The rows use two accounts: solo has no organisation and works in a local file, while member
// belongs to one whose storage the server does not have.
const QString kSolo = QStringLiteral("solo@example.ru");
const QString kMember = QStringLiteral("member@example.ru");
const QString kPassword = QStringLiteral("Secret-Pass-1");

// The cast is unchecked, so pass a window made with WindowKind::Server. The reference is valid
// only while the caller's pointer owns the window.
vy::MainWindow &server(std::unique_ptr<vy::MainWindowBase> &window)
{
    return static_cast<vy::MainWindow &>(*window);
}

// Passing no user id selects the guest's path. It is worked out again on each call, so a test can
// compare it at any stage.
QString guest_file()
{
    return vy::get_data_folder_db_path_for_user(std::nullopt);
}

// Creates an empty file, or empties one that exists. A failed QVERIFY here returns from this
// helper alone; the calling test is marked failed but runs on.
void touch(const QString &path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
}

} // namespace

class TestWorkspaceBinding : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    // Both environment guards are members, so their values are in place before initTestCase runs
    // and stay until the test object is destroyed.
    vy::test::EnvGuard m_allowLocal { "VY_ALLOW_LOCAL_BACKEND", QByteArray("1") };
    vy::test::EnvGuard m_buildMode { "VY_ENV", std::nullopt };
    BackendSession m_backend;
    QString m_solo_id;

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    // Runs first: the session manager is created by the first window.
    void restoredSessionLoadsOnlyTheUsersOwnFile();
    void signedOutProjectPagesReadNothing();
    void blockedActionWarningAtMostEvery30s();
    void twoSignInsInOneTurnRefreshOnce();
    void userWithoutOrganisationIsAnnouncedOnce();
    void signOut_data();
    void signOut();
};

void TestWorkspaceBinding::initTestCase()
{
    vy::stub::BackendStub &stub = m_backend.stub();
    // No organisation is passed for this user, unlike the next one; the tests of the local
    // workspace depend on that difference.
    m_solo_id = QString::number(stub.add_user(kSolo.toStdString(), kPassword.toStdString(), "Соло"));
    stub.add_user(kMember.toStdString(), kPassword.toStdString(), "Участник", "Рога и копыта");

    // A session saved by an earlier run, whose profile the check fetches late.
    const QString account = QStringLiteral("uid:") + m_solo_id;
    // The account name has to be the same here and in the secret's key below: an id of 7 gives
    // "uid:7" in both. With different names the saved session would not find its token.
    vy::test::write_file(vy::get_auth_state_path(),
        nlohmann::ordered_json { { "active_account", account.toStdString() }, { "email", kSolo.toStdString() },
            { "user_id", m_solo_id.toStdString() } }
            .dump()
            .c_str());
    m_backend.secrets().put(vy::_secret_key(vy::ACCESS_TOKEN_SECRET, account),
        QString::fromStdString(stub.issue_access_token(kSolo.toStdString())));
    vy::stub::CannedAnswer late = vy::stub::CannedAnswer::json(200,
        { { "id", m_solo_id.toInt() }, { "email", kSolo.toStdString() }, { "full_name", "Соло" }, { "is_active", true },
            { "org_id", nullptr } });
    // The delay keeps the session signed in without a profile long enough for the first test to
    // check that state. An immediate answer could switch the file before the checks run.
    late.delay_ms = 300;
    stub.script("GET", "/api/v1/user/me", late);

    // Two projects go into the guest file and one into the user's, so a row count tells which file
    // was read: 0 is none, 1 the user's own, 2 the guest's.
    vy::test::seed_local_file(
        guest_file(), { QStringLiteral("0100000000025000001"), QStringLiteral("0100000000025000002") });
    vy::test::seed_local_file(vy::get_data_folder_db_path_for_user(m_solo_id), { QStringLiteral("0100000000025000003") });
}

// Runs after each test and each data row. Clearing the scripts also drops the delayed profile
// answer, and the three settings are reset because signOut() changes them for the whole process.
void TestWorkspaceBinding::cleanup()
{
    BackendSession::sign_out();
    m_backend.stub().clear_scripts();
    vy::set_wipe_on_logout(false);
    vy::set_developer_mode(false);
    vy::set_developer_db_path(std::nullopt);
}

// Follows a restored session through its two stages: first a token but no profile, with the guest
// file still open, then the profile's arrival, which switches to the user's file and starts the
// load.
void TestWorkspaceBinding::restoredSessionLoadsOnlyTheUsersOwnFile()
{
    // Capturing starts before the window is built, so messages logged during its construction are
    // included.
    PoolSafeLogCapture log;
    auto window = m_env.window(WindowKind::Server);
    vy::WorkspaceBinding &binding = server(window).binding();
    vy::AuthManager &auth = vy::get_auth_manager();
    // These two checks together pin down the stage between restoring the token and receiving the
    // profile.
    QVERIFY(auth.is_authenticated());
    QVERIFY(!auth.current_user_info());

    // Signed in, but the open file is the guest's: nothing may load from it.
    QCOMPARE(binding._workspace_state(), vy::WORKSPACE_STATE_ACTIVE);
    QCOMPARE(binding._active_db_path(), std::optional<QString>(guest_file()));
    QVERIFY(!binding._can_load_workspace(QStringLiteral("test")));
    QCOMPARE(shown_rows(window->project_list_widget()), 0);
    QVERIFY(log.contains(QStringLiteral("own file is not open")));

    // The spy is attached before the event loop runs in the waits below, so a reload started by
    // the profile's arrival is counted.
    QSignalSpy runs(&window->reload_controller(), &vy::WorkspaceReloadController::run_started);
    QTRY_COMPARE_WITH_TIMEOUT(binding._active_db_user_id(), std::optional<QString>(m_solo_id), 20000);
    QCOMPARE(binding._active_db_path(), std::optional<QString>(vy::get_data_folder_db_path_for_user(m_solo_id)));
    // One row means the user's file; the guest file would have given two.
    QTRY_COMPARE_WITH_TIMEOUT(shown_rows(window->project_list_widget()), 1, 20000);
    QVERIFY(binding._can_load_workspace(QStringLiteral("test")));
    QVERIFY(log.contains(QStringLiteral("Workspace readiness published reason=account_info_changed")));
    QVERIFY(!runs.isEmpty());
}

// Tries each way a project page can be made to read while nobody is signed in, then signs in to
// show that the same page does list projects when the gate is open.
void TestWorkspaceBinding::signedOutProjectPagesReadNothing()
{
    QVERIFY(!vy::get_auth_manager().is_authenticated());
    vy::AppContextBase &context = m_env.context(WindowKind::Server);
    auto window = m_env.window(WindowKind::Server);
    vy::MainWindow &w = server(window);
    QCOMPARE(w.binding()._active_db_path(), std::optional<QString>(guest_file())); // two projects in it
    QWidget *list = window->project_list_widget();
    QWidget *archive = window->archive_list_widget();
    // The open file has two projects, so zero rows come from the gate and not from an empty file.
    QCOMPARE(shown_rows(list), 0);

    // Neither the page's own button, nor opening it, nor a new session factory reads the guest file.
    auto *refresh = list->findChild<QPushButton *>(QStringLiteral("refreshButton"));
    QVERIFY(refresh);
    refresh->click();
    QCOMPARE(shown_rows(list), 0);
    w._set_active_module(w._project_list_index());
    QCOMPARE(shown_rows(list), 0);
    w._set_active_module(w._archive_list_index());
    QCOMPARE(shown_rows(archive), 0);
    // The page is held as a plain QWidget, so the cast looks up its session factory interface at
    // run time. Handing over a factory is another moment at which a page could load.
    dynamic_cast<vy::SessionFactoryAware *>(list)->set_session_factory(*context.workspace_session_factory, &context);
    QCOMPARE(shown_rows(list), 0);

    // Signed in, the same page lists the user's own file.
    QVERIFY(BackendSession::sign_in(kSolo, kPassword));
    // This is the control for the zeros above: without it a page that could not list anything
    // would pass too.
    QTRY_COMPARE(shown_rows(list), 1);
    refresh->click();
    QCOMPARE(shown_rows(list), 1);
}

// Moves a hand-driven clock across the 30 s limit. The warning shown at 5000 ms silences attempts
// at 34999, the one at 35000 is shown again, and at 95000 a load that asked for no warning stays
// silent.
void TestWorkspaceBinding::blockedActionWarningAtMostEvery30s()
{
    auto window = m_env.window(WindowKind::Server);
    vy::MainWindow &w = server(window);
    {
        // The answerer lives for this block alone, so the sign-in's message is not mistaken for a
        // blocked-action warning later.
        ModalAnswerer missing; // the storage-missing message of a user whose organisation has none
        QVERIFY(BackendSession::sign_in(kMember, kPassword));
        QVERIFY(missing.seen().seen);
    }
    vy::test::ManualClock clock(5000);
    w.binding()._set_monotonic_clock([&clock] { return std::chrono::milliseconds(clock.nowMs()); });

    PoolSafeLogCapture log;
    QVERIFY(w.binding()._is_org_storage_required());
    QVERIFY(!w._can_load_workspace(QStringLiteral("test")));
    QVERIFY(log.contains(QStringLiteral("Workspace load skipped: org storage not ready reason=test")));

    // Each attempt gets its own answerer, so the result tells about that action alone. The lambda
    // returns by value, which lets the result outlive the answerer.
    const auto attempt = [](const std::function<void()> &action) {
        ModalAnswerer answer;
        action();
        return answer.seen();
    };
    const vy::test::ModalSeen first = attempt([&] { w._set_active_module(w._project_list_index()); });
    QVERIFY(first.seen);
    QCOMPARE(first.object_name, QStringLiteral("orgStorageBlockedBox"));
    QCOMPARE(first.title, QStringLiteral("Хранилище организации"));
    QCOMPARE(first.text, QStringLiteral("Подключитесь к серверу организации, иначе данные не сохранятся."));
    QCOMPARE(window->stack()->currentIndex(), w._project_list_index()); // shown all the same

    clock.advanceMs(29999);
    // Switching pages and reloading share one limit: the warning raised by opening the project
    // list silences both of these different actions.
    QVERIFY(!attempt([&] { w._set_active_module(w._archive_list_index()); }).seen);
    QVERIFY(!attempt([&] { w.reload_all_data(); }).seen);
    // Exactly 30000 ms after the first warning, so the limit itself already counts as expired.
    clock.advanceMs(1);
    QVERIFY(attempt([&] { w.reload_all_data(); }).seen);
    QVERIFY(log.contains(QStringLiteral("Org storage action blocked action=Обновление данных")));
    // A load that asks for no warning never shows one.
    clock.advanceMs(60000);
    QVERIFY(!attempt([&] { w.reload_all_data(QStringLiteral("quiet"), false); }).seen);
}

// Checks that sign-in signals arriving before control returns to the event loop are joined into
// one refresh.
void TestWorkspaceBinding::twoSignInsInOneTurnRefreshOnce()
{
    auto window = m_env.window(WindowKind::Server);
    QVERIFY(BackendSession::sign_in(kSolo, kPassword));
    // The real sign-in's own background work has to end before capturing starts, or its messages
    // could be counted with those of the two signals below.
    QVERIFY(vy::test::pool_idle());

    PoolSafeLogCapture log;
    vy::AuthManager &auth = vy::get_auth_manager();
    Q_EMIT auth.logged_in(kSolo);
    Q_EMIT auth.logged_in(kSolo);
    QTRY_COMPARE(log.count(QStringLiteral("Post-login refresh running")), 1);
    // The wait above ends as soon as the count is 1, so a second refresh that came a little later
    // would be missed without this pause.
    QTest::qWait(100);
    QCOMPARE(log.count(QStringLiteral("Post-login refresh running")), 1);
    QVERIFY(log.contains(QStringLiteral("Post-login refresh running reason=login")));
}

void TestWorkspaceBinding::userWithoutOrganisationIsAnnouncedOnce()
{
    auto window = m_env.window(WindowKind::Server);
    auto &context = static_cast<vy::AppContext &>(m_env.context(WindowKind::Server));
    QCoreApplication::processEvents(); // the replay of an announcement made before this window
    QSignalSpy announced(&context, &vy::AppContext::workspace_data_ready);

    QVERIFY(BackendSession::sign_in(kSolo, kPassword));
    vy::WorkspaceBinding &binding = server(window).binding();
    QCOMPARE(binding._active_db_path(), std::optional<QString>(vy::get_data_folder_db_path_for_user(m_solo_id)));
    QVERIFY(!binding._is_org_storage_required());
    QTRY_COMPARE(shown_rows(window->project_list_widget()), 1);
    QTRY_COMPARE(announced.count(), 1);
    // The first argument of the first emission is a map describing the workspace; a user without
    // an organisation gets the local role.
    QCOMPARE(announced.first().first().toMap().value(QStringLiteral("db_role")).toString(), QStringLiteral("local"));

    // The same workspace again: nothing new to announce.
    binding._publish_workspace_data_ready(QStringLiteral("again"));
    // A new reason alone does not make the workspace new. The pause gives a queued second
    // announcement time to arrive.
    QTest::qWait(50);
    QCOMPARE(announced.count(), 1);
}

// The user's own file is removed only if wiping is on and no developer database is in use; with
// one, the files on disk stay as they are.
void TestWorkspaceBinding::signOut_data()
{
    QTest::addColumn<bool>("wipe");
    QTest::addColumn<bool>("developerDb");
    QTest::addColumn<bool>("ownFileKept");
    QTest::newRow("keeps the files") << false << false << true;
    QTest::newRow("wipe_on_logout") << true << false << false;
    QTest::newRow("wipe_on_logout, developer database") << true << true << true;
}

// Signs out with a reload pending and checks straight after logout() returns, so the window, the
// caches, the secrets and the files must be in their final state without a further turn of the
// event loop.
void TestWorkspaceBinding::signOut()
{
    QFETCH(bool, wipe);
    QFETCH(bool, developerDb);
    QFETCH(bool, ownFileKept);

    const QString own = vy::get_data_folder_db_path_for_user(m_solo_id);
    const QString developer = m_env.sandbox().file(QStringLiteral("developer.db"));
    // The wiping row deletes this file, so it is made again here. No projects are passed: the
    // first two rows show the one from initTestCase, the last shows the developer database's.
    vy::test::seed_local_file(own, {});
    vy::set_wipe_on_logout(wipe);
    if (developerDb) {
        vy::test::seed_local_file(developer, { QStringLiteral("0100000000025000009") });
        vy::set_developer_mode(true);
        vy::set_developer_db_path(developer);
    }

    auto window = m_env.window(WindowKind::Server);
    vy::WorkspaceBinding &binding = server(window).binding();
    QVERIFY(BackendSession::sign_in(kSolo, kPassword));
    // The developer database takes precedence over the signed-in user's own file.
    const QString opened = developerDb ? developer : own;
    QCOMPARE(binding._active_db_path(), std::optional<QString>(opened));
    QTRY_VERIFY(shown_rows(window->project_list_widget()) > 0);
    // SQLite names its side files by adding these suffixes to the database's name. Making them by
    // hand tests their removal whether or not SQLite has created them.
    for (const char *suffix : { "-wal", "-shm", "-journal" })
        touch(own + QLatin1String(suffix));

    PoolSafeLogCapture log;
    // Control does not return to the event loop before the logout, so this reload is still pending
    // and the logout has to cancel it.
    server(window).reload_all_data(QStringLiteral("just before sign-out"));
    vy::get_auth_manager().logout();

    QCOMPARE(binding._workspace_state(), vy::WORKSPACE_STATE_GUEST);
    QVERIFY(log.contains(QStringLiteral("Workspace reload canceled (reason=logout)")));
    QVERIFY(!window->reload_controller().reload_in_progress());
    QVERIFY(!window->reload_controller().reload_timer()->isActive());
    QCOMPARE(binding._active_db_path(), std::optional<QString>(guest_file()));
    QCOMPARE(binding._active_db_user_id(), std::optional<QString>());
    QCOMPARE(shown_rows(window->project_list_widget()), 0);
    QVERIFY(!log.contains(QStringLiteral("Workspace cleanup invariant failed")));
    QVERIFY(!log.contains(QStringLiteral("Failed to delete local DB file")));
    // Projects kept in memory must go as well, or the previous user's data could still be shown
    // after the file is closed.
    QVERIFY(!window->reload_controller().cached_active_projects().size());
    // The account name is only part of a stored key, so the check searches within each key instead
    // of comparing whole keys.
    for (const QString &key : m_backend.secrets().entries().keys())
        QVERIFY2(!key.contains(QStringLiteral("uid:") + m_solo_id), qPrintable(key));

    QCOMPARE(QFile::exists(own), ownFileKept);
    for (const char *suffix : { "-wal", "-shm", "-journal" })
        QCOMPARE(QFile::exists(own + QLatin1String(suffix)), ownFileKept);
    if (developerDb)
        QVERIFY(QFile::exists(developer)); // never deleted, whatever the setting
    QVERIFY(QFile::exists(guest_file()));

    // Nothing arrives later: the gate stays shut for the guest.
    QTest::qWait(400);
    QCOMPARE(shown_rows(window->project_list_widget()), 0);
}

// The Q_OBJECT class is defined in this source file, so its moc output has to be included after
// it.
QTEST_MAIN(TestWorkspaceBinding)
#include "tst_workspace_binding.moc"
