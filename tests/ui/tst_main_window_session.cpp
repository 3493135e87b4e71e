// The server window with a signed-in session (through the backend stand-in):
// the account header, sign-out, the start-up registry check and its timer.

#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "fake_secret_store.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_config.h"
#include "modules/core/connectivity.h"
#include "modules/core/task_pool.h"
#include "session_test_support.h"
#include "ui/account_header.h"
#include "window_test_support.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <nlohmann/json.hpp>

using vy::test::EnvGuard;
using vy::test::placeholder;
using vy::test::WindowKind;

namespace {

const QString kEmail = QStringLiteral("anna@example.ru");
const QString kPassword = QStringLiteral("Secret-Pass-1");

// The cast is unchecked, so it holds only for windows built with WindowKind::Server, which is what
// the callers here pass. The reference ends with the unique_ptr that owns the window.
vy::MainWindow &server(std::unique_ptr<vy::MainWindowBase> &window)
{
    return static_cast<vy::MainWindow &>(*window);
}

} // namespace

class TestMainWindowSession : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    vy::test::LocalBackendEnv m_localBackend;
    vy::stub::BackendStub m_stub;
    // Created in initTestCase() and kept in a member, so the fake secret store serves the whole
    // run instead of ending with that function. As the last member declared it is destroyed first,
    // before the stub and the environment.
    std::unique_ptr<vy::ScopedSecretStore> m_store;

    static bool idle() { return vy::test::pool_idle(); }

    bool sign_in() { return vy::test::sign_in(kEmail, kPassword); }

    void sign_out() { vy::test::sign_out(); }

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void headerFollowsTheSession();
    void offlineKeepsSignOutReachable();
    void dailyCheckIsDue_data();
    void dailyCheckIsDue();
    void startupCheck_data();
    void startupCheck();
    void startupCheckNeedsASessionAtFirstShow();
};

void TestMainWindowSession::initTestCase()
{
    // The stub starts before its base_url() is written to the config file, and the config is in
    // place before a test signs in, so requests go to the stub.
    m_stub.start();
    vy::test::write_file(
        vy::get_config_path(), nlohmann::ordered_json { { "base_url", m_stub.base_url() } }.dump().c_str());
    m_store = std::make_unique<vy::ScopedSecretStore>(std::make_shared<vy::test::FakeSecretStore>());
    m_stub.add_user(kEmail.toStdString(), kPassword.toStdString(), "Анна");
}

// Runs after each test function and each data row. Going online undoes the offline state that
// offlineKeepsSignOutReachable() ends in, and signing out gives the next row the guest it starts
// from.
void TestMainWindowSession::cleanup()
{
    vy::get_connectivity_manager().mark_online();
    sign_out();
}

void TestMainWindowSession::headerFollowsTheSession()
{
    // The window is built before the sign-in, so the header has to change by itself when the
    // session does; nothing here rebuilds or refreshes it.
    auto window = m_env.placeholder_window(WindowKind::Server);
    vy::AccountHeader *header = window->header();
    QCOMPARE(header->auth_action_button()->text(), QStringLiteral("Войти"));

    QVERIFY(sign_in());
    QCOMPARE(header->auth_action_button()->text(), QStringLiteral("Выход"));
    QCOMPARE(header->account_button()->text(), kEmail);
    QVERIFY(header->account_button()->isVisibleTo(window.get()));
    QVERIFY(!header->register_button()->isVisibleTo(window.get()));
    // value_or() turns a missing id into an empty string, so both no id and an empty id fail this
    // check.
    QVERIFY(!server(window)._current_user_id().value_or(QString()).isEmpty());
    QVERIFY(!server(window)._can_use_org_storage()); // no organisation

    // "Выход" signs out, and the header returns to the guest.
    header->auth_action_button()->click();
    // Polls while the event loop runs, because the sign-out may finish after click() returns. The
    // header checks below do not wait: the texts must already be those of the guest once
    // is_authenticated() turns false.
    QTRY_VERIFY(!vy::get_auth_manager().is_authenticated());
    QCOMPARE(header->auth_action_button()->text(), QStringLiteral("Войти"));
    QCOMPARE(header->account_button()->text(), QStringLiteral("Гость"));
    QVERIFY(header->register_button()->isVisibleTo(window.get()));
    QVERIFY(!server(window)._current_user_id());
}

void TestMainWindowSession::offlineKeepsSignOutReachable()
{
    QVERIFY(sign_in());
    auto window = m_env.placeholder_window(WindowKind::Server);
    QPushButton *auth_button = window->header()->auth_action_button();

    // Declared before mark_offline(), since a modal notice opened by that call would otherwise
    // have nobody to close it.
    vy::test::ModalAnswerer notice; // the one-time offline notice, if this process has not shown it yet
    vy::get_connectivity_manager().mark_offline();
    QVERIFY(auth_button->isEnabled());
    auth_button->click();
    QTRY_VERIFY(!vy::get_auth_manager().is_authenticated());
    // Stays usable after the sign-out until the connectivity state changes again.
    QVERIFY(auth_button->isEnabled());
    // The fresh change to offline makes the header decide again, now for a guest. A guest has
    // nothing to sign out of and signing in needs the server, so the button is disabled.
    vy::get_connectivity_manager().mark_online();
    vy::get_connectivity_manager().mark_offline();
    QVERIFY(!auth_button->isEnabled());
}

void TestMainWindowSession::dailyCheckIsDue_data()
{
    QTest::addColumn<qint64>("secondsAgo"); // -1: never ran
    QTest::addColumn<bool>("due");
    QTest::newRow("never") << qint64(-1) << true;
    // 24 * 3600 - 60 is 86340 seconds, one minute short of a day. With the next row, 86400
    // seconds, it pins the limit: a full day counts as due.
    QTest::newRow("23h59m") << qint64(24 * 3600 - 60) << false;
    QTest::newRow("exactly 24h") << qint64(24 * 3600) << true;
    QTest::newRow("two days") << qint64(48 * 3600) << true;
    // A negative age puts the last check ahead of now: at 12:00 the stored time is 13:00. Such a
    // time does not make the check due.
    QTest::newRow("in the future") << qint64(-3600) << false;
}

void TestMainWindowSession::dailyCheckIsDue()
{
    QFETCH(qint64, secondsAgo);
    QFETCH(bool, due);
    // A fixed time in UTC keeps the rows independent of the real clock and of daylight saving.
    const QDateTime now(QDate(2025, 6, 1), QTime(12, 0), Qt::UTC);
    std::optional<QDateTime> last;
    // -1 is a marker and not an age: `last` stays empty, which stands for a check that has not run
    // yet.
    if (secondsAgo != -1)
        last = now.addSecs(-secondsAgo);
    QCOMPARE(vy::is_daily_project_sync_due(last, now), due);
}

void TestMainWindowSession::startupCheck_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<qint64>("lastCheckHoursAgo"); // -1: never
    QTest::addColumn<int>("intervalMinutes");
    QTest::addColumn<bool>("dailyRuns");
    QTest::addColumn<int>("timerMs"); // 0: no timer
    QTest::newRow("first run") << true << qint64(-1) << 0 << true << 0;
    QTest::newRow("checked an hour ago") << true << qint64(1) << 0 << false << 0;
    // 25 hours is past the daily limit, so the check runs, and 15 minutes give a timer of 15 * 60
    // * 1000 = 900000 ms.
    QTest::newRow("with interval") << true << qint64(25) << 15 << true << 900000;
    // The switch wins over the rest: a check that never ran and an interval of 15 minutes would
    // otherwise give both a daily run and a timer.
    QTest::newRow("switched off") << false << qint64(-1) << 15 << false << 0;
}

void TestMainWindowSession::startupCheck()
{
    QFETCH(bool, enabled);
    QFETCH(qint64, lastCheckHoursAgo);
    QFETCH(int, intervalMinutes);
    QFETCH(bool, dailyRuns);
    QFETCH(int, timerMs);
    // All three settings are written for each row, so nothing is left over from the row before,
    // and they are written before the first show, which is when the window acts on them.
    vy::set_project_sync_enabled(enabled);
    vy::set_project_sync_interval_minutes(intervalMinutes);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    std::optional<QDateTime> stored;
    if (lastCheckHoursAgo >= 0)
        stored = before.addSecs(-lastCheckHoursAgo * 3600);
    vy::set_project_sync_last_daily_check_at(stored);

    QVERIFY(sign_in());
    auto window = m_env.placeholder_window(WindowKind::Server);
    vy::PlaceholderPage *list = placeholder(window->project_list_widget());
    window->show();
    window->hide();
    window->show(); // later show events run no second check

    const QString daily = QStringLiteral("run_project_sync:check:silent:startup_daily");
    QCOMPARE(list->call_count(daily), dailyRuns ? 1 : 0);
    // After a run the stored time must be new. The one-second allowance accepts a time saved
    // without milliseconds: with `before` at 12:00:00.700, a stored 12:00:00 passes. Without a run
    // only the presence of a value is compared.
    const std::optional<QDateTime> after = vy::get_project_sync_last_daily_check_at();
    if (dailyRuns)
        QVERIFY(after && *after >= before.addSecs(-1));
    else
        QCOMPARE(after.has_value(), stored.has_value());

    QTimer *timer = server(window).project_sync_timer();
    // Rows with timerMs 0 expect no timer object at all, not just a stopped one.
    QCOMPARE(timer != nullptr, timerMs > 0);
    if (timer) {
        QCOMPARE(timer->interval(), timerMs);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->objectName(), QStringLiteral("_project_sync_timer"));
        // Emitting the signal by hand replaces a wait of 15 minutes. The `{}` fills the private
        // parameter that QTimer::timeout declares.
        Q_EMIT timer->timeout({});
        QCOMPARE(list->call_count(QStringLiteral("run_project_sync:check:silent:periodic")), 1);
        // The periodic check runs only while signed in.
        sign_out();
        // The timer object is still there after the sign-out, so the slot itself has to notice the
        // missing session; the count stays at 1.
        Q_EMIT timer->timeout({});
        QCOMPARE(list->call_count(QStringLiteral("run_project_sync:check:silent:periodic")), 1);
    }
}

void TestMainWindowSession::startupCheckNeedsASessionAtFirstShow()
{
    // With a session these settings would give both a daily check and a timer of 300000 ms, so the
    // empty result below can only come from the missing session.
    vy::set_project_sync_enabled(true);
    vy::set_project_sync_interval_minutes(5);
    vy::set_project_sync_last_daily_check_at(std::nullopt);
    auto window = m_env.placeholder_window(WindowKind::Server);
    window->show();
    // The first show happened as a guest and used up the start-up step. Neither the sign-in nor
    // the second show makes up for it.
    QVERIFY(sign_in());
    window->hide();
    window->show();
    QVERIFY(placeholder(window->project_list_widget())->calls().filter(QStringLiteral("run_project_sync")).isEmpty());
    QVERIFY(!server(window).project_sync_timer());
}

QTEST_MAIN(TestMainWindowSession)
#include "tst_main_window_session.moc"
