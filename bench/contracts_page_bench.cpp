// The contracts page against plain Qt, each ratio taken per run in the same
// process (offscreen unless QT_QPA_PLATFORM says otherwise):
//   1. applying 2,000 contracts with the first paint, against a QTableView
//      over a QStandardItemModel of the same texts (goal: within 2x);
//   2. selecting a contract of 1,000 priced lines with shipments (lines read,
//      statistics, grid, summary, paint), against the same rows read by a
//      QSqlQuery into such a model (goal: within 3x).
//   build/bench/contracts_page_bench [runs]

#include "storage/base.h"
#include "storage/session.h"
#include "bench_support.h"
#include "log/log.h"
#include "modules/contracts/view/contract_spec_models.h"
#include "modules/contracts/contracts_model.h"
#include "modules/contracts/view/contracts_module_widget.h"
#include "modules/contracts/view/contracts_table_model.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QSortFilterProxyModel>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using vy::bench::elapsed_ms;
using vy::bench::median;

namespace {

// Size of the list comparison; the selection comparison stores a single contract.
constexpr int kContracts = 2000;
// Number of specification lines stored for that contract, and the row count its grid is checked
// against after each selection.
constexpr int kLines = 1000;

// Makes the contracts in memory, so the list comparison involves no database. Dates are relative
// to the current day, which keeps the mix of running and ended contracts the same whenever it is
// run.
QList<vy::Contract> sample_contracts()
{
    QList<vy::Contract> out;
    const QDate today = QDate::currentDate();
    for (int i = 0; i < kContracts; ++i) {
        vy::Contract c;
        c.id = i + 1;
        c.contract_number = QStringLiteral("К-%1/2026").arg(i + 1);
        c.project_number = QStringLiteral("0373200000126%1").arg(i, 6, 10, QLatin1Char('0'));
        c.customer_name = QStringLiteral("ГБУЗ «Городская больница №%1»").arg(i % 40);
        c.city = QStringLiteral("Казань");
        c.subject = QStringLiteral("Поставка товаров для нужд заказчика, лот %1").arg(i);
        // The minus binds tighter than %, and the remainder keeps its sign: i = 100 gives -100 %
        // 90 = -10, ten days ago. The start thus lies 0 to 89 days back.
        c.date_start = today.addDays(-i % 90);
        // Ranges from 20 days ago to 99 days ahead: i = 19 ended yesterday, i = 20 ends today. In
        // each full cycle of 120, 20 end dates are in the past.
        c.date_end = today.addDays(i % 120 - 20);
        c.status = i % 7 == 0 ? QStringLiteral("Исполнен") : QStringLiteral("Исполнение");
        out << c;
    }
    return out;
}

// Fills the plain model from the same column list as the page's table, reading each text through
// the column's pointer to a ContractRow member. clear() also drops the columns, so their count is
// set anew each time. The model takes ownership of the items with appendRow.
void fill_standard(QStandardItemModel &model, const QList<vy::ContractRow> &rows)
{
    model.clear();
    model.setColumnCount(int(vy::ContractsTableModel::columns().size()));
    for (const vy::ContractRow &row : rows) {
        QList<QStandardItem *> items;
        for (const vy::ContractColumn &col : vy::ContractsTableModel::columns())
            items << new QStandardItem(row.*(col.field));
        model.appendRow(items);
    }
}

// Times the page and the plain table one after the other in each run, both starting from an empty
// state, and judges the median of the per-run ratios.
void bench_list(int runs)
{
    const QList<vy::Contract> contracts = sample_contracts();
    // The row texts are made before timing, so the plain side is charged for building items and
    // painting but not for turning contracts into texts. The page is handed the contracts
    // themselves.
    QList<vy::ContractRow> rows;
    for (const vy::Contract &c : contracts)
        rows << vy::ContractRow::of(c);

    vy::ContractsModuleWidget page;
    page.resize(1400, 800);
    page.show();
    QTableView plain;
    QStandardItemModel standard;
    plain.resize(1000, 800);
    plain.show();
    QApplication::processEvents();

    std::vector<double> page_ms, plain_ms, ratios;
    QElapsedTimer timer;
    for (int r = 0; r < runs; ++r) {
        // Both sides are emptied and the pending events handled before the timer starts; otherwise
        // repaints caused by the reset could fall into the measured time.
        page.clear();
        plain.setModel(nullptr);
        QApplication::processEvents();

        timer.start();
        page.apply_contracts(contracts);
        // repaint() paints at once, while update() would leave the painting to an event loop that
        // does not run inside the timed part.
        page.repaint();
        page_ms.push_back(elapsed_ms(timer));

        timer.start();
        fill_standard(standard, rows);
        // Attached only after the filling, so the view is not notified of each appended row.
        plain.setModel(&standard);
        plain.repaint();
        plain_ms.push_back(elapsed_ms(timer));
        ratios.push_back(page_ms.back() / plain_ms.back());
    }
    const double ratio = median(ratios);
    std::printf("list: %d contracts, %d runs\n", kContracts, runs);
    std::printf(
        "page apply + first paint: %.2f ms, plain table: %.2f ms (medians)\n", median(page_ms), median(plain_ms));
    std::printf("ratio: %.2f (median; goal: < 2) %s\n", ratio, vy::bench::verdict(ratio < 2.0));
}

// Stores one contract with its lines and shipments in a temporary file, then compares selecting it
// on the page with a plain read of its lines into a standard model. The tables must be created and
// the rows committed before the page and the plain connection open, as both read them from the
// file.
void bench_selection(int runs)
{
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("contracts.db"));
    vy::register_contract_tables();
    const vy::db::EnginePtr engine = vy::db::Engine::sqlite(file);
    vy::db::Base::create_all(engine);
    vy::db::SessionFactory factory(engine);
    // Declared outside the block because the plain query binds it later; the block itself ends the
    // writing session before the reading starts.
    qint64 contract_id = 0;
    {
        vy::db::Session s = factory.open();
        const QVariant now = vy::contract_timestamp_value(vy::contract_utc_now());
        contract_id = s.insert_returning_id(
            QStringLiteral("INSERT INTO contracts (contract_number, is_active, created_at, updated_at) "
                           "VALUES (?, ?, ?, ?)"),
            { QStringLiteral("К-1"), s.flag_value(QStringLiteral("contracts"), QStringLiteral("is_active"), true), now,
                now });
        // Counts from 1, so i serves as the line number too. Quantities run from 1 to 50 (i = 49
        // gives 50, i = 50 gives 1), and the price for i = 100 is 10 + 37 = 47.
        for (int i = 1; i <= kLines; ++i) {
            // The new line's id is needed right away, as the shipment below refers to it.
            const qint64 line = s.insert_returning_id(
                QStringLiteral("INSERT INTO contract_spec_items (contract_id, line_no, source, name_original, unit, "
                               "qty, unit_price, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                { contract_id, i, QStringLiteral("project_tz"), QStringLiteral("Позиция спецификации №%1").arg(i),
                    QStringLiteral("шт"), double(i % 50 + 1), 10.0 + i * 0.37, now, now });
            // One shipment a line, of 0 to 4 units and less than the ordered quantity: i = 53
            // orders 4 and ships 3. Odd lines carry a sum (i = 3 gives 37.5) and even lines a null
            // one, so both cases occur.
            s.exec(QStringLiteral("INSERT INTO contract_shipment_facts (contract_id, spec_item_id, source, "
                                  "shipped_date, shipped_qty, shipped_sum, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                { contract_id, line, QStringLiteral("manual"), QDate::currentDate().addDays(-(i % 30)), double(i % 5),
                    i % 2 ? QVariant(12.5 * i) : QVariant(), now });
        }
        s.commit();
    }

    QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw_bench"));
    raw.setDatabaseName(file);
    if (!raw.open()) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(file));
        return;
    }

    vy::ContractsModuleWidget page(factory);
    page.resize(1600, 900);
    page.show();
    QTableView plain;
    QStandardItemModel standard;
    plain.resize(800, 800);
    plain.show();
    QApplication::processEvents();
    // The page has to list the stored contract without being handed it; with no row there,
    // selectRow(0) would select nothing and the timing would be empty.
    if (page.table_model()->rowCount() != 1) {
        std::fprintf(stderr, "the page lists %d contracts, expected 1\n", page.table_model()->rowCount());
        return;
    }

    std::vector<double> page_ms, plain_ms, ratios;
    QElapsedTimer timer;
    for (int r = 0; r < runs; ++r) {
        // Selecting a row that is already selected changes nothing, so without this the runs after
        // the first would skip the work being measured.
        page.table()->clearSelection();
        plain.setModel(nullptr);
        QApplication::processEvents();

        timer.start();
        page.table()->selectRow(0);
        page.repaint();
        page_ms.push_back(elapsed_ms(timer));
        // Checked after the time is taken. A wrong count is only reported and the run still enters
        // the medians, so a message here means the figures do not cover the full grid.
        if (page.spec_model()->rowCount() != kLines)
            std::fprintf(stderr, "grid shows %d lines\n", page.spec_model()->rowCount());

        // The plain side is timed from preparing the query to painting, so it includes the
        // database read just as the page's selection does.
        timer.start();
        QSqlQuery q(raw);
        // Rows are visited once from first to last, so the query need not keep earlier ones for
        // going back.
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT line_no, name_original, unit, qty, unit_price FROM contract_spec_items "
                                 "WHERE contract_id = ? ORDER BY line_no"));
        q.addBindValue(contract_id);
        q.exec();
        standard.clear();
        // One column for each of the five selected fields, the same five the loop below copies.
        standard.setColumnCount(5);
        while (q.next()) {
            QList<QStandardItem *> items;
            for (int c = 0; c < 5; ++c)
                items << new QStandardItem(q.value(c).toString());
            standard.appendRow(items);
        }
        plain.setModel(&standard);
        plain.repaint();
        plain_ms.push_back(elapsed_ms(timer));
        ratios.push_back(page_ms.back() / plain_ms.back());
    }
    // With the default 11 runs this is the sixth ratio in sorted order, so a few disturbed runs do
    // not move it far.
    const double ratio = median(ratios);
    std::printf("selection: %d priced lines with shipments, %d runs\n", kLines, runs);
    std::printf("page select (read, statistics, grid, summary, paint): %.2f ms, plain read + table: %.2f ms\n",
        median(page_ms), median(plain_ms));
    std::printf("ratio: %.2f (median; goal: < 3) %s\n", ratio, vy::bench::verdict(ratio < 3.0));
}

} // namespace

// Runs the two comparisons in turn with the same number of runs. The platform variable is set
// before QApplication is constructed, because the constructor picks the platform plugin. An
// argument that is not a number converts to 0 and is raised to 1 run.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 11;
    vy::log::logger().set_level(spdlog::level::warn);
    bench_list(runs);
    bench_selection(runs);
    return 0;
}
