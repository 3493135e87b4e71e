/*
 * Checks how table declarations turn into SQL and into a working SQLite database: quoting of
 * names, CREATE and upsert statements for both dialects, the table registry and create_all.
 * PostgreSQL statements are only compared as text; whatever runs here runs on SQLite, so no server
 * is needed. Three tables are registered once, and the later tests share that registry, so another
 * table there would change the lists and the count expected from create_all. Tests that need a
 * database take a new file from fresh_engine.
 */
#include "storage/base.h"
#include "storage/db_error.h"
#include "storage/dialect.h"
#include "storage/session.h"
#include "test_support.h"

#include <QTest>

using namespace vy;
using db::Column;
using db::ColumnType;

namespace {

// Declared child first: creation must still put the referenced table first.
db::Table sample_child()
{
    // The index has no name of its own; the ddl rows expect one made from table and column,
    // ix_sample_events_sample_id.
    return { .name = QStringLiteral("sample_events"),
        .columns = { Column { .name = QStringLiteral("id"), .type = ColumnType::Integer, .primary_key = true },
            Column { .name = QStringLiteral("sample_id"),
                .type = ColumnType::Integer,
                .nullable = false,
                .references = QStringLiteral("samples(id)") },
            Column { .name = QStringLiteral("timestamp"),
                .type = ColumnType::DateTime,
                .default_sql = QStringLiteral("CURRENT_TIMESTAMP") } },
        .indexes = { db::Index { .columns = { QStringLiteral("sample_id") } } } };
}

// The default of archived is written as 0 for both dialects. PostgreSQL refuses an integer default
// on a BOOLEAN column, so the statement for it must say FALSE instead.
db::Table sample_parent()
{
    return { .name = QStringLiteral("samples"),
        .columns = { Column { .name = QStringLiteral("id"), .type = ColumnType::Integer, .primary_key = true },
            Column { .name = QStringLiteral("code"),
                .type = ColumnType::String,
                .length = 64,
                .nullable = false,
                .unique = true },
            Column { .name = QStringLiteral("archived"),
                .type = ColumnType::Boolean,
                .nullable = false,
                .default_sql = QStringLiteral("0") },
            Column { .name = QStringLiteral("amount"), .type = ColumnType::Float },
            Column { .name = QStringLiteral("due"), .type = ColumnType::Date } } };
}

// Neither column names a type, and the ddl row expects TEXT for both. The key is supplied by the
// caller and not generated, which suits the upsert tests.
db::Table key_value()
{
    return { .name = QStringLiteral("kv"),
        .columns = { Column { .name = QStringLiteral("key"), .primary_key = true },
            Column { .name = QStringLiteral("value"), .nullable = false } } };
}

} // namespace

class TestDbSchema : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    int m_file = 0;

    // The counter rises before use, giving schema1.db, schema2.db and so on. Each data row of a
    // test gets its own file too, so tables left by one row can't disturb the next.
    db::EnginePtr fresh_engine()
    {
        return db::Engine::sqlite(m_sandbox.file(QStringLiteral("schema%1.db").arg(++m_file)));
    }

private Q_SLOTS:
    // The child goes in before its parent on purpose: createAllOnSqliteIsIdempotent would prove
    // nothing about the order of creation if the registration order were already right.
    void initTestCase()
    {
        db::Base::register_table(sample_child());
        db::Base::register_table(sample_parent());
        db::Base::register_table(key_value());
    }

    void quoteIdentifier_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "vy"
                               << "\"vy\"";
        QTest::newRow("inner quote doubled") << "a\"b"
                                             << "\"a\"\"b\"";
        // Doubling the inner quote keeps the name open up to the last quote, so the DROP stays
        // part of the name and never becomes a statement.
        QTest::newRow("statement break-out") << "vy\"; DROP SCHEMA public; --"
                                             << "\"vy\"\"; DROP SCHEMA public; --\"";
        QTest::newRow("semicolon and space") << "my schema;"
                                             << "\"my schema;\"";
        QTest::newRow("cyrillic") << "схема"
                                  << "\"схема\"";
        // Two quotes are doubled to four, and the enclosing pair makes six.
        QTest::newRow("only quotes") << "\"\""
                                     << "\"\"\"\"\"\"";
    }
    void quoteIdentifier()
    {
        QFETCH(QString, name);
        QFETCH(QString, quoted);
        QCOMPARE(db::quote_identifier(name), quoted);

        // The quoted name round-trips through a real database as one name.
        const auto engine = fresh_engine();
        // Comparing text alone would not show that a database reads it the same way. Here SQLite
        // parses the quoted name, and the table must be listed under the plain one.
        db::Session s(engine);
        s.exec(QStringLiteral("CREATE TABLE %1 (x INTEGER)").arg(db::quote_identifier(name)));
        QVERIFY(s.table_names().contains(name));
        QCOMPARE(s.column_names(name), QStringList { QStringLiteral("x") });
    }

    void quoteIdentifierRejects_data()
    {
        QTest::addColumn<QString>("name");
        // Both dialects have to refuse these names before any SQL is built: the empty name has
        // nothing to quote, and PostgreSQL allows no zero character in an identifier.
        QTest::newRow("empty") << QString();
        QTest::newRow("nul") << QStringLiteral("vy") + QChar(u'\0') + QStringLiteral("x");
    }
    void quoteIdentifierRejects()
    {
        QFETCH(QString, name);
        QVERIFY_THROWS_EXCEPTION(db::IdentifierError, db::quote_identifier(name));
    }

    void ddl_data()
    {
        // The statements are written out in full, so any change in spelling, order or spacing of
        // the generated SQL shows up here.
        QTest::addColumn<bool>("postgres");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QStringList>("statements");
        QTest::newRow("sqlite parent") << false << "samples"
                                       << QStringList { "CREATE TABLE IF NOT EXISTS \"samples\" ("
                                                        "\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, "
                                                        "\"code\" VARCHAR(64) NOT NULL UNIQUE, "
                                                        "\"archived\" INTEGER NOT NULL DEFAULT 0, "
                                                        "\"amount\" FLOAT, \"due\" DATE)" };
        // The same declaration as above, with three differences: SERIAL replaces AUTOINCREMENT,
        // the flag is a real BOOLEAN, and Float becomes DOUBLE PRECISION.
        QTest::newRow("postgres parent") << true << "samples"
                                         << QStringList { "CREATE TABLE IF NOT EXISTS \"samples\" ("
                                                          "\"id\" SERIAL PRIMARY KEY, "
                                                          "\"code\" VARCHAR(64) NOT NULL UNIQUE, "
                                                          "\"archived\" BOOLEAN NOT NULL DEFAULT FALSE, "
                                                          "\"amount\" DOUBLE PRECISION, \"due\" DATE)" };
        // The index is a second statement after the table it needs, so the list must be run in
        // order. The REFERENCES target is copied as declared, without quotes.
        QTest::newRow("sqlite child") << false << "sample_events"
                                      << QStringList { "CREATE TABLE IF NOT EXISTS \"sample_events\" ("
                                                       "\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, "
                                                       "\"sample_id\" INTEGER NOT NULL REFERENCES samples(id), "
                                                       "\"timestamp\" DATETIME DEFAULT CURRENT_TIMESTAMP)",
                                             "CREATE INDEX IF NOT EXISTS \"ix_sample_events_sample_id\" "
                                             "ON \"sample_events\" (\"sample_id\")" };
        QTest::newRow("postgres child") << true << "sample_events"
                                        << QStringList { "CREATE TABLE IF NOT EXISTS \"sample_events\" ("
                                                         "\"id\" SERIAL PRIMARY KEY, "
                                                         "\"sample_id\" INTEGER NOT NULL REFERENCES samples(id), "
                                                         "\"timestamp\" TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
                                               "CREATE INDEX IF NOT EXISTS \"ix_sample_events_sample_id\" "
                                               "ON \"sample_events\" (\"sample_id\")" };
        // NOT NULL is written out for a text key although its declaration does not ask for it.
        QTest::newRow("postgres text key") << true << "kv"
                                           << QStringList { "CREATE TABLE IF NOT EXISTS \"kv\" ("
                                                            "\"key\" TEXT NOT NULL PRIMARY KEY, "
                                                            "\"value\" TEXT NOT NULL)" };
    }
    void ddl()
    {
        QFETCH(bool, postgres);
        QFETCH(QString, table);
        QFETCH(QStringList, statements);
        const db::Dialect &dialect = postgres ? db::postgres_dialect() : db::sqlite_dialect();
        // The lookup returns an optional that is dereferenced unchecked, so a row may only name a
        // table registered in initTestCase.
        QCOMPARE(db::create_table_statements(*db::Base::table(table), dialect), statements);
    }

    void upsertSql_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::addColumn<QStringList>("columns");
        QTest::addColumn<QString>("sql");
        // REPLACE deletes the old row and inserts a new one, so columns left out of the list fall
        // back to their defaults. The PostgreSQL form below updates the row in place and leaves
        // such columns alone.
        QTest::newRow("sqlite") << false << QStringList { "key", "value" }
                                << "REPLACE INTO \"kv\" (\"key\", \"value\") VALUES (?, ?)";
        QTest::newRow("postgres") << true << QStringList { "key", "value" }
                                  << "INSERT INTO \"kv\" (\"key\", \"value\") VALUES (?, ?) "
                                     "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = EXCLUDED.\"value\"";
        // With the key as the only column there is nothing to set, and an empty SET list is not
        // valid SQL, so an existing row is simply kept.
        QTest::newRow("postgres key only")
            << true << QStringList { "key" }
            << "INSERT INTO \"kv\" (\"key\") VALUES (?) ON CONFLICT (\"key\") DO NOTHING";
    }
    void upsertSql()
    {
        QFETCH(bool, postgres);
        QFETCH(QStringList, columns);
        QFETCH(QString, sql);
        const db::Dialect &dialect = postgres ? db::postgres_dialect() : db::sqlite_dialect();
        // The last argument lists the conflict columns. The expected SQLite text does not mention
        // them, because REPLACE goes by the table's own unique keys.
        QCOMPARE(dialect.upsert_sql(QStringLiteral("kv"), columns, { QStringLiteral("key") }), sql);
    }

    void registryRefusesConflictingDeclaration()
    {
        db::Base::register_table(sample_parent()); // the same again: nothing happens
        db::Table changed = sample_parent();
        // Drops the "due" column, which leaves a different table under a name already taken.
        changed.columns.removeLast();
        QVERIFY_THROWS_EXCEPTION(db::DbError, db::Base::register_table(changed));
        // The refused declaration must leave the first one in place; the tests that follow build
        // their tables from it.
        QCOMPARE(db::Base::table(QStringLiteral("samples")), std::optional<db::Table>(sample_parent()));
    }

    void createAllOnSqliteIsIdempotent()
    {
        const auto engine = fresh_engine();
        // The list follows the order of creation: samples comes before sample_events, which refers
        // to it, although it was registered later.
        QCOMPARE(db::Base::create_all(engine),
            (QStringList { QStringLiteral("samples"), QStringLiteral("sample_events"), QStringLiteral("kv") }));
        QCOMPARE(db::Base::create_all(engine), QStringList());

        db::Session s(engine);
        QCOMPARE(
            s.column_names(QStringLiteral("samples")), (QStringList { "id", "code", "archived", "amount", "due" }));
        QVERIFY(s.has_table(QStringLiteral("sample_events")));
        // A missing table gives an empty list and not an error.
        QVERIFY(s.column_names(QStringLiteral("missing")).isEmpty());
        QVERIFY(!s.has_table(QStringLiteral("missing")));

        // Defaults, NOT NULL and the generated key behave as declared.
        const QString insert = QStringLiteral("INSERT INTO samples (code) VALUES (?)");
        const qint64 a = s.insert_returning_id(insert, { QStringLiteral("a") });
        const qint64 b = s.insert_returning_id(insert, { QStringLiteral("b") });
        QCOMPARE(s.fetch_value(QStringLiteral("SELECT archived FROM samples WHERE id = ?"), { a }).toInt(), 0);
        // The two failures, a NULL code and a repeated one, must undo only themselves. SQLite
        // cancels just the failing statement, and the lines below still use rows a and b from this
        // open transaction.
        QVERIFY_THROWS_EXCEPTION(db::DbError, s.exec(insert, { QVariant() }));
        QVERIFY_THROWS_EXCEPTION(db::DbError, s.exec(insert, { QStringLiteral("a") }));
        // Row b holds the highest key when it is deleted, the one case where SQLite would hand the
        // number out again without AUTOINCREMENT. In this new file a is 1 and b is 2, so the next
        // key must be 3.
        s.exec(QStringLiteral("DELETE FROM samples WHERE id = ?"), { b });
        QVERIFY(s.insert_returning_id(insert, { QStringLiteral("c") }) > b); // keys are never reused
        const qint64 ev
            = s.insert_returning_id(QStringLiteral("INSERT INTO sample_events (sample_id) VALUES (?)"), { a });
        // The insert named only sample_id, so a value here comes from the CURRENT_TIMESTAMP
        // default.
        QVERIFY(!s.fetch_value(QStringLiteral("SELECT timestamp FROM sample_events WHERE id = ?"), { ev }).isNull());
        s.commit();
    }

    void createAllInCallersSession()
    {
        const auto engine = fresh_engine();
        {
            // Given a session, create_all works in the caller's transaction and leaves the commit
            // to the caller. The session ends here without one, and since SQLite can roll back
            // CREATE TABLE, all three tables must be gone.
            db::Session s(engine);
            QCOMPARE(db::Base::create_all(s).size(), 3);
        } // not committed
        db::Session s(engine);
        QCOMPARE(s.table_names(), QStringList());
    }

    void upsertInsertsThenReplaces()
    {
        const auto engine = fresh_engine();
        db::Base::create_all(engine);
        db::Session s(engine);
        s.upsert(QStringLiteral("kv"), { { "key", "db_guid" }, { "value", "one" } }, { QStringLiteral("key") });
        s.upsert(QStringLiteral("kv"), { { "key", "db_guid" }, { "value", "two" } }, { QStringLiteral("key") });
        // The whole table is compared, so this fails both if the old value survives and if the
        // second upsert adds another row.
        QCOMPARE(s.fetch_all(QStringLiteral("SELECT key, value FROM kv")),
            (QList<QVariantMap> { { { "key", "db_guid" }, { "value", "two" } } }));
    }
};

// Supplies a main() with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestDbSchema)
#include "tst_db_schema.moc"
