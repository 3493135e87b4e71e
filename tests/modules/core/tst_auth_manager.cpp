/*
 * Drives AuthManager against a stub HTTP backend and a fake secret store, then checks the signals
 * it sends, the requests it makes, the secrets it stores and the files it leaves. The stub starts
 * once and its address goes into the config file; before each data row the stub is reset, one user
 * is added, an empty store is installed and the saved state file is removed. A test scripts
 * answers and saved sessions, calls start() for a manager with a Recorder on its signals, triggers
 * one action, waits until the task pool is idle and compares. Whatever the manager should find at
 * construction has to be in place before start(), because its constructor already looks for a
 * saved session. Cleanup waits for running tasks and then drops recorder, manager and store guard
 * in that order.
 */
#include "platform/edition.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "fake_secret_store.h"
#include "log/dated_file_sink.h"
#include "log/log_format.h"
#include "log_capture.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_config.h"
#include "modules/core/task_pool.h"
#include "modules/core/user_paths.h"
#include "session_test_support.h"
#include "test_support.h"

#include <QDirIterator>
#include <QScopeGuard>
#include <QUrl>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>

// messages_data() keeps exceptions in a table column, and QtTest stores columns by meta type, so
// std::exception_ptr has to be declared as one.
Q_DECLARE_METATYPE(std::exception_ptr)

using Json = nlohmann::ordered_json;
using vy::AuthManager;
using vy::AuthState;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::EnvGuard;
using vy::test::FakeSecretStore;

namespace {

const QString ANNA = QStringLiteral("anna@example.ru");
// The Cyrillic part makes the login body comparison and the search through the sandbox files cover
// multi-byte UTF-8 text as well as ASCII.
const QString ANNA_PASSWORD = QStringLiteral("pw-Секрет-1");
// What the state file holds once no account is remembered: the three keys stay and their values
// are empty. Tests compare the whole text, so key order and the absence of blanks count too. The
// first sign-out after a sign-in by password keeps the user id instead, see signOut().
const QString SIGNED_OUT_FILE = QStringLiteral(R"({"active_account":"","email":"","user_id":""})");

// Every signal of the manager as one line of text, in the order received, and
// whether any reached its receiver on another thread than the GUI thread.
class Recorder : public QObject {
public:
    // The connections use this object as context with the default connection type. A signal sent
    // from the recorder's own thread is noted before the sending call returns, which lets
    // signOut() compare events right after logout() without waiting; one sent from a worker is
    // queued and noted when the event loop runs. Signals sent inside the manager's constructor
    // come before the recorder exists and are not seen.
    explicit Recorder(AuthManager &m)
    {
        connect(&m, &AuthManager::logged_in, this, [this](const QString &e) { note("logged_in " + e); });
        connect(&m, &AuthManager::logged_out, this, [this] { note("logged_out"); });
        connect(&m, &AuthManager::auth_error, this, [this](const QString &e) { note("auth_error " + e); });
        connect(&m, &AuthManager::account_info_changed, this, [this](const std::optional<vy::UserInfo> &u) {
            note("account_info_changed " + (u ? u->email : QStringLiteral("null")));
        });
        connect(&m, &AuthManager::auth_state_changed, this, [this](const QString &s) { note("state " + s); });
        connect(&m, &AuthManager::org_info_changed, this,
                [this](const QVariantMap &info, const QVariantList &users, const QVariantMap &) {
                    // Only the name and the number of users are kept, enough to tell one answer
                    // from another. The third argument, the metrics, is ignored here and checked
                    // through org_state() instead.
                    note(QStringLiteral("org_info_changed %1 users=%2").arg(info.value("name").toString()).arg(users.size()));
                });
        connect(&m, &AuthManager::org_error, this, [this](const QString &e) { note("org_error " + e); });
        connect(&m, &AuthManager::org_storage_changed, this, [this](const std::optional<vy::OrgStorageSettings> &s) {
            // Three outcomes stay distinct: no settings at all gives "null", settings without a
            // host give "-", and otherwise the host is noted.
            note("org_storage_changed " + (s ? s->storage_pg_host.value_or(QStringLiteral("-")) : QStringLiteral("null")));
        });
        connect(&m, &AuthManager::org_storage_error, this, [this](const QString &e) { note("org_storage_error " + e); });
    }

    // Tests clear this list between phases, so that a comparison covers just the signals of the
    // action under test.
    QStringList events;
    int off_gui_thread = 0;

    bool saw(const QString &prefix) const
    {
        return std::any_of(events.cbegin(), events.cend(), [&](const QString &e) { return e.startsWith(prefix); });
    }
    // Runs the event loop while waiting, which is what delivers signals queued by workers. A
    // timeout returns false and does not fail the test by itself, so callers wrap the call in
    // QVERIFY.
    bool wait_for(const QString &prefix, int timeout_ms = 20000)
    {
        return QTest::qWaitFor([&] { return saw(prefix); }, timeout_ms);
    }

private:
    void note(const QString &event)
    {
        // The application object belongs to the thread that runs main, so its thread serves as the
        // GUI thread even though this program has no GUI.
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            ++off_gui_thread;
        events << event;
    }
};

// Refuses to write refresh tokens, as a credential store might refuse one entry.
class RefreshRefusingStore final : public vy::SecretStore {
public:
    explicit RefreshRefusingStore(std::shared_ptr<FakeSecretStore> inner) : m_inner(std::move(inner)) {}
    vy::SecretResult read(const QString &key) override { return m_inner->read(key); }
    vy::SecretResult write(const QString &key, const QString &value) override
    {
        // Decides by the end of the key: a key such as "<edition>:uid:1:refresh_token" is refused,
        // while access_token and session_id go through to the inner store.
        if (key.endsWith(QStringLiteral(":refresh_token")))
            return vy::SecretResult::refused(QStringLiteral("AccessDenied: no"));
        return m_inner->write(key, value);
    }
    vy::SecretResult remove(const QString &key) override { return m_inner->remove(key); }

private:
    // Shared with the test, so entries that were accepted can still be inspected through m_secrets
    // while this wrapper is the installed store.
    std::shared_ptr<FakeSecretStore> m_inner;
};

std::string header_of(const vy::stub::ReceivedRequest &r, const char *name)
{
    return r.has_header(name) ? r.header(name) : std::string("<none>");
}

// Builds the key under which the manager files a secret: edition, account and name joined by
// colons. The account has a colon of its own, so user 1 in the local edition gives
// "single:uid:1:access_token".
QString secret_key(const QString &account, const char *name)
{
    return vy::get_edition() + QLatin1Char(':') + account + QLatin1Char(':') + QLatin1String(name);
}

} // namespace

// Members are declared in the order they depend on each other. Destruction runs backwards, so if a
// test leaves early the recorder goes before the manager, the manager before the store guard, and
// the stub after all of them.
class TestAuthManager : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    BackendStub m_stub;
    // Keeps the concrete type beside the guard, so tests can read the entries and the list of
    // calls. When another store wraps this one, it still points at the inner store that holds the
    // data.
    std::shared_ptr<FakeSecretStore> m_secrets;
    std::unique_ptr<vy::ScopedSecretStore> m_scope;
    std::unique_ptr<AuthManager> m_manager;
    std::unique_ptr<Recorder> m_rec;

    // Call it before start(): the manager's constructor already reads from the installed store, so
    // a later change would not affect what was restored.
    void use_store(std::shared_ptr<vy::SecretStore> backend)
    {
        // Assigning the new guard alone would construct it first and destroy the old one
        // afterwards, and the old guard would then put its earlier store back over the one just
        // installed.
        m_scope.reset(); // the previous guard puts its store back first
        m_scope = std::make_unique<vy::ScopedSecretStore>(std::move(backend));
    }
    void use_store(FakeSecretStore::Mode mode)
    {
        m_secrets = std::make_shared<FakeSecretStore>(mode);
        use_store(m_secrets);
    }

    // Creates the manager first and then the recorder that listens to it. The returned reference
    // holds until the manager is reset, at the latest in cleanup(). A test that starts a second
    // manager resets the recorder and the first manager beforehand, as signOut() does.
    AuthManager &start()
    {
        m_manager = std::make_unique<AuthManager>();
        m_rec = std::make_unique<Recorder>(*m_manager);
        return *m_manager;
    }

    // Every task done and every queued result delivered.
    static bool idle()
    {
        return vy::test::pool_idle();
    }

    std::string base() const { return m_stub.base_url(); }

    // ensure_valid_session on a pool worker.
    std::optional<bool> check_on_worker(AuthManager &m)
    {
        // Stays empty if the worker gives no result within 30 seconds, so a timeout differs from a
        // check that answered false.
        std::optional<bool> answer;
        auto task = vy::submit([&m] { return QVariant(m.ensure_valid_session()); }, QStringLiteral("test-session-check"));
        // The queued connection brings the result to the thread of the test object, so the answer
        // is written and polled on one thread and needs no lock.
        connect(
            task.get(), &vy::TaskHandle::result, this,
            [&answer](const QVariant &, const QVariant &value) { answer = value.toBool(); }, Qt::QueuedConnection);
        (void)QTest::qWaitFor([&answer] { return answer.has_value(); }, 30000);
        return answer;
    }

    // Tokens of a real sign-in at the stub, without the manager.
    Json direct_login(const QString &email, const QString &password)
    {
        // Uses a client of its own without a token, so the manager and the secret store are not
        // touched. The request still lands in the stub's list; tests that compare paths afterwards
        // clear that list first.
        vy::BackendClient client(QString::fromStdString(base()), std::nullopt, QStringLiteral("dev-side"));
        return client.login(email, password);
    }

    // Leaves behind what a previous run would have left: the account in the state file and its
    // tokens in the store. Without a refresh token the entry is missing rather than empty. It has
    // to run before start(), since the constructor decides there whether a session can be
    // restored.
    void save_session(const QString &account, const QString &email, const QString &user_id, const QString &access,
                      const std::optional<QString> &refresh)
    {
        vy::test::write_file(vy::get_auth_state_path(),
                             Json { { "active_account", account.toStdString() },
                                    { "email", email.toStdString() },
                                    { "user_id", user_id.toStdString() } }
                                 .dump()
                                 .c_str());
        m_secrets->put(secret_key(account, "access_token"), access);
        if (refresh)
            m_secrets->put(secret_key(account, "refresh_token"), *refresh);
    }

    QString state_file() const { return QString::fromUtf8(vy::test::read_file(vy::get_auth_state_path())); }

    // Signs Anna in through the manager and waits until the organisation loads are done.
    int sign_in_anna(AuthManager &m)
    {
        m.async_login(ANNA, ANNA_PASSWORD);
        // Waiting for the sign-in alone is not enough: the organisation and storage loads that
        // follow would still add events and requests after the lists below are cleared.
        if (!m_rec->wait_for("logged_in") || !idle())
            return -1;
        m_rec->events.clear();
        m_stub.clear_requests();
        // The id comes from the manager and not from a constant, so callers can build account
        // names such as "uid:1" from it. They check for a value above zero, which covers the -1 of
        // a failed sign-in too.
        return m.last_user_id().toInt();
    }

    // Files anywhere in the sandbox that contain one of the texts.
    QStringList files_containing(const QStringList &texts) const
    {
        QStringList found;
        // Takes in hidden files and all subfolders, so a secret left in a temporary, settings or
        // log file is found as well.
        QDirIterator it(m_sandbox.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QByteArray content = vy::test::read_file(path);
            for (const QString &text : texts) {
                // An empty text is contained in any content and would report every file, so it is
                // skipped. A file that holds two of the texts is listed twice, which does no harm
                // because callers compare with an empty list.
                if (!text.isEmpty() && content.contains(text.toUtf8()))
                    found << path;
            }
        }
        return found;
    }

private Q_SLOTS:
    // QtTest calls initTestCase() once and init() and cleanup() around every data row. A slot
    // ending in _data fills the table for the slot of the same name and is not a test by itself.
    void initTestCase();
    void init();
    void cleanup();

    void signInKeepsSecretsInTheStoreOnly();
    void signInFailures_data();
    void signInFailures();
    void failedSignInLeavesNoToken_data();
    void failedSignInLeavesNoToken();
    void profileWithABadIdRefusesTheSignIn_data();
    void profileWithABadIdRefusesTheSignIn();
    void registration_data();
    void registration();
    void restore_data();
    void restore();
    void savedAccountWithoutTokenStaysSignedOut();
    void unavailableStoreKeepsTheSessionInMemory();
    void legacyStateFile_data();
    void legacyStateFile();
    void accountRefresh_data();
    void accountRefresh();
    void checkOnAWorker_data();
    void checkOnAWorker();
    void signOutDuringAWorkerCheckWins_data();
    void signOutDuringAWorkerCheckWins();
    void lateResultsAreDropped_data();
    void lateResultsAreDropped();
    void signOut();
    void requestsWithoutASession();
    void organisationAnswers_data();
    void organisationAnswers();
    void storageLoadAndSave();
    void refusedRequestsLeaveNoSecretInTheLog_data();
    void refusedRequestsLeaveNoSecretInTheLog();
    void lateStorageLoadKeepsTheSavedSettings();
    void saveOnSignInOutlivesTheManagersOwnLoad();
    void organisationCreation();
    void messages_data();
    void messages();
    void localEdition();
};

// The stub has to run first because its address is written into the config file. The last
// comparison makes sure that the manager's address really is read from that file, so no later test
// can talk to another backend.
void TestAuthManager::initTestCase()
{
    m_stub.start();
    vy::test::write_file(vy::get_config_path(), Json { { "base_url", base() } }.dump().c_str());
    QCOMPARE(vy::get_backend_base_url(), QString::fromStdString(base()));
}

// Runs before every data row. Anna is the first user added after the reset and gets id 1, which
// the tests that save a session as "uid:1" depend on; adding another user before her would break
// them.
void TestAuthManager::init()
{
    m_stub.reset();
    m_stub.add_user(ANNA.toStdString(), ANNA_PASSWORD.toStdString(), "Анна", "ООО Ромашка", "admin");
    use_store(FakeSecretStore::Mode::Working);
    // A file left by the row before would name an account to restore, and the tests that expect no
    // state file after a failed sign-in would fail.
    QFile::remove(vy::get_auth_state_path());
}

void TestAuthManager::cleanup()
{
    // Lets tasks of the finished test end first, so none of them reports into the next row or runs
    // on beside a manager that is being torn down.
    QVERIFY(idle());
    m_rec.reset();
    // The manager goes while its store is still installed; the guard is released after it.
    m_manager.reset();
    m_scope.reset();
}

void TestAuthManager::signInKeepsSecretsInTheStoreOnly()
{
    // The answer deliberately carries a password and gives the port as text. Further down the
    // settings must hold the number 5433 and has_password, but not the password itself.
    m_stub.script("GET", "/api/v1/org/storage-config",
                  CannedAnswer::json(200, { { "host", "db.romashka.local" },
                                            { "port", "5433" },
                                            { "dbname", "tenders" },
                                            { "user", "vy_app" },
                                            { "password", "db-secret-42" },
                                            { "tender_share_path", "\\\\srv\\tenders" } }));
    // Starts before the manager is built, so that records written during construction are searched
    // for secrets as well.
    vy::test::LogCapture capture;
    AuthManager &m = start();
    QCOMPARE(m.auth_state(), AuthState::UNAUTHORIZED);

    m.async_login(ANNA, ANNA_PASSWORD);
    QCOMPARE(m.auth_state(), AuthState::UNAUTHORIZED); // a sign-in in progress has no state of its own
    QVERIFY(m_rec->wait_for("org_info_changed"));
    QVERIFY(m_rec->wait_for("org_storage_changed"));
    QVERIFY(idle());

    // The first three events have a fixed order. The organisation and storage loads run as
    // separate tasks and may finish either way round, so their two events are checked by presence
    // and by the total of five.
    QCOMPARE(m_rec->events.mid(0, 3),
             QStringList({ "logged_in " + ANNA, "account_info_changed " + ANNA, "state AUTHORIZED" }));
    QCOMPARE(m_rec->events.size(), 5);
    QVERIFY(m_rec->events.contains("org_info_changed ООО Ромашка users=1"));
    QVERIFY(m_rec->events.contains("org_storage_changed db.romashka.local"));
    QCOMPARE(m_rec->off_gui_thread, 0);

    QVERIFY(m.is_authenticated());
    QVERIFY(m.is_admin());
    QVERIFY(!m.is_setup_required());
    QCOMPARE(m.email(), std::optional<QString>(ANNA));
    const QString id = m.last_user_id().toString();
    const QString account = "uid:" + id;

    const auto login = m_stub.requests_to("/api/v1/auth/login");
    QCOMPARE(login.size(), size_t(1));
    // Compared as text, which covers the order of the fields, and the fingerprint has to be sent
    // as null rather than left out.
    QCOMPARE(login[0].body, Json({ { "email", ANNA.toStdString() },
                                   { "password", ANNA_PASSWORD.toStdString() },
                                   { "device_id", m.device_id().toStdString() },
                                   { "fingerprint", nullptr } })
                                .dump());

    const auto entries = m_secrets->entries();
    const QString access = entries.value(secret_key(account, "access_token"));
    const QString refresh = entries.value(secret_key(account, "refresh_token"));
    QVERIFY(access.startsWith("acc-"));
    QVERIFY(refresh.startsWith("ref-"));
    // Access and refresh token are the whole content of the store. A third entry would mean that
    // something else was filed there, for instance the account password.
    QCOMPARE(entries.size(), 2);
    QCOMPARE(m.backend_client()->token(), std::optional<QString>(access));
    QCOMPARE(state_file(), QStringLiteral(R"({"active_account":"%1","email":"%2","user_id":"%3"})").arg(account, ANNA, id));

    const std::optional<vy::OrgStorageSettings> storage = m.org_storage_settings();
    QVERIFY(storage);
    QVERIFY(storage->has_password);
    // The password from the answer is dropped on loading and leaves just the flag above, so code
    // that needs to know whether one is set must ask has_password.
    QVERIFY(!storage->storage_pg_password);
    QCOMPARE(storage->storage_pg_port, std::optional<int>(5433));
    QVERIFY(m.org_storage_loaded());
    const vy::OrgState org = m.org_state();
    QCOMPARE(org.info->value("name").toString(), QStringLiteral("ООО Ромашка"));
    QCOMPARE(org.users.size(), 1);
    QVERIFY(org.metrics->contains("active_devices_count"));

    // The same four texts are looked for on disk and in the log records. The fake store is not a
    // file in the sandbox, so any hit is a real leak by the manager.
    const QStringList secrets { access, refresh, ANNA_PASSWORD, QStringLiteral("db-secret-42") };
    QCOMPARE(files_containing(secrets), QStringList());
    for (const auto &record : capture.records()) {
        for (const QString &secret : secrets)
            QVERIFY2(!record.message.contains(secret), qPrintable(record.message));
    }
}

void TestAuthManager::signInFailures_data()
{
    // 0 means that nothing is scripted and the stub judges the password itself. Any other value is
    // the status of a scripted answer to the login request.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // Left empty where the wording is not fixed; the test then checks that one error arrived but
    // not its text.
    QTest::addColumn<QString>("message");

    QTest::newRow("wrong password at the server") << 0 << QByteArray() << "Неправильный логин или пароль";
    // The server's own text wins over the usual wrong-password sentence, with the blanks around it
    // trimmed off.
    QTest::newRow("401 with a text of its own") << 401 << QByteArray(R"({"detail":"  Аккаунт заблокирован "})")
                                                << "Аккаунт заблокирован";
    QTest::newRow("rate limit with a time") << 429 << QByteArray(R"({"retry_after":30})")
                                            << "Слишком часто. Повторите через 30 секунд.";
    QTest::newRow("rate limit without a time") << 429 << QByteArray("{}") << "Слишком часто. Попробуйте позже.";
    // A text that contains a link is not shown to the user; the general sentence takes its place.
    QTest::newRow("text with an address") << 400 << QByteArray(R"({"detail":"see https://status.example"})")
                                          << "Ошибка запроса. Попробуйте позже.";
    QTest::newRow("generic backend error text") << 502 << QByteArray(R"({"detail":"Backend error: upstream"})")
                                                << "Ошибка запроса. Попробуйте позже.";
    QTest::newRow("server text passes") << 400 << QByteArray(R"({"detail":"Пользователь не найден"})")
                                        << "Пользователь не найден";
    QTest::newRow("server error without text") << 503 << QByteArray() << "Ошибка сервера. Попробуйте позже.";
    // A refresh token alone does not make a session: without an access token the sign-in fails
    // although the status is 200.
    QTest::newRow("answer without a token") << 200 << QByteArray(R"({"refresh_token":"ref-x"})")
                                            << "Сервер не вернул токен авторизации";
    QTest::newRow("answer that is not JSON") << 200 << QByteArray("<html>") << "";
}

void TestAuthManager::signInFailures()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    if (status != 0)
        m_stub.script("POST", "/api/v1/auth/login", CannedAnswer::text(status, body.toStdString(), "application/json"));
    AuthManager &m = start();
    // With a scripted answer the right password is sent, so the failure can come from nothing but
    // the answer.
    m.async_login(ANNA, status == 0 ? QStringLiteral("wrong") : ANNA_PASSWORD);
    QVERIFY(m_rec->wait_for("auth_error"));
    QVERIFY(idle());

    // One event in total: the state was UNAUTHORIZED before and stays so, therefore no state
    // change is announced.
    QCOMPARE(m_rec->events.size(), 1);
    if (!message.isEmpty())
        QCOMPARE(m_rec->events[0], "auth_error " + message);
    QCOMPARE(m.auth_state(), AuthState::UNAUTHORIZED);
    QVERIFY(!m.is_authenticated());
    // A failed login leaves no trace: no secret, no state file, and no profile request, because
    // that one needs a token first.
    QVERIFY(m_secrets->entries().isEmpty());
    QVERIFY(!QFile::exists(vy::get_auth_state_path()));
    QVERIFY(m_stub.requests_to("/api/v1/user/me").empty());
}

void TestAuthManager::failedSignInLeavesNoToken_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<bool>("profileRefused");
    QTest::addColumn<QString>("message");

    const QString no_token = QStringLiteral("Сервер не вернул токен авторизации");
    // The doubled backslashes put the escapes \r\n into the JSON text, and the decoder turns them
    // into a real line break inside the token. The test thus covers the value after decoding, not
    // the raw answer.
    QTest::newRow("token with a line break") << QByteArray("acc-x\\r\\nX-Injected: 1") << false << no_token;
    QTest::newRow("token with a blank") << QByteArray("acc x") << false << no_token;
    // 64 * 1024 gives a token of 65536 characters, each of them harmless, so length is the single
    // reason for the refusal.
    QTest::newRow("oversized token") << QByteArray(64 * 1024, 'a') << false << no_token;
    // This token is well formed but unknown to the stub, so the login step passes and the profile
    // request fails. The message is left open here.
    QTest::newRow("usable token, profile refused") << QByteArray("acc-not-known") << true << "";
}

// A sign-in that fails after its POST leaves the client without the answer's
// token: the next sign-in goes out without a bearer and succeeds.
void TestAuthManager::failedSignInLeavesNoToken()
{
    QFETCH(QByteArray, token);
    QFETCH(bool, profileRefused);
    QFETCH(QString, message);
    // A scripted answer serves one request. The second sign-in below therefore reaches the stub's
    // own login and can succeed without any further set-up.
    m_stub.script("POST", "/api/v1/auth/login",
        CannedAnswer::text(200, R"({"access_token":")" + token.toStdString() + R"("})", "application/json"));
    AuthManager &m = start();
    m.async_login(ANNA, ANNA_PASSWORD);
    QVERIFY(m_rec->wait_for("auth_error"));
    QVERIFY(idle());
    if (!message.isEmpty())
        QCOMPARE(m_rec->events.value(0), "auth_error " + message);
    // Shows where each row fails: an unusable token is refused before any request is made with it,
    // while the well-formed one gets as far as one profile request.
    QCOMPARE(m_stub.requests_to("/api/v1/user/me").size(), size_t(profileRefused ? 1 : 0));
    QCOMPARE(m.backend_client()->token(), std::optional<QString>());

    // Events and requests of the failed attempt are dropped, so that the wait and the count of one
    // login below refer to the second attempt.
    m_rec->events.clear();
    m_stub.clear_requests();
    m.async_login(ANNA, ANNA_PASSWORD);
    QVERIFY2(m_rec->wait_for("logged_in"), qPrintable(m_rec->events.join(" / ")));
    QVERIFY(idle());
    const auto login = m_stub.requests_to("/api/v1/auth/login");
    QCOMPARE(login.size(), size_t(1));
    QVERIFY(!login[0].has_header("Authorization"));
    for (const auto &request : m_stub.requests())
        QVERIFY(!request.has_header("X-Injected"));

    // A login while signed in carries no bearer either.
    m_stub.clear_requests();
    m_rec->events.clear();
    // Guards the last check: if the client held no token at this point, a login without a bearer
    // would prove nothing.
    QVERIFY(m.backend_client()->token());
    m.async_login(ANNA, ANNA_PASSWORD);
    QVERIFY(m_rec->wait_for("logged_in"));
    QVERIFY(idle());
    QVERIFY(!m_stub.requests_to("/api/v1/auth/login").at(0).has_header("Authorization"));
}

void TestAuthManager::profileWithABadIdRefusesTheSignIn_data()
{
    QTest::addColumn<QByteArray>("profile");
    QTest::newRow("id is an object") << QByteArray(R"({"id":{"x":1},"email":"anna@example.ru"})");
    QTest::newRow("id climbs folders") << QByteArray(R"({"id":"../../x","email":"anna@example.ru"})");
    QTest::newRow("id is a fraction") << QByteArray(R"({"id":1.5,"email":"anna@example.ru"})");
    // The user id is valid here, so this row covers the organisation id alone.
    QTest::newRow("org_id is a list") << QByteArray(R"({"id":7,"email":"anna@example.ru","org_id":[1]})");
}

// Ids name the user's database file and credential-store keys: an answer whose
// ids are not whole numbers signs nobody in.
void TestAuthManager::profileWithABadIdRefusesTheSignIn()
{
    QFETCH(QByteArray, profile);
    // Only the profile is scripted; the login before it succeeds and yields real tokens. The empty
    // store below therefore shows that tokens already received are discarded and not saved.
    m_stub.script("GET", "/api/v1/user/me", CannedAnswer::text(200, profile.toStdString(), "application/json"));
    AuthManager &m = start();
    m.async_login(ANNA, ANNA_PASSWORD);
    QVERIFY(m_rec->wait_for("auth_error"));
    QVERIFY(idle());

    // The format error itself goes to the log; the user reads a Russian sentence.
    QCOMPARE(m_rec->events, QStringList { QStringLiteral("auth_error Неизвестная ошибка при аутентификации.") });
    QVERIFY(!m.is_authenticated());
    QVERIFY(!m.current_user_info());
    // The id must be invalid and not merely 0, as a converted 0 could be taken for a user.
    QVERIFY(!m.last_user_id().isValid());
    QVERIFY(m_secrets->entries().isEmpty());
    QVERIFY(!QFile::exists(vy::get_auth_state_path()));
}

void TestAuthManager::registration_data()
{
    QTest::addColumn<bool>("withOrg");
    QTest::addColumn<QString>("fullName");
    QTest::addColumn<QByteArray>("body"); // what the registration request must carry, DEVICE standing for the id

    QTest::newRow("user with a name") << false << "Борис"
                                      << QByteArray(R"({"email":"boris@example.ru","password":"pw-2","full_name":"Борис"})");
    QTest::newRow("user without a name") << false << ""
                                         << QByteArray(R"({"email":"boris@example.ru","password":"pw-2","full_name":null})");
    QTest::newRow("organisation with a name")
        << true << "Борис"
        << QByteArray(R"({"org_name":"ООО Вектор","admin_email":"boris@example.ru","password":"pw-2","inn":"7701234567","device_id":"DEVICE","fingerprint":null,"full_name":"Борис"})");
    // An organisation registration without a name leaves full_name out, whereas the plain
    // registration above sends it as null. Both forms are compared exactly, so the two requests
    // cannot share one way of writing the field.
    QTest::newRow("organisation without a name")
        << true << ""
        << QByteArray(R"({"org_name":"ООО Вектор","admin_email":"boris@example.ru","password":"pw-2","inn":"7701234567","device_id":"DEVICE","fingerprint":null})");
}

void TestAuthManager::registration()
{
    QFETCH(bool, withOrg);
    QFETCH(QString, fullName);
    QFETCH(QByteArray, body);
    const QString email = QStringLiteral("boris@example.ru");
    // The table uses an empty text for "no name given"; the manager takes an empty optional for
    // that.
    const std::optional<QString> name = fullName.isEmpty() ? std::nullopt : std::optional<QString>(fullName);
    AuthManager &m = start();
    if (withOrg)
        m.async_register_with_org(QStringLiteral("ООО Вектор"), QStringLiteral("7701234567"), email,
                                  QStringLiteral("pw-2"), name);
    else
        m.async_register(email, QStringLiteral("pw-2"), name);
    QVERIFY(m_rec->wait_for("logged_in"));
    QVERIFY(m_rec->wait_for("org_storage_changed"));
    QVERIFY(idle());

    QCOMPARE(m_rec->events.mid(0, 3), QStringList({ "logged_in " + email, "account_info_changed " + email, "state AUTHORIZED" }));
    QStringList paths;
    for (const auto &r : m_stub.requests()) {
        // Organisation requests are left out because two loads start after the sign-in and their
        // order is not fixed. What remains is the strict sequence of the sign-in itself.
        if (r.path.find("/org/") == std::string::npos)
            paths << QString::fromStdString(r.path);
    }
    const QString registered = withOrg ? "/api/v1/auth/register_with_org" : "/api/v1/auth/register";
    // Registering with an organisation is followed directly by the profile request, whereas a
    // plain registration needs a separate login first.
    QCOMPARE(paths, withOrg ? QStringList({ registered, "/api/v1/user/me" })
                            : QStringList({ registered, "/api/v1/auth/login", "/api/v1/user/me" }));
    // The device id is known only once the manager exists, so the placeholder in the expected body
    // is filled in here.
    body.replace("DEVICE", m.device_id().toUtf8());
    QCOMPARE(QByteArray::fromStdString(m_stub.requests_to(registered.toStdString())[0].body), body);
    QVERIFY(m.is_authenticated());
    QCOMPARE(m.is_setup_required(), true); // no organisation, or one without storage settings
    QVERIFY(m_rec->events.contains(
        withOrg ? "org_info_changed ООО Вектор users=1" : "org_error Ошибка запроса. Попробуйте позже."));
}

void TestAuthManager::restore_data()
{
    QTest::addColumn<bool>("validAccess");
    QTest::addColumn<QString>("refresh");      // "", "valid" or "bogus"
    QTest::addColumn<int>("profileAnswer");    // 0: the stub's own; -1: connection cut
    QTest::addColumn<QStringList>("events");   // E stands for the e-mail
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QStringList>("paths");    // requests before the organisation loads

    const QStringList confirmed { "account_info_changed E", "state AUTHORIZED" };
    // The order listeners see whenever a session ends: the sign-out, then the cleared account,
    // then the cleared storage settings, and the new state last.
    const QStringList signedOut { "logged_out", "account_info_changed null", "org_storage_changed null",
                                  "state UNAUTHORIZED" };
    const QString me = "/api/v1/user/me", refresh = "/api/v1/auth/refresh";

    QTest::newRow("confirmed") << true << "valid" << 0 << confirmed << true << QStringList { me };
    // The profile is asked twice: the first request gets a 401, the renewal brings new tokens, and
    // the second request confirms them.
    QTest::newRow("renewed after 401") << false << "valid" << 0 << confirmed << true << QStringList { me, refresh, me };
    QTest::newRow("renewal refused") << false << "bogus" << 0 << signedOut << false << QStringList { me, refresh };
    QTest::newRow("refused without refresh token") << false << "" << 0 << signedOut << false << QStringList { me };
    // Failing to reach the server says nothing about the token, so the user is told and stays
    // signed in. The 403 and 500 rows below follow the same rule; a session ends just after a 401
    // that could not be renewed.
    QTest::newRow("no connection") << true << "valid" << -1
                                   << QStringList { "auth_error " + vy::CONNECTION_ERROR_MESSAGE, "state AUTHORIZED" }
                                   << true << QStringList { me };
    QTest::newRow("forbidden is no refusal") << true << "valid" << 403
                                             << QStringList { "auth_error Доступ запрещён.", "state AUTHORIZED" } << true
                                             << QStringList { me };
    QTest::newRow("server error") << true << "valid" << 500
                                  << QStringList { "auth_error Ошибка сервера. Попробуйте позже.", "state AUTHORIZED" }
                                  << true << QStringList { me };
}

void TestAuthManager::restore()
{
    QFETCH(bool, validAccess);
    QFETCH(QString, refresh);
    QFETCH(int, profileAnswer);
    QFETCH(QStringList, events);
    QFETCH(bool, signedIn);
    QFETCH(QStringList, paths);

    // A real login makes the stub know these tokens. They are then saved as if by an earlier run,
    // and "acc-stale" takes the place of the access token where the stub should answer 401 on its
    // own.
    const Json tokens = direct_login(ANNA, ANNA_PASSWORD);
    const QString access = validAccess ? QString::fromStdString(tokens["access_token"]) : QStringLiteral("acc-stale");
    std::optional<QString> refreshToken;
    if (refresh == "valid")
        refreshToken = QString::fromStdString(tokens["refresh_token"]);
    else if (refresh == "bogus")
        refreshToken = QStringLiteral("ref-bogus");
    save_session("uid:1", ANNA, "1", access, refreshToken);
    m_stub.clear_requests();
    if (profileAnswer == -1) {
        CannedAnswer cut = CannedAnswer::json(200, { { "id", 1 }, { "email", ANNA.toStdString() } });
        // Cutting after 0 bytes ends the connection before any of the answer is sent, so the
        // client sees a network failure and no HTTP status.
        cut.cut_after_bytes = 0;
        m_stub.script("GET", "/api/v1/user/me", cut);
    } else if (profileAnswer != 0) {
        m_stub.script("GET", "/api/v1/user/me", CannedAnswer::json(profileAnswer, Json::object()));
    }

    AuthManager &m = start();
    // Counted as signed in while the saved session is being confirmed.
    QCOMPARE(m.auth_state(), AuthState::RESTORING);
    // Checked before the event loop has run, so the profile answer cannot have been handled yet. A
    // caller may thus see a signed-in manager whose token later proves to be refused.
    QVERIFY(m.is_authenticated());
    QCOMPARE(m.backend_client()->token(), std::optional<QString>(access));
    QVERIFY(idle());

    QStringList expected = events;
    // Replaces the placeholder just where it stands alone at the end: "account_info_changed E"
    // gets the address, and "state AUTHORIZED" is left as it is.
    expected.replaceInStrings(QRegularExpression(" E$"), " " + ANNA);
    // Just the beginning is compared, because a confirmed session goes on to load its organisation
    // and adds events in no fixed order.
    QCOMPARE(m_rec->events.mid(0, expected.size()), expected);
    // Restoring is not a new sign-in, so listeners of logged_in must not expect a call at program
    // start.
    QVERIFY(!m_rec->saw("logged_in"));
    QCOMPARE(m.is_authenticated(), signedIn);
    QCOMPARE(m.auth_state(), signedIn ? AuthState::AUTHORIZED : AuthState::UNAUTHORIZED);

    QStringList asked;
    for (const auto &r : m_stub.requests()) {
        if (r.path.find("/org/") == std::string::npos)
            asked << QString::fromStdString(r.path);
    }
    QCOMPARE(asked, paths);
    // The renewal identifies itself by the refresh token; the refused access token must not travel
    // with it as a bearer.
    for (const auto &r : m_stub.requests_to("/api/v1/auth/refresh"))
        QCOMPARE(header_of(r, "Authorization"), std::string("<none>"));

    // Separates a session the server confirmed from one merely kept after an error. In the "no
    // connection" row the state becomes AUTHORIZED too, but the first event is an auth_error, so
    // this is false and no organisation request may follow.
    const bool confirmed = events.contains("state AUTHORIZED") && !events.first().startsWith("auth_error");
    // Only a confirmed session loads its organisation.
    QCOMPARE(!m_stub.requests_to("/api/v1/org/me").empty(), confirmed);
    const auto entries = m_secrets->entries();
    if (!signedIn) {
        QVERIFY(entries.isEmpty());
        QCOMPARE(state_file(), SIGNED_OUT_FILE);
    } else {
        const QString held = entries.value(secret_key("uid:1", "access_token"));
        // The client and the store must agree, or the next start would restore a token other than
        // the one in use.
        QCOMPARE(m.backend_client()->token(), std::optional<QString>(held));
        if (paths.contains("/api/v1/auth/refresh")) {
            QVERIFY(held != access);
            // A renewal replaces both tokens, so the new refresh token has to be saved too.
            // Reading the optional is valid because the one row that renews and stays signed in
            // has set it.
            QVERIFY(entries.value(secret_key("uid:1", "refresh_token")) != *refreshToken);
        } else {
            QCOMPARE(held, access);
        }
    }
}

void TestAuthManager::savedAccountWithoutTokenStaysSignedOut()
{
    // The file names an account but the store is empty. Such a session cannot be restored, and it
    // must not be announced as lost either.
    vy::test::write_file(vy::get_auth_state_path(), R"({"active_account":"uid:9","email":"x@example.ru","user_id":"9"})");
    AuthManager &m = start();
    QCOMPARE(m.auth_state(), AuthState::UNAUTHORIZED);
    QVERIFY(vy::active_task_snapshot().isEmpty());
    // Gives anything queued during construction a chance to be delivered, so that the empty lists
    // below mean something.
    QTest::qWait(50);
    QVERIFY(m_rec->events.isEmpty());
    QVERIFY(m_stub.requests().empty());
}

void TestAuthManager::unavailableStoreKeepsTheSessionInMemory()
{
    use_store(FakeSecretStore::Mode::Unreachable);
    // Saves a session in both places so that there would be something to restore; the unreachable
    // store is then the reason that nothing is.
    save_session("uid:1", ANNA, "1", QString::fromStdString(direct_login(ANNA, ANNA_PASSWORD)["access_token"]),
                 std::nullopt);
    vy::test::LogCapture capture;
    AuthManager &m = start();
    QCOMPARE(m.auth_state(), AuthState::UNAUTHORIZED); // nothing can be restored without the store
    const auto records = capture.records();
    QVERIFY(std::any_of(records.begin(), records.end(), [](const vy::test::LogRecord &r) {
        return r.level == spdlog::level::warn
            && r.message == QStringLiteral("OS secure storage unavailable; auth kept in-memory for this session.");
    }));

    // Taken after construction. The comparison below shows that a manager which found the store
    // unavailable does not try it again during a sign-in.
    const QStringList before = m_secrets->calls();
    const int id = sign_in_anna(m);
    QVERIFY(id > 0);
    QVERIFY(m.is_authenticated());
    QCOMPARE(m_secrets->calls(), before); // the session lives in the manager alone
    // The account is still written to the state file, since it holds no secret; the tokens are
    // not.
    QCOMPARE(state_file(), QStringLiteral(R"({"active_account":"uid:%1","email":"%2","user_id":"%1"})").arg(id).arg(ANNA));
    QCOMPARE(files_containing({ *m.backend_client()->token() }), QStringList());
}

void TestAuthManager::legacyStateFile_data()
{
    QTest::addColumn<QString>("variant");
    QTest::newRow("moved into the store") << "moved";
    QTest::newRow("store refuses the refresh token") << "refresh refused";
    QTest::newRow("store already holds a session") << "already stored";
}

// An older layout kept the tokens in the state file itself. The manager has to move them into the
// store when it is constructed, must not overwrite a session already there, and must accept that a
// single entry is refused.
void TestAuthManager::legacyStateFile()
{
    QFETCH(QString, variant);
    const Json tokens = direct_login(ANNA, ANNA_PASSWORD);
    const QString token = QString::fromStdString(tokens["access_token"]);
    const QString refresh = QString::fromStdString(tokens["refresh_token"]);
    // A second login gives another valid access token, so the checks can tell the token from the
    // file from the one already in the store.
    const QString newer = QString::fromStdString(direct_login(ANNA, ANNA_PASSWORD)["access_token"]);
    const QString account = QStringLiteral("uid:1");
    if (variant == "refresh refused")
        use_store(std::make_shared<RefreshRefusingStore>(m_secrets));
    if (variant == "already stored")
        m_secrets->put(secret_key(account, "access_token"), newer);
    // In this layout the user id is a number and no account name is given; the expected account
    // "uid:1" follows from that id.
    vy::test::write_file(vy::get_auth_state_path(),
                         Json { { "token", token.toStdString() },
                                { "email", ANNA.toStdString() },
                                { "refresh_token", refresh.toStdString() },
                                { "session_id", "sess-77" },
                                { "user_id", 1 } }
                             .dump()
                             .c_str());
    m_stub.clear_requests();

    AuthManager &m = start();
    // Before anything else runs, the tokens are out of the file.
    QCOMPARE(files_containing({ token, refresh, QStringLiteral("sess-77") }), QStringList());
    QCOMPARE(m.auth_state(), AuthState::RESTORING);
    const auto entries = m_secrets->entries();
    if (variant == "already stored") {
        QCOMPARE(entries.value(secret_key(account, "access_token")), newer);
        QCOMPARE(m.backend_client()->token(), std::optional<QString>(newer));
    } else {
        QCOMPARE(entries.value(secret_key(account, "access_token")), token);
        QCOMPARE(entries.value(secret_key(account, "session_id")), QStringLiteral("sess-77"));
        // The refused refresh token is not kept in the file as a fallback. The session goes on
        // with its access token alone, and both other entries are stored.
        QCOMPARE(entries.contains(secret_key(account, "refresh_token")), variant == "moved");
        QVERIFY(!QFile::exists(vy::get_auth_state_path()));
    }

    QVERIFY(m_rec->wait_for("state AUTHORIZED"));
    QVERIFY(idle());
    const auto me = m_stub.requests_to("/api/v1/user/me");
    // Proves which token is really used: the one from the store where there was one, otherwise the
    // one moved out of the file.
    QCOMPARE(header_of(me.at(0), "Authorization"),
             "Bearer " + (variant == "already stored" ? newer : token).toStdString());
    // The file comes back in the present layout once the session is confirmed, with the id written
    // as text.
    QCOMPARE(state_file(), QStringLiteral(R"({"active_account":"uid:1","email":"%1","user_id":"1"})").arg(ANNA));
    QCOMPARE(files_containing({ token, refresh, newer, QStringLiteral("sess-77") }), QStringList());
}

void TestAuthManager::accountRefresh_data()
{
    QTest::addColumn<int>("profileAnswer"); // 0: the stub's own; 401; -1: connection cut
    QTest::addColumn<int>("refreshAnswer"); // 0: the stub's own; 401
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<bool>("signedIn");

    QTest::newRow("plain") << 0 << 0 << QStringList { "state REFRESHING", "account_info_changed E", "state AUTHORIZED" }
                           << true;
    QTest::newRow("renewed after 401") << 401 << 0
                                       << QStringList { "state REFRESHING", "account_info_changed E", "state AUTHORIZED" }
                                       << true;
    // The complaint about the expired session comes after the whole sign-out sequence, so a
    // listener that shows it finds the manager already signed out.
    QTest::newRow("renewal refused")
        << 401 << 401
        << QStringList { "state REFRESHING", "logged_out", "account_info_changed null", "org_storage_changed null",
                         "state UNAUTHORIZED", "auth_error Сессия истекла. Войдите снова." }
        << false;
    QTest::newRow("no connection") << -1 << 0
                                   << QStringList { "state REFRESHING", "auth_error " + vy::CONNECTION_ERROR_MESSAGE,
                                                    "state AUTHORIZED" }
                                   << true;
}

void TestAuthManager::accountRefresh()
{
    QFETCH(int, profileAnswer);
    QFETCH(int, refreshAnswer);
    QFETCH(QStringList, events);
    QFETCH(bool, signedIn);
    AuthManager &m = start();
    const int id = sign_in_anna(m);
    QVERIFY(id > 0);
    // Remembered to tell a renewed token from an unchanged one at the end.
    const QString before = *m.backend_client()->token();
    if (profileAnswer == -1) {
        CannedAnswer cut = CannedAnswer::json(200, { { "id", id } });
        cut.cut_after_bytes = 0;
        m_stub.script("GET", "/api/v1/user/me", cut);
    } else if (profileAnswer != 0) {
        // Serves the first profile request alone. After the renewal the stub answers by itself,
        // which lets the repeated request succeed.
        m_stub.script("GET", "/api/v1/user/me", CannedAnswer::json(profileAnswer, { { "detail", "Invalid token" } }));
    }
    if (refreshAnswer != 0)
        m_stub.script("POST", "/api/v1/auth/refresh", CannedAnswer::json(refreshAnswer, { { "detail", "Invalid token" } }));

    m.refresh_account_info();
    // The state changes during the call and not when the task starts, so a caller can rely on it
    // at once.
    QCOMPARE(m.auth_state(), AuthState::REFRESHING);
    QVERIFY(idle());
    events.replaceInStrings(QRegularExpression(" E$"), " " + ANNA);
    // The whole list can be compared here, unlike in restore(), because no organisation load
    // follows.
    QCOMPARE(m_rec->events, events);
    QCOMPARE(m.is_authenticated(), signedIn);
    QVERIFY(m_stub.requests_to("/api/v1/org/me").empty()); // this road does not reload the organisation
    if (signedIn) {
        const QString held = m_secrets->entries().value(secret_key("uid:" + QString::number(id), "access_token"));
        QCOMPARE(m.backend_client()->token(), std::optional<QString>(held));
        // The token may change just in the row that had to renew it; a plain refresh or a lost
        // connection leaves it alone.
        QCOMPARE(held != before, profileAnswer == 401);
    } else {
        QVERIFY(m_secrets->entries().isEmpty());
    }
}

void TestAuthManager::checkOnAWorker_data()
{
    QTest::addColumn<int>("profileAnswer");
    QTest::addColumn<int>("refreshAnswer");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("events");

    // On this road the new state is announced before the account data, the reverse of
    // accountRefresh(). Listeners must not depend on one fixed order of the two.
    QTest::newRow("confirmed") << 0 << 0 << true
                               << QStringList { "state REFRESHING", "state AUTHORIZED", "account_info_changed E" };
    QTest::newRow("renewed after 401") << 401 << 0 << true
                                       << QStringList { "state REFRESHING", "state AUTHORIZED", "account_info_changed E" };
    QTest::newRow("renewal refused") << 401 << 401 << false
                                     << QStringList { "state REFRESHING", "logged_out", "account_info_changed null",
                                                      "org_storage_changed null", "state UNAUTHORIZED" };
    // Once the access token was refused, a renewal that cannot be completed ends the session, even
    // if the network is the cause.
    QTest::newRow("renewal fails on the network") << 401 << -1 << false
                                                  << QStringList { "state REFRESHING", "logged_out",
                                                                   "account_info_changed null",
                                                                   "org_storage_changed null", "state UNAUTHORIZED" };
    // The result is false because nothing could be confirmed, yet the session stays. A false
    // answer therefore does not mean that the user was signed out.
    QTest::newRow("no connection keeps the session") << -1 << 0 << false
                                                     << QStringList { "state REFRESHING", "state AUTHORIZED" };
}

void TestAuthManager::checkOnAWorker()
{
    QFETCH(int, profileAnswer);
    QFETCH(int, refreshAnswer);
    QFETCH(bool, valid);
    QFETCH(QStringList, events);
    AuthManager &m = start();
    const int id = sign_in_anna(m);
    QVERIFY(id > 0);
    const QString before = *m.backend_client()->token();
    // Translates the table values into stub answers: 0 scripts nothing, -1 cuts the connection
    // before the first byte, and any other number is sent as the HTTP status.
    auto script = [this](const char *method, const char *path, int answer) {
        if (answer == 0)
            return;
        CannedAnswer a = CannedAnswer::json(answer == -1 ? 200 : answer, { { "detail", "Invalid token" } });
        if (answer == -1)
            a.cut_after_bytes = 0;
        m_stub.script(method, path, a);
    };
    script("GET", "/api/v1/user/me", profileAnswer);
    script("POST", "/api/v1/auth/refresh", refreshAnswer);

    QCOMPARE(check_on_worker(m), std::optional<bool>(valid));
    QVERIFY(idle());

    events.replaceInStrings(QRegularExpression(" E$"), " " + ANNA);
    QCOMPARE(m_rec->events, events);
    QCOMPARE(m_rec->off_gui_thread, 0); // the worker's signals reach GUI receivers queued
    // The session survives a valid check and also a lost connection at the profile request. With
    // 401 and then -1 for the renewal both parts are false, so a sign-out is expected.
    const bool kept = valid || profileAnswer == -1;
    QCOMPARE(m.is_authenticated(), kept);
    QCOMPARE(m.auth_state(), kept ? AuthState::AUTHORIZED : AuthState::UNAUTHORIZED);
    const QString account = "uid:" + QString::number(id);
    if (kept) {
        const QString held = m_secrets->entries().value(secret_key(account, "access_token"));
        QCOMPARE(m.backend_client()->token(), std::optional<QString>(held));
        QCOMPARE(held != before, profileAnswer == 401);
        QCOMPARE(state_file(), QStringLiteral(R"({"active_account":"%1","email":"%2","user_id":"%3"})")
                                   .arg(account, ANNA, QString::number(id)));
    } else {
        QVERIFY(m_secrets->entries().isEmpty());
        QVERIFY(!m.backend_client()->token());
    }
}

void TestAuthManager::signOutDuringAWorkerCheckWins_data()
{
    QTest::addColumn<bool>("answerHeld"); // the sign-out comes while the worker waits for the profile
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("events");

    const QStringList signedOut { "logged_out", "account_info_changed null", "org_storage_changed null",
                                  "state UNAUTHORIZED" };
    QTest::newRow("while the check waits for its answer") << true << false
                                                          << QStringList { "state REFRESHING" } + signedOut;
    // The check had finished with a positive result before the sign-out. Its announcements still
    // come first, and its answer to the worker stays true.
    QTest::newRow("after the check returned")
        << false << true << QStringList { "state REFRESHING", "state AUTHORIZED", "account_info_changed E" } + signedOut;
}

// The GUI thread handles no event between the worker's first announcement and
// the sign-out, so whatever the worker queued is still waiting when the
// sign-out announces its own.
void TestAuthManager::signOutDuringAWorkerCheckWins()
{
    QFETCH(bool, answerHeld);
    QFETCH(bool, valid);
    QFETCH(QStringList, events);
    AuthManager &m = start();
    const int id = sign_in_anna(m);
    QVERIFY(id > 0);
    if (answerHeld) {
        // Refused once released: the worker then renews with the old refresh token.
        CannedAnswer refused = CannedAnswer::json(401, { { "detail", "Invalid token" } });
        refused.held = true;
        m_stub.script("GET", "/api/v1/user/me", refused);
    }
    // Polls with short sleeps and handles no events on purpose. QTest::qWaitFor would deliver the
    // worker's queued signals too early and remove the very overlap this test is about.
    const auto wait_without_events = [](const std::function<bool()> &ready) {
        QDeadlineTimer deadline(20000);
        while (!ready() && !deadline.hasExpired())
            QThread::msleep(2);
        return ready();
    };

    // Besides ending the wait, this flag makes the plain optional below readable: the worker
    // writes the answer before it sets the flag, and the test reads the answer after seeing the
    // flag set.
    std::atomic<bool> returned { false };
    std::optional<bool> answer;
    std::thread worker([&] {
        answer = m.ensure_valid_session();
        returned = true;
    });
    // Runs on a failed QVERIFY as well. A std::thread destroyed while still joinable ends the
    // program, and a held answer has to be released first or the join would wait for a worker that
    // is waiting for the stub.
    const auto join = qScopeGuard([&] {
        m_stub.release_held();
        worker.join();
    });
    if (answerHeld)
        QVERIFY(wait_without_events([this] { return !m_stub.requests_to("/api/v1/user/me").empty(); }));
    else
        QVERIFY(wait_without_events([&returned] { return returned.load(); }));
    m.logout();
    // While the answer is held the check must still be open, which shows that logout() does not
    // wait for a running check.
    QCOMPARE(returned.load(), !answerHeld);
    m_stub.release_held();
    QVERIFY(wait_without_events([&returned] { return returned.load(); }));
    QVERIFY(idle());

    QCOMPARE(answer, std::optional<bool>(valid));
    // After the release the worker gets its 401 and does send one renewal. The checks below make
    // sure that the tokens from it are not adopted.
    QCOMPARE(m_stub.requests_to("/api/v1/auth/refresh").size(), size_t(answerHeld ? 1 : 0));
    events.replaceInStrings(QRegularExpression(" E$"), " " + ANNA);
    QVERIFY(!m_rec->events.isEmpty());
    // Checked ahead of the full list because it is the essential part: a stale "state AUTHORIZED"
    // at the end would leave listeners believing in a session that is gone.
    QCOMPARE(m_rec->events.last(), events.last()); // what listeners are left with
    QCOMPARE(m_rec->events, events);
    QCOMPARE(m_rec->off_gui_thread, 0);
    QVERIFY(!m.is_authenticated());
    QCOMPARE(m.auth_state(), AuthState::UNAUTHORIZED);
    QVERIFY(!m.backend_client()->token()); // a renewed token does not stay on the client
    QVERIFY(m_secrets->entries().isEmpty());
    QCOMPARE(state_file(), QStringLiteral(R"({"active_account":"uid:%1","email":"","user_id":"%1"})").arg(id));
}

void TestAuthManager::lateResultsAreDropped_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("restore check") << "restore";
    QTest::newRow("account refresh") << "refresh";
    QTest::newRow("organisation loads") << "organisation";
}

void TestAuthManager::lateResultsAreDropped()
{
    QFETCH(QString, road);
    if (road == "restore") {
        // This has to be prepared before start(), because the constructor begins the check that
        // the sign-out is to overtake.
        save_session("uid:1", ANNA, "1", QString::fromStdString(direct_login(ANNA, ANNA_PASSWORD)["access_token"]),
                     std::nullopt);
        CannedAnswer slow = CannedAnswer::json(200, { { "id", 1 }, { "email", ANNA.toStdString() } });
        slow.delay_ms = 1000;
        m_stub.script("GET", "/api/v1/user/me", slow);
    }
    AuthManager &m = start();
    if (road != "restore") {
        QVERIFY(sign_in_anna(m) > 0);
        CannedAnswer slow = CannedAnswer::json(200, { { "id", 1 }, { "email", ANNA.toStdString() } });
        // One second leaves room to sign out between the arrival of the request and its answer.
        slow.delay_ms = 1000;
        m_stub.script("GET", road == "refresh" ? "/api/v1/user/me" : "/api/v1/org/me", slow);
        if (road == "refresh") {
            m.refresh_account_info();
        } else {
            m.refresh_org_info();
            m.async_refresh_org_storage();
        }
    }
    // Let the task send its request, then sign out before the answer is in.
    QVERIFY(QTest::qWaitFor([&] { return !m_stub.requests().empty(); }, 20000));
    m.logout();
    QVERIFY(idle());
    // A second round after the first idle catches results that were queued late, so that a dropped
    // result is not mistaken for one still on its way.
    QTest::qWait(100);
    QVERIFY(idle());

    // Events from before the sign-out differ by road, for instance "state REFRESHING", and are cut
    // off. Nothing may follow the four sign-out events.
    QCOMPARE(m_rec->events.mid(m_rec->events.indexOf("logged_out")),
             QStringList({ "logged_out", "account_info_changed null", "org_storage_changed null", "state UNAUTHORIZED" }));
    QVERIFY(!m.is_authenticated());
    QVERIFY(!m.current_user_info());
    QVERIFY(!m.org_state().info);
    QVERIFY(!m.org_storage_settings());
    QVERIFY(!m.backend_client()->token());
    QVERIFY(m_secrets->entries().isEmpty());
}

void TestAuthManager::signOut()
{
    AuthManager &m = start();
    const int id = sign_in_anna(m);
    QVERIFY(id > 0);
    QVERIFY(!m_secrets->entries().isEmpty());
    const QStringList signedOut { "logged_out", "account_info_changed null", "org_storage_changed null",
                                  "state UNAUTHORIZED" };

    m.logout();
    // No waiting is needed: logout() works on the calling thread, so all four signals have been
    // received when it returns.
    QCOMPARE(m_rec->events, signedOut);
    QVERIFY(m_secrets->entries().isEmpty());
    // The first sign-out removes the address but keeps the user id, which is why last_user_id()
    // still answers below.
    QCOMPARE(state_file(), QStringLiteral(R"({"active_account":"uid:%1","email":"","user_id":"%1"})").arg(id));
    QCOMPARE(m.last_user_id().toInt(), id);
    QVERIFY(!m.backend_client()->token());
    QVERIFY(!m.org_state().info);
    QVERIFY(!m.org_storage_loaded());
    // With nobody signed in there is nothing to set up, although no storage settings are held
    // either.
    QVERIFY(!m.is_setup_required());
    QVERIFY(m_stub.requests().empty()); // sign-out is local only

    m_rec->events.clear();
    m.logout();
    // The state was UNAUTHORIZED already, so the fourth event is missing. The second sign-out also
    // forgets the user id, as the state file shows.
    QCOMPARE(m_rec->events, signedOut.mid(0, 3)); // nothing new to announce
    QCOMPARE(state_file(), SIGNED_OUT_FILE);

    // The next start finds no session.
    m_rec.reset();
    m_manager.reset();
    // The reference m points to the destroyed manager from here on; the new one is reached through
    // the return value.
    QCOMPARE(start().auth_state(), AuthState::UNAUTHORIZED);
}

void TestAuthManager::requestsWithoutASession()
{
    AuthManager &m = start();
    m.refresh_account_info();
    m.refresh_org_info();
    m.async_refresh_org_storage();
    // The recorder does not listen to this signal, so a spy collects its number and message.
    QSignalSpy save_failed(&m, &AuthManager::org_storage_save_failed);
    const quint64 save = m.async_save_org_storage(vy::OrgStorageSettings());
    QCOMPARE(save_failed.count(), 0); // never during the call: the caller holds the number first
    m.create_org(QStringLiteral("ООО Новая"));
    QVERIFY(!m.ensure_valid_session());
    // One event for each of the first five calls, in call order and without the event loop having
    // run. ensure_valid_session() just returns false and announces nothing.
    QCOMPARE(m_rec->events, QStringList({ "account_info_changed null",
                                          "org_error Войдите в аккаунт, чтобы управлять организацией.",
                                          "org_storage_changed null",
                                          "org_storage_error Войдите в аккаунт, чтобы настроить хранилище.",
                                          "org_error Войдите в аккаунт, чтобы создать организацию." }));
    QVERIFY(save_failed.wait(5000));
    // The number ties the failure to the save that returned it, so a caller with several saves can
    // tell them apart.
    QCOMPARE(save_failed.at(0).at(0).toULongLong(), save);
    QCOMPARE(save_failed.at(0).at(1).toString(), QStringLiteral("Войдите в аккаунт, чтобы настроить хранилище."));
    // A refused load counts as finished. Someone waiting for the flag would otherwise wait for
    // good while signed out.
    QVERIFY(m.org_storage_loaded());
    QVERIFY(vy::active_task_snapshot().isEmpty());
    QVERIFY(m_stub.requests().empty());
}

void TestAuthManager::organisationAnswers_data()
{
    QTest::addColumn<QByteArray>("me");
    QTest::addColumn<QByteArray>("users");
    QTest::addColumn<QString>("event");

    // The nested object wins over fields beside it: the name is taken from "organization" and the
    // outer "no" is ignored.
    QTest::newRow("organisation member") << QByteArray(R"({"organization":{"name":"А"},"name":"no"})")
                                         << QByteArray(R"({"users":[{"email":"a@x"}]})") << "org_info_changed А users=1";
    QTest::newRow("no member: the whole object") << QByteArray(R"({"name":"Б"})") << QByteArray(R"({"users":[]})")
                                                 << "org_info_changed Б users=0";
    // Of the five list entries, the number, the text and the null are dropped and two objects
    // remain, hence users=2.
    QTest::newRow("null member: the whole object") << QByteArray(R"({"organization":null,"name":"В"})")
                                                   << QByteArray(R"({"users":[{"email":"a@x"},5,"x",null,{"email":"b@x"}]})")
                                                   << "org_info_changed В users=2";
    QTest::newRow("users not a list") << QByteArray(R"({"name":"Г"})") << QByteArray(R"({"users":"many"})")
                                      << "org_info_changed Г users=0";
    QTest::newRow("users missing") << QByteArray(R"({"name":"Д"})") << QByteArray("{}") << "org_info_changed Д users=0";
    // An empty users column marks the failure row: the first request then answers 400 and the
    // second is not expected at all.
    QTest::newRow("a failed call keeps the caches") << QByteArray(R"({"detail":"Нет доступа к организации"})")
                                                    << QByteArray() << "org_error Нет доступа к организации";
}

void TestAuthManager::organisationAnswers()
{
    QFETCH(QByteArray, me);
    QFETCH(QByteArray, users);
    QFETCH(QString, event);
    AuthManager &m = start();
    QVERIFY(sign_in_anna(m) > 0);
    const vy::OrgState before = m.org_state();
    m_stub.script("GET", "/api/v1/org/me", CannedAnswer::text(users.isEmpty() ? 400 : 200, me.toStdString(), "application/json"));
    if (!users.isEmpty())
        m_stub.script("GET", "/api/v1/org/users", CannedAnswer::text(200, users.toStdString(), "application/json"));

    m.async_refresh_org_info();
    QVERIFY(idle());
    QCOMPARE(m_rec->events, QStringList { event });
    if (users.isEmpty()) {
        // The old organisation data stays readable after a failed refresh; only the error is
        // announced.
        QCOMPARE(m.org_state().info, before.info);
        QVERIFY(m_stub.requests_to("/api/v1/org/users").empty()); // the first failure ends the refresh
    } else {
        // Takes the second word of the expected event, so "org_info_changed А users=1" gives "А".
        // Names in this table must therefore be a single word.
        QCOMPARE(m.org_state().info->value("name").toString(), event.section(' ', 1, 1));
    }
    QVERIFY(m.is_authenticated()); // organisation failures never end the session
}

void TestAuthManager::storageLoadAndSave()
{
    AuthManager &m = start();
    QVERIFY(sign_in_anna(m) > 0);
    QVERIFY(!m.org_storage_settings()); // the stub holds none yet: 404
    QVERIFY(m.org_storage_loaded());
    QVERIFY(m.is_setup_required());

    // Status 204 without a body means that no settings are stored. It is a normal result and gives
    // a change to null, not an error.
    m_stub.script("GET", "/api/v1/org/storage-config", CannedAnswer::text(204, ""));
    m.async_refresh_org_storage();
    // The flag drops as soon as a reload begins, so is_setup_required() and its callers can tell
    // "not known yet" from "none stored".
    QVERIFY(!m.org_storage_loaded());
    QVERIFY(idle());
    QCOMPARE(m_rec->events, QStringList { "org_storage_changed null" });
    QVERIFY(m.org_storage_loaded());

    vy::OrgStorageSettings typed;
    typed.storage_pg_host = QStringLiteral("db.romashka.local");
    typed.storage_pg_dbname = QStringLiteral("tenders");
    typed.storage_pg_password = QStringLiteral("typed-db-pw");
    typed.tender_share_path = QStringLiteral("\\\\srv\\tenders");

    // An empty answer: the record that was sent stands, password included.
    m_stub.script("PUT", "/api/v1/org/storage-config", CannedAnswer::text(204, ""));
    m_rec->events.clear();
    m.async_save_org_storage(typed);
    QVERIFY(idle());
    QCOMPARE(m_rec->events, QStringList { "org_storage_changed db.romashka.local" });
    QCOMPARE(m.org_storage_settings(), std::optional<vy::OrgStorageSettings>(typed));
    QVERIFY(!m.is_setup_required());

    // A failed save keeps what was cached.
    m_stub.script("PUT", "/api/v1/org/storage-config", CannedAnswer::text(500, ""));
    m_rec->events.clear();
    m.async_save_org_storage(vy::OrgStorageSettings());
    QVERIFY(idle());
    QCOMPARE(m_rec->events, QStringList { "org_storage_error Ошибка сервера. Попробуйте позже." });
    QCOMPARE(m.org_storage_settings(), std::optional<vy::OrgStorageSettings>(typed));

    // Saved at the stub for real, then loaded back: no password comes down.
    m_stub.clear_requests();
    m_rec->events.clear();
    // The scripted PUT answers are used up, so this save reaches the stub's own storage and the
    // load after it reads it back.
    m.async_save_org_storage(typed);
    QVERIFY(idle());
    // The port was not set and is left out, while "vy_app" is sent as user although the test did
    // not set one. Index 0 is the PUT because the list was cleared just before.
    QCOMPARE(m_stub.requests_to("/api/v1/org/storage-config")[0].body,
             std::string(R"({"host":"db.romashka.local","dbname":"tenders","user":"vy_app","password":"typed-db-pw","tender_share_path":"\\\\srv\\tenders"})"));
    m.async_refresh_org_storage();
    QVERIFY(idle());
    // Two equal events are right: one from the save and one from the load.
    QCOMPARE(m_rec->events, QStringList({ "org_storage_changed db.romashka.local", "org_storage_changed db.romashka.local" }));
    const std::optional<vy::OrgStorageSettings> loaded = m.org_storage_settings();
    QVERIFY(loaded);
    QVERIFY(loaded->has_password);
    // After the reload the typed password is gone from memory and just the flag remains, unlike
    // after the save with an empty answer above.
    QVERIFY(!loaded->storage_pg_password);
    QCOMPARE(loaded->tender_share_path, typed.tender_share_path);
    QCOMPARE(files_containing({ QStringLiteral("typed-db-pw") }), QStringList());
}

void TestAuthManager::refusedRequestsLeaveNoSecretInTheLog_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("path");

    QTest::newRow("refused sign-in") << "login"
                                     << "/api/v1/auth/login";
    QTest::newRow("refused registration") << "register"
                                          << "/api/v1/auth/register";
    QTest::newRow("refused registration with an organisation (the wizard's)") << "register_with_org"
                                                                              << "/api/v1/auth/register_with_org";
    QTest::newRow("refused storage save") << "storage"
                                          << "/api/v1/org/storage-config";
}

// The stand-in refuses the request as common REST frameworks do, echoing each
// value it got under "input" and in its message: the log file, the records
// and the texts the user reads hold none of the secrets the request carried.
void TestAuthManager::refusedRequestsLeaveNoSecretInTheLog()
{
    QFETCH(QString, call);
    QFETCH(QString, path);
    // The quotation marks, backslash, blank, ampersand and Cyrillic letters make the plain,
    // JSON-escaped and percent-encoded forms of the password all different, so each form is really
    // searched for.
    const QString password = QStringLiteral(R"(pw-"Секрет"\1 &x)");
    const QString db_password = QStringLiteral(R"(db-"Пароль"/7)");
    AuthManager &m = start();
    QStringList secrets { password, db_password };
    if (call == QLatin1String("storage")) {
        QVERIFY(sign_in_anna(m) > 0);
        // Saving storage settings needs a session, so this request also carries a bearer token,
        // which must stay out of the log too.
        secrets << *m.backend_client()->token();
    }

    // The program's own file sink beside the capture, in a folder of the sandbox.
    vy::test::LogCapture capture;
    const QString log_dir = QDir(m_sandbox.path()).filePath(QStringLiteral("refusal-logs"));
    QVERIFY(QDir().mkpath(log_dir));
    auto file_sink = std::make_shared<vy::log::DatedFileSink>(log_dir);
    file_sink->set_formatter(vy::log::make_file_formatter());
    vy::log::logger().sinks().push_back(file_sink);
    // Takes the sink off the shared logger even when a check fails and the function returns early;
    // otherwise later tests would go on writing to this file.
    const auto detach = qScopeGuard([&] {
        auto &sinks = vy::log::logger().sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), file_sink), sinks.end());
    });

    CannedAnswer echo;
    echo.status = 422;
    echo.echo_fields = true;
    m_stub.script(call == QLatin1String("storage") ? "PUT" : "POST", path.toStdString(), echo);
    const QString email = QStringLiteral("boris@example.ru");
    if (call == QLatin1String("login")) {
        m.async_login(email, password);
    } else if (call == QLatin1String("register")) {
        m.async_register(email, password);
    } else if (call == QLatin1String("register_with_org")) {
        m.async_register_with_org(QStringLiteral("ООО Вектор"), std::nullopt, email, password);
    } else {
        vy::OrgStorageSettings typed;
        typed.storage_pg_host = QStringLiteral("db.romashka.local");
        typed.storage_pg_dbname = QStringLiteral("tenders");
        typed.storage_pg_password = db_password;
        typed.tender_share_path = QStringLiteral("\\\\srv\\tenders");
        m.async_save_org_storage(typed);
    }
    QVERIFY(m_rec->wait_for(call == QLatin1String("storage") ? "org_storage_error" : "auth_error"));
    QVERIFY(idle());

    // The secret as written, JSON-escaped with ASCII only (as the stand-in
    // writes it) and percent-encoded.
    QStringList forms;
    for (const QString &secret : secrets) {
        const std::string json = Json(secret.toStdString()).dump(-1, ' ', true);
        forms << secret << QString::fromStdString(json.substr(1, json.size() - 2))
              << QString::fromLatin1(QUrl::toPercentEncoding(secret));
    }
    for (const auto &record : capture.records()) {
        for (const QString &form : forms)
            QVERIFY2(!record.message.contains(form), qPrintable(record.message));
    }
    // The refusal itself was logged, its echoes masked.
    QVERIFY(capture.contains(spdlog::level::warn, QStringLiteral("-> HTTP 422")));
    // Without this the search above could pass merely because nothing was echoed. The masked field
    // shows that the echo reached the log and was replaced there.
    QVERIFY(capture.contains(spdlog::level::warn, QStringLiteral(R"("input":"***")")));
    for (const QString &event : m_rec->events) {
        for (const QString &form : forms)
            QVERIFY2(!event.contains(form), qPrintable(event));
    }
    // The logger and the sink may both hold back text; the file is read only after both have been
    // flushed.
    vy::log::flush_logs();
    file_sink->flush();
    const QFileInfo log_file(file_sink->current_file());
    QVERIFY(vy::test::read_file(log_file.filePath()).contains("-> HTTP 422"));
    // The log folder lies inside the sandbox, so this search covers the log file just written as
    // well as everything else.
    QCOMPARE(files_containing(forms), QStringList());
    // Nobody but its owner reads the log.
    QCOMPARE(log_file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
        QFile::Permissions());
}

// A load started before a save that answers after it: the saved settings
// stand, and nobody hears of the older answer.
void TestAuthManager::lateStorageLoadKeepsTheSavedSettings()
{
    AuthManager &m = start();
    QVERIFY(sign_in_anna(m) > 0);
    QVERIFY(!m.org_storage_settings());

    // The load goes out first and the stand-in holds its answer back.
    CannedAnswer late = CannedAnswer::text(204, "");
    late.delay_ms = 1500;
    m_stub.script("GET", "/api/v1/org/storage-config", late);
    m_rec->events.clear();
    m.async_refresh_org_storage();
    // 200 ms are enough to send the request and far less than the 1500 ms its answer is held back,
    // so the save below starts and ends while the load is open.
    QTest::qWait(200); // the load is on its way

    vy::OrgStorageSettings typed;
    typed.storage_pg_host = QStringLiteral("db.romashka.local");
    typed.storage_pg_dbname = QStringLiteral("tenders");
    typed.storage_pg_password = QStringLiteral("typed-db-pw");
    typed.tender_share_path = QStringLiteral("\\\\srv\\tenders");
    m_stub.script("PUT", "/api/v1/org/storage-config", CannedAnswer::text(204, ""));
    m.async_save_org_storage(typed);
    QVERIFY(idle());

    // One event in all. Had the late 204 been applied, "org_storage_changed null" would follow and
    // the settings typed by the user would be lost.
    QCOMPARE(m_rec->events, QStringList { "org_storage_changed db.romashka.local" });
    QCOMPARE(m.org_storage_settings(), std::optional<vy::OrgStorageSettings>(typed));
    QVERIFY(m.org_storage_loaded());
    QVERIFY(!m.is_setup_required());

    // A load started after the save still applies (the stand-in holds none).
    m.async_refresh_org_storage();
    QVERIFY(idle());
    // The rule goes by the time a load started, not by the fact that a save once happened: this
    // newer load replaces the saved settings with null.
    QCOMPARE(m_rec->events, QStringList({ "org_storage_changed db.romashka.local", "org_storage_changed null" }));
    QVERIFY(!m.org_storage_settings());
}

// A listener that saves storage settings the moment the sign-in is announced
// (as the set-up wizard does): the manager's own load after the sign-in
// started first, so its late answer is dropped.
void TestAuthManager::saveOnSignInOutlivesTheManagersOwnLoad()
{
    AuthManager &m = start();
    vy::OrgStorageSettings typed;
    typed.storage_pg_host = QStringLiteral("db.romashka.local");
    typed.storage_pg_dbname = QStringLiteral("tenders");
    typed.storage_pg_password = QStringLiteral("typed-db-pw");
    typed.tender_share_path = QStringLiteral("\\\\srv\\tenders");
    // Connected before the sign-in, so the save is requested from inside the announcement itself.
    const QMetaObject::Connection saver
        = connect(&m, &AuthManager::logged_in, this, [&m, typed] { m.async_save_org_storage(typed); });
    CannedAnswer late = CannedAnswer::text(204, "");
    late.delay_ms = 1500;
    m_stub.script("GET", "/api/v1/org/storage-config", late);
    m_stub.script("PUT", "/api/v1/org/storage-config", CannedAnswer::text(204, ""));
    // Returns after the pool is idle, so the load delayed by 1500 ms has answered by then and had
    // its chance to overwrite the settings.
    QVERIFY(sign_in_anna(m) > 0);
    QVERIFY(idle());
    disconnect(saver);
    QCOMPARE(m.org_storage_settings(), std::optional<vy::OrgStorageSettings>(typed));
    QVERIFY(!m.is_setup_required());
}

void TestAuthManager::organisationCreation()
{
    // Added without an organisation, which makes the organisation request after the sign-in fail
    // and leaves set-up required.
    m_stub.add_user("solo@example.ru", "pw-3");
    AuthManager &m = start();
    m.async_login(QStringLiteral("solo@example.ru"), QStringLiteral("pw-3"));
    QVERIFY(m_rec->wait_for("logged_in"));
    QVERIFY(idle());
    QVERIFY(m_rec->events.contains("org_error Ошибка запроса. Попробуйте позже."));
    QVERIFY(m.is_setup_required());
    m_rec->events.clear();

    m.create_org(QStringLiteral("ООО Новая"), QStringLiteral("7700000000"));
    QVERIFY(idle());
    QCOMPARE(m_rec->events, QStringList { "org_info_changed ООО Новая users=1" });
    // The tax number is sent when given. The second call further down has none, and the field is
    // left out of its body instead of being null.
    QCOMPARE(m_stub.requests_to("/api/v1/org/create").back().body, std::string(R"({"name":"ООО Новая","inn":"7700000000"})"));

    m_rec->events.clear();
    m.create_org(QStringLiteral("ООО Вторая"));
    QVERIFY(idle());
    // The server's Russian refusal is passed on word for word, since this user belongs to an
    // organisation by now.
    QCOMPARE(m_rec->events, QStringList { "org_error Пользователь уже состоит в организации" });
    QCOMPARE(m_stub.requests_to("/api/v1/org/create").back().body, std::string(R"({"name":"ООО Вторая"})"));
}

void TestAuthManager::messages_data()
{
    QTest::addColumn<std::exception_ptr>("error");
    QTest::addColumn<QString>("general");
    // The same error can read differently while signing in: there a 401 is about the password
    // typed, elsewhere it is about a session that ended.
    QTest::addColumn<QString>("signIn");

    // Wraps any value in an exception_ptr, including the plain number in the row "no exception at
    // all", so the functions under test must also cope with things not derived from
    // std::exception.
    auto row = [](const char *name, auto error, const char *general, const char *signIn) {
        QTest::newRow(name) << std::make_exception_ptr(error) << QString::fromUtf8(general) << QString::fromUtf8(signIn);
    };
    row("rate limit with a time", vy::BackendRateLimitError(12), "Слишком часто. Повторите через 12 секунд.",
        "Слишком часто. Повторите через 12 секунд.");
    row("rate limit", vy::BackendRateLimitError(), "Слишком часто. Попробуйте позже.", "Слишком часто. Попробуйте позже.");
    // The server's text is used for a sign-in, trimmed, but outside of it the expired session is
    // reported whatever the text says.
    row("refused with a text", vy::BackendAuthError(" Нет доступа ", 401), "Сессия истекла. Войдите снова.", "Нет доступа");
    row("refused without a text", vy::BackendAuthError("", 401), "Сессия истекла. Войдите снова.",
        "Неправильный логин или пароль");
    row("backend text", vy::BackendError("Закупка не найдена", 404), "Закупка не найдена", "Закупка не найдена");
    // The prefix is recognised regardless of case; "Backend error: upstream" in
    // signInFailures_data() is the other spelling.
    row("backend error prefix", vy::BackendError("BACKEND ERROR 17"), "Ошибка запроса. Попробуйте позже.",
        "Ошибка запроса. Попробуйте позже.");
    row("address in the text", vy::BackendError("failed at http://10.0.0.1"), "Ошибка запроса. Попробуйте позже.",
        "Ошибка запроса. Попробуйте позже.");
    // A text of blanks counts as no text, so the user gets the sentence for unknown errors rather
    // than an empty one.
    row("empty backend error", vy::BackendError(" "), "Неизвестная ошибка при аутентификации.",
        "Неизвестная ошибка при аутентификации.");
    row("other failure", std::runtime_error("диск полон"), "диск полон", "диск полон");
    row("other failure without text", std::runtime_error(""), "Неизвестная ошибка при аутентификации.",
        "Неизвестная ошибка при аутентификации.");
    row("no exception at all", 42, "Неизвестная ошибка при аутентификации.", "Неизвестная ошибка при аутентификации.");
    // Texts not meant for the user never reach the sentence.
    row("decoder text", vy::BackendFormatError("[json.exception.parse_error.101] parse error at line 1"),
        "Неизвестная ошибка при аутентификации.", "Неизвестная ошибка при аутентификации.");
    row("nesting limit", vy::BackendFormatError("JSON nested deeper than 256 levels"),
        "Неизвестная ошибка при аутентификации.", "Неизвестная ошибка при аутентификации.");
    row("format text", vy::BackendFormatError("Unexpected login response format"),
        "Неизвестная ошибка при аутентификации.", "Неизвестная ошибка при аутентификации.");
    row("out of memory", std::bad_alloc(), "Неизвестная ошибка при аутентификации.",
        "Неизвестная ошибка при аутентификации.");
    row("English backend detail", vy::BackendError("Not Found", 404), "Ошибка запроса. Попробуйте позже.",
        "Ошибка запроса. Попробуйте позже.");
    // A Russian beginning is not enough. The English part came from the system, so the whole text
    // is replaced and not just cut.
    row("English phrase in a Russian text", std::runtime_error("Не удалось создать папку: File name too long"),
        "Неизвестная ошибка при аутентификации.", "Неизвестная ошибка при аутентификации.");
    row("answer too large", vy::BackendAnswerTooLarge(4096), "Ошибка сервера. Попробуйте позже.",
        "Ошибка сервера. Попробуйте позже.");
}

void TestAuthManager::messages()
{
    QFETCH(std::exception_ptr, error);
    QFETCH(QString, general);
    QFETCH(QString, signIn);
    // Both are static functions of the manager, so the texts are checked without a session, a
    // request or a running manager.
    QCOMPARE(AuthManager::_format_error(error), general);
    QCOMPARE(AuthManager::_login_failure_message(error), signIn);
}

void TestAuthManager::localEdition()
{
    // This test applies to one edition only and is skipped in any other, because the edition
    // decides the key prefix and whether organisation storage exists.
    if (vy::get_edition() != vy::Edition::SINGLE)
        QSKIP("runs as tst_auth_manager_single, in the local edition");
    AuthManager &m = start();
    m.async_login(ANNA, ANNA_PASSWORD);
    QVERIFY(m_rec->wait_for("org_info_changed"));
    QVERIFY(idle());
    // Four events instead of the five in signInKeepsSecretsInTheStoreOnly(): the storage load is
    // missing, so the rest has a fixed order and the whole list can be compared.
    QCOMPARE(m_rec->events, QStringList({ "logged_in " + ANNA, "account_info_changed " + ANNA, "state AUTHORIZED",
                                          "org_info_changed ООО Ромашка users=1" }));
    QVERIFY(m_stub.requests_to("/api/v1/org/storage-config").empty()); // no organisation storage here
    QVERIFY(m_secrets->entries().contains(QStringLiteral("single:uid:1:access_token")));
    m.logout();
    QVERIFY(m_secrets->entries().isEmpty());
}

// Creates a QCoreApplication and no GUI, so the tests run without a display. The recorder's thread
// check relies on that application object.
QTEST_GUILESS_MAIN(TestAuthManager)
#include "tst_auth_manager.moc"
