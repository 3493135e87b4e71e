/*
 * Runs the database layer against PostgreSQL: connecting and failing to connect, error texts and
 * codes, table creation, upserts, flag columns, rollback and the replacement of dead connections.
 * The first two tests need no server; the others go through VY_REQUIRE_PG, and most of them work
 * inside a PgSchema. Sessions take their connections from an engine, so several tests end by
 * checking the engine's pool counts. The samples table is registered once at the start, and
 * create_all builds it wherever a test needs it.
 */
#include "storage/base.h"
#include "storage/db_error.h"
#include "storage/session.h"
#include "pg_test_support.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QTest>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vy;
using db::Column;
using db::ColumnType;

namespace {

// The tests below lean on these details: the column order is compared as a list, the UNIQUE code
// makes a repeated insert fail, and flag must come out as BOOLEAN.
db::Table sample_table()
{
    return { .name = QStringLiteral("samples"),
        .columns = { Column { .name = QStringLiteral("id"), .type = ColumnType::Integer, .primary_key = true },
            Column { .name = QStringLiteral("code"), .nullable = false, .unique = true },
            Column { .name = QStringLiteral("flag"), .type = ColumnType::Boolean },
            Column { .name = QStringLiteral("at"), .type = ColumnType::DateTime } } };
}

// A loopback socket that completes the TCP handshake (the kernel does) and
// never says a word: what a hung server looks like to the client.
class SilentListener {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back; a
    // fixed number could clash with another process. If any step fails, the port stays 0 and the
    // test that uses it stops on that.
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname both reads and writes this length, so it has to be a variable.
        socklen_t len = sizeof addr;
        // The order matters: an address must be bound before listening, and the chosen port is
        // known only after the bind. Nobody calls accept(); the backlog of 8 is enough for the
        // kernel to complete handshakes.
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 && ::listen(m_fd, 8) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    // The object owns the descriptor, and a copy would close it a second time.
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    // Zero means that the socket is not listening.
    int m_port = 0;
};

} // namespace

class TestDbPostgres : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the other slots, which is enough because the registry is
    // shared by the whole process.
    void initTestCase() { db::Base::register_table(sample_table()); }

    // No session is opened here, so the host does not have to exist.
    void urlNamesNoPassword()
    {
        db::PostgresOptions o;
        o.host = QStringLiteral("db.example");
        o.port = 5433;
        o.database = QStringLiteral("tenders");
        o.user = QStringLiteral("vy_app");
        o.password = QStringLiteral("s3cret-pw");
        const auto engine = db::Engine::postgres(o);
        QCOMPARE(engine->url(), QStringLiteral("postgresql://vy_app@db.example:5433/tenders"));
        QCOMPARE(engine->dialect().name(), QStringLiteral("postgresql"));
        // Looks for a part of the password, so a shortened one would be caught as well.
        QVERIFY(!engine->pool_status_text().contains(QStringLiteral("s3cret")));
    }

    // The TCP connection succeeds and the server's first answer never comes, so only the client's
    // own time limit can end the wait. A refused port would fail at once and prove nothing about
    // it.
    void silentServerTimesOutAfterConnectTimeout()
    {
        SilentListener silent;
        QVERIFY(silent.port() > 0);
        db::PostgresOptions o;
        o.host = QStringLiteral("127.0.0.1");
        o.port = silent.port();
        o.database = QStringLiteral("x");
        o.user = QStringLiteral("x");
        o.password = QStringLiteral("x");
        const auto engine = db::Engine::postgres(o);
        QElapsedTimer timer;
        timer.start();
        // The Session constructor connects, so the exception is expected from it. QFAIL returns
        // from the test if it does not throw.
        try {
            db::Session s(engine);
            QFAIL("connected to a silent socket");
        } catch (const db::DbError &e) {
            QVERIFY2(e.message().contains(QStringLiteral("timeout"), Qt::CaseInsensitive), qPrintable(e.message()));
        }
        QVERIFY(timer.elapsed() < 20000); // gives up by itself, does not hang
        // A failed connection attempt must give its place in the pool back, or repeated failures
        // would use the pool up.
        QCOMPARE(engine->pool_status().in_use, 0);
    }

    // The driver reports no SQLSTATE for a refused connection; the server's
    // text is what tells the causes apart.
    void refusedSignInCarriesServerText()
    {
        VY_REQUIRE_PG(pg);
        const auto engine = db::Engine::postgres(pg.options(pg.app_user, QStringLiteral("wrong")));
        try {
            db::Session s(engine);
            QFAIL("signed in with a wrong password");
        } catch (const db::DbError &e) {
            QVERIFY2(e.message().contains(QStringLiteral("password authentication failed")), qPrintable(e.message()));
            // The bad password is itself the word "wrong", so this checks that the message does
            // not repeat what was typed.
            QVERIFY(!e.message().contains(QStringLiteral("wrong")));
        }
    }

    // The application role may not create tables in the schema. PostgreSQL reports that as
    // SQLSTATE 42501, insufficient privilege, and the code stays the same when the server's
    // messages are in another language.
    void statementFailureCarriesSqlState()
    {
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg);
        db::Session s(schema.app_engine());
        try {
            s.exec(QStringLiteral("CREATE TABLE forbidden (x INTEGER)"));
            QFAIL("created a table without the right to");
        } catch (const db::DbError &e) {
            QCOMPARE(e.native_code(), QStringLiteral("42501"));
        }
    }

    void createAllKeysUpsertAndInspection()
    {
        VY_REQUIRE_PG(pg);
        // A quote, a semicolon and a space in the schema name make any statement fail that inserts
        // the name without quoting it.
        test::PgSchema schema(pg, QStringLiteral("odd\"; name"));
        const auto engine = schema.owner_engine();
        // create_all returns the names of the tables it had to create, so a second run returns an
        // empty list.
        QCOMPARE(db::Base::create_all(engine), QStringList { QStringLiteral("samples") });
        QCOMPARE(db::Base::create_all(engine), QStringList());

        db::Session s(engine);
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT current_schema()")).toString(), schema.name());
        QCOMPARE(s.table_names(), QStringList { QStringLiteral("samples") });
        QCOMPARE(s.column_names(QStringLiteral("samples")), (QStringList { "id", "code", "flag", "at" }));
        QVERIFY(s.column_names(QStringLiteral("missing")).isEmpty());
        // The key's sequence is the table's own, named as the privilege checks expect.
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT pg_get_serial_sequence(?, 'id')"),
                      { QString(db::quote_identifier(schema.name()) + QStringLiteral(".samples")) })
                     .toString(),
            db::quote_identifier(schema.name()) + QStringLiteral(".samples_id_seq"));

        const QString insert = QStringLiteral("INSERT INTO samples (code, flag, at) VALUES (?, ?, ?)");
        const QDateTime at(QDate(2024, 3, 4), QTime(10, 30));
        const qint64 a = s.insert_returning_id(insert, { QStringLiteral("a"), true, at });
        const qint64 b = s.insert_returning_id(insert, { QStringLiteral("b"), false, QVariant() });
        // Both keys come from the table's sequence and nobody else inserts, so they follow each
        // other.
        QCOMPARE(b, a + 1);
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT flag FROM samples WHERE id = ?"), { a }).toInt(), 1);

        // The first upsert meets the existing row and changes its code, the second finds no row
        // 100 and inserts one. With rows a and b that makes the three counted below.
        s.upsert(QStringLiteral("samples"), { { "id", a }, { "code", "a2" } }, { QStringLiteral("id") });
        s.upsert(QStringLiteral("samples"), { { "id", 100 }, { "code", "new" } }, { QStringLiteral("id") });
        s.commit();
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT code FROM samples WHERE id = ?"), { a }).toString(),
            QStringLiteral("a2"));
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM samples")).toInt(), 3);
    }

    // A flag is written and compared as its column really stores it; a
    // schema may hold either kind. New tables declare BOOLEAN.
    void flagsFollowTheColumnsRealType_data()
    {
        // "other" is the opposite type, so the ALTER TABLE later in the test really changes the
        // column in both rows.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("other");
        QTest::newRow("boolean") << QStringLiteral("BOOLEAN") << QStringLiteral("INTEGER");
        QTest::newRow("integer") << QStringLiteral("INTEGER") << QStringLiteral("BOOLEAN");
    }

    void flagsFollowTheColumnsRealType()
    {
        QFETCH(QString, kind);
        QFETCH(QString, other);
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg, QStringLiteral("flags"));
        const auto engine = schema.owner_engine();
        const auto kind_of = [](const QString &sql_type) {
            return sql_type == QLatin1String("BOOLEAN") ? db::FlagKind::Boolean : db::FlagKind::Integer;
        };
        db::Session s(engine);
        s.exec(QStringLiteral("CREATE TABLE flagged (id SERIAL PRIMARY KEY, f %1 NOT NULL)").arg(kind));
        QCOMPARE(s.flag_kind(QStringLiteral("flagged"), QStringLiteral("f")), kind_of(kind));

        const QString insert = QStringLiteral("INSERT INTO flagged (f) VALUES (?)");
        // PostgreSQL does not convert between boolean and integer on insert, so the value has to
        // be made for the column's real type.
        s.exec(insert, { s.flag_value(QStringLiteral("flagged"), QStringLiteral("f"), true) });
        s.exec(insert, { s.flag_value(QStringLiteral("flagged"), QStringLiteral("f"), false) });
        s.exec(insert, { true }); // a plain bool whose column nobody named
        // Builds the flag into the SQL text, where the literal must fit as well: PostgreSQL has no
        // operator that compares an integer with TRUE. The bound form is checked separately below.
        const auto count = [&](bool value) {
            return s
                .fetch_value(QStringLiteral("SELECT COUNT(*) FROM flagged WHERE f = ")
                    + s.flag_literal(QStringLiteral("flagged"), QStringLiteral("f"), value))
                .toInt();
        };
        // Two true rows: the one made by flag_value and the plain bool.
        QCOMPARE(count(true), 2);
        QCOMPARE(count(false), 1);
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM flagged WHERE f = ?"),
                      { s.flag_value(QStringLiteral("flagged"), QStringLiteral("f"), false) })
                     .toInt(),
            1);
        QVERIFY(s.fetch_value(QStringLiteral("SELECT f FROM flagged ORDER BY id LIMIT 1")).toBool());
        // The commit also frees the locks on the table. The ALTER TABLE in the next session needs
        // it exclusively and would otherwise wait for this transaction.
        s.commit();

        // A later session of the engine reads the kind from the cache, and a
        // schema change of this client is followed at once.
        db::Session later(engine);
        QCOMPARE(later.flag_kind(QStringLiteral("flagged"), QStringLiteral("f")), kind_of(kind));
        // The conversion goes through text because the old type varies: integer 1 becomes '1' and
        // boolean true becomes 'true', and both pass the IN test. Going to INTEGER, the boolean
        // result is then cast to 1 or 0.
        later.exec(QStringLiteral("ALTER TABLE flagged ALTER COLUMN f TYPE %1 USING (f::text IN ('1', 'true'))%2")
                       .arg(other, other == QLatin1String("INTEGER") ? QStringLiteral("::integer") : QString()));
        // Nothing is called between the ALTER and this line, so exec itself must make the cached
        // kind give way.
        QCOMPARE(later.flag_kind(QStringLiteral("flagged"), QStringLiteral("f")), kind_of(other));
        later.exec(insert, { later.flag_value(QStringLiteral("flagged"), QStringLiteral("f"), true) });
        later.commit();

        // A column that does not exist takes the kind that new tables get.
        QCOMPARE(later.flag_kind(QStringLiteral("flagged"), QStringLiteral("missing")), db::FlagKind::Boolean);
        QCOMPARE(db::Base::create_all(engine), QStringList { QStringLiteral("samples") });
        QCOMPARE(later
                     .fetch_value(QStringLiteral("SELECT data_type FROM information_schema.columns WHERE "
                                                 "table_schema = current_schema() AND table_name = 'samples' "
                                                 "AND column_name = 'flag'"))
                     .toString(),
            QStringLiteral("boolean"));
    }

    void failedStatementRollsBackTheSession()
    {
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg);
        const auto engine = schema.owner_engine();
        db::Base::create_all(engine);
        {
            db::Session s(engine);
            s.exec(QStringLiteral("INSERT INTO samples (code) VALUES (?)"), { QStringLiteral("x") });
            // The same code again breaks the UNIQUE rule. The first insert belongs to the same
            // transaction and must disappear with it.
            QVERIFY_THROWS_EXCEPTION(
                db::DbError, s.exec(QStringLiteral("INSERT INTO samples (code) VALUES (?)"), { QStringLiteral("x") }));
        }
        db::Session s(engine);
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT COUNT(*) FROM samples")).toInt(), 0);
        QCOMPARE(engine->connection_count(), 1); // the aborted transaction's connection, usable again
    }

    void droppedConnectionIsReplacedOnReuse()
    {
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg);
        const auto engine = schema.owner_engine();
        qint64 pid = 0;
        {
            // The inner scope ends the session, so its connection lies idle in the pool while the
            // server process behind it is killed.
            db::Session s(engine);
            pid = s.fetch_value(QStringLiteral("SELECT pg_backend_pid()")).toLongLong();
        }
        {
            const auto killer = schema.owner_engine();
            db::Session k(killer);
            // PostgreSQL lets a role end the backends of that same role, so signing in as the
            // owner is enough here.
            QVERIFY(k.fetch_value(QStringLiteral("SELECT pg_terminate_backend(?)"), { pid }).toBool());
        }
        db::Session s(engine); // the ping finds the idle connection dead and opens another
        // Each connection has a server process of its own, so a different pid proves that this is
        // a new connection.
        QVERIFY(s.fetch_value(QStringLiteral("SELECT pg_backend_pid()")).toLongLong() != pid);
        // The count includes the dead connection as well as its replacement.
        QCOMPARE(engine->connection_count(), 2);
    }
};

QTEST_GUILESS_MAIN(TestDbPostgres)
#include "tst_db_postgres.moc"
