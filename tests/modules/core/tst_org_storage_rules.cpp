/*
 * Checks the rules behind an organization storage form: turning port text into a number, deciding
 * whether a settings map is complete enough, and deciding which buttons are enabled. Most checks
 * are table-driven: a data slot fills named rows, and the test slot of the same name then runs
 * once per row, fetching the inputs and the expected result. Rows share no state at run time, so a
 * new case normally needs only a new row.
 */
#include "modules/core/org_storage_rules.h"

#include <QtTest>

using vy::OrgStorageButtonState;

// Qt Test stores table cells by metatype, so the custom column types are declared here, before the
// addColumn and QFETCH calls that use them.
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(vy::OrgStorageButtonInputs)
Q_DECLARE_METATYPE(OrgStorageButtonState)

class TestOrgStorageRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test finds these slots by name: the _data suffix ties a table to its test, so renaming
    // one of a pair means renaming the other.
    void port_data();
    void port();
    void configured_data();
    void configured();
    void noConfiguration();
    void buttons_data();
    void buttons();
};

void TestOrgStorageRules::port_data()
{
    QTest::addColumn<std::optional<QString>>("text");
    QTest::addColumn<std::optional<int>>("port");

    using T = std::optional<QString>;
    using P = std::optional<int>;
    // Absent, empty and blank text all mean "not given" and yield the default 5432, unlike
    // malformed text further down, which yields no port at all.
    QTest::newRow("none") << T() << P(5432);
    QTest::newRow("empty") << T(QString()) << P(5432);
    QTest::newRow("blanks") << T(QStringLiteral("   ")) << P(5432);
    QTest::newRow("number") << T(QStringLiteral("6432")) << P(6432);
    QTest::newRow("trimmed") << T(QStringLiteral(" 5433\t")) << P(5433);
    QTest::newRow("lowest") << T(QStringLiteral("1")) << P(1);
    QTest::newRow("highest") << T(QStringLiteral("65535")) << P(65535);
    QTest::newRow("leading zeros") << T(QStringLiteral("05432")) << P(5432);
    // From here on the expected value is an empty optional: bad input must not fall back to 5432.
    // The accepted range is 1 to 65535, so 0 and 65536 sit just outside it.
    QTest::newRow("zero") << T(QStringLiteral("0")) << P();
    QTest::newRow("above range") << T(QStringLiteral("65536")) << P();
    // Far too large for an int, so it must be rejected rather than wrap round to some number that
    // looks valid.
    QTest::newRow("long digit run") << T(QStringLiteral("99999999999999999999999")) << P();
    QTest::newRow("negative") << T(QStringLiteral("-5432")) << P();
    QTest::newRow("plus sign") << T(QStringLiteral("+5432")) << P();
    QTest::newRow("letters") << T(QStringLiteral("54x2")) << P();
    QTest::newRow("inner blank") << T(QStringLiteral("54 32")) << P();
    QTest::newRow("decimal") << T(QStringLiteral("5432.0")) << P();
    // These are decimal digits to Unicode, and QChar::isDigit accepts them, but only ASCII digits
    // may count as a port.
    QTest::newRow("arabic-indic digits") << T(QStringLiteral("\u0665\u0664\u0663\u0662")) << P();
}

void TestOrgStorageRules::port()
{
    QFETCH(std::optional<QString>, text);
    QFETCH(std::optional<int>, port);
    QCOMPARE(vy::normalize_port(text), port);
}

void TestOrgStorageRules::configured_data()
{
    QTest::addColumn<QVariantMap>("config");
    QTest::addColumn<bool>("configured");

    const QVariantMap full {
        { QStringLiteral("host"), QStringLiteral("db.local") },
        { QStringLiteral("port"), 5432 },
        { QStringLiteral("dbname"), QStringLiteral("vy") },
        { QStringLiteral("user"), QStringLiteral("vy_app") },
        { QStringLiteral("tender_share_path"), QStringLiteral("\\\\srv\\share") },
    };
    // Both helpers edit a copy of the complete map, so each row differs from a valid configuration
    // in one key and a failure points at that key.
    auto with = [&](const QString &key, const QVariant &value) {
        QVariantMap m = full;
        m.insert(key, value);
        return m;
    };
    auto without = [&](const QString &key) {
        QVariantMap m = full;
        m.remove(key);
        return m;
    };
    QTest::newRow("full") << full << true;
    QTest::newRow("port absent") << without(QStringLiteral("port")) << true;
    // A numeric zero in the map counts as unset and passes, whereas the text "0" given to
    // normalize_port yields no port.
    QTest::newRow("port zero") << with(QStringLiteral("port"), 0) << true;
    QTest::newRow("port as text") << with(QStringLiteral("port"), QStringLiteral(" 6432 ")) << true;
    QTest::newRow("port empty text") << with(QStringLiteral("port"), QString()) << true;
    QTest::newRow("port null") << with(QStringLiteral("port"), QVariant()) << true;
    QTest::newRow("port not a number") << with(QStringLiteral("port"), QStringLiteral("abc")) << false;
    QTest::newRow("port above range") << with(QStringLiteral("port"), 70000) << false;
    QTest::newRow("port negative") << with(QStringLiteral("port"), -1) << false;
    QTest::newRow("host blank") << with(QStringLiteral("host"), QStringLiteral("  ")) << false;
    QTest::newRow("host absent") << without(QStringLiteral("host")) << false;
    QTest::newRow("dbname absent") << without(QStringLiteral("dbname")) << false;
    QTest::newRow("user empty") << with(QStringLiteral("user"), QString()) << false;
    QTest::newRow("share absent") << without(QStringLiteral("tender_share_path")) << false;
    QTest::newRow("share blank") << with(QStringLiteral("tender_share_path"), QStringLiteral(" ")) << false;

    QVariantMap prefixed {
        { QStringLiteral("storage_pg_host"), QStringLiteral("db.local") },
        { QStringLiteral("storage_pg_port"), QStringLiteral("5433") },
        { QStringLiteral("storage_pg_dbname"), QStringLiteral("vy") },
        { QStringLiteral("storage_pg_user"), QStringLiteral("vy_app") },
        { QStringLiteral("tender_share_path"), QStringLiteral("\\\\srv\\share") },
    };
    QTest::newRow("prefixed keys") << prefixed << true;
    // Each row keeps its own copy of the map, so changing it here leaves the "prefixed keys" row
    // with port 5433.
    prefixed.insert(QStringLiteral("storage_pg_port"), 0);
    QTest::newRow("prefixed zero port") << prefixed << true;
    prefixed.insert(QStringLiteral("storage_pg_port"), 99999);
    QTest::newRow("prefixed port out of range") << prefixed << false;
    // Copied while the prefixed port is still 99999, so the row can pass only if the plain port
    // 5432 takes precedence. Host, dbname and user still come from the prefixed keys.
    QVariantMap plain_wins = prefixed;
    plain_wins.insert(QStringLiteral("port"), 5432);
    QTest::newRow("plain port before prefixed") << plain_wins << true;
    QTest::newRow("only a password") << QVariantMap { { QStringLiteral("password"), QStringLiteral("x") } } << false;
}

void TestOrgStorageRules::configured()
{
    QFETCH(QVariantMap, config);
    QFETCH(bool, configured);
    QCOMPARE(vy::is_non_secret_configured(config), configured);
}

void TestOrgStorageRules::noConfiguration()
{
    // A missing map cannot be expressed in the table, whose column holds a plain QVariantMap, so
    // it is checked here beside the empty map.
    QVERIFY(!vy::is_non_secret_configured(std::nullopt));
    QVERIFY(!vy::is_non_secret_configured(QVariantMap()));
}

void TestOrgStorageRules::buttons_data()
{
    // authenticated, admin, busy, valid, changed, server configured, schema missing -> test, init, save
    QTest::addColumn<vy::OrgStorageButtonInputs>("in");
    QTest::addColumn<OrgStorageButtonState>("state");

    // The flags fill both structs by position. Since they are all bool, reordering the struct
    // fields would still compile but silently change what the rows mean.
    auto row = [](const char *name, bool auth, bool admin, bool busy, bool valid, bool changed, bool server,
                   bool schema, bool test, bool init, bool save) {
        QTest::newRow(name) << vy::OrgStorageButtonInputs { auth, admin, busy, valid, changed, server, schema }
                            << OrgStorageButtonState { test, init, save };
    };
    row("signed out, all else on", false, true, false, true, true, false, true, false, false, false);
    row("admin, valid, unchanged, server configured", true, true, false, true, false, true, false, true, false, false);
    row("admin, valid, changed", true, true, false, true, true, true, false, true, false, true);
    row("admin, schema missing", true, true, false, true, false, true, true, true, true, false);
    row("admin, busy", true, true, true, true, true, false, true, false, false, false);
    row("admin, invalid", true, true, false, false, true, false, true, false, false, false);
    // A member can save but gets neither test nor init, even with the schema missing.
    row("member, valid, changed", true, false, false, true, true, true, true, false, false, true);
    // Unchanged values can still be saved while the server has no configuration; the next row
    // flips only that flag and save turns off.
    row("member, unchanged, server not configured", true, false, false, true, false, false, false, false, false, true);
    row("member, unchanged, server configured", true, false, false, true, false, true, false, false, false, false);
    row("member, busy", true, false, true, true, true, false, false, false, false, false);
}

void TestOrgStorageRules::buttons()
{
    QFETCH(vy::OrgStorageButtonInputs, in);
    QFETCH(OrgStorageButtonState, state);
    const OrgStorageButtonState got = vy::compute_button_state(in);
    // Comparing field by field lets a failure name the button concerned. QCOMPARE leaves the
    // function on a mismatch, so later fields of that row go unchecked.
    QCOMPARE(got.can_test_connection, state.can_test_connection);
    QCOMPARE(got.can_initialize, state.can_initialize);
    QCOMPARE(got.can_save, state.can_save);
}

// Runs on QCoreApplication, so no display is needed. The moc include after it is required because
// the Q_OBJECT class is defined in a source file rather than a header.
QTEST_GUILESS_MAIN(TestOrgStorageRules)
#include "tst_org_storage_rules.moc"
