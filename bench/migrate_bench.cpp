// Opening a new workspace file: declared tables, the fourteen migrations and
// the bootstrap, as a ratio to creating the same tables with plain SQL on a
// new file with the same journal settings, in the same run. Goal: under 5x.
//   build/bench/migrate_bench [runs]
#include "storage/base.h"
#include "storage/bootstrap.h"
#include "storage/session.h"
#include "app/migrations.h"
#include "app/workspace_tables.h"
#include "bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace vy;

namespace {

// The clock covers creating the engine, registering and creating the tables, the migrations and
// the bootstrap. It is read before dispose(), so tearing the engine down is not counted.
double open_workspace_ms(const QString &path)
{
    QElapsedTimer t;
    t.start();
    const db::EnginePtr engine = db::Engine::sqlite(path);
    register_workspace_tables();
    db::Base::create_all(engine);
    run_all_migrations(engine);
    {
        // The session lives in its own block so that it is gone before the clock is read and
        // before the engine is disposed.
        db::Session s(engine);
        bootstrap_after_create(s);
    }
    const double ms = double(t.nsecsElapsed()) / 1e6;
    engine->dispose();
    return ms;
}

// Every table the workspace ends with, as one script.
QStringList plain_statements()
{
    // Reads the declared tables from db::Base, so register_workspace_tables() must have run first.
    // The two tables appended by hand below do not follow changes made to their definitions
    // elsewhere.
    QStringList sql;
    for (const db::Table &table : db::Base::tables())
        sql << db::create_table_statements(table, db::sqlite_dialect());
    sql << QStringLiteral("CREATE TABLE schema_migrations (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                          "name TEXT NOT NULL UNIQUE, applied_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
    sql << QStringLiteral("CREATE TABLE vy_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    return sql;
}

// Returns -1 when the file cannot be opened. A statement that fails is only reported on stderr,
// and the time is still returned.
double plain_sql_ms(const QString &path, const QStringList &statements)
{
    QElapsedTimer t;
    t.start();
    double ms = -1;
    {
        // The handle and the query must be destroyed before removeDatabase() below, because Qt
        // warns about a connection still in use and leaves its queries unusable.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plain"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("PRAGMA journal_mode=DELETE"));
            q.exec(QStringLiteral("PRAGMA synchronous=FULL"));
            db.transaction();
            for (const QString &sql : statements) {
                if (!q.exec(sql))
                    std::fprintf(stderr, "plain SQL failed: %s\n", qPrintable(q.lastError().text()));
            }
            // The commit belongs to the measured time: with synchronous=FULL this is where SQLite
            // waits for the disk.
            db.commit();
            ms = double(t.nsecsElapsed()) / 1e6;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("plain"));
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number converts to 0 and is raised to 1, so the medians have at least one
    // sample.
    const int runs = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 7;
    QTemporaryDir dir;
    register_workspace_tables();
    const QStringList statements = plain_statements();

    std::vector<double> ours, plain;
    for (int i = 0; i < runs; ++i) {
        // Each run gets new file names, such as ours_0.db and plain_0.db, so both sides start
        // without an existing database.
        ours.push_back(open_workspace_ms(dir.filePath(QStringLiteral("ours_%1.db").arg(i))));
        plain.push_back(plain_sql_ms(dir.filePath(QStringLiteral("plain_%1.db").arg(i)), statements));
    }
    const double a = vy::bench::median(ours);
    const double b = vy::bench::median(plain);
    std::printf("open and migrate a new file: %.2f ms (median of %d)\n", a, runs);
    std::printf("same tables with plain SQL:  %.2f ms\n", b);
    // Medians of 12 ms and 4 ms print 3.00x. A plain median of -1 from failed opens prints 0.00x
    // instead of a negative ratio.
    std::printf("ratio: %.2fx (goal: under 5x)\n", b > 0 ? a / b : 0.0);
    return 0;
}
