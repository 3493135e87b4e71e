/*
 * Runs the server window through its update flow against a local TLS server with canned answers,
 * and tests the panel and the launch function on their own. The server and its certificate
 * authority live for the whole run, while init() gives every row a fresh environment, signature
 * report and launcher record. A test first announces a version and scripts the installer's route,
 * then opens the window, whose start-up check sets the flow going. Results are read from the
 * answered boxes, the panel, the log, the server's requests, the recorded launches and a count of
 * quit calls.
 */
#include "backend_stub.h"
#include "box_answerer.h"
#include "log_capture.h"
#include "modules/core/connectivity.h"
#include "modules/core/installer_verification.h"
#include "modules/core/stop_signal.h"
#include "ui/account_header.h"
#include "ui/installer_launch.h"
#include "ui/update_notification.h"
#include "window_test_support.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

using Json = nlohmann::ordered_json;
using namespace vy;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::stub::StubOptions;
using vy::stub::TestCertificateAuthority;
using vy::test::BoxAnswerer;
using vy::test::WindowKind;

namespace {

// Serves as the route on the local server, while its file name is also the one expected on disk in
// installerFile(). Its version has to agree with the 1.0.5 the tests announce.
const QString INSTALLER_PATH = QStringLiteral("/downloads/Vornaly-Multi-1.0.5.exe");

// The same 200000 bytes on every call, so a test can hash them separately from the copy it serves.
// The loop writes each byte of the uninitialised buffer; index 36 gives 252 and index 37 wraps to
// 6, as 259 % 253.
QByteArray installer_bytes()
{
    QByteArray bytes(200000, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7) % 253);
    return bytes;
}

// Gives 64 lower-case hex digits, the form in which the tests announce the installer's hash.
QString sha256_of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Gives the report set in advance for any path and notes each path asked about, so a test can
// prove which file was checked and how often.
class FixedSignatureQuery final : public SignatureQuery {
public:
    SignatureReport report;
    QStringList asked;
    SignatureReport query(const QString &path) override
    {
        asked << path;
        return report;
    }
};

class RecordingLauncher final : public InstallerLauncher {
public:
    // The value the launch appears to return. The tests treat 42 as a started installer and 5 as a
    // refused one.
    qint64 result = 42;
    struct Call {
        QString file;
        QString parameters;
        int show = 0;
    };
    QList<Call> calls;
    qint64 start_elevated(const QString &file, const QString &parameters, int show) override
    {
        calls.append({ file, parameters, show });
        return result;
    }
};

// The "AB12" here pairs with the "ab 12" that initTestCase() puts in the environment. They match
// only when case and spaces are ignored, and every accepted installation below depends on that
// match.
const SignatureReport ACCEPTED { AUTHENTICODE_VALID, QStringLiteral("AB12"), QStringLiteral("CN=Vornaly LLC"), {} };

} // namespace

// The server window's update flow against the HTTPS stand-in: the check at
// start-up and from the menu, the prompt, the panel, the mandatory update and
// the hand-over to the launcher (with a recording launcher in place of the
// Windows shell).
class TestWindowUpdates : public QObject {
    Q_OBJECT

    // A fresh environment per test: an installation shuts the window's
    // context down.
    std::unique_ptr<vy::test::WindowEnvironment> m_envHolder;
    // Holds ca.pem for the whole run; the directory is removed with the test object, so each
    // service can be given the same path.
    QTemporaryDir m_caDir;
    std::shared_ptr<TestCertificateAuthority> m_ca = std::make_shared<TestCertificateAuthority>();
    std::unique_ptr<BackendStub> m_stub;
    QString m_caPath;
    std::shared_ptr<FixedSignatureQuery> m_signature;
    std::shared_ptr<RecordingLauncher> m_launcher;
    // Counts calls of the quit hook, which stands in for ending the program and so lets the test
    // go on after an installation.
    int m_quits = 0;
    // A member and not a local of initTestCase(), so that the guard stays alive through every
    // test.
    std::unique_ptr<vy::test::EnvGuard> m_allowlist;

    std::shared_ptr<UpdateService> service(bool real_checks = false, const BackendStub *server = nullptr)
    {
        SystemUpdateService::Parts parts;
        parts.options.ca_bundle_path = m_caPath;
        // Only the local server's host is allowed for downloads, which is what the "foreign host"
        // row of menuCheckAnswers() runs into.
        parts.options.allowed_hosts = QStringList { QStringLiteral("127.0.0.1") };
        if (!real_checks) {
            parts.signature_query = m_signature;
            parts.launcher = m_launcher;
        }
        parts.quit = [this] { ++m_quits; };
        parts.backend_base_url = QString::fromStdString((server ? server : m_stub.get())->base_url());
        return std::make_shared<SystemUpdateService>(parts);
    }
    // Checking at `server` (the stand-in when none).
    std::unique_ptr<MainWindow> window(bool real_checks = false, const BackendStub *server = nullptr)
    {
        // The pages are placeholders here, enough for tests that look at the update flow and not
        // at page content.
        auto base = m_envHolder->window(WindowKind::Server, std::make_shared<const vy::test::PlaceholderPageFactory>(),
            service(real_checks, server));
        // The cast is valid because WindowKind::Server was asked for above; release() hands the
        // ownership over to the returned pointer, so the window is deleted once.
        return std::unique_ptr<MainWindow>(static_cast<MainWindow *>(base.release()));
    }
    QString url(const QString &path) const { return QString::fromStdString(m_stub->base_url()) + path; }
    // Sets the answer to version checks until the next call. The start-up check comes with the
    // window, so a test calls this before window(). An empty hash is sent as an empty string, not
    // left out.
    void announce(const QString &latest, const QString &minimum, const QString &download, const QString &hash)
    {
        m_stub->set_client_version("multi",
            Json { { "latest_version", latest.toStdString() }, { "min_supported_version", minimum.toStdString() },
                { "download_url", download.toStdString() }, { "installer_sha256", hash.toStdString() } });
    }
    // With a delay the 200000 bytes go out in 4096-byte pieces, 49 of them: 40 ms each makes about
    // two seconds, 5 ms about a quarter of one. That leaves a test time to act in the middle of a
    // download.
    void serveInstaller(int chunk_delay_ms = 0)
    {
        CannedAnswer answer = CannedAnswer::text(200, installer_bytes().toStdString(), "application/octet-stream");
        if (chunk_delay_ms > 0) {
            answer.chunk_size = 4096;
            answer.chunk_delay_ms = chunk_delay_ms;
        }
        m_stub->script("GET", INSTALLER_PATH.toStdString(), answer);
    }
    // Where the service is expected to store the download. The path lies in the current
    // environment's sandbox and changes when init() replaces that environment.
    QString installerFile() const
    {
        return m_env_path(QStringLiteral("localappdata/Vornaly/updates/multi/Vornaly-Multi-1.0.5.exe"));
    }
    QString m_env_path(const QString &relative) const
    {
        return m_envHolder->sandbox().file(relative);
    }
    // The bottom-right corner rule: 16 px from the window's right and bottom edges.
    static void verifyPlaced(MainWindow &w)
    {
        // QRect::right() and bottom() name the last pixel inside the rectangle, hence the extra 1:
        // a window of 1100 by 700 needs 1083 and 683. A failed check leaves only this helper, and
        // the calling test runs on.
        UpdateNotification *panel = w.update_notification();
        QVERIFY(panel);
        QCOMPARE(panel->geometry().right(), w.width() - 16 - 1);
        QCOMPARE(panel->geometry().bottom(), w.height() - 16 - 1);
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    // Qt Test runs slots in the order declared. The offline notice appears once per process, so in
    // a full run the first row of this test is the one that can still see it.
    void offlineStart_data();
    void offlineStart();
    void cancelAndCloseDuringTheDownload();
    void presentInstallerSkipsThePrompt();
    void panelCoversNoPage();
    void menuCheckAnswers_data();
    void menuCheckAnswers();
    void mandatoryExit();
    void refusedSignatureOnThisSystem();
    void panelProgress_data();
    void panelProgress();
    void launcherWithoutAWindow_data();
    void launcherWithoutAWindow();
    void promptDownloadAndInstall();
    void mandatoryUpdate();
};

// The authority whose certificate goes into ca.pem also signs for the server, so a service given
// that file accepts the connection. The server must be running before any test asks for its base
// URL.
void TestWindowUpdates::initTestCase()
{
    m_caPath = m_caDir.filePath(QStringLiteral("ca.pem"));
    m_ca->write_certificate(m_caPath.toStdString());
    StubOptions options;
    options.tls = true;
    options.ca = m_ca;
    m_stub = std::make_unique<BackendStub>(options);
    m_stub->start();
    m_envHolder = std::make_unique<vy::test::WindowEnvironment>();
    // The signer the fixed report names is the one trusted.
    m_allowlist = std::make_unique<vy::test::EnvGuard>("VY_ALLOWED_CERT_THUMBPRINTS", QByteArray("ab 12"));
}

void TestWindowUpdates::init()
{
    // The server outlives the tests, so answers scripted and requests counted by the last row must
    // go; several tests compare exact request counts.
    m_stub->clear_scripts();
    m_stub->clear_requests();
    m_signature = std::make_shared<FixedSignatureQuery>();
    m_signature->report = ACCEPTED;
    m_launcher = std::make_shared<RecordingLauncher>();
    m_quits = 0;
    // Reset first, so the old environment is gone before the new one is built. Assigning directly
    // would construct the second while the first still existed.
    m_envHolder.reset();
    m_envHolder = std::make_unique<vy::test::WindowEnvironment>();
    // The stop and the connectivity state belong to the process. A closed window leaves the one
    // requested and an offline row leaves the other offline, and either would carry over into the
    // next test.
    process_stop().reset();
    get_connectivity_manager().mark_online();
    // An installer already on disk makes the window skip the prompt and the download. The path is
    // taken from the new sandbox, so this has to follow the environment's creation.
    QDir(m_env_path(QStringLiteral("localappdata/Vornaly/updates"))).removeRecursively();
    // Every check would otherwise be up to date.
    announce(QStringLiteral("1.0.4"), QStringLiteral("1.0.0"), url(INSTALLER_PATH), QString());
}

// The environment goes while the server is still up; the server is stopped last.
void TestWindowUpdates::cleanupTestCase()
{
    m_envHolder.reset();
    process_stop().reset();
    m_stub->stop();
}

// Three ways to have no usable server. The first two share one notice, while a refused certificate
// has its own wording; the logged text tells all three apart.
void TestWindowUpdates::offlineStart_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("noticeCause"); // the notice's first line
    QTest::addColumn<QString>("logged"); // what the log says of the failure
    const QString unreachable = QStringLiteral("Нет соединения с сервером Vornaly.");
    QTest::newRow("503") << "503" << unreachable << "busy";
    QTest::newRow("stand-in down") << "down" << unreachable << "Failed to fetch client version info: ";
    // Run alone as well (tst_window_updates_refused_certificate), where its notice is the process's first.
    QTest::newRow("certificate refused")
        << "certificate" << QStringLiteral("Нет соединения с сервером Vornaly: сертификат сервера не принят.")
        << "не прошёл проверку. Используйте HTTPS-адрес бэкенда с доверенным сертификатом. (SSL certificate problem";
}

void TestWindowUpdates::offlineStart()
{
    QFETCH(QString, cause);
    QFETCH(QString, noticeCause);
    QFETCH(QString, logged);
    // A server whose certificate no trusted authority signed.
    StubOptions self_signed;
    // No authority is set here, unlike in initTestCase(), so ca.pem does not vouch for this
    // server. It is started in the certificate row only.
    self_signed.tls = true;
    BackendStub stranger(self_signed);
    if (cause == QLatin1String("503"))
        m_stub->script("GET", "/api/v1/client/version", CannedAnswer::json(503, Json { { "detail", "busy" } }));
    else if (cause == QLatin1String("down"))
        m_stub->script("GET", "/api/v1/client/version", [] {
            CannedAnswer answer = CannedAnswer::text(200, "");
            // The server itself keeps running and cuts the connection on this one route, so its
            // requests can still be counted at the end of the test.
            answer.drop_connection = true;
            return answer;
        }());
    else
        stranger.start();
    // Has to be read before the window exists, because the start-up check may show the notice and
    // change the answer. It decides whether one notice or none is expected below.
    const bool first_notice = !get_connectivity_manager().offline_notice_was_shown();
    vy::test::LogCapture log;
    // Stands before the window so that a box opened by the start-up check is already answered and
    // recorded.
    BoxAnswerer boxes;
    auto w = window(false, cause == QLatin1String("certificate") ? &stranger : nullptr);
    QTRY_VERIFY(!get_connectivity_manager().is_online());
    QVERIFY(!w->updates_menu_action()->isEnabled());
    QVERIFY(!w->support_action()->isEnabled());
    QVERIFY2(log.contains(logged), qPrintable(logged));
    // The notice comes once per process, whatever the cause, and names it.
    QTRY_COMPARE(boxes.seen.count(QStringLiteral("Офлайн-режим|") + noticeCause
                     + QStringLiteral("\nДоступны только офлайн-функции (просмотр и редактирование уже "
                                      "созданных проектов).\nФункции парсинга и другие онлайн-сервисы "
                                      "временно недоступны.")),
        first_notice ? 1 : 0);

    // A check asked for while offline reaches nothing and says so.
    m_stub->clear_requests();
    // Called directly because the menu entry is disabled while offline, as checked above. The
    // requests were cleared first, so the empty list below speaks for this check alone.
    w->_check_for_updates(true, false, false);
    QTRY_VERIFY(boxes.seen.contains(
        QStringLiteral("Обновления|Нет соединения с сервером. Проверка обновлений недоступна.")));
    QVERIFY(m_stub->requests_to("/api/v1/client/version").empty());
}

void TestWindowUpdates::promptDownloadAndInstall()
{
    const QByteArray bytes = installer_bytes();
    announce(QStringLiteral("1.0.5"), QStringLiteral("1.0.0"), url(INSTALLER_PATH), sha256_of(bytes));
    serveInstaller();
    BoxAnswerer boxes;
    // Accepts the download prompt and nothing else; for other boxes the null result leaves the
    // choice to BoxAnswerer.
    boxes.choose_button = [](QMessageBox &box) -> QAbstractButton * {
        return box.objectName() == QLatin1String("updatePromptBox") ? box.button(QMessageBox::Yes) : nullptr;
    };
    vy::test::LogCapture log;
    auto w = window();
    w->resize(1100, 700);
    w->show();
    QTRY_VERIFY(boxes.seen.contains(QStringLiteral("Доступно обновление|Доступна новая версия Vornaly 1.0.5. Скачать её в фоне?")));
    QTRY_VERIFY(w->update_notification() && w->update_notification()->isVisible());
    // Retried, because the panel is already visible with its download text before the installer is
    // complete.
    QTRY_COMPARE(w->update_notification()->message_label()->text(), QStringLiteral("Обновление скачано. Установить сейчас?"));
    QCOMPARE(vy::test::read_file(installerFile()), bytes);
    QVERIFY(w->update_notification()->install_button()->isVisible());
    QCOMPARE(w->update_notification()->second_button()->text(), QStringLiteral("Позже"));
    verifyPlaced(*w);
    // The panel must follow a resize: its right and bottom edges move from 1083 and 683 to 1383
    // and 883.
    w->resize(1400, 900);
    verifyPlaced(*w);

    // Remembered so that the last check can show that a successful installation opens no further
    // box.
    const QStringList boxes_before = boxes.seen;
    // click() runs the handler directly, and nothing below is retried. The signature check, the
    // shut-down, the launch and the quit must all have happened when it returns.
    w->update_notification()->install_button()->click();
    QCOMPARE(m_signature->asked, QStringList { installerFile() });
    QCOMPARE(m_launcher->calls.size(), 1);
    QCOMPARE(m_launcher->calls.first().file, installerFile());
    QCOMPARE(m_launcher->calls.first().parameters, QStringLiteral("/SILENT /SUPPRESSMSGBOXES /NORESTART"));
    QCOMPARE(m_launcher->calls.first().show, 1);
    QCOMPARE(m_quits, 1);
    QVERIFY(log.contains(QStringLiteral("Shutdown started (source=update)")));
    QVERIFY(log.contains(QStringLiteral("Installer started: ") + installerFile()));
    QCOMPARE(boxes.seen, boxes_before);
}

void TestWindowUpdates::cancelAndCloseDuringTheDownload()
{
    announce(QStringLiteral("1.0.5"), QStringLiteral("1.0.0"), url(INSTALLER_PATH), sha256_of(installer_bytes()));
    // Slow enough for the cancel button to be pressed while pieces are still arriving.
    serveInstaller(40);
    BoxAnswerer boxes;
    boxes.choose_button = [](QMessageBox &box) -> QAbstractButton * {
        return box.objectName() == QLatin1String("updatePromptBox") ? box.button(QMessageBox::Yes) : nullptr;
    };
    auto w = window();
    w->show();
    QTRY_VERIFY(w->update_download_running());
    // The pointer is kept for the second download too, so the window must reuse this panel and not
    // build another.
    UpdateNotification *panel = w->update_notification();
    QCOMPARE(panel->message_label()->text(), QStringLiteral("Загружается обновление Vornaly…"));
    QCOMPARE(panel->second_button()->text(), QStringLiteral("Отмена"));
    // Waits for the label to leave 0 %, so the cancellation meets a download that has already
    // received data.
    QTRY_VERIFY(panel->progress_label()->text() != QStringLiteral("Загружено: 0 %"));
    panel->second_button()->click();
    QVERIFY(!panel->isVisible());
    QTRY_VERIFY(boxes.seen.contains(QStringLiteral("Загрузка отменена|Загрузка обновления отменена")));
    // A cancelled download must leave nothing under the final name, or the next check could take
    // it for a finished installer.
    QVERIFY(!QFileInfo::exists(installerFile()));

    // "✕" only hides the panel: the ready one comes back at the end.
    serveInstaller(5);
    // Starts the second download without a check or prompt. At 5 ms a piece it lasts about a
    // quarter of a second, and the panel has to be closed within that time for its return to mean
    // anything.
    w->_start_update_download(ClientVersionInfo { QStringLiteral("1.0.5"), QStringLiteral("1.0.0"),
        url(INSTALLER_PATH), sha256_of(installer_bytes()), std::nullopt });
    QTRY_VERIFY(panel->isVisible());
    panel->close_button()->click();
    QVERIFY(!panel->isVisible());
    QTRY_VERIFY(panel->isVisible());
    QCOMPARE(panel->message_label()->text(), QStringLiteral("Обновление скачано. Установить сейчас?"));
}

// Puts a complete installer with the announced hash on disk before the window opens. The start-up
// check then has to offer the installation at once.
void TestWindowUpdates::presentInstallerSkipsThePrompt()
{
    QDir().mkpath(QFileInfo(installerFile()).path());
    vy::test::write_file(installerFile(), installer_bytes());
    announce(QStringLiteral("1.0.5"), QStringLiteral("1.0.0"), url(INSTALLER_PATH), sha256_of(installer_bytes()));
    BoxAnswerer boxes;
    auto w = window();
    w->show();
    QTRY_VERIFY(w->update_notification() && w->update_notification()->isVisible());
    QCOMPARE(w->update_notification()->message_label()->text(), QStringLiteral("Обновление скачано. Установить сейчас?"));
    // An empty list proves that the file on disk was used and not fetched again.
    QVERIFY(m_stub->requests_to(INSTALLER_PATH.toStdString()).empty());
    QVERIFY(boxes.seen.isEmpty());
}

// The panel stands in the window's corner over the status bar; the pages
// end above it while it shows (the search filters' status line, the last row
// of a page, stays in sight) and take the room back when it is closed.
void TestWindowUpdates::panelCoversNoPage()
{
    QDir().mkpath(QFileInfo(installerFile()).path());
    vy::test::write_file(installerFile(), installer_bytes());
    announce(QStringLiteral("1.0.5"), QStringLiteral("1.0.0"), url(INSTALLER_PATH), sha256_of(installer_bytes()));
    BoxAnswerer boxes;
    // Without a page factory the window gets its real pages, which the status line looked up below
    // needs; window() would have supplied placeholders. The base pointer keeps the ownership and w
    // only borrows it.
    auto base = m_envHolder->window(WindowKind::Server, nullptr, service());
    auto *w = static_cast<MainWindow *>(base.get());
    w->resize(1100, 760);
    w->show();
    // Positions are compared below, so the window has to be on screen and laid out first.
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QTRY_VERIFY(w->update_notification() && w->update_notification()->isVisible());
    UpdateNotification *panel = w->update_notification();
    verifyPlaced(*w);
    w->_set_active_module(1);
    QApplication::processEvents();
    // Gives the first row below the widget in window coordinates. A page ending at 660 and a panel
    // starting at 660 touch without sharing a row, which is why the checks use "at most".
    const auto bottom_of = [w](const QWidget *widget) { return widget->mapTo(w, QPoint(0, widget->height())).y(); };
    QVERIFY2(bottom_of(w->stack()) <= panel->geometry().top(),
        qPrintable(QStringLiteral("pages end at %1, the panel begins at %2")
                       .arg(bottom_of(w->stack()))
                       .arg(panel->geometry().top())));
    auto *status = w->findChild<QLabel *>(QStringLiteral("purchaseSearchStatus"));
    QVERIFY2(status && status->isVisible(), "the real search page with its status line");
    QVERIFY(bottom_of(status) <= panel->geometry().top());

    panel->close_button()->click();
    QVERIFY(!panel->isVisible());
    QApplication::processEvents();
    // A hidden widget keeps its geometry, so the panel's old top still serves as the mark that the
    // pages must now pass.
    QVERIFY(bottom_of(w->stack()) > panel->geometry().top());
}

// A download of "ok" stands for the local server's installer address, known only at run time. An
// empty box means that no box may appear and that the failure is looked for in the log.
void TestWindowUpdates::menuCheckAnswers_data()
{
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("download");
    QTest::addColumn<QString>("box");
    QTest::newRow("up to date") << "1.0.4" << "" << "Обновления|Установлена последняя версия Vornaly.";
    // The host is the allowed one, so the plain http scheme is what rules the link out. The
    // version also needs a comparison by number: as text, 1.0.10 would sort before 1.0.4.
    QTest::newRow("newer over http") << "1.0.10" << "http://127.0.0.1/x.exe"
                                     << "Обновление недоступно|Сервер сообщил о новой версии, но ссылка на "
                                        "установщик не настроена. Обратитесь к разработчику.";
    // The reverse of the row above: the scheme is right, but the host is not among the allowed
    // ones.
    QTest::newRow("newer on a foreign host") << "1.0.5" << "https://downloads.example.com/x.exe"
                                             << "Обновление недоступно|Сервер сообщил о новой версии, но ссылка на "
                                                "установщик не настроена. Обратитесь к разработчику.";
    QTest::newRow("newer: the prompt") << "1.0.5" << "ok"
                                       << "Доступно обновление|Доступна новая версия Vornaly 1.0.5. Скачать её в фоне?";
    // No installer can be named after it: the answer is refused as a whole.
    QTest::newRow("version with shell characters") << "1.0.5.$(whoami)"
                                                   << "ok"
                                                   << "";
}

void TestWindowUpdates::menuCheckAnswers()
{
    QFETCH(QString, latest);
    QFETCH(QString, download);
    QFETCH(QString, box);
    auto w = window();
    // The start-up check must be over before the announcement changes, or it could pick up the
    // row's version and open a box of its own. The short wait after the request leaves time for
    // its answer to be handled.
    QTRY_COMPARE(int(m_stub->requests_to("/api/v1/client/version").size()), 1);
    QTest::qWait(50);
    // The start-up check is silent when up to date; the menu's is not, and a
    // minimum above this client does not force the update from the menu.
    announce(latest, QStringLiteral("1.0.5"), download == QLatin1String("ok") ? url(INSTALLER_PATH) : download,
        QString());
    // Created only now, so the exact list below holds what the menu's check opened and nothing
    // earlier.
    BoxAnswerer boxes;
    vy::test::LogCapture log;
    w->updates_menu_action()->trigger();
    if (box.isEmpty()) {
        QTRY_VERIFY(log.contains(QStringLiteral("Failed to process version info: ")));
        // A box could still follow the log line, so the list is compared a moment later.
        QTest::qWait(50);
        QCOMPARE(boxes.seen, QStringList());
    } else {
        // Compares the whole list, so a second box fails the row as well.
        QTRY_COMPARE(boxes.seen, QStringList { box });
    }
    QVERIFY(!w->mandatory_update_active());
}

void TestWindowUpdates::mandatoryUpdate()
{
    const QByteArray bytes = installer_bytes();
    // A minimum equal to the latest version lies above this client, which makes the update found
    // at start-up mandatory.
    announce(QStringLiteral("1.0.5"), QStringLiteral("1.0.5"), url(INSTALLER_PATH), sha256_of(bytes));
    serveInstaller();
    m_launcher->result = 5; // a refused elevation: the dialog again
    int mandatory_shown = 0;
    BoxAnswerer boxes;
    // Walks the flow in two rounds. The first dialog is accepted, so the installer is downloaded
    // and its start refused with 5; the dialog then returns and is declined, which ends the
    // program.
    boxes.choose_button = [&mandatory_shown](QMessageBox &box) -> QAbstractButton * {
        if (box.objectName() != QLatin1String("mandatoryUpdateBox"))
            return nullptr;
        ++mandatory_shown;
        // Without close or help button; the first time "Обновить сейчас", then "Выход".
        if (box.windowFlags().testFlag(Qt::WindowCloseButtonHint))
            return nullptr;
        return box.findChild<QPushButton *>(
            mandatory_shown == 1 ? QStringLiteral("updateAcceptButton") : QStringLiteral("updateRejectButton"));
    };
    auto w = window();
    w->show();
    QTRY_COMPARE(mandatory_shown, 2);
    QVERIFY(w->mandatory_update_active());
    UpdateNotification *panel = w->update_notification();
    QVERIFY(panel);
    // With both buttons hidden the panel offers no way to put the mandatory update off. isHidden()
    // looks at the button's own state, so it does not depend on the panel being visible.
    QVERIFY(panel->close_button()->isHidden());
    QVERIFY(panel->second_button()->isHidden());
    // Installed at once after the download; the refused start said so, then
    // the mandatory dialog came back and "Выход" ended the program.
    QCOMPARE(m_launcher->calls.size(), 1);
    // Long words in a box carry zero-width breaks.
    const QString seen = boxes.seen.join(QLatin1Char('\n')).remove(QChar(0x200B));
    QVERIFY2(seen.contains(QStringLiteral("Ошибка запуска обновления|Не удалось запустить установщик обновления. "
                                               "Попробуйте запустить файл вручную: ")
        + installerFile()), qPrintable(seen));
    QTRY_VERIFY(m_quits >= 1);
}

// Covers the way out when the installer cannot be fetched. Accepting the update makes the first
// request, accepting the retry box makes the second, and both get 404; declining the second retry
// box quits. Hence two retries, two requests and one quit.
void TestWindowUpdates::mandatoryExit()
{
    announce(QStringLiteral("1.0.5"), QStringLiteral("1.0.5"), url(INSTALLER_PATH), QString());
    m_stub->script("GET", INSTALLER_PATH.toStdString(), CannedAnswer::text(404, "gone"));
    int retries = 0;
    BoxAnswerer boxes;
    boxes.choose_button = [&retries](QMessageBox &box) -> QAbstractButton * {
        if (box.objectName() == QLatin1String("mandatoryUpdateBox"))
            return box.findChild<QPushButton *>(QStringLiteral("updateAcceptButton"));
        if (box.objectName() == QLatin1String("mandatoryRetryBox"))
            return box.findChild<QPushButton *>(
                ++retries == 1 ? QStringLiteral("updateAcceptButton") : QStringLiteral("updateRejectButton"));
        return nullptr;
    };
    auto w = window();
    QTRY_COMPARE(retries, 2);
    QTRY_COMPARE(m_quits, 1);
    QCOMPARE(int(m_stub->requests_to(INSTALLER_PATH.toStdString()).size()), 2);
    QVERIFY(boxes.seen.contains(QStringLiteral(
        "Ошибка загрузки|Не удалось скачать обновление. Проверьте подключение к интернету и попробуйте ещё раз.")));
}

void TestWindowUpdates::refusedSignatureOnThisSystem()
{
#ifdef Q_OS_WIN
    QSKIP("Windows checks signatures for real");
#endif
    const QByteArray bytes = installer_bytes();
    QDir().mkpath(QFileInfo(installerFile()).path());
    vy::test::write_file(installerFile(), bytes);
    announce(QStringLiteral("1.0.5"), QStringLiteral("1.0.0"), url(INSTALLER_PATH), sha256_of(bytes));
    BoxAnswerer boxes;
    vy::test::LogCapture log;
    // Uses the service without the fixed signature report. The file on disk has the announced
    // hash, so only the signature is left to refuse it.
    auto w = window(true);
    w->show();
    QTRY_VERIFY(w->update_notification() && w->update_notification()->isVisible());
    w->update_notification()->install_button()->click();
    QTRY_VERIFY(boxes.seen.contains(
        QStringLiteral("Обновление отклонено|Проверка цифровой подписи установщика не пройдена. Обновление отменено.")));
    // A refused installer is deleted, so a later check cannot offer the same file again.
    QVERIFY(!QFileInfo::exists(installerFile()));
    // The signature is checked before the window shuts down; in the other order a refusal would
    // leave the user with a window already taken apart.
    QVERIFY(!log.contains(QStringLiteral("Shutdown started (source=update)")));
    QCOMPARE(m_quits, 0);
    // The program goes on: a later check works as before.
    QVERIFY(get_connectivity_manager().is_online());
    QVERIFY(w->updates_menu_action()->isEnabled());
}

// Percentages are cut, not rounded: 0.999 gives 99, so 100 % is never shown early. Ratios outside
// 0 to 1 are held to the ends of the range. With no ratio the maximum is 0, which QProgressBar
// draws as a busy bar, and the value -1 marks the row as having none to compare.
void TestWindowUpdates::panelProgress_data()
{
    QTest::addColumn<std::optional<double>>("ratio");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("label");
    QTest::newRow("almost") << std::optional<double>(0.999) << 100 << 99 << "Загружено: 99 %";
    QTest::newRow("above one") << std::optional<double>(1.7) << 100 << 100 << "Загружено: 100 %";
    QTest::newRow("below zero") << std::optional<double>(-0.2) << 100 << 0 << "Загружено: 0 %";
    QTest::newRow("none: busy") << std::optional<double>() << 0 << -1 << "Загружено: 0 %";
}

void TestWindowUpdates::panelProgress()
{
    QFETCH(std::optional<double>, ratio);
    QFETCH(int, maximum);
    QFETCH(int, value);
    QFETCH(QString, label);
    UpdateNotification panel;
    // The panel has to be in its download state first, as the progress is set on top of it.
    panel.show_downloading();
    panel.set_progress(ratio);
    QCOMPARE(panel.progress_bar()->maximum(), maximum);
    if (value >= 0)
        QCOMPARE(panel.progress_bar()->value(), value);
    QCOMPARE(panel.progress_label()->text(), label);
    QVERIFY(panel.windowFlags().testFlag(Qt::FramelessWindowHint));
}

// Each row names the announced hash and the shell's answer, then what must follow. A refused start
// keeps the file, because the box tells the user to run it by hand; a failed hash check deletes
// it.
void TestWindowUpdates::launcherWithoutAWindow_data()
{
    QTest::addColumn<QString>("hash"); // "good", "bad" or empty
    QTest::addColumn<qint64>("shell");
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("with_dialog");
    QTest::newRow("started") << "good" << qint64(42) << true << true << "" << true;
    QTest::newRow("started without a waiting dialog") << "good" << qint64(42) << true << true << "" << false;
    QTest::newRow("shell refuses") << "good" << qint64(5) << false << true
                                   << "Ошибка запуска обновления|Не удалось запустить установщик обновления. "
                                      "Попробуйте запустить файл вручную: "
                                   << true;
    // A refused installer: the Russian sentence in the box, the technical reason in its details.
    const QString refused = QStringLiteral("Обновление отклонено|Установщик обновления не прошёл проверку "
                                           "безопасности. Обновление отменено.");
    // The line break separates the box's text from the start of its details, and the test splits
    // the string there.
    QTest::newRow("hash differs: deleted") << "bad" << qint64(42) << false << false
                                           << refused + QStringLiteral("\nhash mismatch (computed=") << true;
    QTest::newRow("no hash: deleted") << "" << qint64(42) << false << false
                                      << refused + QStringLiteral("\nmanifest hash missing") << false;
}

// Calls the launch function directly, with its own options and without a main window, so each
// outcome can be tied to the hash and the shell's answer alone.
void TestWindowUpdates::launcherWithoutAWindow()
{
    QFETCH(QString, hash);
    QFETCH(qint64, shell);
    QFETCH(bool, started);
    QFETCH(bool, kept);
    QFETCH(QString, box);
    QFETCH(bool, with_dialog);
    const QString path = m_env_path(QStringLiteral("Vornaly-Multi-1.0.5.exe"));
    const QByteArray bytes = installer_bytes();
    vy::test::write_file(path, bytes);
    m_launcher->result = shell;
    QWidget parent;
    parent.resize(800, 600);
    parent.show();
    QDialog *dialog = create_restarting_dialog(&parent);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Установка обновления"));
    QCOMPARE(dialog->width(), 360);
    QVERIFY(!dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QPushButton *ok = dialog->findChild<QPushButton *>();
    QVERIFY(ok && !ok->isEnabled() && ok->text() == QStringLiteral("ОК"));

    bool painted_before_checks = false;
    // Notes whether the dialog is visible at the moment the signature is asked for, then passes
    // the question on to the fixed query. A local struct cannot use the function's variables, so
    // it gets pointers to them; all of them outlive the launch call.
    struct PaintProbe final : SignatureQuery {
        QDialog *dialog;
        SignatureQuery *inner;
        bool *seen;
        SignatureReport query(const QString &p) override
        {
            *seen = dialog->isVisible();
            return inner->query(p);
        }
    } probe;
    probe.dialog = dialog;
    probe.inner = m_signature.get();
    probe.seen = &painted_before_checks;
    int before_start = 0;
    BoxAnswerer boxes;
    vy::test::LogCapture log;
    InstallerLaunchOptions options;
    options.signature_query = &probe;
    options.launcher = m_launcher.get();
    options.before_start = [&before_start] { ++before_start; };
    options.quit = [this] { ++m_quits; };
    // The "bad" hash has the 64 digits of a SHA-256, so it fails by its value and not by its
    // length. The empty case passes no hash at all, which is refused for a different reason.
    const std::optional<QString> announced = hash == QLatin1String("good") ? std::optional(sha256_of(bytes))
        : hash == QLatin1String("bad")                                     ? std::optional(QString(64, QLatin1Char('0')))
                                                                           : std::nullopt;
    const bool result
        = launch_installer_and_quit(path, announced, std::nullopt, std::nullopt, with_dialog ? dialog : nullptr, options);
    QCOMPARE(result, started);
    QCOMPARE(QFileInfo::exists(path), kept);
    QVERIFY(!dialog->isVisible());
    // The program may quit only when the installer has started; after a refusal it must stay open
    // to show the box.
    QCOMPARE(m_quits, started ? 1 : 0);
    // The window's shut-down runs only after both checks passed.
    QCOMPARE(before_start, hash == QLatin1String("good") ? 1 : 0);
    // The waiting dialog is on screen before the blocking checks, and only when given.
    QCOMPARE(painted_before_checks, hash == QLatin1String("good") && with_dialog);
    // "title|text", then the details after a line break when the row names them.
    const QStringList expected = box.split(QLatin1Char('\n'));
    if (box.isEmpty()) {
        QVERIFY(boxes.seen.isEmpty());
    } else if (expected.size() == 2) {
        QCOMPARE(boxes.seen, QStringList { expected[0] });
        QVERIFY2(boxes.details.first().startsWith(expected[1]), qPrintable(boxes.details.first()));
        QVERIFY(log.contains(expected[1]));
    } else {
        // Compared by its beginning, because the message ends with the installer's path, which
        // differs with every sandbox.
        QVERIFY2(boxes.seen.size() == 1 && boxes.seen.first().startsWith(box), qPrintable(boxes.seen.join('\n')));
    }
    // Deleted by hand ahead of its parent; a QObject leaves its parent's child list when
    // destroyed, so it is not deleted a second time.
    delete dialog;
    QFile::remove(path);
}

QTEST_MAIN(TestWindowUpdates)
#include "tst_window_updates.moc"
