/*
 * Checks the contract rules: reading an end date, counting days, judging urgency and shipment,
 * choosing row colours and annotating projects with what their contracts say. Dates are mostly
 * built as offsets from one fixed day that is also passed in as today, so the results do not
 * depend on when the suite runs. A table-driven test is a pair: the method ending in _data fills
 * the rows, and the slot without that ending runs once per row and fetches the columns by name.
 * Small builders set just the fields a case needs, so the rule under test sees the rest as absent.
 * The tests share no mutable state and can run in any order.
 */
#include "modules/contracts/contract_rules.h"

#include <QColor>
#include <QTest>
#include <QTimeZone>
#include <memory>

using namespace vy;

// These types travel through the test tables as column values. The macro specialises a template in
// the global namespace, so these lines have to stay outside the anonymous namespace below.
Q_DECLARE_METATYPE(vy::ShipmentInputs)
Q_DECLARE_METATYPE(vy::ShipmentCompletion)
Q_DECLARE_METATYPE(std::optional<QDate>)

namespace {

// Stands for today in the tests. One case spells out a date as text, "20.06.2024", and expects it
// 10 days ahead, so moving this day means changing that text too.
const QDate kToday(2024, 6, 10);

// Lets a table column hold either a number or nothing: an absent value becomes a null QVariant.
// That keeps "no days known" apart from 0, which means due today.
QVariant opt(const std::optional<int> &value)
{
    return value ? QVariant(*value) : QVariant();
}

// Leaves flags, percentages, quantities and sums unset, so the outcome rests on the status text
// alone.
ShipmentInputs with_status(const QString &status)
{
    ShipmentInputs in;
    in.status = status;
    return in;
}

// The three answers the shipment rules can reach for a contract. Undetermined means there is
// nothing to decide on, which is not the same as a shipment known to be incomplete.
enum class Shipment { Undetermined, Incomplete, Complete };

// Undetermined falls through both branches and returns empty inputs. Incomplete is 1 unit of 10,
// while Complete uses an explicit flag and needs no quantities.
ShipmentInputs shipment(Shipment kind)
{
    ShipmentInputs in;
    if (kind == Shipment::Incomplete) {
        in.shipped_qty = 1.0;
        in.planned_qty = 10.0;
    } else if (kind == Shipment::Complete) {
        in.fully_shipped = true;
    }
    return in;
}

// Without deadline_in_days the project has no contract deadline at all, rather than one equal to
// kToday. The id also ends the number, so id 7 gives "037300007".
Project project(qint64 id, const QString &status, std::optional<int> deadline_in_days = std::nullopt)
{
    Project p;
    p.id = id;
    p.number = QStringLiteral("03730000%1").arg(id);
    p.status = status;
    if (deadline_in_days)
        p.contract_deadline = kToday.addDays(*deadline_in_days);
    return p;
}

// An absent end_in_days leaves the contract without an end date; a negative one puts the end
// before kToday.
ContractFacts facts(qint64 project_id, std::optional<int> end_in_days, Shipment kind)
{
    ContractFacts c;
    c.project_id = project_id;
    if (end_in_days)
        c.end_date = kToday.addDays(*end_in_days);
    c.shipment = shipment(kind);
    return c;
}

// The days left are not asked for, because an annotated project may rightly have none, as one in
// status NEW does.
bool annotated(const Project &p)
{
    return p.expiring_soon.has_value() && p.fully_shipped_contract.has_value();
}

} // namespace

class TestContractRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parse_end_date_reads_the_accepted_forms_data();
    void parse_end_date_reads_the_accepted_forms();
    void days_until_counts_from_the_given_day();
    void days_until_defaults_to_the_local_date();
    void contract_expiry_window_data();
    void contract_expiry_window();
    void contract_row_flags_use_date_end_then_deadline_data();
    void contract_row_flags_use_date_end_then_deadline();
    void contract_shipped_test_data();
    void contract_shipped_test();
    void shipment_completion_data();
    void shipment_completion();
    void row_colours_prefer_shipped_data();
    void row_colours_prefer_shipped();
    void row_colour_names_are_valid_colours();
    void annotation_window_and_shipment_data();
    void annotation_window_and_shipment();
    void annotation_keeps_the_nearest_contract_and_shipped_wins();
    void annotation_of_stored_records_flags_nothing();
    void annotation_leaves_the_shared_list_untouched();
};

void TestContractRules::parse_end_date_reads_the_accepted_forms_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<std::optional<QDate>>("expected");
    const std::optional<QDate> dec31 = QDate(2024, 12, 31);
    const std::optional<QDate> none;

    QTest::newRow("dotted") << QVariant(QStringLiteral("31.12.2024")) << dec31;
    QTest::newRow("iso date") << QVariant(QStringLiteral("2024-12-31")) << dec31;
    QTest::newRow("date-time") << QVariant(QStringLiteral("2024-12-31T10:00:00")) << dec31;
    // East of UTC this moment already falls on 1 January, so converting to local time before
    // taking the date would give the wrong day.
    QTest::newRow("utc late evening, date as written") << QVariant(QStringLiteral("2024-12-31T23:30:00Z")) << dec31;
    // In UTC this is 22:30 on 30 December. The expected 31st shows that the offset is not applied.
    QTest::newRow("offset, date as written") << QVariant(QStringLiteral("2024-12-31T01:30:00+03:00")) << dec31;
    QTest::newRow("space separator with fraction") << QVariant(QStringLiteral("2024-12-31 10:00:00.250")) << dec31;
    QTest::newRow("basic iso") << QVariant(QStringLiteral("20241231")) << dec31;
    QTest::newRow("blanks around") << QVariant(QStringLiteral("  31.12.2024 ")) << dec31;
    QTest::newRow("one-digit day and month")
        << QVariant(QStringLiteral("5.1.2024")) << std::optional<QDate>(QDate(2024, 1, 5));
    QTest::newRow("one-digit iso parts") << QVariant(QStringLiteral("2024-1-5"))
                                         << std::optional<QDate>(QDate(2024, 1, 5));
    QTest::newRow("QDate") << QVariant(QDate(2024, 12, 31)) << dec31;
    // At five hours behind UTC, 23:30 on the 31st is 04:30 UTC on 1 January, so the date has to be
    // taken in the value's own zone.
    QTest::newRow("QDateTime keeps its own date")
        << QVariant(QDateTime(QDate(2024, 12, 31), QTime(23, 30), QTimeZone(-5 * 3600))) << dec31;
    QTest::newRow("null") << QVariant() << none;
    QTest::newRow("empty") << QVariant(QString()) << none;
    QTest::newRow("blanks only") << QVariant(QStringLiteral("   ")) << none;
    QTest::newRow("word") << QVariant(QStringLiteral("завтра")) << none;
    // Even in the leap year 2024 February ends on the 29th; the date is refused and does not roll
    // over into March.
    QTest::newRow("no such day") << QVariant(QStringLiteral("30.02.2024")) << none;
    // A short year is refused instead of being placed in some century.
    QTest::newRow("two-digit year") << QVariant(QStringLiteral("31.12.24")) << none;
    // The date part would read on its own, but a wrong time makes the whole value unreadable. The
    // next row applies the same rule to text after the date.
    QTest::newRow("bad hour") << QVariant(QStringLiteral("2024-12-31T25:00:00")) << none;
    QTest::newRow("trailing junk") << QVariant(QStringLiteral("2024-12-31 и далее")) << none;
    // Has to give an empty optional. An optional holding an invalid QDate would pass a has_value()
    // check and then break the day count.
    QTest::newRow("invalid QDate") << QVariant(QDate()) << none;
}

void TestContractRules::parse_end_date_reads_the_accepted_forms()
{
    QFETCH(QVariant, value);
    QFETCH(std::optional<QDate>, expected);
    QCOMPARE(parse_end_date(value), expected);
}

// The count is signed: a past day is negative, today is 0 and a later day is positive.
void TestContractRules::days_until_counts_from_the_given_day()
{
    QCOMPARE(days_until(kToday.addDays(-1), kToday), std::optional<int>(-1));
    QCOMPARE(days_until(kToday, kToday), std::optional<int>(0));
    // A raw variant is accepted as well as a date; 20 June is 10 days after 10 June.
    QCOMPARE(days_until(QVariant(QStringLiteral("20.06.2024")), kToday), std::optional<int>(10));
    // A date-time "today" counts by its date.
    QCOMPARE(days_until(kToday.addDays(1), QDateTime(kToday, QTime(23, 59)).date()), std::optional<int>(1));
    // A missing date and unreadable text both give no count. A 0 here would read as due today.
    QCOMPARE(days_until(std::optional<QDate>(), kToday), std::optional<int>());
    QCOMPARE(days_until(QVariant(QStringLiteral("скоро")), kToday), std::optional<int>());
}

void TestContractRules::days_until_defaults_to_the_local_date()
{
    // Today is read on both sides of the call because midnight may pass in between. If it passes
    // before the call takes its own date, the result is 2 instead of 3 and matches the second
    // comparison.
    const QDate before = QDate::currentDate();
    const auto days = days_until(before.addDays(3));
    const QDate after = QDate::currentDate();
    QVERIFY(days == before.daysTo(before.addDays(3)) || days == after.daysTo(before.addDays(3)));
}

// The window is open at its far end: with a threshold of 30, 29 days left is expiring and 30 is
// not. It has no near end, so a contract 5 days overdue still counts, unlike in the project
// annotation further down.
void TestContractRules::contract_expiry_window_data()
{
    QTest::addColumn<QVariant>("endInDays");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<bool>("expiring");

    QTest::newRow("30 left is not urgent") << QVariant(30) << 30 << false;
    QTest::newRow("29 left is urgent") << QVariant(29) << 30 << true;
    QTest::newRow("due today") << QVariant(0) << 30 << true;
    QTest::newRow("overdue") << QVariant(-5) << 30 << true;
    QTest::newRow("no end date") << QVariant() << 30 << false;
    QTest::newRow("custom window edge") << QVariant(7) << 7 << false;
    QTest::newRow("custom window inside") << QVariant(6) << 7 << true;
}

void TestContractRules::contract_expiry_window()
{
    QFETCH(QVariant, endInDays);
    QFETCH(int, threshold);
    QFETCH(bool, expiring);

    // The null case is split off first, because toInt() on a null variant gives 0 and would turn
    // "no end date" into "due today".
    const std::optional<QDate> end
        = endInDays.isNull() ? std::nullopt : std::optional<QDate>(kToday.addDays(endInDays.toInt()));
    const ContractExpiry expiry = evaluate_contract_expiry(end, threshold, kToday);
    QCOMPARE(expiry.expiring, expiring);
    // The days left are reported whether or not the contract is expiring, so the expected value is
    // simply the offset that went in.
    QCOMPARE(opt(expiry.days_left), endInDays);
}

// The end date wins even when the deadline is nearer: with 40 and 3 days the row counts 40 and is
// not urgent. The deadline is used when there is no end date.
void TestContractRules::contract_row_flags_use_date_end_then_deadline_data()
{
    QTest::addColumn<QVariant>("dateEndInDays");
    QTest::addColumn<QVariant>("deadlineInDays");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("urgent");
    QTest::addColumn<QVariant>("daysLeft");
    QTest::addColumn<bool>("shipped");

    const QString executing = statuses::EXECUTING;
    QTest::newRow("date_end wins over deadline")
        << QVariant(40) << QVariant(3) << executing << false << QVariant(40) << false;
    QTest::newRow("deadline when no date_end")
        << QVariant() << QVariant(3) << executing << true << QVariant(3) << false;
    QTest::newRow("neither") << QVariant() << QVariant() << executing << false << QVariant() << false;
    // Urgent and shipped are separate answers: a closing status marks the row as shipped, yet with
    // 3 days left it stays urgent.
    QTest::newRow("closing status is shipped")
        << QVariant(3) << QVariant() << QStringLiteral("исполнено") << true << QVariant(3) << true;
}

void TestContractRules::contract_row_flags_use_date_end_then_deadline()
{
    QFETCH(QVariant, dateEndInDays);
    QFETCH(QVariant, deadlineInDays);
    QFETCH(QString, status);
    QFETCH(bool, urgent);
    QFETCH(QVariant, daysLeft);
    QFETCH(bool, shipped);

    Contract c;
    c.project_id = 1;
    c.contract_number = QStringLiteral("0373000012324000001");
    if (!dateEndInDays.isNull())
        c.date_end = kToday.addDays(dateEndInDays.toInt());
    if (!deadlineInDays.isNull())
        c.deadline = kToday.addDays(deadlineInDays.toInt());
    c.status = status;
    // The price must not by itself make a contract look shipped; three of the four rows expect
    // false with this price set.
    c.contract_price = 150000.0;

    const ContractUiFlags flags = evaluate_contract_ui_flags(c, 30, kToday);
    QCOMPARE(flags.is_urgent, urgent);
    QCOMPARE(opt(flags.days_left), daysLeft);
    QCOMPARE(flags.fully_shipped, shipped);
}

// Several kinds of evidence are tried in turn. A flag settles the question against the status, and
// a readable quantity pair settles it before the sums; evidence that cannot be read is passed
// over.
void TestContractRules::contract_shipped_test_data()
{
    QTest::addColumn<ShipmentInputs>("inputs");
    QTest::addColumn<bool>("shipped");

    QTest::newRow("nothing") << ShipmentInputs {} << false;
    // The status is compared after trimming and without regard to case.
    QTest::newRow("status with blanks and capital") << with_status(QStringLiteral("  Закрыт ")) << true;
    QTest::newRow("english status") << with_status(QStringLiteral("Completed")) << true;
    QTest::newRow("copied project status") << with_status(statuses::EXECUTING) << false;
    {
        ShipmentInputs in = with_status(QStringLiteral("закрыт"));
        in.shipped = false;
        QTest::newRow("false flag beats closing status") << in << false;
    }
    {
        ShipmentInputs in;
        // This flag is consulted before the other one, so its false stands although the later flag
        // says true.
        in.is_fully_shipped = false;
        in.shipped = true;
        QTest::newRow("first set flag decides") << in << false;
    }
    {
        ShipmentInputs in;
        // One percentage reaching 100 is enough, wherever it stands. The completion test below
        // differs: there the first readable percentage decides.
        in.shipped_percent = 99.5;
        in.progress_percent = QStringLiteral("100");
        QTest::newRow("any percentage of 100") << in << true;
    }
    {
        ShipmentInputs in;
        in.shipped_percent = QStringLiteral("много");
        in.shipped_qty = 2.0;
        in.planned_qty = 5.0;
        QTest::newRow("unreadable percentage passes on") << in << false;
    }
    {
        ShipmentInputs in;
        in.shipped_qty = 5.0;
        in.planned_qty = 5.0;
        QTest::newRow("quantity equal to planned") << in << true;
    }
    {
        ShipmentInputs in;
        // A plan of 0 would make 5 shipped look complete. It is skipped and the next candidate, 8,
        // is used; 5 is less than 8.
        in.shipped_qty = 5.0;
        in.planned_qty = 0.0;
        in.qty = 8.0;
        QTest::newRow("zero planned quantity is ignored") << in << false;
    }
    {
        ShipmentInputs in;
        // With the zero plan skipped and no other quantity to compare with, the decision moves on
        // to the sums, where 1000 of 1000 is complete.
        in.shipped_qty = 5.0;
        in.planned_qty = 0.0;
        in.shipped_sum = 1000.0;
        in.contract_price = 1000.0;
        QTest::newRow("zero planned only, sum decides") << in << true;
    }
    {
        ShipmentInputs in;
        in.shipped_qty = QStringLiteral("пять");
        in.planned_qty = 5.0;
        in.shipped_sum = 400.0;
        in.contract_sum = 1000.0;
        QTest::newRow("unreadable quantity skips to sum") << in << false;
    }
    {
        ShipmentInputs in;
        // 1 of 5 already answers no, so the fully shipped sum of 1000 is not consulted.
        in.shipped_qty = 1.0;
        in.planned_qty = 5.0;
        in.shipped_sum = 1000.0;
        in.contract_sum = 1000.0;
        QTest::newRow("quantity decides before sum") << in << false;
    }
    {
        ShipmentInputs in;
        // Text is trimmed and read as a number. No other contract amount is set, so 1000.5 is
        // compared with total_price.
        in.shipped_sum = QStringLiteral(" 1000.5 ");
        in.total_price = 1000.0;
        QTest::newRow("sum from text against later candidate") << in << true;
    }
}

void TestContractRules::contract_shipped_test()
{
    QFETCH(ShipmentInputs, inputs);
    QFETCH(bool, shipped);
    QCOMPARE(is_contract_fully_shipped(inputs), shipped);
}

// The second value of the pair tells whether there was any data to judge by and the first whether
// the shipment is complete. Hence {false, false} means unknown and {false, true} means known to be
// incomplete.
void TestContractRules::shipment_completion_data()
{
    QTest::addColumn<ShipmentInputs>("inputs");
    QTest::addColumn<ShipmentCompletion>("expected");
    const ShipmentCompletion undetermined { false, false };
    const ShipmentCompletion complete { true, true };
    const ShipmentCompletion incomplete { false, true };

    QTest::newRow("nothing usable") << ShipmentInputs {} << undetermined;
    // A closing status, which is enough for is_contract_fully_shipped, counts for nothing here.
    QTest::newRow("status alone is no data") << with_status(QStringLiteral("закрыт")) << undetermined;
    {
        ShipmentInputs in;
        in.is_shipped = true;
        QTest::newRow("flag") << in << complete;
    }
    {
        ShipmentInputs in;
        // 99 is readable, so it decides, and the 100 after it is not reached.
        in.shipped_percent = 99.0;
        in.shipment_percent = 100.0;
        QTest::newRow("first readable percentage decides") << in << incomplete;
    }
    {
        ShipmentInputs in;
        in.shipped_percent = QStringLiteral("—");
        in.progress_percent = QStringLiteral("100");
        QTest::newRow("unreadable percentage skipped") << in << complete;
    }
    {
        ShipmentInputs in;
        // When both a quantity and a sum can be compared, both have to be met: 10 of 10 passes,
        // but 500 of 1000 does not.
        in.shipped_qty = 10.0;
        in.planned_qty = 10.0;
        in.shipped_sum = 500.0;
        in.contract_price = 1000.0;
        QTest::newRow("quantity complete, sum not") << in << incomplete;
    }
    {
        ShipmentInputs in;
        in.shipped_qty = 10.0;
        in.planned_qty = 10.0;
        in.shipped_sum = 1000.0;
        in.plan_sum = 1000.0;
        QTest::newRow("both met") << in << complete;
    }
    {
        ShipmentInputs in;
        in.shipped_qty = 3.0;
        in.required_qty = 10.0;
        QTest::newRow("quantity only") << in << incomplete;
    }
    {
        ShipmentInputs in;
        // Shipping more than the contract amount counts as complete.
        in.shipped_sum = 1200.0;
        in.contract_price = 1000.0;
        QTest::newRow("sum only") << in << complete;
    }
    {
        ShipmentInputs in;
        // Counting a requirement of 0 as met would report a complete shipment; it is treated as no
        // data.
        in.shipped_qty = 3.0;
        in.planned_qty = 0.0;
        QTest::newRow("zero required is no data") << in << undetermined;
    }
    {
        ShipmentInputs in;
        in.shipped_qty = QStringLiteral("три");
        in.planned_qty = 3.0;
        QTest::newRow("unreadable shipped is no data") << in << undetermined;
    }
    {
        ShipmentInputs in;
        // An absent shipped sum is not read as 0, which would have made the contract known to be
        // incomplete.
        in.contract_price = 1000.0;
        QTest::newRow("price without shipped sum") << in << undetermined;
    }
}

void TestContractRules::shipment_completion()
{
    QFETCH(ShipmentInputs, inputs);
    QFETCH(ShipmentCompletion, expected);
    QCOMPARE(evaluate_shipment_completion(inputs), expected);
}

// Empty strings in the first row stand for no colours at all.
void TestContractRules::row_colours_prefer_shipped_data()
{
    QTest::addColumn<bool>("expiring");
    QTest::addColumn<bool>("shipped");
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("text");

    QTest::newRow("plain") << false << false << QString() << QString();
    QTest::newRow("expiring") << true << false << QStringLiteral("#ffe5e5") << QStringLiteral("#b91c1c");
    QTest::newRow("shipped") << false << true << QStringLiteral("#e3f9e5") << QStringLiteral("#0f5132");
    QTest::newRow("both: shipped wins") << true << true << QStringLiteral("#e3f9e5") << QStringLiteral("#0f5132");
}

void TestContractRules::row_colours_prefer_shipped()
{
    QFETCH(bool, expiring);
    QFETCH(bool, shipped);
    QFETCH(QString, background);
    QFETCH(QString, text);

    const auto colors = contract_row_colors(expiring, shipped);
    // Presence is checked first, because a plain row has no colours to read the texts from.
    QCOMPARE(colors.has_value(), !background.isEmpty());
    if (colors) {
        QCOMPARE(QString::fromLatin1(colors->background), background);
        QCOMPARE(QString::fromLatin1(colors->text), text);
    }
}

// QColor does not report a misspelt name as an error but gives an invalid colour. Comparing the
// channels with numbers catches such a slip in the constants.
void TestContractRules::row_colour_names_are_valid_colours()
{
    QCOMPARE(QColor(EXPIRING_ROW_BG).rgb(), qRgb(0xff, 0xe5, 0xe5));
    QCOMPARE(QColor(EXPIRING_ROW_TEXT).rgb(), qRgb(0xb9, 0x1c, 0x1c));
    QCOMPARE(QColor(SHIPPED_ROW_BG).rgb(), qRgb(0xe3, 0xf9, 0xe5));
    QCOMPARE(QColor(SHIPPED_ROW_TEXT).rgb(), qRgb(0x0f, 0x51, 0x32));
}

// A project is flagged when its status is EXECUTING, its contract is known to be incomplete and 0
// to 7 days remain. Both ends are included, so 7 is flagged while 8 and -1 are not.
void TestContractRules::annotation_window_and_shipment_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<QVariant>("ownDeadlineInDays");
    QTest::addColumn<QVariant>("contractEndInDays"); // null: no contract
    // Shipment is carried as an int and cast back in the test, so the enum needs no registration
    // as a column type.
    QTest::addColumn<int>("shipment");
    QTest::addColumn<bool>("expiring");
    QTest::addColumn<QVariant>("daysLeft");
    QTest::addColumn<bool>("fullyShipped");

    const QString exec = statuses::EXECUTING;
    const int incomplete = int(Shipment::Incomplete);
    const int complete = int(Shipment::Complete);
    const int undetermined = int(Shipment::Undetermined);
    const QVariant none;

    QTest::newRow("incomplete, due today") << exec << none << QVariant(0) << incomplete << true << QVariant(0) << false;
    QTest::newRow("incomplete, 7 days") << exec << none << QVariant(7) << incomplete << true << QVariant(7) << false;
    QTest::newRow("incomplete, 8 days") << exec << none << QVariant(8) << incomplete << false << none << false;
    QTest::newRow("incomplete, a day overdue") << exec << none << QVariant(-1) << incomplete << false << none << false;
    // The project's own deadline supplies the days left but does not raise the flag: 2 days would
    // be inside the window, yet the row expects false.
    QTest::newRow("8 days falls back to own deadline")
        << exec << QVariant(2) << QVariant(8) << incomplete << false << QVariant(2) << false;
    // Another status blocks the flag, not the days: the contract's 3 days are still reported.
    QTest::newRow("other status never flagged")
        << statuses::WON_SIGNING << none << QVariant(3) << incomplete << false << QVariant(3) << false;
    // Once the contract is complete, its end date no longer yields any days left.
    QTest::newRow("complete contract") << exec << none << QVariant(3) << complete << false << none << true;
    QTest::newRow("undetermined contract, own deadline")
        << exec << QVariant(3) << QVariant(3) << undetermined << false << QVariant(3) << false;
    QTest::newRow("no contract, own deadline")
        << exec << QVariant(5) << none << undetermined << false << QVariant(5) << false;
    // A project's own deadline is ignored in this status, so 5 days ahead yields no days left.
    QTest::newRow("no contract, other status")
        << statuses::NEW << QVariant(5) << none << undetermined << false << none << false;
}

void TestContractRules::annotation_window_and_shipment()
{
    QFETCH(QString, status);
    QFETCH(QVariant, ownDeadlineInDays);
    QFETCH(QVariant, contractEndInDays);
    QFETCH(int, shipment);
    QFETCH(bool, expiring);
    QFETCH(QVariant, daysLeft);
    QFETCH(bool, fullyShipped);

    std::optional<int> own;
    if (!ownDeadlineInDays.isNull())
        own = ownDeadlineInDays.toInt();
    QList<ContractFacts> contracts;
    // Here shipment is the fetched number and hides the helper function of that name; the cast
    // turns it back into the kind that facts() expects.
    if (!contractEndInDays.isNull())
        contracts << facts(7, contractEndInDays.toInt(), Shipment(shipment));
    // A contract of another project must not leak into this one.
    contracts << facts(99, 1, Shipment::Incomplete);

    const QList<Project> out = mark_projects_with_expiring_contracts({ project(7, status, own) }, contracts, 7, kToday);
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].expiring_soon, std::optional<bool>(expiring));
    QCOMPARE(opt(out[0].contract_days_left), daysLeft);
    QCOMPARE(out[0].fully_shipped_contract, std::optional<bool>(fullyShipped));
}

// Project 1 has contracts ending in 6 and in 2 days and takes the nearer. Project 2 has an
// incomplete one and a shipped one, and the shipped one suppresses the flag.
void TestContractRules::annotation_keeps_the_nearest_contract_and_shipped_wins()
{
    const QList<ContractFacts> contracts = {
        facts(1, 6, Shipment::Incomplete),
        facts(1, 2, Shipment::Incomplete),
        facts(2, 2, Shipment::Incomplete),
        facts(2, 30, Shipment::Complete),
        facts(3, std::nullopt, Shipment::Incomplete),
    };
    const QList<Project> out = mark_projects_with_expiring_contracts(
        { project(1, statuses::EXECUTING), project(2, statuses::EXECUTING), project(3, statuses::EXECUTING, 4) },
        contracts, 7, kToday);

    // Results are read by position, which relies on the output keeping the order of the projects
    // passed in.
    QCOMPARE(out[0].expiring_soon, std::optional<bool>(true));
    QCOMPARE(out[0].contract_days_left, std::optional<int>(2));
    QCOMPARE(out[0].fully_shipped_contract, std::optional<bool>(false));

    // One contract is shipped: the project keeps its days but is not flagged.
    QCOMPARE(out[1].expiring_soon, std::optional<bool>(false));
    QCOMPARE(out[1].contract_days_left, std::optional<int>(2));
    QCOMPARE(out[1].fully_shipped_contract, std::optional<bool>(true));

    // A contract without an end date is passed over; the own deadline counts.
    QCOMPARE(out[2].expiring_soon, std::optional<bool>(false));
    QCOMPARE(out[2].contract_days_left, std::optional<int>(4));
}

// Stored contracts carry no shipment data here, so their completion is undetermined and their
// dates are not used. Project 1 reports its own 4 days rather than the contract's 3.
void TestContractRules::annotation_of_stored_records_flags_nothing()
{
    Contract soon;
    soon.project_id = 1;
    soon.contract_number = QStringLiteral("0373000012324000001");
    soon.date_end = kToday.addDays(3);
    soon.status = statuses::EXECUTING;
    soon.contract_price = 250000.0;
    // Copies the first contract and moves its end from date_end to deadline, to show that a
    // deadline of 1 day does not feed the annotation either.
    Contract deadline_only = soon;
    deadline_only.project_id = 2;
    deadline_only.date_end.reset();
    deadline_only.deadline = kToday.addDays(1);

    const QList<Project> out = mark_projects_with_expiring_contracts(
        { project(1, statuses::EXECUTING, 4), project(2, statuses::EXECUTING), project(3, statuses::NEW, 2) },
        QList<Contract> { soon, deadline_only }, 7, kToday);

    for (const Project &p : out) {
        QCOMPARE(p.expiring_soon, std::optional<bool>(false));
        QCOMPARE(p.fully_shipped_contract, std::optional<bool>(false));
    }
    QCOMPARE(out[0].contract_days_left, std::optional<int>(4));
    QCOMPARE(out[1].contract_days_left, std::optional<int>());
    // Neither of the last two gets a count: project 2 has no deadline of its own, and project 3
    // has one, but its status is NEW.
    QCOMPARE(out[2].contract_days_left, std::optional<int>());
}

void TestContractRules::annotation_leaves_the_shared_list_untouched()
{
    // The project store hands every reader the same immutable list.
    const auto snapshot = std::make_shared<const QList<Project>>(
        QList<Project> { project(1, statuses::EXECUTING, 3), project(2, statuses::NEW) });
    const QList<Contract> no_contracts;

    const QList<Project> out = mark_projects_with_expiring_contracts(*snapshot, no_contracts, 7, kToday);

    QCOMPARE(out.size(), 2);
    for (const Project &p : out)
        QVERIFY(annotated(p));
    QCOMPARE(out[0].contract_days_left, std::optional<int>(3));
    // QList shares its storage between copies until one is written to. Different addresses show
    // that the annotations went into storage of their own.
    QVERIFY(out.constData() != snapshot->constData());
    // All three annotation fields must still be empty in the original, since its readers would
    // otherwise see results worked out for one caller.
    for (const Project &p : *snapshot) {
        QVERIFY(!p.expiring_soon.has_value());
        QVERIFY(!p.contract_days_left.has_value());
        QVERIFY(!p.fully_shipped_contract.has_value());
    }
}

// QColor works without a GUI application, so the suite can run with no display. The .moc include
// after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestContractRules)
#include "tst_contract_rules.moc"
