/*
 * Checks how server JSON is turned into storage settings and user records, and how settings are
 * turned back into JSON. The table-driven tests pair a _data slot, which fills rows of JSON text
 * and expected values, with a test slot that parses one row and compares the result. The two
 * records treat bad input differently: an unusable storage port or text field becomes an absent or
 * default value, while an unusable user or organisation id makes the whole payload fail with
 * BackendFormatError. Tests share no state, so rows and slots can be added without regard to
 * order.
 */
#include "log_capture.h"
#include "modules/core/backend_errors.h"
#include "modules/core/backend_records.h"

#include <QtTest>

using Json = nlohmann::ordered_json;
using vy::OrgStorageSettings;

// Columns and QFETCH go through Qt's metatype system, so the optional port has to be known to it
// before it can serve as a column type.
Q_DECLARE_METATYPE(std::optional<int>)

class TestBackendRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test finds a table by name: storagePort_data() runs first, then storagePort() once for
    // each row. Renaming one without the other breaks the pair.
    void storagePort_data();
    void storagePort();
    void storageFromAnswer();
    void textFieldsTakeOnlyText_data();
    void textFieldsTakeOnlyText();
    void storagePasswordIsNeverKept();
    void storagePayload();
    void completeness_data();
    void completeness();
    void userInfo();
    void userInfoIds_data();
    void userInfoIds();
};

void TestBackendRecords::storagePort_data()
{
    // The type streamed into a row must match its column. That is why the JSON is wrapped in
    // QByteArray and an absent port is spelled std::optional<int>() and not std::nullopt.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<std::optional<int>>("port");

    QTest::newRow("number") << QByteArray(R"({"port": 5433})") << std::optional<int>(5433);
    // Text is accepted as a port once surrounding blanks are trimmed, so " 5433 " gives 5433.
    QTest::newRow("digits") << QByteArray(R"({"port": " 5433 "})") << std::optional<int>(5433);
    // Zero, empty text and null in "port" count as not given, so the reader moves on to
    // "storage_pg_port". Here 0 is skipped and 6432 is taken.
    QTest::newRow("0 falls back") << QByteArray(R"({"port": 0, "storage_pg_port": 6432})") << std::optional<int>(6432);
    QTest::newRow("empty falls back") << QByteArray(R"({"port": "", "storage_pg_port": "6432"})")
                                      << std::optional<int>(6432);
    QTest::newRow("null falls back") << QByteArray(R"({"port": null, "storage_pg_port": 7000})")
                                     << std::optional<int>(7000);
    // A port that is not a whole number is dropped entirely: "54x" does not become 54, nor 5432.5
    // become 5432. The result is an empty optional, not an exception.
    QTest::newRow("digits and a letter") << QByteArray(R"({"port": "54x"})") << std::optional<int>();
    QTest::newRow("fraction") << QByteArray(R"({"port": 5432.5})") << std::optional<int>();
    QTest::newRow("missing") << QByteArray(R"({})") << std::optional<int>();
}

void TestBackendRecords::storagePort()
{
    QFETCH(QByteArray, answer);
    QFETCH(std::optional<int>, port);
    QCOMPARE(OrgStorageSettings::from_payload(Json::parse(answer.toStdString())).storage_pg_port, port);
}

void TestBackendRecords::storageFromAnswer()
{
    // Mixes both key spellings. The empty "host" yields to "storage_pg_host", but "dbname" has a
    // usable value and so wins over "storage_pg_dbname". The blank "user" ends as the default
    // vy_app, and the number 1 in "has_password" counts as true. Inside the raw literal the
    // backslashes are escaped for JSON only, so the path decodes to two backslashes, srv, one
    // backslash, tenders.
    const auto s = OrgStorageSettings::from_payload(Json::parse(R"({
        "host": "", "storage_pg_host": "db.corp", "dbname": "tenders", "user": "  ",
        "tender_share_path": "\\\\srv\\tenders", "ssl_mode": "require", "has_password": 1,
        "storage_pg_dbname": "ignored"})"));
    QCOMPARE(s.storage_pg_host, std::optional<QString>(QStringLiteral("db.corp")));
    QCOMPARE(s.storage_pg_dbname, std::optional<QString>(QStringLiteral("tenders")));
    QCOMPARE(s.storage_pg_user, std::optional<QString>(QStringLiteral("vy_app")));
    QCOMPARE(s.tender_share_path, std::optional<QString>(QStringLiteral("\\\\srv\\tenders")));
    QCOMPARE(s.ssl_mode, std::optional<QString>(QStringLiteral("require")));
    QVERIFY(s.has_password);

    // A payload that is not an object is tolerated and yields a default-constructed record.
    QCOMPARE(OrgStorageSettings::from_payload(Json::array()), OrgStorageSettings());
    QCOMPARE(OrgStorageSettings::from_payload(Json::parse(R"({"user": " pg "})")).storage_pg_user,
        std::optional<QString>(QStringLiteral("pg")));
}

void TestBackendRecords::textFieldsTakeOnlyText_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("field");
    // The marker keeps an absent optional distinct from one that holds empty text. String literals
    // streamed into these columns become QString.
    QTest::addColumn<QString>("value"); // "<none>": absent

    QTest::newRow("host list") << QByteArray(R"({"host": [1]})") << "host"
                               << "<none>";
    // A value of the wrong type is passed over like an empty one, so the older key still gets its
    // turn.
    QTest::newRow("host list, older key taken") << QByteArray(R"({"host": [1], "storage_pg_host": "db"})") << "host"
                                                << "db";
    QTest::newRow("host object") << QByteArray(R"({"host": {"name": "db"}})") << "host"
                                 << "<none>";
    QTest::newRow("host boolean") << QByteArray(R"({"host": true})") << "host"
                                  << "<none>";
    QTest::newRow("host number as written") << QByteArray(R"({"host": 5})") << "host"
                                            << "5";
    QTest::newRow("dbname list") << QByteArray(R"({"dbname": ["t"]})") << "dbname"
                                 << "<none>";
    QTest::newRow("user list gives the default") << QByteArray(R"({"user": ["x"]})") << "user"
                                                 << "vy_app";
    QTest::newRow("share path object") << QByteArray(R"({"tender_share_path": {}})") << "share"
                                       << "<none>";
    QTest::newRow("ssl mode boolean") << QByteArray(R"({"ssl_mode": false})") << "ssl"
                                      << "<none>";
    // The expected value is empty text, not the marker, because email is a plain string without an
    // absent state. The user rows carry "id": 1 so that the id is valid and only the text field is
    // under test.
    QTest::newRow("e-mail list") << QByteArray(R"({"id": 1, "email": ["a@b.c"]})") << "email"
                                 << "";
    QTest::newRow("full name object") << QByteArray(R"({"id": 1, "full_name": {"x": 1}})") << "full_name"
                                      << "<none>";
    QTest::newRow("role list") << QByteArray(R"({"id": 1, "role": ["admin"]})") << "role"
                               << "<none>";
}

// Text fields of the records take text (a number as written); a list, an
// object or a boolean is no value at all, never its JSON form.
void TestBackendRecords::textFieldsTakeOnlyText()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, field);
    QFETCH(QString, value);
    const Json payload = Json::parse(answer.toStdString());
    const OrgStorageSettings s = OrgStorageSettings::from_payload(payload);
    // Storage fields are looked up by the row's short name. A name not in this map is taken as a
    // user field, and anything other than email or full_name reads role, so a mistyped name in a
    // new row would silently test role.
    const std::map<QString, std::optional<QString>> storage { { "host", s.storage_pg_host },
        { "dbname", s.storage_pg_dbname }, { "user", s.storage_pg_user }, { "share", s.tender_share_path },
        { "ssl", s.ssl_mode } };
    std::optional<QString> got;
    if (const auto it = storage.find(field); it != storage.end()) {
        got = it->second;
    } else {
        const vy::UserInfo info = vy::UserInfo::from_payload(payload);
        got = field == QLatin1String("email")     ? std::optional<QString>(info.email)
            : field == QLatin1String("full_name") ? info.full_name
                                                  : info.role;
    }
    QCOMPARE(got.value_or(QStringLiteral("<none>")), value);
}

void TestBackendRecords::storagePasswordIsNeverKept()
{
    // The mere presence of a password key means a password is set on the server: the first answer
    // holds null and the second says "has_password": false, yet both must give true. The value
    // itself is dropped and one warning is logged.
    for (const char *answer :
        { R"({"password": null})", R"({"storage_pg_password": "s3cret", "has_password": false})" }) {
        // A fresh capture per answer, created before parsing, keeps the expected count at one.
        // Declared outside the loop, it could still hold the first answer's warning during the
        // second pass.
        vy::test::LogCapture capture;
        const auto s = OrgStorageSettings::from_payload(Json::parse(answer));
        QVERIFY(s.has_password);
        QVERIFY(!s.storage_pg_password);
        const auto warnings = capture.records(spdlog::level::warn);
        QCOMPARE(warnings.size(), size_t(1));
        QCOMPARE(warnings.front().message, QStringLiteral("ignored password field from server"));
    }
}

void TestBackendRecords::storagePayload()
{
    OrgStorageSettings s;
    s.storage_pg_host = QStringLiteral("db");
    // An optional holding an empty string is not the same as an unset one. The empty password is
    // still written as "", whereas the empty ssl_mode is left out, as are the unset port, dbname
    // and share path.
    s.storage_pg_password = QString();
    s.ssl_mode = QString();
    s.has_password = true;
    // The comparison is on the dumped text, so key order counts; ordered_json keeps insertion
    // order. The default user is written although it was not set here, and has_password does not
    // appear in the output.
    QCOMPARE(QString::fromStdString(s.to_payload().dump()),
        QStringLiteral(R"({"host":"db","user":"vy_app","password":""})"));

    s.storage_pg_port = 6432;
    s.storage_pg_dbname = QStringLiteral("t");
    s.storage_pg_password = QStringLiteral("pw");
    s.tender_share_path = QStringLiteral("/mnt/t");
    s.ssl_mode = QStringLiteral("prefer");
    QCOMPARE(QString::fromStdString(s.to_payload().dump()),
        QStringLiteral(R"({"host":"db","port":6432,"dbname":"t","user":"vy_app","password":"pw",)"
                       R"("tender_share_path":"/mnt/t","ssl_mode":"prefer"})"));
}

void TestBackendRecords::completeness_data()
{
    QTest::addColumn<std::optional<int>>("port");
    QTest::addColumn<QString>("share");
    QTest::addColumn<bool>("complete");

    // The port may be absent, but a given one must lie in range: 65535 passes, 0 and 70000 do not.
    // A share path of blanks counts as empty.
    QTest::newRow("port absent") << std::optional<int>() << "/mnt/t" << true;
    QTest::newRow("port 65535") << std::optional<int>(65535) << "/mnt/t" << true;
    QTest::newRow("port 70000") << std::optional<int>(70000) << "/mnt/t" << false;
    QTest::newRow("port 0") << std::optional<int>(0) << "/mnt/t" << false;
    QTest::newRow("blank share") << std::optional<int>() << "   " << false;
}

void TestBackendRecords::completeness()
{
    QFETCH(std::optional<int>, port);
    QFETCH(QString, share);
    QFETCH(bool, complete);
    OrgStorageSettings s;
    s.storage_pg_host = QStringLiteral("db");
    s.storage_pg_dbname = QStringLiteral("t");
    s.storage_pg_port = port;
    s.tender_share_path = share;
    QCOMPARE(s.is_complete(), complete);
    // Checked beside is_complete() so that the two stay exact opposites in every row.
    QCOMPARE(s.is_missing(), !complete);
}

void TestBackendRecords::userInfo()
{
    const auto full = vy::UserInfo::from_payload(Json::parse(
        R"({"id": 42, "email": "a@b.c", "full_name": "Анна", "is_active": true, "org_id": 7, "role": "owner"})"));
    QCOMPARE(full.id_text(), QStringLiteral("42"));
    QCOMPARE(full.email, QStringLiteral("a@b.c"));
    QCOMPARE(full.full_name, std::optional<QString>(QStringLiteral("Анна")));
    QCOMPARE(full.is_active, std::optional<bool>(true));
    QCOMPARE(full.org_id, std::optional<QString>(QStringLiteral("7")));
    QCOMPARE(full.role, std::optional<QString>(QStringLiteral("owner")));

    // A missing id is accepted and differs from a null one: without the key, id remains a valid
    // value with empty text, while "id": null leaves it invalid. Null email becomes empty text,
    // and null org_id becomes absent.
    const auto bare = vy::UserInfo::from_payload(Json::parse(R"({"email": null, "org_id": null})"));
    QVERIFY(bare.id.isValid());
    QCOMPARE(bare.id_text(), QString());
    QCOMPARE(bare.email, QString());
    QVERIFY(!bare.org_id);
    QVERIFY(!bare.full_name);

    const auto null_id = vy::UserInfo::from_payload(Json::parse(R"({"id": null})"));
    QVERIFY(!null_id.id.isValid());
}

void TestBackendRecords::userInfoIds_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("id"); // id_text(); "-" when the payload is refused
    // Rows with "-" as the id leave this column empty, since parsing throws before it could be
    // compared.
    QTest::addColumn<QString>("orgId"); // "<none>" when absent

    QTest::newRow("numbers") << QByteArray(R"({"id": 42, "org_id": 7})") << "42"
                             << "7";
    // Ids are kept as text, so leading zeros survive: "0042" does not turn into "42".
    QTest::newRow("digits as text") << QByteArray(R"({"id": "0042", "org_id": "7"})") << "0042"
                                    << "7";
    QTest::newRow("empty texts stand for none") << QByteArray(R"({"id": "", "org_id": ""})") << ""
                                                << "";
    // This is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one, so it would
    // come out wrong if the id passed through a signed type or a double.
    QTest::newRow("beyond 64 bits") << QByteArray(R"({"id": 18446744073709551615})") << "18446744073709551615"
                                    << "<none>";
    QTest::newRow("id object") << QByteArray(R"({"id": {"x": 1}})") << "-"
                               << "";
    QTest::newRow("id list") << QByteArray(R"({"id": [1]})") << "-"
                             << "";
    QTest::newRow("id fraction") << QByteArray(R"({"id": 1.5})") << "-"
                                 << "";
    QTest::newRow("id negative") << QByteArray(R"({"id": -3})") << "-"
                                 << "";
    QTest::newRow("id boolean") << QByteArray(R"({"id": true})") << "-"
                                << "";
    QTest::newRow("id with a path") << QByteArray(R"({"id": "../x"})") << "-"
                                    << "";
    // Unlike the port, an id is not trimmed; a leading blank is enough to refuse it.
    QTest::newRow("id with blanks") << QByteArray(R"({"id": " 12"})") << "-"
                                    << "";
    // These are Arabic-Indic digits. A Unicode-aware digit test would let them through, so the
    // check has to be limited to 0 to 9.
    QTest::newRow("id with other digits") << QByteArray(R"({"id": "١٢"})") << "-"
                                          << "";
    QTest::newRow("org_id object") << QByteArray(R"({"id": 1, "org_id": {}})") << "-"
                                   << "";
    QTest::newRow("org_id letters") << QByteArray(R"({"id": 1, "org_id": "org-1"})") << "-"
                                    << "";
}

void TestBackendRecords::userInfoIds()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, id);
    QFETCH(QString, orgId);
    try {
        const auto info = vy::UserInfo::from_payload(Json::parse(payload.toStdString()));
        // Reached only when parsing did not throw, so a row marked "-" must fail here; without
        // this line it would merely fail with a confusing id mismatch.
        QVERIFY2(id != QLatin1String("-"), "the payload must be refused");
        QCOMPARE(info.id_text(), id);
        QCOMPARE(info.org_id.value_or(QStringLiteral("<none>")), orgId);
    } catch (const vy::BackendFormatError &e) {
        // A refusal is right only for rows marked "-"; otherwise the exception's text is shown as
        // the failure reason. The same message is expected whether id or org_id was at fault.
        QVERIFY2(id == QLatin1String("-"), qPrintable(e.message()));
        QCOMPARE(e.message(), QStringLiteral("Unexpected user/me response format"));
    }
}

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestBackendRecords)
#include "tst_backend_records.moc"
