// Lists 10,000 notes from a warm SQLite file through the note store and
// through a bare QSqlQuery reading the same rows into the same records, and
// prints both medians and their ratio (goal: the store within 2x).
//   build/bench/notes_list_bench [runs]

#include "bench_support.h"
#include "storage/base.h"
#include "storage/session.h"
#include "log/log.h"
#include "modules/calendar/note_model.h"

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

constexpr int kNotes = 10'000;

// Inserts every note in one session with a single commit at the end, so setting up does not pay
// for a commit per row.
void fill(const db::EnginePtr &engine)
{
    db::Session session(engine);
    const QDate first(2024, 1, 1);
    for (int i = 0; i < kNotes; ++i) {
        // 2024 has 366 days, so i = 365 falls on 31 December and i = 366 is back on 1 January.
        // 10,000 notes make 27 full rounds and 118 more, which gives each date 27 or 28 notes.
        session.exec(QStringLiteral(R"(INSERT INTO notes ("date", "text") VALUES (?, ?))"),
            { first.addDays(i % 366), QStringLiteral("Заметка %1: позвонить заказчику по закупке").arg(i) });
    }
    session.commit();
}

// Dates are parsed into QDate and rows gathered into Note records, so the baseline pays for
// conversion as well as for the query.
QList<Note> raw_read(QSqlDatabase &db)
{
    QSqlQuery q(db);
    // Forward-only must be set before exec(); it spares Qt from caching rows that are read just
    // once.
    q.setForwardOnly(true);
    // Many notes share a date, so id settles their order. main() compares this list with the
    // store's element by element, and a different order would stop the run.
    if (!q.exec(QStringLiteral(R"(SELECT "date", "text" FROM notes ORDER BY "date", id)")))
        qFatal("raw read failed: %s", qPrintable(q.lastError().text()));
    QList<Note> notes;
    while (q.next())
        notes.push_back({ QDate::fromString(q.value(0).toString(), Qt::ISODate), q.value(1).toString() });
    return notes;
}

// Runs the callable once and returns fractional milliseconds: 2,500,000 ns becomes 2.5.
template <typename F> double time_ms(F &&f)
{
    QElapsedTimer t;
    t.start();
    f();
    return double(t.nsecsElapsed()) / 1e6;
}


} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 21;
    vy::log::logger().set_level(spdlog::level::warn); // time the store, not the console

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notes.db"));
    const db::EnginePtr engine = db::Engine::sqlite(path);
    register_note_tables();
    db::Base::create_all(engine);
    fill(engine);

    NoteModel model { db::SessionFactory(engine) };
    // A named second connection to the same file, separate from the engine that the store reads
    // through.
    QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("notes_bench_raw"));
    raw.setDatabaseName(path);
    if (!raw.open())
        qFatal("cannot open %s", qPrintable(path));

    // Warm the file cache and both connections.
    const auto warm = model.get_all_notes();
    const QList<Note> expected = raw_read(raw);
    // The empty result is tested first because *warm is valid only when there is a value. The size
    // check catches both reads agreeing on a list of the wrong length.
    if (!warm || *warm != expected || expected.size() != kNotes)
        qFatal("the store and the raw read disagree");

    std::vector<double> store_ms, raw_ms;
    for (int i = 0; i < runs; ++i) {
        model._invalidate_notes_cache(); // every run a real read
        store_ms.push_back(time_ms([&] {
            if (!model.get_all_notes())
                qFatal("store read failed");
        }));
        // The list is built and destroyed inside the timed call, so freeing the records counts
        // too.
        raw_ms.push_back(time_ms([&] { (void)raw_read(raw); }));
    }

    const double s = vy::bench::median(store_ms);
    const double r = vy::bench::median(raw_ms);
    std::printf("notes: %d rows, %d runs\n", kNotes, runs);
    std::printf("store get_all_notes  median %8.2f ms\n", s);
    std::printf("raw QSqlQuery        median %8.2f ms\n", r);
    // Medians of 12 ms and 8 ms print 1.50x and ok; exactly 2.0 still passes. OVER changes only
    // the text, as the exit code stays 0.
    std::printf("ratio %.2fx (goal <= 2.00x): %s\n", s / r, s / r <= 2.0 ? "ok" : "OVER");
    return 0;
}
