// Listing the active contracts through the store against a plain QSqlQuery
// read of the same rows, on a warm SQLite file.
//   build/bench/contracts_list_bench [runs]
// Goal: the store within 2x of the plain read.

#include "bench_support.h"
#include "storage/base.h"
#include "storage/session.h"
#include "log/log.h"
#include "modules/contracts/contracts_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Serves as the number of rows inserted and as the number each read has to return, so both sides
// are known to do the full work.
constexpr int kContracts = 2000;

// Writes the rows through one session and a single commit. is_active is a literal 1 in the
// statement, so the filter of the plain query keeps each row; the other 18 columns are bound in
// the order they are named. Start dates cycle over 300 days: i = 299 gives 26 October 2024 and i =
// 300 is back at 1 January.
void fill(const vy::db::EnginePtr &engine)
{
    vy::db::Session s(engine);
    // One timestamp for all rows, so updated_at ties throughout and the plain query's order is
    // decided by id DESC.
    const QString now = vy::contract_timestamp_value(vy::contract_utc_now()).toString();
    for (int i = 0; i < kContracts; ++i) {
        s.exec(QStringLiteral("INSERT INTO contracts (project_id, contract_number, purchase_number, "
                              "contract_reestr_number, date_start, date_end, project_number, project_name, "
                              "customer_name, city, subject, date_signed, deadline, status, contract_price, "
                              "performance_security_amount, is_active, created_at, updated_at) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)"),
            { i + 1, QStringLiteral("03731000001240%1").arg(i, 5, 10, QLatin1Char('0')),
                QStringLiteral("03731000001240%1").arg(i, 5, 10, QLatin1Char('0')),
                QStringLiteral("21655000123240%1").arg(i, 5, 10, QLatin1Char('0')), QDate(2024, 1, 1).addDays(i % 300),
                QDate(2024, 12, 31), QStringLiteral("03731000001240%1").arg(i, 5, 10, QLatin1Char('0')),
                QStringLiteral("Поставка канцелярских товаров, лот %1").arg(i),
                QStringLiteral("ГБУ «Школа №%1»").arg(i % 97), QStringLiteral("Казань"),
                QStringLiteral("Поставка канцелярских товаров, лот %1").arg(i), QDate(2024, 1, 1).addDays(i % 300),
                QDate(2024, 12, 31), QStringLiteral("Исполнение контракта"), 150000.0 + i * 13.37, 7500.0 + i, now,
                now });
    }
    // The plain connection opened later sees only committed rows.
    s.commit();
}


} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 25;
    vy::log::logger().set_level(spdlog::level::warn);

    // Declared before the engine and the model, so the folder is removed after they are destroyed.
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("contracts.db"));
    // Comes before create_all, so that the contracts table exists when fill inserts into it.
    vy::register_contract_tables();
    const vy::db::EnginePtr engine = vy::db::Engine::sqlite(file);
    vy::db::Base::create_all(engine);
    fill(engine);

    // Every read misses the cache: the clock jumps a second per call.
    qint64 fake_ms = 0;
    // The clock lambda refers to fake_ms, which therefore has to be declared before the model and
    // outlive it.
    vy::db::SessionFactory factory(engine);
    vy::ContractsModel model(factory, [&fake_ms] { return fake_ms += 1000; });

    // A named connection of its own, so the plain reads go to the same file without passing
    // through the engine.
    QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw_bench"));
    raw.setDatabaseName(file);
    if (!raw.open()) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(file));
        return 1;
    }
    const auto raw_read = [&raw] {
        return vy::bench::read_rows_plain(raw, QStringLiteral("SELECT * FROM contracts WHERE is_active = 1 ORDER BY updated_at DESC, id DESC"));
    };

    // Warm the file, the page cache and both connections.
    const qsizetype listed = model.get_active_contracts().size();
    const int raw_rows = raw_read();
    // Checked before timing: a ratio between reads of different row counts would mean nothing.
    if (listed != kContracts || raw_rows != kContracts) {
        std::fprintf(stderr, "expected %d rows, store %lld, raw %d\n", kContracts, qlonglong(listed), raw_rows);
        return 1;
    }

    // Interleaved runs; the ratio is taken per run, so a busy machine slows
    // both sides of each pair alike.
    std::vector<double> store_ms, raw_ms, ratios;
    QElapsedTimer timer;
    for (int r = 0; r < runs; ++r) {
        timer.start();
        const qsizetype n = model.get_active_contracts().size();
        store_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        timer.start();
        const int m = raw_read();
        raw_ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        // With pairs of 4 ms to 2 ms and 12 ms to 6 ms, both ratios are 2, although the second run
        // was three times slower.
        ratios.push_back(store_ms.back() / raw_ms.back());
        // The counts are compared after both times are taken, so the check costs neither side
        // anything.
        if (n != kContracts || m != kContracts)
            return 1;
    }
    // The median of the per-run ratios, not the ratio of the two medians printed below; the two
    // can differ. With the default 25 runs it is the 13th value in sorted order.
    const double ratio = vy::bench::median(ratios);
    std::printf("contracts listed: %d, runs: %d\n", kContracts, runs);
    std::printf("store get_active_contracts (uncached): %.2f ms (median)\n", vy::bench::median(store_ms));
    std::printf("plain QSqlQuery read:                  %.2f ms (median)\n", vy::bench::median(raw_ms));
    std::printf("ratio store/plain: %.2f (median of runs; goal: <= 2.00) %s\n", ratio, ratio <= 2.0 ? "OK" : "SLOW");
    raw.close();
    // removeDatabase expects no QSqlDatabase object to use the connection any more. The assignment
    // drops the last one here, as raw_read holds raw by reference and not as a copy.
    raw = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("raw_bench"));
    engine->dispose();
    return 0;
}
