// The specification grid (both layouts) and the change-log model: headers,
// cell texts, editable sets, and edits written through the specification
// service on both dialects, rejected ones writing nothing.
#include "contracts_workspace.h"
#include "log_capture.h"
#include "modules/contracts/view/contract_spec_models.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace vy;
using vy::test::ContractsWorkspace;
using vy::test::SpecLineRow;

namespace {

// An in-memory record for tests that need no database. The id doubles as the line number, and it
// is also the key under which the statistics map finds the line.
ContractSpecItemPtr line_of(std::optional<double> qty, std::optional<double> price, qint64 id = 1)
{
    auto line = std::make_shared<ContractSpecItem>();
    line->id = id;
    line->contract_id = 1;
    line->line_no = int(id);
    line->name_original = QStringLiteral("Бумага");
    line->unit = QStringLiteral("пач");
    line->qty = qty;
    line->unit_price = price;
    return line;
}

// Reads a cell by column key, so the checks hold whatever the column order. The cast result is
// used unchecked: the model must be a ContractSpecTableModel and the key must belong to its
// layout.
QString cell(const QAbstractItemModel &model, int row, const QString &key)
{
    const auto *spec = qobject_cast<const ContractSpecTableModel *>(&model);
    return model.index(row, spec->column_of(key)).data().toString();
}

// Options of the six-column layout, with no callback and no write guard. Tests that need another
// setting change the returned copy.
ContractSpecTableOptions compact_options()
{
    return { .columns = SPEC_COLUMNS_COMPACT,
        .fixed_widths = SPEC_FIXED_WIDTHS_COMPACT,
        .editable_columns = SPEC_EDITABLE_COLUMNS_BASE,
        .allow_shipped_edit = false,
        .shipment_changed = {},
        .write_guard = {} };
}

// Options of the eleven-column layout. The editable set stays the base one in both cases; the
// shipped quantity is opened by allow_shipped_edit alone, as editableSets() checks.
ContractSpecTableOptions full_options(bool allow_shipped_edit)
{
    return { .columns = SPEC_COLUMNS_FULL,
        .fixed_widths = SPEC_FIXED_WIDTHS_FULL,
        .editable_columns = SPEC_EDITABLE_COLUMNS_BASE,
        .allow_shipped_edit = allow_shipped_edit,
        .shipment_changed = {},
        .write_guard = {} };
}

} // namespace

class TestContractSpecModels : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // A stored contract with one line of 10 × 2.5 and a grid over it.
    struct Grid {
        qint64 contract_id = 0;
        qint64 line_id = 0;
        // The same shared record the model holds, not a copy, so a test can look here to see
        // whether an edit changed the record or left it alone.
        ContractSpecItemPtr line;
        std::unique_ptr<ContractSpecTableModel> model;
    };
    // Stores a contract and its line, reads the line back and puts a full grid over it. Each call
    // adds a new contract, so one test can have several independent grids in one workspace.
    static Grid grid(const ContractsWorkspace &ws, bool allow_shipped_edit = true, std::optional<double> price = 2.5,
        SpecUserContextProvider provider = {})
    {
        Grid g;
        g.contract_id = ws.add_contract();
        g.line_id = ws.add_spec_line(g.contract_id,
            SpecLineRow { .line_no = 1,
                .name_original = QStringLiteral("Бумага"),
                .unit = QStringLiteral("пач"),
                .qty = 10.0,
                .unit_price = price });
        db::Session s = ws.open();
        // The record comes from the database rather than from the literals above, so it can later
        // be compared whole with what is stored.
        g.line = read_contract_spec_lines(s, g.contract_id).first();
        // The model gets the workspace's session factory, so its writes land in the same database
        // the test then inspects.
        g.model = std::make_unique<ContractSpecTableModel>(
            ws.factory(), ContractSpecLines { g.line }, provider, full_options(allow_shipped_edit));
        return g;
    }

private Q_SLOTS:
    void headers_data();
    void headers();
    void cellTexts_data();
    void cellTexts();
    void moneyAndNumberForms_data();
    void moneyAndNumberForms();
    void editableSets();
    void modelTester();
    void resetAndStats();

    // Qt Test pairs a test with its _data slot by name, so renaming one without the other would
    // leave the test without its dialect rows.
    void editsPrice_data() { test::add_dialect_rows(); }
    void editsPrice();
    void rejectsEdits_data();
    void rejectsEdits();
    void editsName_data() { test::add_dialect_rows(); }
    void editsName();
    void editsShippedQuantity_data() { test::add_dialect_rows(); }
    void editsShippedQuantity();
    void sharedRecordsSeeWrites_data() { test::add_dialect_rows(); }
    void sharedRecordsSeeWrites();
    void userContext_data() { test::add_dialect_rows(); }
    void userContext();
    void failuresAreLogged_data() { test::add_dialect_rows(); }
    void failuresAreLogged();

    void auditModel();
};

void TestContractSpecModels::headers_data()
{
    QTest::addColumn<bool>("full");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<QStringList>("tooltips");
    // The compact layout is exactly the first six columns of the full one, so both rows share this
    // list.
    const QStringList six { "№", "Наименование", "Ед. изм.", "Кол-во", "Цена за ед.", "Сумма" };
    QTest::newRow("compact") << false << six << QStringList(6, QString());
    QTest::newRow("full") << true << (six + QStringList { "Отгр.", "Ост.", "Отгр. ₽", "Ост. ₽", "Посл." })
                          << (QStringList(6, QString())
                                 + QStringList { "Отгружено (кол-во)", "Остаток (кол-во)", "Отгружено ₽",
                                     "Остаток ₽", "Последняя отгрузка" });
}

void TestContractSpecModels::headers()
{
    QFETCH(bool, full);
    QFETCH(QStringList, headers);
    QFETCH(QStringList, tooltips);
    // Headers depend only on the options, so the model needs neither a session factory nor lines.
    ContractSpecTableModel model(std::nullopt, {}, {}, full ? full_options(false) : compact_options());
    QCOMPARE(model.columnCount(), headers.size());
    for (int c = 0; c < headers.size(); ++c) {
        QCOMPARE(model.headerData(c, Qt::Horizontal).toString(), headers[c]);
        const QVariant tip = model.headerData(c, Qt::Horizontal, Qt::ToolTipRole);
        // A column without a tooltip must return an invalid value, not an empty string; comparing
        // the texts alone would not tell the two apart.
        QCOMPARE(tip.isValid(), !tooltips[c].isEmpty());
        QCOMPARE(tip.toString(), tooltips[c]);
        QVERIFY(!model.headerData(c, Qt::Horizontal, Qt::DecorationRole).isValid());
    }
    // The widths the page gives the columns: none for the name.
    const QHash<QString, int> widths = model.fixed_widths();
    QVERIFY(!widths.contains(spec_columns::NAME));
    QCOMPARE(widths.value(spec_columns::LINE_NO), 30);
    QCOMPARE(widths.value(spec_columns::UNIT), 50);
    QCOMPARE(widths.value(spec_columns::QTY), 55);
    QCOMPARE(widths.value(spec_columns::UNIT_PRICE), 75);
    QCOMPARE(widths.value(spec_columns::TOTAL), 85);
    // One width fewer than there are columns, 11 − 1 and 6 − 1, because the name column has no
    // entry.
    QCOMPARE(widths.size(), full ? 10 : 5);
    if (full) {
        QCOMPARE(widths.value(spec_columns::SHIPPED_QTY), 60);
        QCOMPARE(widths.value(spec_columns::REMAINING_QTY), 60);
        QCOMPARE(widths.value(spec_columns::SHIPPED_SUM), 85);
        QCOMPARE(widths.value(spec_columns::REMAINING_SUM), 85);
        QCOMPARE(widths.value(spec_columns::LAST_SHIPPED), 80);
    }
}

void TestContractSpecModels::cellTexts_data()
{
    // Each row: a line (quantity, price; -1 for none), its statistics (-1:
    // no entry) and the texts of the eleven columns but the name.
    QTest::addColumn<double>("qty");
    QTest::addColumn<double>("price");
    QTest::addColumn<double>("shipped_qty");
    QTest::addColumn<double>("shipped_sum"); // -1: no sum in the records
    QTest::addColumn<QStringList>(
        "texts"); // line_no, unit, qty, price, total, shipped, rest, shipped ₽, rest ₽, last
    // A line without statistics counts as not shipped at all: the rest is the whole quantity, 10,
    // and the whole total, 10 × 2.5 = 25.00, while the date stays blank.
    QTest::newRow("no shipments") << 10.0 << 2.5 << -1.0 << -1.0
                                  << QStringList { "1", "пач", "10", "2.50", "25.00", "0", "10", "0.00", "25.00", "" };
    // Without a quantity there is no total and nothing to subtract from, so total and both rests
    // are blank. The shipped columns still show zeros.
    QTest::newRow("no quantity") << -1.0 << 2.5 << -1.0 << -1.0
                                 << QStringList { "1", "пач", "", "2.50", "", "0", "", "0.00", "", "" };
    // Without a price only the money that depends on it goes blank; the remaining quantity is
    // still 10.
    QTest::newRow("no price") << 10.0 << -1.0 << -1.0 << -1.0
                              << QStringList { "1", "пач", "10", "", "", "0", "10", "0.00", "", "" };
    // The rests are plain differences: 10 − 4 = 6 and 25.00 − 10.00 = 15.00.
    QTest::newRow("partly shipped") << 10.0 << 2.5 << 4.0 << 10.0
                                    << QStringList { "1", "пач", "10", "2.50", "25.00", "4", "6", "10.00", "15.00",
                                           "05.02.2026" };
    // The rests stop at zero: 10 − 12 shows 0 and 25.00 − 30.00 shows 0.00, never a negative
    // number.
    QTest::newRow("over shipped") << 10.0 << 2.5 << 12.0 << 30.0
                                  << QStringList { "1", "пач", "10", "2.50", "25.00", "12", "0", "30.00", "0.00",
                                         "05.02.2026" };
    // The grid does not estimate a sum the records lack: 3 shipped pieces show 0.00 and leave the
    // full 25.00. The execution summary differs here, as it falls back to quantity times price.
    QTest::newRow("shipped without sums")
        << 10.0 << 2.5 << 3.0 << -1.0
        << QStringList { "1", "пач", "10", "2.50", "25.00", "3", "7", "0.00", "25.00", "05.02.2026" };
    // In doubles 3 × 0.1 is 0.30000000000000004; the texts must show 0.30, and 0.20 once 0.10 is
    // shipped.
    QTest::newRow("float product") << 3.0 << 0.1 << 1.0 << 0.1
                                   << QStringList { "1", "пач", "3", "0.10", "0.30", "1", "2", "0.10", "0.20",
                                          "05.02.2026" };
    // Quantities switch to an exponent beyond six significant digits, while money keeps all its
    // digits: 1500000 × 1234.5 = 1851750000.00.
    QTest::newRow("big amounts") << 1500000.0 << 1234.5 << -1.0 << -1.0
                                 << QStringList { "1", "пач", "1.5e+06", "1234.50", "1851750000.00", "0", "1.5e+06",
                                        "0.00", "1851750000.00", "" };
    // As a decimal 2.675 is a tie and goes to the even 2.68. The nearest double lies slightly
    // below it, so rounding the binary value would give 2.67.
    QTest::newRow("half even") << 1.0 << 2.675 << -1.0 << -1.0
                               << QStringList { "1", "пач", "1", "2.68", "2.68", "0", "1", "0.00", "2.68", "" };
    // The line total is the exact decimal product, as in the execution
    // summary: 3 × 0.335 is 1.005 (1.00 half to even), though the double
    // product is 1.0050000000000001; 3 × 0.145 is 0.435, the double 0.43499….
    QTest::newRow("exact product, double above")
        << 3.0 << 0.335 << -1.0 << -1.0
        << QStringList { "1", "пач", "3", "0.34", "1.00", "0", "3", "0.00", "1.00", "" };
    // Rounding comes last. The rest is 0.435 − 0.145 = 0.290, shown as 0.29; subtracting the
    // rounded texts 0.44 and 0.14 would give 0.30.
    QTest::newRow("exact product, double below")
        << 3.0 << 0.145 << 1.0 << 0.145
        << QStringList { "1", "пач", "3", "0.14", "0.44", "1", "2", "0.14", "0.29", "05.02.2026" };
}

void TestContractSpecModels::cellTexts()
{
    QFETCH(double, qty);
    QFETCH(double, price);
    QFETCH(double, shipped_qty);
    QFETCH(double, shipped_sum);
    QFETCH(QStringList, texts);
    // The -1 of the data table becomes an unset value, so the model sees a missing quantity or
    // price and not a negative one.
    const ContractSpecItemPtr line
        = line_of(qty < 0 ? std::nullopt : std::optional(qty), price < 0 ? std::nullopt : std::optional(price));
    ContractSpecTableModel model(std::nullopt, { line }, {}, full_options(false));
    // With -1 the map gets no entry for the line, which is a different case from an entry holding
    // zeros. The key 1 is the default id given by line_of().
    if (shipped_qty >= 0)
        model.set_shipment_stats({ { 1,
            SpecShipmentStats { .shipped_qty = shipped_qty,
                .shipped_sum = shipped_sum < 0 ? 0.0 : shipped_sum,
                .shipped_sum_present = shipped_sum >= 0,
                .last_date = QDate(2026, 2, 5) } } });
    const QStringList keys { spec_columns::LINE_NO, spec_columns::UNIT, spec_columns::QTY, spec_columns::UNIT_PRICE,
        spec_columns::TOTAL, spec_columns::SHIPPED_QTY, spec_columns::REMAINING_QTY, spec_columns::SHIPPED_SUM,
        spec_columns::REMAINING_SUM, spec_columns::LAST_SHIPPED };
    for (int i = 0; i < keys.size(); ++i) {
        QCOMPARE(cell(model, 0, keys[i]), texts[i]);
        const QModelIndex at = model.index(0, model.column_of(keys[i]));
        // The edit role returns the same formatted text as the display, so an editor opens with
        // what the cell shows.
        QCOMPARE(at.data(Qt::EditRole).toString(), texts[i]);
    }
    QCOMPARE(cell(model, 0, spec_columns::NAME), QStringLiteral("Бумага"));
    // A user name that is set but empty does not hide the original name. The record is changed
    // directly and the next read shows it, because the model reads the shared record and keeps no
    // texts of its own.
    line->name_user = QString();
    QCOMPARE(cell(model, 0, spec_columns::NAME), QStringLiteral("Бумага"));
    line->name_user = QStringLiteral("Бумага А4");
    QCOMPARE(cell(model, 0, spec_columns::NAME), QStringLiteral("Бумага А4"));
    // Line number 0 means no number and shows as blank, just as an unset unit does.
    line->line_no = 0;
    line->unit.reset();
    QCOMPARE(cell(model, 0, spec_columns::LINE_NO), QString());
    QCOMPARE(cell(model, 0, spec_columns::UNIT), QString());

    // Alignment: vertically centred; numbers right, texts left, date centred.
    auto alignment = [&](const QString &key) {
        return model.index(0, model.column_of(key)).data(Qt::TextAlignmentRole).value<Qt::Alignment>();
    };
    QCOMPARE(alignment(spec_columns::QTY), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(alignment(spec_columns::NAME), Qt::AlignLeft | Qt::AlignVCenter);
    QCOMPARE(alignment(spec_columns::LAST_SHIPPED), Qt::AlignHCenter | Qt::AlignVCenter);
}

void TestContractSpecModels::moneyAndNumberForms_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("money");
    QTest::newRow("null") << QVariant() << ""
                          << "";
    // A valid variant holding a null string, which must give the same blank as the invalid variant
    // above it.
    QTest::newRow("empty text") << QVariant(QString()) << ""
                                << "";
    QTest::newRow("ten") << QVariant(10.0) << "10"
                         << "10.00";
    QTest::newRow("half") << QVariant(0.5) << "0.5"
                          << "0.50";
    // This row and the next are both ties and go opposite ways: 2.675 up to 2.68, 2.665 down to
    // 2.66, the even last digit each time.
    QTest::newRow("2.675") << QVariant(2.675) << "2.675"
                           << "2.68";
    QTest::newRow("2.665") << QVariant(2.665) << "2.665"
                           << "2.66";
    // The double sum is 0.30000000000000004; neither form may let the stray digits through.
    QTest::newRow("float sum") << QVariant(0.1 + 0.2) << "0.3"
                               << "0.30";
    QTest::newRow("million and a half") << QVariant(1.5e6) << "1.5e+06"
                                        << "1500000.00";
    // The number form keeps six significant digits, 12345.7, whereas money keeps two decimals
    // whatever the size, 12345.68.
    QTest::newRow("rounded") << QVariant(12345.678) << "12345.7"
                             << "12345.68";
    QTest::newRow("integer") << QVariant(qint64(7)) << "7"
                             << "7.00";
    // Text that reads as a number is formatted as one, so the money form gains its second decimal.
    QTest::newRow("numeric text") << QVariant(QStringLiteral("12.5")) << "12.5"
                                  << "12.50";
    // Text that is not a number passes through both forms unchanged instead of turning blank or
    // zero.
    QTest::newRow("not a number") << QVariant(QStringLiteral("abc")) << "abc"
                                  << "abc";
}

void TestContractSpecModels::moneyAndNumberForms()
{
    QFETCH(QVariant, value);
    QFETCH(QString, number);
    QFETCH(QString, money);
    QCOMPARE(spec_number_text(value), number);
    QCOMPARE(spec_money_text(value), money);
}

void TestContractSpecModels::editableSets()
{
    const ContractSpecLines lines { line_of(1.0, 1.0) };
    ContractSpecTableModel compact(std::nullopt, lines, {}, compact_options());
    ContractSpecTableModel full(std::nullopt, lines, {}, full_options(false));
    ContractSpecTableModel shipped(std::nullopt, lines, {}, full_options(true));
    // Collects the keys in column order, so the comparisons below check the order as well as the
    // set.
    auto editable = [](const ContractSpecTableModel &m) {
        QStringList keys;
        for (int c = 0; c < m.columnCount(); ++c)
            if (m.flags(m.index(0, c)) & Qt::ItemIsEditable)
                keys << m.key_of(c);
        return keys;
    };
    const QStringList base { spec_columns::NAME, spec_columns::UNIT_PRICE };
    QCOMPARE(editable(compact), base);
    QCOMPARE(editable(full), base);
    // The flag adds the shipped quantity to the base set and takes nothing away from it.
    QCOMPARE(editable(shipped), base + QStringList { spec_columns::SHIPPED_QTY });
    // Column 0 is the line number: it can be selected but not edited. An invalid index gets no
    // flags at all.
    QCOMPARE(full.flags(full.index(0, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    QCOMPARE(full.flags(QModelIndex()), Qt::NoItemFlags);
    // Shipped editing asked for a compact grid: the column is not there.
    ContractSpecTableOptions options = compact_options();
    options.allow_shipped_edit = true;
    ContractSpecTableModel compact_shipped(std::nullopt, lines, {}, options);
    QCOMPARE(editable(compact_shipped), base);
    // A key outside the layout gives -1, which callers must not take for a real column.
    QCOMPARE(compact_shipped.column_of(spec_columns::SHIPPED_QTY), -1);
}

void TestContractSpecModels::modelTester()
{
    ContractSpecTableModel spec(std::nullopt, {}, {}, full_options(true));
    // The tester is attached before the first change, so it follows each reset and notification
    // below, and reports a breach as a test failure.
    QAbstractItemModelTester spec_tester(&spec, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Three pointers go in and two rows come out: the null one is dropped, so later code can
    // dereference a row's record.
    spec.reset_rows({ line_of(1.0, 2.0, 1), line_of(std::nullopt, std::nullopt, 2), nullptr });
    QCOMPARE(spec.rowCount(), 2);
    spec.set_shipment_stats({ { 1, SpecShipmentStats { 1.0, 2.0, true, QDate(2026, 1, 1) } } });
    spec.reset_rows({});

    ContractSpecAuditTableModel audit;
    QAbstractItemModelTester audit_tester(&audit, QAbstractItemModelTester::FailureReportingMode::QtTest);
    audit.set_rows({ { "01.02.2026 10:00", "guest", "1. Бумага", "Цена", "10.00", "10.50" } });
    audit.set_rows({});
}

void TestContractSpecModels::resetAndStats()
{
    ContractSpecTableModel model(std::nullopt, { line_of(10.0, 1.0) }, {}, full_options(false));
    // The spies start after construction, so they count only what the calls below emit.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    const SpecShipmentStatsMap stats { { 1, SpecShipmentStats { 4.0, 4.0, true, QDate(2026, 1, 1) } } };
    model.set_shipment_stats(stats);
    QCOMPARE(changed.size(), 1); // every cell in one notification
    QCOMPARE(changed[0][0].toModelIndex(), model.index(0, 0));
    // Column 10 is the last of the eleven, so the one notification spans the whole row from column
    // 0.
    QCOMPARE(changed[0][1].toModelIndex(), model.index(0, 10));
    QCOMPARE(cell(model, 0, spec_columns::REMAINING_QTY), QStringLiteral("6"));
    // A copy: changing it changes nothing shown.
    SpecShipmentStatsMap copy = model.shipment_stats();
    // The getter must not hand out the model's own map; otherwise this write would change the grid
    // without any notification.
    copy[1].shipped_qty = 9;
    QCOMPARE(model.shipment_stats(), stats);

    // New lines keep the statistics; no lines drop them.
    model.reset_rows({ line_of(10.0, 1.0) });
    QCOMPARE(reset.size(), 1);
    QCOMPARE(model.shipment_stats(), stats);
    model.reset_rows({});
    // Emptying the grid clears the statistics as well, so figures of one contract cannot turn up
    // under the lines loaded next.
    QVERIFY(model.shipment_stats().isEmpty());
    // Without lines, stats cause no notification.
    changed.clear();
    model.set_shipment_stats(stats);
    // With no rows there are no cells to name as the corners of a changed range, so nothing may be
    // emitted.
    QCOMPARE(changed.size(), 0);
}

void TestContractSpecModels::editsPrice()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    Grid g = grid(ws);
    ContractSpecTableModel &model = *g.model;
    const QModelIndex price = model.index(0, model.column_of(spec_columns::UNIT_PRICE));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    // The parser accepts a typed amount as people write it: a space between thousands, a comma for
    // the decimals and a currency word after the number. The result is 1234.5.
    QVERIFY(model.setData(price, QStringLiteral("1 234,50 руб.")));
    QCOMPARE(g.line->unit_price.value_or(-1), 1234.5);
    // The record and the database are checked separately, since an edit has to reach both.
    QCOMPARE(ws.spec_lines(g.contract_id)[0].unit_price.value_or(-1), 1234.5);
    QCOMPARE(cell(model, 0, spec_columns::TOTAL), QStringLiteral("12345.00"));
    QList<int> columns;
    for (const auto &args : changed)
        columns << args[0].toModelIndex().column();
    // A price edit announces three cells in this order: the price, then the total and the
    // remaining sum, which are computed from it. A column that comes to depend on the price needs
    // its own notification here.
    QCOMPARE(columns,
        (QList<int> { model.column_of(spec_columns::UNIT_PRICE), model.column_of(spec_columns::TOTAL),
            model.column_of(spec_columns::REMAINING_SUM) }));
    QList<ContractSpecAudit> audit = ws.audit_rows(g.contract_id);
    QCOMPARE(audit.size(), 1);
    // The change log holds prices as money text with two decimals, so 2.5 is logged as "2.50".
    QCOMPARE(audit[0].old_value.value_or(QString()), QStringLiteral("2.50"));
    QCOMPARE(audit[0].new_value.value_or(QString()), QStringLiteral("1234.50"));

    // Blank clears the price and the line total.
    QVERIFY(model.setData(price, QStringLiteral("  ")));
    // Blank text removes the price altogether; it is not stored as 0, which would show a total of
    // 0.00.
    QVERIFY(!g.line->unit_price);
    QVERIFY(!ws.spec_lines(g.contract_id)[0].unit_price);
    QCOMPARE(cell(model, 0, spec_columns::UNIT_PRICE), QString());
    QCOMPARE(cell(model, 0, spec_columns::TOTAL), QString());
    QCOMPARE(cell(model, 0, spec_columns::REMAINING_SUM), QString());
    // A negative price is a price.
    QVERIFY(model.setData(price, QStringLiteral("-5")));
    QCOMPARE(g.line->unit_price.value_or(0), -5.0);
    // Three accepted edits, 1234.50, blank and -5, make three log rows; clearing a price is logged
    // like any other change.
    QCOMPARE(ws.audit_rows(g.contract_id).size(), 3);
}

void TestContractSpecModels::rejectsEdits_data()
{
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    // Each case is repeated for both dialects, and the dialect in the row name keeps the names
    // distinct.
    for (const char *d : { "sqlite", "postgres" }) {
        const QString dialect = QString::fromLatin1(d);
        QTest::addRow("%s price letters", d) << dialect << spec_columns::UNIT_PRICE << "abc";
        // "1e5" is a number to most parsers, but a typed price in exponent form is refused.
        QTest::addRow("%s price exponent", d) << dialect << spec_columns::UNIT_PRICE << "1e5";
        // A point or a comma repeated within one number is ambiguous, so it is refused and not
        // read as a thousands separator.
        QTest::addRow("%s price points", d) << dialect << spec_columns::UNIT_PRICE << "1.234.567";
        QTest::addRow("%s price commas", d) << dialect << spec_columns::UNIT_PRICE << "1,234,567";
        QTest::addRow("%s price minus", d) << dialect << spec_columns::UNIT_PRICE << "-";
        // Unlike a price, which may be negative, a shipped quantity below zero is refused.
        QTest::addRow("%s shipped negative", d) << dialect << spec_columns::SHIPPED_QTY << "-1";
        QTest::addRow("%s shipped letters", d) << dialect << spec_columns::SHIPPED_QTY << "пять";
        // A lone comma holds no digits and must not be taken for a blank, which would mean 0.
        QTest::addRow("%s shipped comma", d) << dialect << spec_columns::SHIPPED_QTY << ",";
        // In this and the next two rows the text is a valid number; the refusal comes from the
        // column, which is not editable even when setData() is called directly.
        QTest::addRow("%s total", d) << dialect << spec_columns::TOTAL << "5";
        QTest::addRow("%s line number", d) << dialect << spec_columns::LINE_NO << "5";
        QTest::addRow("%s remaining", d) << dialect << spec_columns::REMAINING_QTY << "5";
    }
}

void TestContractSpecModels::rejectsEdits()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    QFETCH(QString, key);
    QFETCH(QString, text);
    Grid g = grid(ws);
    ContractSpecTableModel &model = *g.model;
    // A copy of the record itself, not of the pointer; comparing through the shared pointer would
    // only compare the record with itself.
    const ContractSpecItem before = *g.line;
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QVERIFY(!model.setData(model.index(0, model.column_of(key)), text));
    QCOMPARE(*g.line, before);
    QCOMPARE(ws.spec_lines(g.contract_id)[0], before);
    // Both tables are counted whole: a refused edit may leave neither a log entry nor a shipment
    // behind.
    QCOMPARE(ws.count(QStringLiteral("contract_spec_audit")), 0);
    QCOMPARE(ws.count(QStringLiteral("contract_shipment_facts")), 0);
    // No notification either, so a view has nothing to redraw after a refusal.
    QCOMPARE(changed.size(), 0);
}

void TestContractSpecModels::editsName()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    Grid g = grid(ws);
    ContractSpecTableModel &model = *g.model;
    const QModelIndex name = model.index(0, model.column_of(spec_columns::NAME));
    // The editor confirmed as it opened: the shown original becomes the user's name.
    QVERIFY(model.setData(name, name.data(Qt::EditRole)));
    // The text equals what the cell already showed, yet it is a real change, because name_user was
    // unset. The comparison is with the stored user name, not with the displayed one.
    QCOMPARE(g.line->name_user.value_or(QString()), QStringLiteral("Бумага"));
    QList<ContractSpecAudit> audit = ws.audit_rows(g.contract_id);
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0].field_name, QStringLiteral("name_user"));
    // The old value is null rather than the original name, since the log follows the name_user
    // field alone.
    QVERIFY(!audit[0].old_value);
    QCOMPARE(audit[0].new_value.value_or(QString()), QStringLiteral("Бумага"));

    QVERIFY(model.setData(name, QStringLiteral("  Бумага офисная ")));
    // Spaces around the name are trimmed before it is stored.
    QCOMPARE(name.data().toString(), QStringLiteral("Бумага офисная"));
    // A null value clears the user's name: the original shows again.
    QVERIFY(model.setData(name, QVariant()));
    QVERIFY(!g.line->name_user);
    QCOMPARE(name.data().toString(), QStringLiteral("Бумага"));
    // Confirming, renaming and clearing give one log row each.
    QCOMPARE(ws.audit_rows(g.contract_id).size(), 3);
    // Other roles are not edits.
    QVERIFY(!model.setData(name, QStringLiteral("x"), Qt::DisplayRole));
    QCOMPARE(ws.audit_rows(g.contract_id).size(), 3);
}

void TestContractSpecModels::editsShippedQuantity()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    Grid g = grid(ws);
    ContractSpecTableModel &model = *g.model;
    int callbacks = 0;
    // Counts how often the grid reports a changed shipment, which it should do once per accepted
    // edit.
    model.set_shipment_changed_callback([&] { ++callbacks; });
    // A shipment of another source counts in the shown total.
    ws.add_shipment(g.contract_id, g.line_id,
        { .shipped_qty = 1.0,
            .shipped_sum = 2.5,
            .shipped_date = QDate(2026, 1, 10),
            .source = QStringLiteral("upd") });
    const QModelIndex shipped = model.index(0, model.column_of(spec_columns::SHIPPED_QTY));

    // The typed figure is the manual total only and does not replace the shown one. The shipment
    // of 1 from "upd" stays, so the cell shows 1 + 4.5 = 5.5.
    QVERIFY(model.setData(shipped, QStringLiteral("4,5")));
    QCOMPARE(callbacks, 1);
    QCOMPARE(cell(model, 0, spec_columns::SHIPPED_QTY), QStringLiteral("5.5"));
    QCOMPARE(cell(model, 0, spec_columns::REMAINING_QTY), QStringLiteral("4.5"));
    // The manual part is valued at the line's price: 2.50 + 4.5 × 2.5 = 13.75, which leaves 25.00
    // − 13.75 = 11.25.
    QCOMPARE(cell(model, 0, spec_columns::SHIPPED_SUM), QStringLiteral("13.75"));
    QCOMPARE(cell(model, 0, spec_columns::REMAINING_SUM), QStringLiteral("11.25"));
    // The manual record is dated with the current day, and that day shows as the last shipment.
    QCOMPARE(cell(model, 0, spec_columns::LAST_SHIPPED), QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")));
    QCOMPARE(ws.count(QStringLiteral("contract_shipment_facts"), QStringLiteral("source = 'manual_total'")), 1);
    // The model's statistics are refreshed by the edit itself; the test does not set them again.
    QCOMPARE(model.shipment_stats().value(g.line_id).shipped_qty, 5.5);

    // Blank is 0: the manual total goes, the other record stays.
    QVERIFY(model.setData(shipped, QString()));
    QCOMPARE(callbacks, 2);
    QCOMPARE(ws.count(QStringLiteral("contract_shipment_facts"), QStringLiteral("source = 'manual_total'")), 0);
    QCOMPARE(cell(model, 0, spec_columns::SHIPPED_QTY), QStringLiteral("1"));
    // With the manual record gone, the last date falls back to that of the remaining shipment.
    QCOMPARE(cell(model, 0, spec_columns::LAST_SHIPPED), QStringLiteral("10.01.2026"));
    QVERIFY(model.setData(shipped, QStringLiteral("3")));
    // A typed 0 does the same as a blank: the manual record is deleted, not kept with a zero
    // quantity.
    QVERIFY(model.setData(shipped, QStringLiteral("0")));
    QCOMPARE(ws.count(QStringLiteral("contract_shipment_facts"), QStringLiteral("source = 'manual_total'")), 0);
    const QList<ContractSpecAudit> audit = ws.audit_rows(g.contract_id);
    // Four edits were accepted: 4.5, blank, 3 and 0.
    QCOMPARE(audit.size(), 4);
    // The log holds the manual total, 4.5, not the 5.5 shown in the cell. A blank is logged as
    // "0.0", with a decimal that the cell form leaves out.
    QCOMPARE(audit[0].new_value.value_or(QString()), QStringLiteral("4.5"));
    QCOMPARE(audit[1].new_value.value_or(QString()), QStringLiteral("0.0"));

    // A grid without shipped editing, or without a line id, writes nothing.
    Grid plain = grid(ws, false);
    QVERIFY(!plain.model->setData(plain.model->index(0, plain.model->column_of(spec_columns::SHIPPED_QTY)), "2"));
    // A copy of the record, so that setting its id to 0 does not touch the line the first grid
    // still holds.
    auto orphan = std::make_shared<ContractSpecItem>(*g.line);
    orphan->id = 0;
    ContractSpecTableModel unsaved(ws.factory(), { orphan }, {}, full_options(true));
    QVERIFY(!unsaved.setData(unsaved.index(0, unsaved.column_of(spec_columns::SHIPPED_QTY)), "2"));
    // The count covers the whole table and is still 4, so neither refused edit was logged under
    // any contract.
    QCOMPARE(ws.count(QStringLiteral("contract_spec_audit")), 4);
}

void TestContractSpecModels::sharedRecordsSeeWrites()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    Grid g = grid(ws);
    // A second grid with the other layout over the same shared record, as when two views show one
    // contract.
    ContractSpecTableModel compact(ws.factory(), { g.line }, {}, compact_options());
    QVERIFY(compact.setData(compact.index(0, compact.column_of(spec_columns::UNIT_PRICE)), QStringLiteral("3")));
    // The full grid shows the new price without a reset or reload, because both models point to
    // one record. Giving each grid its own copy would break this. The total follows: 10 × 3 =
    // 30.00.
    QCOMPARE(cell(*g.model, 0, spec_columns::UNIT_PRICE), QStringLiteral("3.00"));
    QCOMPARE(cell(*g.model, 0, spec_columns::TOTAL), QStringLiteral("30.00"));
}

void TestContractSpecModels::userContext()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    Grid g = grid(ws, true, 2.5, [] {
        return SpecUserContext { { "user_id", "17" }, { "user_email", "ivan@example.ru" } };
    });
    QVERIFY(g.model->setData(g.model->index(0, g.model->column_of(spec_columns::UNIT_PRICE)), "3"));
    // A failing provider: logged, the write goes on as the guest.
    test::LogCapture log;
    // The return type has to be written out: a lambda that only throws would otherwise return void
    // and not fit the provider.
    g.model->set_user_context_provider([]() -> SpecUserContext { throw std::runtime_error("no profile"); });
    // The provider is asked at the time of an edit, so replacing it affects this write. The
    // shipped quantity goes by another path than the price, and both take the user from it.
    QVERIFY(g.model->setData(g.model->index(0, g.model->column_of(spec_columns::SHIPPED_QTY)), "1"));
    QVERIFY(log.contains(QStringLiteral("Не удалось получить данные пользователя для аудита спецификации")));
    const QList<ContractSpecAudit> audit = ws.audit_rows(g.contract_id);
    QCOMPARE(audit.size(), 2);
    QCOMPARE(audit[0].user_id.value_or(QString()), QStringLiteral("17"));
    QCOMPARE(audit[0].user_email.value_or(QString()), QStringLiteral("ivan@example.ru"));
    // After the failure the user is "guest" with no e-mail; nothing is carried over from the
    // provider that worked before.
    QCOMPARE(audit[1].user_id.value_or(QString()), QStringLiteral("guest"));
    QVERIFY(!audit[1].user_email);
}

void TestContractSpecModels::failuresAreLogged()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    Grid g = grid(ws);
    ContractSpecTableModel &model = *g.model;
    const QModelIndex price = model.index(0, model.column_of(spec_columns::UNIT_PRICE));
    // No factory: every edit is rejected.
    model.set_session_factory(std::nullopt);
    QVERIFY(!model.setData(price, QStringLiteral("3")));
    model.set_session_factory(ws.factory());

    // A line gone from the database: rejected, the record as it was.
    ws.exec({ QStringLiteral("DELETE FROM contract_spec_items WHERE id = %1").arg(g.line_id) });
    // The capture starts only here, so a message from the edit without a factory cannot satisfy
    // the checks below.
    test::LogCapture log;
    QVERIFY(!model.setData(price, QStringLiteral("3")));
    // The record changes only after a successful write, so it still holds 2.5.
    QCOMPARE(g.line->unit_price.value_or(-1), 2.5);
    QVERIFY(!model.setData(model.index(0, model.column_of(spec_columns::SHIPPED_QTY)), QStringLiteral("2")));
    QVERIFY(log.contains(QStringLiteral("Не удалось обновить ручную отгрузку спецификации")));
    // A shipment for a line that no longer exists must not be stored, or it would belong to
    // nothing.
    QCOMPARE(ws.count(QStringLiteral("contract_shipment_facts")), 0);

    // A database failure: logged, rejected.
    Grid other = grid(ws);
    // Dropping the log table makes the edit fail at its log entry, while the line itself could
    // still be updated.
    ws.exec({ QStringLiteral("DROP TABLE contract_spec_audit") });
    QVERIFY(!other.model->setData(other.model->index(0, other.model->column_of(spec_columns::NAME)), "x"));
    QVERIFY(log.contains(QStringLiteral("Не удалось обновить спецификацию контракта")));
    QVERIFY(!other.line->name_user);
    // The stored name stays unset as well: the line's change and its log entry succeed or fail
    // together, so no edit is kept without a trace.
    QVERIFY(!ws.spec_lines(other.contract_id)[0].name_user);
}

void TestContractSpecModels::auditModel()
{
    // The rows arrive as ready texts in the order of the columns; the model only displays them.
    ContractSpecAuditTableModel model(
        { { "01.02.2026 10:00", "ivan@example.ru", "1. Бумага", "Цена за ед.", "10.00", "10.50" } });
    QCOMPARE(model.columnCount(), 6);
    const QStringList headers { "Дата/время", "Пользователь", "Строка", "Поле", "Было", "Стало" };
    const QStringList texts { "01.02.2026 10:00", "ivan@example.ru", "1. Бумага", "Цена за ед.", "10.00", "10.50" };
    for (int c = 0; c < 6; ++c) {
        QCOMPARE(model.headerData(c, Qt::Horizontal).toString(), headers[c]);
        const QModelIndex at = model.index(0, c);
        QCOMPARE(at.data().toString(), texts[c]);
        QCOMPARE(at.data(Qt::TextAlignmentRole).value<Qt::Alignment>(), Qt::AlignLeft | Qt::AlignVCenter);
        // The log is read-only in both ways: the flags offer no editor, and a direct setData()
        // call is refused.
        QVERIFY(!(model.flags(at) & Qt::ItemIsEditable));
        QVERIFY(!model.setData(at, "x"));
    }
    QCOMPARE(model.rows().size(), 1);
}

// Models and signals need no windows, so the test runs on a core application without a display.
QTEST_GUILESS_MAIN(TestContractSpecModels)
#include "tst_contract_spec_models.moc"
