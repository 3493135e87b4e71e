// The contracts list model: a row's fallbacks, its date texts and flags, the
// nine columns, the row colours and the lookups by contract id.

#include "modules/contracts/contract_rules.h"
#include "modules/contracts/view/contracts_table_model.h"

#include <QAbstractItemModelTester>
#include <QBrush>
#include <QSortFilterProxyModel>
#include <QTest>

using namespace vy;

namespace {

// A fixed day handed to ContractRow::of() in place of the clock, so the urgency results stay the
// same whenever the tests run.
const QDate kToday(2026, 6, 1);

// The smallest contract the tests need: an id and a number built from it, so 5 gives "К-5". Dates
// and status stay unset, and a test fills in just the fields it checks.
Contract plain(qint64 id)
{
    Contract c;
    c.id = id;
    c.contract_number = QStringLiteral("К-%1").arg(id);
    return c;
}

} // namespace

// Each test fills a Contract, turns it into a ContractRow with ContractRow::of() for kToday, and
// then checks the row itself or puts it into a ContractsTableModel and reads it back through the
// Qt model interface. The tests share no state and can run in any order.
class TestContractsTableModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rowFallbacks()
    {
        Contract c;
        c.id = 7;
        c.project_number = QStringLiteral("0373200000126000001");
        c.purchase_number = QStringLiteral("0373200000126000999");
        c.project_name = QStringLiteral("Поставка бумаги");
        c.date_signed = QDate(2026, 2, 3);
        c.deadline = QDate(2026, 12, 31);
        // With neither contract_number nor subject set, the number comes from the project number
        // and the subject from the project name. The project number also wins over the purchase
        // number, which ends in 999. The two dates come from date_signed and deadline.
        const ContractRow row = ContractRow::of(c, kToday);
        QCOMPARE(row.contract_id, std::optional<qint64>(7));
        QCOMPARE(row.number, QStringLiteral("0373200000126000001"));
        QCOMPARE(row.project, QStringLiteral("0373200000126000001"));
        QCOMPARE(row.subject, QStringLiteral("Поставка бумаги"));
        QCOMPARE(row.signed_at, QStringLiteral("03.02.2026"));
        QCOMPARE(row.completion_deadline, QStringLiteral("31.12.2026"));
        QCOMPARE(row.delivery_until, QString());
        QCOMPARE(row.registry_number, QString());
        QCOMPARE(row.customer, QString());

        // The contract's own values win over the fallbacks; an empty text falls through.
        c.contract_number = QStringLiteral("К-1");
        c.subject = QString();
        c.date_start = QDate(2026, 1, 9);
        c.date_end = QDate(2026, 6, 10);
        // With the project number gone, the project column has to move on to the purchase number,
        // while the number column already uses the contract's own "К-1".
        c.project_number.reset();
        const ContractRow own = ContractRow::of(c, kToday);
        QCOMPARE(own.number, QStringLiteral("К-1"));
        QCOMPARE(own.project, QStringLiteral("0373200000126000999"));
        QCOMPARE(own.subject, QStringLiteral("Поставка бумаги"));
        QCOMPARE(own.signed_at, QStringLiteral("09.01.2026"));
        QCOMPARE(own.completion_deadline, QStringLiteral("10.06.2026"));
        // The end date of 10 June is nine days after kToday, inside the urgent range whose edges
        // flagsAndColours_data() pins down.
        QVERIFY(own.expiring_soon);

        // Neither number: an empty cell.
        Contract bare;
        bare.id = 3;
        QCOMPARE(ContractRow::of(bare, kToday).number, QString());
        QVERIFY(!ContractRow::of(bare, kToday).expiring_soon);
    }

    void flagsAndColours_data()
    {
        QTest::addColumn<std::optional<QDate>>("end");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("urgent");
        QTest::addColumn<QString>("background");
        // The edge of urgency: 30 days ahead is 1 July and no longer urgent, while 29 days ahead,
        // 30 June in the next row, still is.
        QTest::newRow("far") << std::optional<QDate>(kToday.addDays(30)) << QString() << false << QString();
        QTest::newRow("soon") << std::optional<QDate>(kToday.addDays(29)) << QString() << true
                              << QString::fromLatin1(EXPIRING_ROW_BG);
        // Urgency has no lower bound here: an end date already three days past, 29 May, is flagged
        // and coloured like one that is close.
        QTest::newRow("overdue") << std::optional<QDate>(kToday.addDays(-3)) << QString() << true
                                 << QString::fromLatin1(EXPIRING_ROW_BG);
        QTest::newRow("no end") << std::optional<QDate>() << QString() << false << QString();
        // The shipped colour wins over the urgent one, but only in the painting: expiring_soon
        // stays true for the same row.
        QTest::newRow("shipped and urgent") << std::optional<QDate>(kToday.addDays(2)) << QStringLiteral("Исполнен")
                                            << true << QString::fromLatin1(SHIPPED_ROW_BG);
    }
    void flagsAndColours()
    {
        QFETCH(std::optional<QDate>, end);
        QFETCH(QString, status);
        QFETCH(bool, urgent);
        QFETCH(QString, background);
        Contract c = plain(1);
        c.date_end = end;
        // An empty status column in the data means that the contract's status stays unset, not
        // that it holds an empty text.
        if (!status.isEmpty())
            c.status = status;
        const ContractRow row = ContractRow::of(c, kToday);
        QCOMPARE(row.expiring_soon, urgent);
        ContractsTableModel model({ row });
        // Background and text colour are read from different columns, 0 and 4, so a colour given
        // to the first cell alone would not pass the coloured cases.
        const QVariant bg = model.data(model.index(0, 0), Qt::BackgroundRole);
        const QVariant fg = model.data(model.index(0, 4), Qt::ForegroundRole);
        // A row without a colour must answer with an invalid QVariant, which leaves the painting
        // to the view's own palette; a default brush would not do.
        if (background.isEmpty()) {
            QVERIFY(!bg.isValid());
            QVERIFY(!fg.isValid());
        } else {
            QCOMPARE(bg.value<QBrush>().color(), QColor(background));
            const QString text = background == QLatin1String(SHIPPED_ROW_BG) ? QString::fromLatin1(SHIPPED_ROW_TEXT)
                                                                             : QString::fromLatin1(EXPIRING_ROW_TEXT);
            QCOMPARE(fg.value<QBrush>().color(), QColor(text));
        }
    }

    void columnsAndCells()
    {
        Contract c = plain(5);
        c.customer_name = QStringLiteral("ГБУЗ «Больница»");
        c.city = QStringLiteral("Казань");
        c.status = QStringLiteral("Исполнение");
        ContractsTableModel model({ ContractRow::of(c, kToday) });
        // The tester stays attached to the model until the end of the test and reports breaches of
        // the item model rules as QtTest failures.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.columnCount(), 9);
        QStringList headers;
        for (int i = 0; i < model.columnCount(); ++i)
            headers << model.headerData(i, Qt::Horizontal).toString();
        QCOMPARE(headers,
            QStringList({ "№ контракта", "Проект", "Заказчик", "Город", "Предмет контракта", "Дата начала",
                "Срок исполнения", "Поставка до", "Статус" }));
        QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
        QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
        QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("К-5"));
        QCOMPARE(model.data(model.index(0, 2)).toString(), QStringLiteral("ГБУЗ «Больница»"));
        QCOMPARE(model.data(model.index(0, 3)).toString(), QStringLiteral("Казань"));
        QCOMPARE(model.data(model.index(0, 8)).toString(), QStringLiteral("Исполнение"));
        QCOMPARE(model.data(model.index(0, 1), Qt::TextAlignmentRole).value<Qt::Alignment>(),
            Qt::AlignLeft | Qt::AlignVCenter);
        QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsEditable));
        QVERIFY(!model.setData(model.index(0, 0), QStringLiteral("x"), Qt::EditRole));

        std::vector<int> mins, maxs;
        for (const ContractColumn &col : ContractsTableModel::columns()) {
            mins.push_back(col.min_width);
            maxs.push_back(col.max_width);
        }
        // Widths in column order, the same order as the headers above. Adding or moving a column
        // means changing the count, the headers, both width lists and the numeric indexes in these
        // tests.
        QCOMPARE(mins, (std::vector<int> { 160, 120, 240, 120, 260, 140, 140, 140, 140 }));
        QCOMPARE(maxs, (std::vector<int> { 240, 180, 420, 180, 520, 180, 180, 180, 220 }));
    }

    void lookupsAndReset()
    {
        ContractsTableModel model({ ContractRow::of(plain(4), kToday), ContractRow::of(plain(9), kToday) });
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The lookup returns the position in the model, not the id: contract 9 is the second row,
        // so 1. An id that is not there gives -1.
        QCOMPARE(model.find_row_by_contract_id(9), 1);
        QCOMPARE(model.find_row_by_contract_id(5), -1);
        QCOMPARE(model.contract_at(0)->contract_id, std::optional<qint64>(4));
        // With two rows, 2 is the first index past the end. Both it and -1 give an empty result,
        // so callers can pass a row that was not found.
        QVERIFY(!model.contract_at(2));
        QVERIFY(!model.contract_at(-1));
        // No list at all empties the model just as an empty list would. The tester above is still
        // attached and follows both resets.
        model.reset_rows(std::nullopt);
        QCOMPARE(model.rowCount(), 0);
        model.reset_rows(QList<ContractRow> { ContractRow::of(plain(2), kToday) });
        QCOMPARE(model.rowCount(), 1);
    }

    // Dates sort by the day they name, not by their text.
    void sortValuesOfDates()
    {
        Contract a = plain(1), b = plain(2);
        a.date_end = QDate(2026, 1, 31);
        b.date_end = QDate(2025, 12, 1);
        ContractsTableModel model({ ContractRow::of(a, kToday), ContractRow::of(b, kToday) });
        QSortFilterProxyModel proxy;
        proxy.setSourceModel(&model);
        // The proxy compares what the model returns for Qt::UserRole, not the displayed text. The
        // later date is in source row 0, so sorting column 6 in ascending order has to swap the
        // rows.
        proxy.setSortRole(Qt::UserRole);
        proxy.sort(6, Qt::AscendingOrder);
        QCOMPARE(proxy.data(proxy.index(0, 6)).toString(), QStringLiteral("01.12.2025"));
    }
};

// The class is declared in this .cpp, so the moc output has to be included below it; without that
// the Q_OBJECT parts would not link.
QTEST_MAIN(TestContractsTableModel)
#include "tst_contracts_table_model.moc"
