/*
 * Exercises the client's update path: version comparison, the host allowlist, installer names, the
 * version query, the download and the removal of old installers. The pure functions run from data
 * tables; the network tests script answers on one HTTPS stub shared by the class, and init() wipes
 * scripts, recorded requests and files before each row. Downloads that should run go through
 * off_gui(), because download_client_update() refuses the thread the tests run on. TMPDIR and
 * LOCALAPPDATA point into a sandbox, so the tests can compare what a finished, failed or cancelled
 * download leaves behind.
 */
#include "backend_stub.h"
#include "log_capture.h"
#include "modules/core/client_update.h"
#include "modules/core/installer_verification.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QtTest>
#include <future>

using Json = nlohmann::ordered_json;
using vy::ClientVersionInfo;
using vy::UpdateOptions;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::stub::StubOptions;
using vy::stub::TestCertificateAuthority;
using vy::test::EnvGuard;

namespace {

// The version that info() announces. target() spells the same number out in its file name, so the
// two must change together.
const QString VERSION = QStringLiteral("1.0.5");

// Runs f on a pool thread, as the window does, and gives back its result or
// rethrows its error.
template <typename F> auto off_gui(F f)
{
    // A thread of its own: a QFuture's wait may run the task on the caller.
    return std::async(std::launch::async, f).get();
}

// Repeatable installer contents: byte i is i * 131 mod 251, so they start 0, 131, 11, 142. The
// pattern repeats every 251 bytes, which does not divide a usual block size such as 4096, so a
// block that is lost, doubled or moved shows in a comparison.
QByteArray installer_bytes(int size = 300000)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131) % 251);
    return bytes;
}

// Gives the digest as 64 lower-case hexadecimal digits. One data row turns it into capitals on
// purpose.
QString sha256_of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Names of the files in a folder, sorted, without subfolders. Hidden files are included, so a
// temporary file with a leading dot is noticed too. A folder that does not exist gives an empty
// list.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

// The update check and the installer download against the HTTPS stand-in,
// whose certificate a test CA made for this run signs.
class TestClientUpdate : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    std::shared_ptr<TestCertificateAuthority> m_ca = std::make_shared<TestCertificateAuthority>();
    QString m_caPath;
    QString m_tmp;
    std::unique_ptr<EnvGuard> m_tmpEnv;
    std::unique_ptr<EnvGuard> m_localAppDataEnv;
    std::unique_ptr<BackendStub> m_stub;

    // Options that fit the stub: its CA as the trusted bundle and its host as the single allowed
    // one. Tests change the returned copy to tighten a limit or to block the host.
    UpdateOptions options() const
    {
        UpdateOptions o;
        o.ca_bundle_path = m_caPath;
        o.allowed_hosts = QStringList { QStringLiteral("127.0.0.1") };
        return o;
    }
    QString url(const QString &path) const { return QString::fromStdString(m_stub->base_url()) + path; }
    // A version record as the update check would return it, pointing at a path on the stub.
    // Without a hash the download has nothing to compare an installer already on disk with.
    ClientVersionInfo info(const QString &download_path, std::optional<QString> hash = std::nullopt) const
    {
        return { VERSION, QStringLiteral("1.0.0"), url(download_path), std::move(hash), std::nullopt };
    }
    // Spelled out here independently of get_updates_dir(), so a changed folder layout shows as a
    // failure. It lies below the LOCALAPPDATA folder set in initTestCase().
    QString updatesDir() const { return QDir(m_sandbox.path()).filePath(QStringLiteral("local/Vornaly/updates/multi")); }
    QString target() const { return QDir(updatesDir()).filePath(QStringLiteral("Vornaly-Multi-1.0.5.exe")); }
    void serve(const std::string &path, CannedAnswer answer) { m_stub->script("GET", path, std::move(answer)); }
    void serveInstaller(const std::string &path, const QByteArray &bytes)
    {
        serve(path, CannedAnswer::text(200, bytes.toStdString(), "application/octet-stream"));
    }
    void redirect(const std::string &from, const std::string &location, int status = 302)
    {
        CannedAnswer answer = CannedAnswer::text(status, "");
        answer.headers = { { "Location", location } };
        serve(from, answer);
    }
    // Nothing but what a finished download keeps: no ".part", no temporary file.
    void verifyNoLeftovers(const QStringList &expectedInstallers)
    {
        // A failed comparison returns from this helper only, and the calling test goes on.
        // entries() sorts by name, so the expected list must be sorted as well.
        QCOMPARE(entries(updatesDir()), expectedInstallers);
        QCOMPARE(entries(m_tmp), QStringList());
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void compareVersions_data();
    void compareVersions();
    void allowlist_data();
    void allowlist();
    void allowedHostsVariable_data();
    void allowedHostsVariable();
    void installerFilename_data();
    void installerFilename();

    void checkAsksWithoutCredentials();
    void checkGivesNothing_data();
    void checkGivesNothing();

    void downloadFollowsThreeRedirects();
    void downloadFails_data();
    void downloadFails();
    void downloadWithoutLengthReportsOnlyTheEnd();
    void downloadCancelledMidBody();
    void downloadRefusesTheGuiThread();
    void presentInstallerIsReusedOrReplaced_data();
    void presentInstallerIsReusedOrReplaced();

    void cleanupKeepsTheNewest();
};

void TestClientUpdate::initTestCase()
{
    m_caPath = m_sandbox.file(QStringLiteral("ca.pem"));
    m_ca->write_certificate(m_caPath.toStdString());
    m_tmp = m_sandbox.file(QStringLiteral("tmp"));
    QDir().mkpath(m_tmp);
    m_tmpEnv = std::make_unique<EnvGuard>("TMPDIR", m_tmp.toUtf8());
    m_localAppDataEnv = std::make_unique<EnvGuard>("LOCALAPPDATA", m_sandbox.file(QStringLiteral("local")).toUtf8());
    StubOptions stub_options;
    stub_options.tls = true;
    stub_options.ca = m_ca;
    m_stub = std::make_unique<BackendStub>(stub_options);
    m_stub->start();
}

void TestClientUpdate::init()
{
    // The stub runs through all the tests, so answers and requests of the previous one must go:
    // several tests count the requests exactly.
    m_stub->clear_scripts();
    m_stub->clear_requests();
    // An installer left at target() by the previous test could be reused instead of downloaded.
    // The folder itself may go too, since a download creates it when needed.
    QDir(m_sandbox.file(QStringLiteral("local/Vornaly"))).removeRecursively();
    for (const QString &name : entries(m_tmp))
        QFile::remove(QDir(m_tmp).filePath(name));
}

void TestClientUpdate::cleanupTestCase()
{
    m_stub->stop();
}

void TestClientUpdate::compareVersions_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<int>("expected");
    QTest::newRow("padding") << "1.0" << "1.0.0" << 0;
    QTest::newRow("numeric, not textual") << "1.0.10" << "1.0.9" << 1;
    QTest::newRow("older") << "1.0.4" << "1.0.10" << -1;
    QTest::newRow("shorter but larger") << "2" << "1.99.99" << 1;
    QTest::newRow("letters count as zero") << "1.0.x" << "1.0.0" << 0;
    // The piece 1-beta is not a plain number and counts as 0, so 1.1-beta is read as 1.0.
    QTest::newRow("suffix makes the piece zero") << "1.1-beta" << "1.0" << 0;
}

void TestClientUpdate::compareVersions()
{
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(int, expected);
    QCOMPARE(vy::compare_update_versions(left, right), expected);
    // Swapping the sides must flip the sign: 1.0.10 against 1.0.9 gives 1 and the reverse -1,
    // while equal versions give 0 both ways.
    QCOMPARE(vy::compare_update_versions(right, left), -expected);
}

void TestClientUpdate::allowlist_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https on a listed host") << "https://downloads.vornaly.ru/Vornaly-Multi-1.0.5.exe" << true;
    QTest::newRow("host case ignored") << "https://API.Vornaly.ru/api/v1/client/version" << true;
    QTest::newRow("a port is not looked at") << "https://api.vornaly.ru:8443/x" << true;
    QTest::newRow("plain http") << "http://downloads.vornaly.ru/x.exe" << false;
    QTest::newRow("look-alike suffix") << "https://downloads.vornaly.ru.example.com/x.exe" << false;
    QTest::newRow("look-alike prefix") << "https://evildownloads.vornaly.ru/x.exe" << false;
    QTest::newRow("subdomain") << "https://cdn.downloads.vornaly.ru/x.exe" << false;
    // What stands before the @ is user information, so the host is the part after it, which is not
    // listed. The next row turns this round and is allowed.
    QTest::newRow("listed host as user information") << "https://downloads.vornaly.ru@example.com/x.exe" << false;
    QTest::newRow("user information before a listed host") << "https://user@downloads.vornaly.ru/x.exe" << true;
    QTest::newRow("no host") << "https:///x.exe" << false;
    QTest::newRow("not an address") << "Vornaly-Multi-1.0.5.exe" << false;
    QTest::newRow("ftp") << "ftp://downloads.vornaly.ru/x.exe" << false;
}

void TestClientUpdate::allowlist()
{
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    QCOMPARE(vy::is_url_allowed(url, vy::default_update_hosts()), allowed);
    QVERIFY(!vy::is_url_allowed(url, QStringList()));
}

void TestClientUpdate::allowedHostsVariable_data()
{
    QTest::addColumn<std::optional<QString>>("raw");
    QTest::addColumn<QStringList>("hosts");
    QTest::newRow("unset: the defaults") << std::optional<QString>() << vy::default_update_hosts();
    QTest::newRow("set but empty: none") << std::optional<QString>(QString()) << QStringList();
    // The commas make four pieces. The blank one in the middle and the one after the last comma
    // are dropped, which leaves two hosts.
    QTest::newRow("trimmed, lower-cased, empties dropped")
        << std::optional<QString>(QStringLiteral(" Updates.Example.COM , ,127.0.0.1,"))
        << QStringList { QStringLiteral("updates.example.com"), QStringLiteral("127.0.0.1") };
}

void TestClientUpdate::allowedHostsVariable()
{
    QFETCH(std::optional<QString>, raw);
    QFETCH(QStringList, hosts);
    QCOMPARE(vy::parse_update_allowed_hosts(raw), hosts);
}

void TestClientUpdate::installerFilename_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("edition");
    QTest::addColumn<QString>("expected"); // empty: refused
    QTest::addColumn<QString>("error");
    QTest::newRow("server edition") << "1.0.5" << "multi" << "Vornaly-Multi-1.0.5.exe" << "";
    // Blanks around the edition are dropped, and its case does not matter: Single and multi are
    // both accepted.
    QTest::newRow("edition between blanks") << "1.0.5" << " Single " << "Vornaly-Single-1.0.5.exe" << "";
    QTest::newRow("build metadata") << "1.0.5+b7_rc-1" << "multi" << "Vornaly-Multi-1.0.5+b7_rc-1.exe" << "";
    QTest::newRow("unknown edition") << "1.0.5" << "pro" << "" << "Unsupported edition: 'pro'";
    // The version becomes part of a file name, so path separators, a colon, dot-dot and control
    // characters are refused. Otherwise the name could lead outside the updates folder.
    QTest::newRow("slash") << "1.0/../5" << "multi" << "" << "Unsupported version: '1.0/../5'";
    QTest::newRow("backslash") << "1.0\\5" << "multi" << "" << "Unsupported version: '1.0\\5'";
    QTest::newRow("colon") << "C:5" << "multi" << "" << "Unsupported version: 'C:5'";
    QTest::newRow("dot-dot") << ".." << "multi" << "" << "Unsupported version: '..'";
    QTest::newRow("control character") << "1.0\n5" << "multi" << "" << "Unsupported version: '1.0\n5'";
    QTest::newRow("empty") << "" << "multi" << "" << "Unsupported version: ''";
}

void TestClientUpdate::installerFilename()
{
    QFETCH(QString, version);
    QFETCH(QString, edition);
    QFETCH(QString, expected);
    QFETCH(QString, error);
    try {
        const QString name = vy::build_installer_filename(version, edition);
        // Returning at all is a failure for a row that should be refused, and the message then
        // shows the name that came back. An exception in a row that should succeed fails in the
        // handler, where its text does not match.
        QVERIFY2(!expected.isEmpty(), qPrintable(name));
        QCOMPARE(name, expected);
    } catch (const vy::UpdateValueError &e) {
        QCOMPARE(QString::fromUtf8(e.what()), error);
    }
}

void TestClientUpdate::checkAsksWithoutCredentials()
{
    // The hash is sent in sha256 with blanks around it and must come back trimmed, in its original
    // case.
    m_stub->set_client_version("multi",
        Json { { "latest_version", "1.0.5" }, { "min_supported_version", "1.0.0" },
            { "download_url", "https://downloads.vornaly.ru/Vornaly-Multi-1.0.5.exe" }, { "installer_sha256", "" },
            { "sha256", "  ABCDEF  " } });
    const auto info = vy::fetch_client_version_info_from(QString::fromStdString(m_stub->base_url()), "multi", options());
    QVERIFY(info.has_value());
    QCOMPARE(info->latest_version, QStringLiteral("1.0.5"));
    QCOMPARE(info->min_supported_version, QStringLiteral("1.0.0"));
    QCOMPARE(info->installer_sha256, std::optional<QString>(QStringLiteral("ABCDEF")));
    QCOMPARE(info->manifest_url, std::optional<QString>(url(QStringLiteral("/api/v1/client/version"))));

    const auto received = m_stub->requests_to("/api/v1/client/version");
    QCOMPARE(received.size(), size_t(1));
    QCOMPARE(received.front().param("edition"), std::optional<std::string>("multi"));
    // The check has to work before anyone has logged in, so neither a token nor a device
    // identifier may be sent.
    QVERIFY(!received.front().has_header("Authorization"));
    QVERIFY(!received.front().has_header("X-Device-ID"));
}

void TestClientUpdate::checkGivesNothing_data()
{
    QTest::addColumn<QByteArray>("body"); // empty: 503
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<QString>("log");
    QTest::addColumn<int>("requests");
    const QByteArray good = R"({"latest_version":"1.0.5","min_supported_version":"1.0.0","download_url":"https://x"})";
    QTest::newRow("no download_url") << QByteArray(R"({"latest_version":"1.0.5","min_supported_version":"1.0.0"})")
                                     << false << "Invalid client version payload" << 1;
    QTest::newRow("null version")
        << QByteArray(R"({"latest_version":null,"min_supported_version":"1.0.0","download_url":"https://x"})") << false
        << "Invalid client version payload" << 1;
    QTest::newRow("object for a text")
        << QByteArray(R"({"latest_version":{"v":1},"min_supported_version":"1.0.0","download_url":"https://x"})")
        << false << "Invalid client version payload" << 1;
    QTest::newRow("not an object") << QByteArray("[1,2]") << false << "Unexpected response format" << 1;
    QTest::newRow("not JSON") << QByteArray("<html>") << false << "Failed to fetch client version info" << 1;
    QTest::newRow("503") << QByteArray() << false << "Failed to fetch client version info" << 1;
    QTest::newRow("blocked host") << good << true << "Blocked update manifest URL (domain mismatch)" << 0;
}

void TestClientUpdate::checkGivesNothing()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, blocked);
    QFETCH(QString, log);
    QFETCH(int, requests);
    m_stub->script("GET", "/api/v1/client/version",
        body.isEmpty() ? CannedAnswer::json(503, Json { { "detail", "down" } })
                       : CannedAnswer::text(200, body.toStdString(), "application/json"));
    UpdateOptions o = options();
    // The stub's loopback host is not on this list, so the check stops before it connects and the
    // stub sees no request.
    if (blocked)
        o.allowed_hosts = QStringList { QStringLiteral("api.vornaly.ru") };
    // Created before the call: the function returns no value instead of throwing, so the log text
    // is what tells the failures apart.
    vy::test::LogCapture capture;
    QVERIFY(!vy::fetch_client_version_info_from(QString::fromStdString(m_stub->base_url()), "multi", o).has_value());
    QVERIFY(capture.contains(log));
    QCOMPARE(int(m_stub->requests_to("/api/v1/client/version").size()), requests);
}

void TestClientUpdate::downloadFollowsThreeRedirects()
{
    const QByteArray bytes = installer_bytes();
    // Three hops are still followed; the row with four in downloadFails() ends in an error. The
    // hops use different status codes and three forms of address: absolute, relative name and
    // absolute path. Resolved against /r2, the name r3 gives /r3.
    redirect("/r1", url(QStringLiteral("/r2")).toStdString(), 301);
    redirect("/r2", "r3", 307); // relative to the current address
    redirect("/r3", "/dl/installer.exe", 308);
    serveInstaller("/dl/installer.exe", bytes);
    // Filled by the progress callback during the download and read only after off_gui() has
    // returned, so it needs no lock.
    QList<double> fractions;
    const QString path = off_gui([&] {
        return vy::download_client_update(info(QStringLiteral("/r1")), "multi",
            [&fractions](double f) { fractions << f; }, vy::make_cancel_flag(), options());
    });
    QCOMPARE(path, target());
    QCOMPARE(vy::test::read_file(path), bytes);
    QVERIFY(!fractions.isEmpty());
    QCOMPARE(fractions.last(), 1.0);
    // The bound leaves room for one report per whole percent, 0 to 100, however many blocks
    // arrive.
    QVERIFY(fractions.size() <= 101);
    verifyNoLeftovers({ QStringLiteral("Vornaly-Multi-1.0.5.exe") });
}

void TestClientUpdate::downloadFails_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("message");
    QTest::newRow("fourth redirect") << "redirects:4" << "too many redirects";
    // The expected text stops at the scheme because the stub's port is known only at run time; the
    // test appends the rest.
    QTest::newRow("redirect to http") << "redirect:http" << "redirect to non-allowlisted domain blocked: http://";
    QTest::newRow("redirect to another host") << "redirect:foreign" << "redirect to non-allowlisted domain blocked: https://downloads.example.com/x.exe";
    QTest::newRow("redirect to file:") << "redirect:file" << "redirect to non-allowlisted domain blocked: file:///etc/passwd";
    QTest::newRow("redirect without Location") << "redirect:none" << "redirect without Location header";
    QTest::newRow("404") << "status:404" << "unexpected HTTP status: 404";
    QTest::newRow("empty body") << "empty" << "downloaded installer is empty";
    QTest::newRow("trickle past the whole limit") << "trickle" << "Download timed out";
    QTest::newRow("cut body") << "cut" << "Network error while downloading update";
    QTest::newRow("address not allowed") << "foreign-url" << "Download URL is not allowlisted";
    QTest::newRow("endless installer") << "endless"
                                       << "downloaded installer is too large";
    QTest::newRow("announced past the cap") << "oversized"
                                            << "downloaded installer is too large";
}

void TestClientUpdate::downloadFails()
{
    QFETCH(QString, scenario);
    QFETCH(QString, message);
    // An earlier installer must outlive every failure.
    QDir().mkpath(updatesDir());
    const QString earlier = QDir(updatesDir()).filePath(QStringLiteral("Vornaly-Multi-1.0.4.exe"));
    vy::test::write_file(earlier, "earlier");

    QString start = QStringLiteral("/d");
    UpdateOptions o = options();
    const QByteArray bytes = installer_bytes();
    if (scenario == QLatin1String("redirects:4")) {
        // From /d over /d2, /d3 and /d4 to the installer makes four redirects, one more than is
        // followed. The installer does exist, so only the count can cause the failure.
        redirect("/d", "/d2");
        redirect("/d2", "/d3");
        redirect("/d3", "/d4");
        redirect("/d4", "/dl/installer.exe");
        serveInstaller("/dl/installer.exe", bytes);
    } else if (scenario == QLatin1String("redirect:http")) {
        // The stub's own address with just the scheme changed, so it is the missing https that
        // blocks it and not the host.
        redirect("/d", url(QStringLiteral("/dl/x.exe")).replace(QLatin1String("https:"), QLatin1String("http:")).toStdString());
        message += QStringLiteral("127.0.0.1:%1/dl/x.exe").arg(m_stub->port());
    } else if (scenario == QLatin1String("redirect:foreign")) {
        redirect("/d", "https://downloads.example.com/x.exe");
    } else if (scenario == QLatin1String("redirect:file")) {
        redirect("/d", "file:///etc/passwd");
    } else if (scenario == QLatin1String("redirect:none")) {
        serve("/d", CannedAnswer::text(302, ""));
    } else if (scenario.startsWith(QLatin1String("status:"))) {
        serve("/d", CannedAnswer::text(scenario.mid(7).toInt(), "missing"));
    } else if (scenario == QLatin1String("empty")) {
        serve("/d", CannedAnswer::text(200, "", "application/octet-stream"));
    } else if (scenario == QLatin1String("trickle")) {
        // 4000 bytes in pieces of 100 make 40 pieces, and with 100 ms between them the body needs
        // about 4 seconds. Data keeps arriving, so it is the limit of 1 second on the whole
        // download that has to end it.
        CannedAnswer answer = CannedAnswer::text(200, bytes.left(4000).toStdString(), "application/octet-stream");
        answer.chunk_size = 100;
        answer.chunk_delay_ms = 100;
        serve("/d", answer);
        o.limits.total_s = 1;
    } else if (scenario == QLatin1String("cut")) {
        // The connection ends after 1000 of the 300000 bytes. What has arrived must be discarded
        // and not be taken for an installer.
        CannedAnswer answer = CannedAnswer::text(200, bytes.toStdString(), "application/octet-stream");
        answer.cut_after_bytes = 1000;
        serve("/d", answer);
    } else if (scenario == QLatin1String("foreign-url")) {
        o.allowed_hosts = QStringList { QStringLiteral("downloads.vornaly.ru") };
    } else if (scenario == QLatin1String("endless")) {
        start = QStringLiteral("/files/endless/Vornaly-Multi-1.0.5.exe");
        o.limits.max_bytes = 1024 * 1024;
    } else if (scenario == QLatin1String("oversized")) {
        // The path carries the size: 1024 * 1024 + 1 is 1048577 bytes, one above the cap set in
        // the next line.
        start = QStringLiteral("/files/oversized/%1/Vornaly-Multi-1.0.5.exe").arg(1024 * 1024 + 1);
        o.limits.max_bytes = 1024 * 1024;
    }

    QString caught;
    bool cancelled = false;
    // The worker only stores what it caught, and the comparisons run afterwards on the test
    // thread. A cancellation is kept apart from a download error, and an exception of another type
    // gets a prefix that no row expects, so it fails the test.
    off_gui([&] {
        try {
            vy::download_client_update(info(start), "multi", {}, vy::make_cancel_flag(), o);
        } catch (const vy::ClientUpdateCancelledError &) {
            cancelled = true;
        } catch (const vy::ClientUpdateDownloadError &e) {
            caught = QString::fromUtf8(e.what());
        } catch (const std::exception &e) {
            caught = QStringLiteral("unexpected: ") + QString::fromUtf8(e.what());
        }
        return 0;
    });
    QVERIFY(!cancelled);
    QCOMPARE(caught, message);
    verifyNoLeftovers({ QStringLiteral("Vornaly-Multi-1.0.4.exe") });
    QCOMPARE(vy::test::read_file(earlier), QByteArray("earlier"));
}

void TestClientUpdate::downloadWithoutLengthReportsOnlyTheEnd()
{
    CannedAnswer answer = CannedAnswer::text(200, installer_bytes().toStdString(), "application/octet-stream");
    // Without a length no share of the whole can be computed. The 15 blocks of 20000 bytes
    // therefore bring no report, and only the finished file gives 1.0.
    answer.omit_length = true;
    answer.chunk_size = 20000;
    serve("/nolength", answer);
    QList<double> fractions;
    off_gui([&] {
        return vy::download_client_update(info(QStringLiteral("/nolength")), "multi",
            [&fractions](double f) { fractions << f; }, {}, options());
    });
    QCOMPARE(fractions, QList<double> { 1.0 });
}

void TestClientUpdate::downloadCancelledMidBody()
{
    CannedAnswer answer = CannedAnswer::text(200, installer_bytes().toStdString(), "application/octet-stream");
    // 30 blocks of 10000 bytes at 50 ms each take about 1.5 seconds. The callback sets the flag
    // once more than a tenth, 30000 bytes, has arrived, so most of the body is still to come.
    answer.chunk_size = 10000;
    answer.chunk_delay_ms = 50;
    serve("/slow", answer);
    const vy::CancelFlag cancel = vy::make_cancel_flag();
    QString caught;
    off_gui([&] {
        try {
            vy::download_client_update(info(QStringLiteral("/slow")), "multi",
                [&cancel](double f) {
                    if (f > 0.1)
                        cancel->store(true);
                },
                cancel, options());
        } catch (const vy::ClientUpdateCancelledError &e) {
            caught = QString::fromUtf8(e.what());
        }
        return 0;
    });
    QCOMPARE(caught, QStringLiteral("Загрузка обновления отменена"));
    // Neither folder may hold a file: a cancelled download removes its partial data as well.
    verifyNoLeftovers({});
}

void TestClientUpdate::downloadRefusesTheGuiThread()
{
    // Called directly, without off_gui(). The refusal must come before any traffic, which the
    // empty request list shows.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
        vy::download_client_update(info(QStringLiteral("/x")), "multi", {}, {}, options()));
    QVERIFY(m_stub->requests().empty());
}

void TestClientUpdate::presentInstallerIsReusedOrReplaced_data()
{
    QTest::addColumn<QByteArray>("present");
    QTest::addColumn<QString>("announced"); // empty: no hash announced
    QTest::addColumn<bool>("fetched");
    const QByteArray good = installer_bytes(5000);
    const QByteArray broken = good.left(1200);
    // The digest is given in capitals to show that its case does not matter. The file on disk and
    // the one on the stub are equal in this row, so only the request count proves the reuse.
    QTest::newRow("matching hash: reused") << good << sha256_of(good).toUpper() << false;
    QTest::newRow("no hash announced: reused as it is") << broken << QString() << false;
    // The text abc is not a SHA-256 digest and cannot prove the file broken, so the file is kept
    // and not fetched again.
    QTest::newRow("malformed hash: reused, the start refuses it") << broken << QStringLiteral("abc") << false;
    QTest::newRow("broken file: fetched again") << broken << sha256_of(good) << true;
}

void TestClientUpdate::presentInstallerIsReusedOrReplaced()
{
    QFETCH(QByteArray, present);
    QFETCH(QString, announced);
    QFETCH(bool, fetched);
    const QByteArray good = installer_bytes(5000);
    QDir().mkpath(updatesDir());
    vy::test::write_file(target(), present);
    serveInstaller("/dl/installer.exe", good);
    QList<double> fractions;
    const QString path = off_gui([&] {
        return vy::download_client_update(
            info(QStringLiteral("/dl/installer.exe"), announced.isEmpty() ? std::nullopt : std::optional(announced)),
            "multi", [&fractions](double f) { fractions << f; }, {}, options());
    });
    QCOMPARE(path, target());
    QCOMPARE(vy::test::read_file(path), fetched ? good : present);
    QCOMPARE(m_stub->requests_to("/dl/installer.exe").size(), size_t(fetched ? 1 : 0));
    // Progress ends at 1.0 even when nothing was transferred, so a display that waits for the end
    // can finish.
    QCOMPARE(fractions.last(), 1.0);
}

void TestClientUpdate::cleanupKeepsTheNewest()
{
    // init() has removed this folder and QFile does not create one, so get_updates_dir() must do
    // it for the writes below to succeed.
    const QString multi = vy::get_updates_dir("multi");
    const QString single = vy::get_updates_dir("single");
    const QDateTime now = QDateTime::currentDateTime();
    const QStringList names { QStringLiteral("Vornaly-Multi-1.0.3.exe"), QStringLiteral("Vornaly-Multi-1.0.5.exe"),
        QStringLiteral("Vornaly-Multi-1.0.4.exe") };
    // The times rise by one minute in list order: 1.0.3, then 1.0.5, then 1.0.4. The newest file
    // is therefore not the highest version, which shows that age decides and not the number.
    for (int i = 0; i < names.size(); ++i) {
        QFile file(QDir(multi).filePath(names.at(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.flush(); // before the time is set: a later flush would move it
        QVERIFY(file.setFileTime(now.addSecs(i * 60), QFileDevice::FileModificationTime));
    }
    vy::test::write_file(QDir(multi).filePath(QStringLiteral("Vornaly-Multi-1.0.6.exe.part")), "partial");
    vy::test::write_file(QDir(multi).filePath(QStringLiteral("notes.txt")), "mine");
    vy::test::write_file(QDir(single).filePath(QStringLiteral("Vornaly-Single-1.0.1.exe")), "other edition");

    // A negative count is refused before anything is deleted: three installers, the partial file
    // and the text file make the 5 entries.
    QVERIFY_THROWS_EXCEPTION(vy::UpdateValueError, vy::cleanup_old_installers("multi", -1));
    QCOMPARE(entries(multi).size(), 5);
    vy::cleanup_old_installers("multi");
    // The default count keeps one installer. The partial file and the text file do not count as
    // installers and stay. Capital letters sort before small ones, so notes.txt comes last.
    QCOMPARE(entries(multi),
        (QStringList { QStringLiteral("Vornaly-Multi-1.0.4.exe"), QStringLiteral("Vornaly-Multi-1.0.6.exe.part"),
            QStringLiteral("notes.txt") }));
    QCOMPARE(entries(single), QStringList { QStringLiteral("Vornaly-Single-1.0.1.exe") });
}

QTEST_GUILESS_MAIN(TestClientUpdate)
#include "tst_client_update.moc"
