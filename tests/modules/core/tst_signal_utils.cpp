/*
 * Tests the helpers that keep a signal connected once and that drop connections without complaint.
 * Sender emits a number and Receiver lists what arrives, so a duplicate connection shows up as the
 * same number twice. LogCapture shows what the helpers logged on the way.
 */
#include "log_capture.h"
#include "modules/core/signal_utils.h"

#include <QRegularExpression>
#include <QTest>

namespace {

class Sender : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ping(int value);
};

class Receiver : public QObject {
    Q_OBJECT
public:
    QList<int> got;
public Q_SLOTS:
    void on_ping(int value) { got << value; }
};

// Counts whole-message matches only, so a line with a different name or extra text isn't included.
int debug_lines(const vy::test::LogCapture &log, const QString &text)
{
    int n = 0;
    for (const auto &r : log.records(spdlog::level::debug))
        n += r.message == text ? 1 : 0;
    return n;
}

} // namespace

class TestSignalUtils : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void connect_once_leaves_one_connection_data()
    {
        // One entry per call of connect_once(), true for a queued connection.
        QTest::addColumn<QList<bool>>("queuedCalls");
        QTest::newRow("direct three times") << QList<bool> { false, false, false };
        QTest::newRow("queued three times") << QList<bool> { true, true, true };
        QTest::newRow("direct, then queued") << QList<bool> { false, false, true };
        QTest::newRow("queued, then direct") << QList<bool> { true, true, false };
    }

    void connect_once_leaves_one_connection()
    {
        QFETCH(QList<bool>, queuedCalls);
        Sender s;
        Receiver r;
        for (bool queued : queuedCalls)
            QVERIFY(vy::connect_once(&s, &Sender::ping, &r, &Receiver::on_ping, queued));

        Q_EMIT s.ping(1);
        // The last call decides how the one connection delivers.
        QCOMPARE(r.got, queuedCalls.last() ? QList<int> {} : QList<int> { 1 });
        // Queued calls are delivered only here. A direct one has already arrived, so any leftover
        // connection would add a second 1.
        QCoreApplication::processEvents();
        QCOMPARE(r.got, QList<int> { 1 });
    }

    void connect_once_with_functor_keeps_one_connection()
    {
        Sender s;
        QObject context;
        QMetaObject::Connection conn;
        int calls = 0;
        // Qt can't find a lambda's connection again by comparing functors, so conn carries it from
        // one call to the next and must be the same variable each time.
        for (int i = 0; i < 3; ++i)
            vy::connect_once(conn, &s, &Sender::ping, &context, [&calls](int) { ++calls; });
        QVERIFY(conn);

        Q_EMIT s.ping(1);
        QCOMPARE(calls, 1);
    }

    void disconnect_safe_removes_a_connection()
    {
        Sender s;
        Receiver r;
        QObject::connect(&s, &Sender::ping, &r, &Receiver::on_ping);
        QVERIFY(vy::disconnect_safe(&s, &Sender::ping, &r, &Receiver::on_ping));
        Q_EMIT s.ping(1);
        QVERIFY(r.got.isEmpty());

        // The second half removes the connection through its handle, which must then test as
        // false.
        QMetaObject::Connection conn = QObject::connect(&s, &Sender::ping, &r, &Receiver::on_ping);
        QVERIFY(vy::disconnect_safe(conn));
        QVERIFY(!conn);
        Q_EMIT s.ping(2);
        QVERIFY(r.got.isEmpty());
    }

    void disconnect_safe_without_connection_is_quiet()
    {
        // Turns any Qt warning into a failure, such as the one QObject::disconnect() prints for a
        // null sender.
        QTest::failOnWarning(QRegularExpression(".*"));
        vy::test::LogCapture log;
        Sender s;
        Receiver r;
        QMetaObject::Connection none;

        QVERIFY(!vy::disconnect_safe(&s, &Sender::ping, &r, &Receiver::on_ping));
        // The cast gives the null pointer a type from which the template can deduce the sender's
        // class.
        QVERIFY(!vy::disconnect_safe(static_cast<Sender *>(nullptr), &Sender::ping, &r, &Receiver::on_ping));
        QVERIFY(!vy::disconnect_safe(none));
        QVERIFY(log.records().empty());

        // A missing connection is logged only when a name is passed; these two calls make the two
        // lines counted below.
        QVERIFY(!vy::disconnect_safe(&s, &Sender::ping, &r, &Receiver::on_ping, QStringLiteral("ping")));
        QVERIFY(!vy::disconnect_safe(none, QStringLiteral("ping")));
        QCOMPARE(debug_lines(log, QStringLiteral("Signal ping already disconnected")), 2);
        QVERIFY(log.records(spdlog::level::warn).empty());
    }
};

QTEST_GUILESS_MAIN(TestSignalUtils)
#include "tst_signal_utils.moc"
