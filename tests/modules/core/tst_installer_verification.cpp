#include "log_capture.h"
#include "modules/core/installer_verification.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtTest>

using vy::PowerShellRun;
using vy::SignatureReport;
using vy::test::EnvGuard;

namespace {

using Outcome = PowerShellRun::Outcome;

PowerShellRun finished(int exit_code, QByteArray output, QByteArray errors = {}, QString failure = {})
{
    return { Outcome::Finished, exit_code, std::move(output), std::move(errors), std::move(failure) };
}

std::optional<QString> opt(const char *text)
{
    return text == nullptr ? std::nullopt : std::optional<QString>(QString::fromUtf8(text));
}

// The four allowlist variables, each unset unless a row sets it.
struct AllowlistEnv {
    EnvGuard thumbprints;
    EnvGuard signer_thumbprints;
    EnvGuard publishers;
    EnvGuard update_publishers;
    EnvGuard build_mode;

    AllowlistEnv(std::optional<QByteArray> a, std::optional<QByteArray> b, std::optional<QByteArray> c,
        std::optional<QByteArray> d, std::optional<QByteArray> mode = std::nullopt)
        : thumbprints("VY_ALLOWED_CERT_THUMBPRINTS", std::move(a))
        , signer_thumbprints("VY_UPDATE_ALLOWED_SIGNER_THUMBPRINTS", std::move(b))
        , publishers("VY_ALLOWED_PUBLISHER_SUBJECTS", std::move(c))
        , update_publishers("VY_UPDATE_ALLOWED_PUBLISHERS", std::move(d))
        , build_mode("VY_ENV", std::move(mode))
    {
    }
};

const SignatureReport VALID_REPORT { vy::AUTHENTICODE_VALID, QStringLiteral("AB12CD34EF"),
    QStringLiteral("CN=Vornaly LLC, O=Vornaly LLC, C=RU"), QStringLiteral("Signature verified.") };

} // namespace

class TestInstallerVerification : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;

private Q_SLOTS:
    void verifyInstaller_data();
    void verifyInstaller();
    void powershellResults_data();
    void powershellResults();
    void scriptTakesThePathOutOfBand();
    void policy_data();
    void policy();
    void allowlistsAreReadAtEveryCheck();
    void systemQueryOutsideWindows();
};

void TestInstallerVerification::verifyInstaller_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no file
    QTest::addColumn<std::optional<QString>>("announced");
    QTest::addColumn<bool>("passed");
    QTest::addColumn<QString>("reason");
    const QByteArray bytes("installer bytes");
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    const QString other = QString(64, QLatin1Char('0'));
    QTest::newRow("no hash") << bytes << std::optional<QString>() << false << "manifest hash missing";
    QTest::newRow("empty hash") << bytes << std::optional<QString>(QString()) << false << "manifest hash missing";
    QTest::newRow("63 characters") << bytes << std::optional(hash.left(63)) << false << "manifest hash format invalid";
    QTest::newRow("65 characters, before reading") << QByteArray() << std::optional<QString>(hash + QLatin1Char('a')) << false
                                                   << "manifest hash format invalid";
    QTest::newRow("unreadable") << QByteArray() << std::optional(hash) << false << "cannot read installer: ";
    QTest::newRow("mismatch") << bytes << std::optional(other) << false
                              << QStringLiteral("hash mismatch (computed=%1, expected=%2)").arg(hash, other);
    QTest::newRow("upper case between blanks") << bytes << std::optional<QString>(QStringLiteral("  ") + hash.toUpper() + QStringLiteral(" "))
                                               << true << "ok";
}

void TestInstallerVerification::verifyInstaller()
{
    QFETCH(QByteArray, content);
    QFETCH(std::optional<QString>, announced);
    QFETCH(bool, passed);
    QFETCH(QString, reason);
    const QString path = m_sandbox.file(QStringLiteral("Vornaly-Multi-1.0.5.exe"));
    QFile::remove(path);
    if (!content.isEmpty())
        vy::test::write_file(path, content);
    const vy::CheckResult result = vy::verify_installer(path, announced);
    QCOMPARE(result.passed, passed);
    QVERIFY2(result.reason.startsWith(reason), qPrintable(result.reason));
}

void TestInstallerVerification::powershellResults_data()
{
    QTest::addColumn<PowerShellRun>("run");
    QTest::addColumn<SignatureReport>("report");
    QTest::newRow("cannot start") << PowerShellRun { Outcome::NotStarted, 0, {}, {}, QStringLiteral("file not found") }
                                  << SignatureReport { vy::AUTHENTICODE_UNAVAILABLE, {}, {}, opt("powershell unavailable: file not found") };
    QTest::newRow("no answer in time")
        << PowerShellRun { Outcome::TimedOut, 1, {}, {}, QStringLiteral("no answer within 60 s") }
        << SignatureReport { vy::AUTHENTICODE_ERROR, {}, {}, opt("powershell verification failed: no answer within 60 s") };
    QTest::newRow("failed with errors") << finished(1, "", "  Get-AuthenticodeSignature : denied \r\n")
                                        << SignatureReport { vy::AUTHENTICODE_ERROR, {}, {},
                                               opt("powershell verification failed: Get-AuthenticodeSignature : denied") };
    QTest::newRow("failed silently") << finished(3, "", "")
                                     << SignatureReport { vy::AUTHENTICODE_ERROR, {}, {}, opt("powershell verification failed: exit code 3") };
    QTest::newRow("empty output") << finished(0, " \r\n")
                                  << SignatureReport { vy::AUTHENTICODE_ERROR, {}, {}, opt("powershell returned empty signature response") };
    QTest::newRow("not an object") << finished(0, "[1]")
                                   << SignatureReport { vy::AUTHENTICODE_ERROR, {}, {}, opt("unable to parse signature response") };
    QTest::newRow("not JSON") << finished(0, "Status: Valid")
                              << SignatureReport { vy::AUTHENTICODE_ERROR, {}, {}, opt("unable to parse signature response") };
    QTest::newRow("valid")
        << finished(0, R"({"Status":"Valid","Thumbprint":" ab 12 cd ","Subject":" CN=Vornaly LLC ","StatusMessage":"Signature verified."})")
        << SignatureReport { vy::AUTHENTICODE_VALID, opt("AB12CD"), opt("CN=Vornaly LLC"), opt("Signature verified.") };
    QTest::newRow("not signed") << finished(0, R"({"Status":"NotSigned","Thumbprint":null,"Subject":null,"StatusMessage":"none"})")
                                << SignatureReport { vy::AUTHENTICODE_NOT_SIGNED, {}, {}, opt("none") };
    QTest::newRow("valid without a subject")
        << finished(0, R"({"Status":"Valid","Thumbprint":"AB","Subject":"","StatusMessage":""})")
        << SignatureReport { vy::AUTHENTICODE_NOT_SIGNED, opt("AB"), {}, {} };
    QTest::newRow("not trusted")
        << finished(0, R"({"Status":"NotTrusted","Thumbprint":"AB","Subject":"CN=X","StatusMessage":"untrusted root"})")
        << SignatureReport { vy::AUTHENTICODE_INVALID, opt("AB"), opt("CN=X"), opt("untrusted root") };
    QTest::newRow("no status") << finished(0, R"({"Thumbprint":"AB","Subject":"CN=X"})")
                               << SignatureReport { vy::AUTHENTICODE_INVALID, opt("AB"), opt("CN=X"), {} };
}

void TestInstallerVerification::powershellResults()
{
    QFETCH(PowerShellRun, run);
    QFETCH(SignatureReport, report);
    const SignatureReport got = vy::interpret_powershell_run(run);
    QCOMPARE(got.status, report.status);
    QCOMPARE(got.thumbprint, report.thumbprint);
    QCOMPARE(got.subject, report.subject);
    QCOMPARE(got.message, report.message);
}

void TestInstallerVerification::scriptTakesThePathOutOfBand()
{
    const QString script = vy::powershell_signature_script();
    QVERIFY(script.contains(QStringLiteral("-LiteralPath $p")));
    QVERIFY(script.contains(vy::INSTALLER_PATH_VARIABLE));
    QVERIFY(!script.contains(QStringLiteral("$args")));
    QVERIFY(script.endsWith(QStringLiteral("ConvertTo-Json -Compress")));
}

void TestInstallerVerification::policy_data()
{
    QTest::addColumn<SignatureReport>("report");
    QTest::addColumn<std::optional<QByteArray>>("thumbprints");
    QTest::addColumn<std::optional<QByteArray>>("publishers");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("reason");
    const std::optional<QByteArray> none;
    QTest::newRow("no allowlist") << VALID_REPORT << none << none << false << "Release allowlist is empty";
    QTest::newRow("thumbprint in lower case with blanks")
        << VALID_REPORT << std::optional<QByteArray>(" ab 12 cd 34 ef , 00") << none << true << "ok";
    QTest::newRow("publisher within the subject, any case")
        << VALID_REPORT << none << std::optional<QByteArray>("o=vornaly llc") << true << "ok";
    QTest::newRow("another signer") << VALID_REPORT << std::optional<QByteArray>("FFFF") << std::optional<QByteArray>("Other Ltd")
                                    << false
                                    << "Signer is not allowlisted (status=VALID subject=CN=Vornaly LLC, O=Vornaly LLC, C=RU "
                                       "thumbprint=AB12CD34EF)";
    QTest::newRow("not signed even when listed")
        << SignatureReport { vy::AUTHENTICODE_NOT_SIGNED, {}, {}, {} } << std::optional<QByteArray>("AB12CD34EF") << none
        << false << "Signature verification failed (status=NOT_SIGNED subject=<missing> thumbprint=<missing>) reason=unknown";
    QTest::newRow("not trusted names its status and message")
        << SignatureReport { vy::AUTHENTICODE_INVALID, opt("AB12CD34EF"), opt("CN=Vornaly LLC"), opt("untrusted root") }
        << std::optional<QByteArray>("AB12CD34EF") << none << false
        << "Signature verification failed (status=INVALID subject=CN=Vornaly LLC thumbprint=AB12CD34EF) reason=untrusted root";
    QTest::newRow("unavailable")
        << SignatureReport { vy::AUTHENTICODE_UNAVAILABLE, {}, {}, opt("not supported on this OS") }
        << std::optional<QByteArray>("AB12CD34EF") << none << false
        << "Signature verification failed (status=UNAVAILABLE subject=<missing> thumbprint=<missing>) reason=not supported on this OS";
}

void TestInstallerVerification::policy()
{
    QFETCH(SignatureReport, report);
    QFETCH(std::optional<QByteArray>, thumbprints);
    QFETCH(std::optional<QByteArray>, publishers);
    QFETCH(bool, accepted);
    QFETCH(QString, reason);
    AllowlistEnv env(thumbprints, std::nullopt, publishers, std::nullopt);
    const vy::CheckResult result = vy::evaluate_signature_policy(report);
    QCOMPARE(result.passed, accepted);
    QCOMPARE(result.reason, reason);
}

void TestInstallerVerification::allowlistsAreReadAtEveryCheck()
{
    vy::test::LogCapture capture;
    {
        AllowlistEnv env(std::nullopt, std::nullopt, std::nullopt, std::nullopt, QByteArray("dev"));
        QVERIFY(!vy::has_authenticode_allowlist());
        QVERIFY(!vy::evaluate_signature_policy(VALID_REPORT).passed);
        QVERIFY(capture.contains(spdlog::level::warn, QStringLiteral("SECURITY: Authenticode allowlist is empty in DEV build")));
    }
    // The second variable of each list counts, and a change is seen at once.
    AllowlistEnv env(std::nullopt, QByteArray("ab12cd34ef"), std::nullopt, std::nullopt);
    QVERIFY(vy::evaluate_signature_policy(VALID_REPORT).passed);
    qputenv("VY_UPDATE_ALLOWED_SIGNER_THUMBPRINTS", "0000");
    QVERIFY(!vy::evaluate_signature_policy(VALID_REPORT).passed);
    qputenv("VY_UPDATE_ALLOWED_PUBLISHERS", "vornaly llc");
    QVERIFY(vy::evaluate_signature_policy(VALID_REPORT).passed);
    QCOMPARE(vy::get_allowed_publisher_subjects(), QSet<QString> { QStringLiteral("vornaly llc") });
    QVERIFY(capture.contains(spdlog::level::info, QStringLiteral("Installer signature accepted: status=VALID")));
}

void TestInstallerVerification::systemQueryOutsideWindows()
{
#ifdef Q_OS_WIN
    QSKIP("Windows answers for itself");
#else
    const SignatureReport report = vy::make_system_signature_query()->query(m_sandbox.file(QStringLiteral("x.exe")));
    QCOMPARE(report.status, std::optional<QString>(vy::AUTHENTICODE_UNAVAILABLE));
    QCOMPARE(report.message, opt("not supported on this OS"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
        vy::make_system_installer_launcher()->start_elevated(QStringLiteral("x.exe"), QString(), 1));
#endif
}

QTEST_GUILESS_MAIN(TestInstallerVerification)
#include "tst_installer_verification.moc"
