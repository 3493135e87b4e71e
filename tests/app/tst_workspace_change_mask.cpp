/*
 * Tests how a database change notification, or a local write, becomes the change mask, a
 * QVariantMap naming the tables touched and whether a full reload is needed. Table-driven rows
 * pair a JSON payload with the expected mask fields and the warning to be logged; the notification
 * test wraps each payload in a listener-style message, builds the mask and checks both results.
 * The remaining tests cover the builder's defaults, messages of other shapes and the JSON parser
 * on its own. Log checks rely on a capture object created before the call under test.
 */
#include "app/workspace_change_mask.h"
#include "log_capture.h"

#include <QTest>

using namespace vy;

namespace {

// Matches by substring at one exact level, so a line logged at another level does not count.
bool logged(const test::LogCapture &capture, spdlog::level::level_enum level, const QString &text)
{
    for (const auto &r : capture.records(level)) {
        if (r.message.contains(text))
            return true;
    }
    return false;
}

// The channel set here must agree with the "channel=vy_changes" text that the notification test
// looks for in the info log.
QVariantMap message(const QString &payload)
{
    return { { QStringLiteral("channel"), QStringLiteral("vy_changes") }, { QStringLiteral("payload"), payload },
        { QStringLiteral("pid"), 4242 } };
}

} // namespace

class TestWorkspaceChangeMask : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void defaults_and_local_write()
    {
        const QVariantMap empty = build_workspace_change_mask();
        // QVariantMap keeps its keys sorted, so this list has to stay in alphabetical order. A new
        // mask key must be added here in its sorted place.
        QCOMPARE(
            empty.keys(), (QStringList { "full_reload", "op", "raw_payload", "row_id", "source", "table", "tables" }));
        QCOMPARE(empty.value("tables").toStringList(), QStringList());
        QCOMPARE(empty.value("source").toString(), QStringLiteral("notify"));
        QCOMPARE(empty.value("full_reload").toBool(), false);
        for (const char *key : { "table", "op", "row_id", "raw_payload" })
            QVERIFY2(empty.value(key).isNull(), key);

        // "projects" is passed twice and out of order; the expected result is sorted and holds it
        // once.
        const QVariantMap local = build_workspace_change_mask({ .tables = { "projects", "project_events", "projects" },
            .source = QStringLiteral("local.create_project") });
        QCOMPARE(local.value("tables").toStringList(), (QStringList { "project_events", "projects" }));
        QCOMPARE(local.value("source").toString(), QStringLiteral("local.create_project"));

        QCOMPARE(build_workspace_change_mask({ .op = QStringLiteral("delete") }).value("op").toString(),
            QStringLiteral("DELETE"));
        // A null op must give a null value, not an empty string.
        QVERIFY(build_workspace_change_mask({ .op = QString() }).value("op").isNull());
    }

    void notification_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QStringList>("tables");
        QTest::addColumn<QVariant>("table");
        QTest::addColumn<QVariant>("op");
        QTest::addColumn<QVariant>("row_id");
        QTest::addColumn<bool>("full_reload");
        QTest::addColumn<QString>("warning");

        // An invalid QVariant. QCOMPARE on variants also looks at the type, so a mask holding an
        // empty string where none is expected fails.
        const QVariant none;
        QTest::newRow("insert into projects")
            << R"({"schema":"vy","table":"projects","op":"INSERT","id":42,"ts":"2025-03-14T10:00:00+03:00"})"
            << QStringList { "projects" } << QVariant("projects") << QVariant("INSERT") << QVariant(42LL) << false
            << QString();
        QTest::newRow("digit text id, lower-case op")
            << R"({"table":"notes","op":"update","id":"17"})" << QStringList { "notes" } << QVariant("notes")
            << QVariant("UPDATE") << QVariant(17LL) << false << QString();
        // 1.5 is not a whole number, so the row id is dropped, yet the table is known and no full
        // reload is asked for.
        QTest::newRow("fractional id") << R"({"table":"notes","op":"DELETE","id":1.5})" << QStringList { "notes" }
                                       << QVariant("notes") << QVariant("DELETE") << none << false << QString();
        QTest::newRow("text id with more than digits") << R"({"table":"notes","id":"17a"})" << QStringList { "notes" }
                                                       << QVariant("notes") << none << none << false << QString();
        // An id of 0 counts as no id, so 9 is taken from row_id.
        QTest::newRow("zero id falls back to row_id")
            << R"({"table":"contracts","id":0,"row_id":9})" << QStringList { "contracts" } << QVariant("contracts")
            << none << QVariant(9LL) << false << QString();
        QTest::newRow("table name trimmed") << R"({"table":"  projects ","op":"","id":5})" << QStringList { "projects" }
                                            << QVariant("projects") << none << QVariant(5LL) << false << QString();
        // The unknown name stays in "table" along with op and id, but "tables" is empty, which
        // forces a full reload.
        QTest::newRow("table outside the eight")
            << R"({"table":"files","op":"INSERT","id":3})" << QStringList() << QVariant("files") << QVariant("INSERT")
            << QVariant(3LL) << true << QStringLiteral("Workspace notify table not recognized: files");
        // A non-text table also forces a full reload, but without a warning, unlike an unknown
        // name.
        QTest::newRow("table not text") << R"({"table":7,"id":3})" << QStringList() << none << none << QVariant(3LL)
                                        << true << QString();
        QTest::newRow("not JSON") << "not json {" << QStringList() << none << none << none << true
                                  << QStringLiteral("Failed to parse workspace notify payload: not json {");
        QTest::newRow("JSON list") << R"(["projects"])" << QStringList() << none << none << none << true
                                   << QStringLiteral("Unexpected workspace notify payload type: array");
        // Nothing to parse is not treated as an error: full reload, no warning.
        QTest::newRow("empty payload") << "" << QStringList() << none << none << none << true << QString();
    }

    void notification()
    {
        QFETCH(QString, payload);
        QFETCH(QStringList, tables);
        QFETCH(QVariant, table);
        QFETCH(QVariant, op);
        QFETCH(QVariant, row_id);
        QFETCH(bool, full_reload);
        QFETCH(QString, warning);

        test::LogCapture capture;
        const QVariantMap mask = build_notify_change_mask(message(payload));
        QCOMPARE(mask.value("tables").toStringList(), tables);
        QCOMPARE(mask.value("table"), table);
        QCOMPARE(mask.value("op"), op);
        QCOMPARE(mask.value("row_id"), row_id);
        QCOMPARE(mask.value("source").toString(), QStringLiteral("notify"));
        QCOMPARE(mask.value("full_reload").toBool(), full_reload);
        QCOMPARE(mask.value("raw_payload").toString(), payload);
        QVERIFY(logged(capture, spdlog::level::info,
            QStringLiteral("Realtime notify received channel=vy_changes payload=") + payload));
        // An empty warning column is itself a check: the row must log no warnings at all.
        if (!warning.isEmpty())
            QVERIFY2(logged(capture, spdlog::level::warn, warning), qPrintable(warning));
        else
            QVERIFY(capture.records(spdlog::level::warn).empty());
    }

    // A value that is not the listener's mapping is the payload itself; one
    // that is not text carries no payload.
    void message_shapes()
    {
        const QVariantMap bare = build_notify_change_mask(QStringLiteral(R"({"table":"projects","id":1})"));
        QCOMPARE(bare.value("tables").toStringList(), QStringList { "projects" });
        QCOMPARE(bare.value("row_id"), QVariant(1LL));

        test::LogCapture capture;
        // With no payload key, raw_payload stays null, the log shows "-" in its place and a full
        // reload is requested.
        const QVariantMap nothing = build_notify_change_mask(QVariantMap { { "channel", "vy_changes" } });
        QVERIFY(nothing.value("raw_payload").isNull());
        QCOMPARE(nothing.value("full_reload").toBool(), true);
        QVERIFY(logged(capture, spdlog::level::info, QStringLiteral("channel=vy_changes payload=-")));
    }

    void parse_payload()
    {
        QVERIFY(!parse_workspace_notify_payload(std::nullopt));
        QVERIFY(!parse_workspace_notify_payload(QString()));
        const auto parsed = parse_workspace_notify_payload(
            QStringLiteral(R"({"id": 9007199254740993, "n": 2.5, "s": "проект", "o": {"a": [1, null]}})"));
        QVERIFY(parsed);
        // This is 2^53 + 1, which a double cannot hold; parsing through one would give
        // 9007199254740992. Large ids must therefore stay 64-bit integers.
        QCOMPARE(parsed->value("id"), QVariant(9007199254740993LL));
        QCOMPARE(parsed->value("n").typeId(), int(QMetaType::Double));
        QCOMPARE(parsed->value("s").toString(), QStringLiteral("проект"));
        // The JSON null counts as an element, so [1, null] keeps size 2.
        QCOMPARE(parsed->value("o").toMap().value("a").toList().size(), 2);
    }
};

// Runs without a GUI application. The .moc include below is needed because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_GUILESS_MAIN(TestWorkspaceChangeMask)
#include "tst_workspace_change_mask.moc"
