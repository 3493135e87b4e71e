/*
 * Checks how a list of projects appears in a table model and how a sort proxy orders it. Small
 * helpers build projects with predictable ids and dates, and each test puts them into its own
 * model, so no state passes from one test to the next. Sort tests attach the proxy to the model
 * and read the order back through the source rows. Slots ending in _data fill the rows for the
 * slot of the same name. Tests that depend on the date inject a day through set_today_provider,
 * which keeps their results apart from the real clock.
 */
#include "modules/contracts/contract_rules.h"
#include "modules/project/project_statuses.h"
#include "modules/project/view/project_table_model.h"

#include <QAbstractItemModelTester>
#include <QBrush>
#include <QLocale>
#include <QTest>
#include <QTimeZone>

using namespace vy;
using Col = ProjectTableModel::Column;

namespace {

QDateTime at(int day, int hour, int offset_hours = 3)
{
    // QTimeZone takes its offset in seconds east of UTC, so the default of 3 hours becomes 10800.
    return QDateTime(QDate(2025, 10, day), QTime(hour, 0), QTimeZone(offset_hours * 3600));
}

// A project named by its number, created on the given October day.
Project project(const QString &number, int created_day = 1)
{
    Project p;
    // The id joins the day and the length of the number: "b" on day 2 gives 201, "20" on day 20
    // gives 2002. Numbers of equal length on the same day share an id, so a test that looks rows
    // up by id has to vary the day.
    p.id = created_day * 100 + number.size();
    p.number = number;
    // With this status a project gets no deadline mark, which makes it the quiet counterpart of
    // submitting().
    p.status = statuses::PREPARING_AUCTION;
    p.created_at = QDateTime(QDate(2025, 9, created_day), QTime(12, 0), Qt::UTC);
    return p;
}

// The numbers of the rows in the proxy's order.
QStringList order(const ProjectSortProxy &proxy, const ProjectTableModel &model)
{
    // Proxy rows are mapped back to source rows before the project is read, so the result shows
    // the sort itself and does not depend on any cell's text.
    QStringList out;
    for (int r = 0; r < proxy.rowCount(); ++r)
        out << model.project_at(proxy.mapToSource(proxy.index(r, 0)).row())->number;
    return out;
}

// A project in "Подать заявку" whose submission ends on Monday 13 October
// 2025: its deadline is Friday the 10th, the warning day Thursday the 9th.
Project submitting()
{
    Project p = project(QStringLiteral("hot"));
    p.status = statuses::NEW;
    // The weekend matters here: one calendar day before Monday is Sunday the 12th, so a rule
    // counting calendar days would give other results than one counting working days.
    p.submission_end = at(13, 10);
    return p;
}

} // namespace

// Lets a whole project list travel in a QVariant, which the "projects" column of the sorting test
// relies on. The macro has to stand outside any namespace, hence the full type name.
Q_DECLARE_METATYPE(QList<vy::Project>)

class TestProjectTableModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void modelContractAndReset()
    {
        ProjectTableModel model({ project("a", 1), project("b", 2) });
        // Both testers stay attached for the whole test, so they also check the signals sent
        // during the two updates below and report a breach as a test failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        ProjectSortProxy proxy;
        proxy.setSourceModel(&model);
        QAbstractItemModelTester proxy_tester(&proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Sorting is switched on before the updates, so the proxy has to rebuild a real order, not
        // just pass rows through.
        proxy.sort(Col::COL_NUMBER, Qt::DescendingOrder);

        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.columnCount(), 12);
        QCOMPARE(model.row_of(project("b", 2).id), 1);

        // Counts full resets: replacing 2 rows with 20 must arrive as a single modelReset.
        int resets = 0;
        connect(&model, &QAbstractItemModel::modelReset, this, [&] { ++resets; });
        QList<Project> many;
        for (int i = 1; i <= 20; ++i)
            many << project(QString::number(i), i);
        model.update_projects(many);
        QCOMPARE(resets, 1);
        QCOMPARE(model.rowCount(), 20);
        QCOMPARE(model.project_at(19)->number, QStringLiteral("20"));
        QCOMPARE(model.row_of(project("20", 20).id), 19);
        // Lookups outside the data give an empty result: an unknown id, and the rows on either
        // side of the valid range 0 to 19.
        QVERIFY(!model.row_of(424242));
        QVERIFY(!model.project_at(20));
        QVERIFY(!model.project_at(-1));
        QVERIFY(!model.data(QModelIndex()).isValid());
        QVERIFY(!model.data(model.index(0, 2), Qt::ToolTipRole).isValid());

        // An empty list is a valid update, and the sorted proxy must follow it down to zero rows.
        model.update_projects({});
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(proxy.rowCount(), 0);
    }

    void headers()
    {
        ProjectTableModel model({ project("a"), project("b") });
        // Position in this list is the column number. The twelve entries fill sections 0 to 11, so
        // section 12 below is the first one past the end.
        const QStringList expected { "!", "Статус", "№ закупки", "Режим", "Наименование заказчика", "ИНН",
            "Наименование закупки", "Окончание подачи", "Дата процедуры", "Площадка", "НМЦК", "Добавлен" };
        for (int c = 0; c < expected.size(); ++c) {
            QCOMPARE(model.headerData(c, Qt::Horizontal).toString(), expected.at(c));
            QVERIFY(!model.headerData(c, Qt::Horizontal, Qt::ToolTipRole).isValid());
        }
        QVERIFY(!model.headerData(12, Qt::Horizontal).isValid());
        // Row numbers are the 1-based positions in the list and travel with
        // their rows through the sort.
        ProjectSortProxy proxy;
        proxy.setSourceModel(&model);
        proxy.sort(Col::COL_NUMBER, Qt::DescendingOrder);
        // Descending order puts "b" on top. It is source row 1, so its header still reads 2.
        QCOMPARE(proxy.headerData(0, Qt::Vertical).toInt(), 2);
        QCOMPARE(proxy.headerData(1, Qt::Vertical).toInt(), 1);
    }

    // Each row names a field to fill, the column that shows it, the expected display text and the
    // expected sort key under Qt::UserRole. An invalid sort key means the value counts as absent.
    void cellTexts_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QVariant>("sortValue");

        QTest::newRow("status label") << int(Col::COL_STATUS) << "status" << QVariant(statuses::WON_SIGNING)
                                      << statuses::WON_SIGNING << QVariant(statuses::WON_SIGNING.toLower());
        QTest::newRow("unknown status as stored")
            << int(Col::COL_STATUS) << "status" << QVariant(QStringLiteral("Черновик")) << "Черновик"
            << QVariant(QStringLiteral("черновик"));
        QTest::newRow("text lower-cased")
            << int(Col::COL_CUSTOMER_NAME) << "customer_name" << QVariant(QStringLiteral("ГБУЗ «Больница»"))
            << "ГБУЗ «Больница»" << QVariant(QStringLiteral("гбуз «больница»"));
        QTest::newRow("empty text") << int(Col::COL_PLATFORM) << "platform" << QVariant(QString()) << "" << QVariant();
        // The time is shown as written in its own offset: 10:00 at +05:00 stays 10:00 and is not
        // converted to local time or UTC.
        QTest::newRow("date-time in its own offset")
            << int(Col::COL_SUBMISSION_END) << "submission_end" << QVariant(at(13, 10, 5)) << "13.10.2025 10:00"
            << QVariant(at(13, 10, 5));
        QTest::newRow("no procedure time")
            << int(Col::COL_TENDER_DATE) << "tender_date" << QVariant() << "" << QVariant();
        // Text that is no date-time is still shown unchanged, but has no sort key, so it sorts
        // together with the empty dates.
        QTest::newRow("unreadable date-time text")
            << int(Col::COL_TENDER_DATE) << "tender_date" << QVariant(QStringLiteral("после 10:00")) << "после 10:00"
            << QVariant();
    }

    void cellTexts()
    {
        QFETCH(int, column);
        QFETCH(QString, field);
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        QFETCH(QVariant, sortValue);
        Project p = project("a");
        // The two date fields are assigned as QVariant because they may hold a date-time, plain
        // text or nothing. Other fields go through set(), whose result is checked.
        if (field == QLatin1String("submission_end"))
            p.submission_end = value;
        else if (field == QLatin1String("tender_date"))
            p.tender_date = value;
        else
            QVERIFY(p.set(field, value));
        ProjectTableModel model({ p });
        const QModelIndex index = model.index(0, column);
        QCOMPARE(index.data().toString(), text);
        QCOMPARE(index.data(Qt::UserRole), sortValue);
        QCOMPARE(index.data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft | Qt::AlignVCenter));
        // The mark column is centred, while the columns in the data rows are left-aligned.
        QCOMPARE(model.index(0, Col::COL_HOT).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
    }

    void money_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown"); // "_" stands for the locale's group separator
        QTest::addColumn<double>("sortValue");
        // Display rounds to two decimals, so 12345.678 shows as 12_345,68, while the sort key
        // keeps the third decimal.
        QTest::newRow("comma and spaces") << "12 345,678"
                                          << "12_345,68" << 12345.678;
        // No-break spaces are accepted as group separators, and a dot works as the decimal mark
        // just like the comma above.
        QTest::newRow("no-break spaces") << "1\u00a0234\u00a0567.8"
                                         << "1_234_567,80" << 1234567.8;
        QTest::newRow("plain") << "150000.50"
                               << "150_000,50" << 150000.5;
        QTest::newRow("small") << "999"
                               << "999,00" << 999.0;
        QTest::newRow("negative") << "-1500"
                                  << "-1_500,00" << -1500.0;
        QTest::newRow("padded") << "  42  "
                                << "42,00" << 42.0;
        // A price without a number shows as blank but sorts as zero, unlike empty texts and dates,
        // which have no key.
        QTest::newRow("words") << "по запросу"
                               << "" << 0.0;
        QTest::newRow("empty") << ""
                               << "" << 0.0;
        // Twenty significant digits exceed a double, whose neighbours are 2 apart at this size, so
        // going through one would show ...568,00. The tie .885 ends on the even digit, ,88. The
        // sort key may be a double, since the expected literal is rounded the same way.
        QTest::newRow("digits a double would lose") << "12345678901234567.885"
                                                    << "12_345_678_901_234_567,88" << 12345678901234567.885;
    }

    void money()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QFETCH(double, sortValue);
        Project p = project("a");
        p.nmck = stored;
        ProjectTableModel model({ p });
        // The separator is taken from Qt's locale data at run time, so the expected text holds
        // whichever space character that data uses.
        const QString separator = QLocale(QLocale::Russian, QLocale::Russia).groupSeparator();
        QCOMPARE(model.index(0, Col::COL_NMCK).data().toString(), QString(shown).replace('_', separator));
        QCOMPARE(model.index(0, Col::COL_NMCK).data(Qt::UserRole).toDouble(), sortValue);
    }

    void sortingPutsAbsentLast_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QList<Project>>("projects");
        QTest::addColumn<QStringList>("ascending");

        // These four projects are changed in place between the rows below. Each newRow stores its
        // own copy of the list, so a field has to be set before the row that uses it, and later
        // changes leave earlier rows alone. Project c gets no name, so it comes last in the first
        // row.
        Project a = project("a", 1), b = project("b", 2), c = project("c", 3), d = project("d", 4);
        a.name = QStringLiteral("яблоки");
        b.name = QStringLiteral("Апельсины");
        d.name = QStringLiteral("бананы");
        QTest::newRow("text ignores case, empty last")
            << int(Col::COL_NAME) << QList<Project> { a, b, c, d } << QStringList { "b", "d", "a", "c" };

        // 10:00 at +05:00 is earlier than 07:00 at UTC.
        a.submission_end = at(13, 10, 5);
        b.submission_end = QVariant();
        // Clock times alone would put c, at 07:00, before a, at 10:00, so this pair tells the two
        // ways of comparing apart.
        c.submission_end = at(13, 7, 0);
        d.submission_end = at(1, 23);
        QTest::newRow("date-times by the instant, none last")
            << int(Col::COL_SUBMISSION_END) << QList<Project> { a, b, c, d } << QStringList { "d", "a", "c", "b" };

        // The values order as -1, 0, 9999.99, 12345.678. Compared as text, "12 345,678" would come
        // before "9999.99".
        a.nmck = QStringLiteral("12 345,678");
        b.nmck = QStringLiteral("по запросу");
        c.nmck = QStringLiteral("9999.99");
        d.nmck = QStringLiteral("-1");
        QTest::newRow("price by value, words as zero")
            << int(Col::COL_NMCK) << QList<Project> { a, b, c, d } << QStringList { "d", "b", "c", "a" };

        QTest::newRow("created oldest first")
            << int(Col::COL_CREATED_AT) << QList<Project> { c, a, d, b } << QStringList { "a", "b", "c", "d" };
        // Project f shares its creation time with b and stands before it in the list, so the tie
        // must leave f first. The undated e moves from first place to last.
        Project undated = project("e", 1), same_day = project("f", 2);
        undated.created_at = QDateTime();
        QTest::newRow("created, none last, equal ones in model order")
            << int(Col::COL_CREATED_AT) << QList<Project> { undated, same_day, c, b, a, d }
            << QStringList { "a", "f", "b", "c", "d", "e" };

        // Order follows the status text and not the stage of work, so NEW comes after EXECUTING
        // here. The empty status goes last.
        a.status = QStringLiteral("Архив");
        b.status = QString();
        c.status = statuses::NEW;
        d.status = statuses::EXECUTING;
        QTest::newRow("status by stored text")
            << int(Col::COL_STATUS) << QList<Project> { a, b, c, d } << QStringList { "a", "d", "c", "b" };
    }

    void sortingPutsAbsentLast()
    {
        QFETCH(int, column);
        QFETCH(QList<Project>, projects);
        QFETCH(QStringList, ascending);
        ProjectTableModel model(projects);
        ProjectSortProxy proxy;
        proxy.setSourceModel(&model);
        proxy.sort(column, Qt::AscendingOrder);
        QCOMPARE(order(proxy, model), ascending);
    }

    // An empty background stands for a row without any colours. "critical" selects the project
    // from submitting(), viewed on its warning day.
    void rowColours_data()
    {
        QTest::addColumn<bool>("critical");
        QTest::addColumn<bool>("expiring");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("text");
        QTest::newRow("critical") << true << false << "#ffecec"
                                  << "#b01717";
        QTest::newRow("critical wins over expiring") << true << true << "#ffecec"
                                                     << "#b01717";
        QTest::newRow("expiring contract") << false << true << EXPIRING_ROW_BG << EXPIRING_ROW_TEXT;
        QTest::newRow("plain row") << false << false << ""
                                   << "";
    }

    void rowColours()
    {
        QFETCH(bool, critical);
        QFETCH(bool, expiring);
        QFETCH(QString, background);
        QFETCH(QString, text);
        Project p = critical ? submitting() : project("calm");
        p.expiring_soon = expiring;
        ProjectTableModel model({ p });
        // Pinned to the warning day, 9 October, so the project from submitting() is critical and
        // the calm one is not, whenever the test runs.
        model.set_today_provider([] { return QDate(2025, 10, 9); });
        // Colours belong to the whole row, so each column must return the same pair.
        for (int c = 0; c < model.columnCount(); ++c) {
            const QVariant bg = model.index(0, c).data(Qt::BackgroundRole);
            const QVariant fg = model.index(0, c).data(Qt::ForegroundRole);
            if (background.isEmpty()) {
                // A plain row returns no brush at all, which leaves the colours to the view.
                QVERIFY(!bg.isValid() && !fg.isValid());
                continue;
            }
            QCOMPARE(bg.value<QBrush>().color(), QColor(background));
            QCOMPARE(fg.value<QBrush>().color(), QColor(text));
        }
    }

    // The mark shows on the warning day, goes out on the deadline itself and returns once the
    // deadline has passed.
    void deadlineMarkFollowsTheDay_data()
    {
        QTest::addColumn<QDate>("today");
        QTest::addColumn<bool>("marked");
        QTest::newRow("two working days before") << QDate(2025, 10, 8) << false;
        QTest::newRow("the working day before the deadline") << QDate(2025, 10, 9) << true;
        QTest::newRow("the deadline itself") << QDate(2025, 10, 10) << false;
        QTest::newRow("after the deadline") << QDate(2025, 10, 11) << true;
    }

    void deadlineMarkFollowsTheDay()
    {
        QFETCH(QDate, today);
        QFETCH(bool, marked);
        // Starts well before the warning day. The provider captures this variable by reference, so
        // assigning to it moves the model's day.
        QDate day(2025, 10, 1);
        ProjectTableModel model({ submitting() });
        model.set_today_provider([&day] { return day; });
        const QModelIndex hot = model.index(0, Col::COL_HOT);
        // This first read makes the model work out the mark for 1 October; a result wrongly
        // carried over to the new day would then show up below.
        QCOMPARE(hot.data().toString(), QString());
        // Kept per row for its day: a new day needs no reload.
        day = today;
        QCOMPARE(hot.data().toString(), marked ? QStringLiteral("!") : QString());
        // The sort key is 1 for marked and 0 for unmarked, so ascending order puts marked rows at
        // the bottom.
        QCOMPARE(hot.data(Qt::UserRole).toInt(), marked ? 1 : 0);
        QCOMPARE(hot.data(Qt::BackgroundRole).isValid(), marked);
    }

    // The mark column's keys are made once per list and day: sorted again
    // on a new day, the marked rows are that day's.
    void markOrderFollowsTheDay()
    {
        QDate day(2025, 10, 8);
        ProjectTableModel model({ submitting(), project("calm") });
        model.set_today_provider([&day] { return day; });
        ProjectSortProxy proxy;
        proxy.setSourceModel(&model);
        proxy.sort(Col::COL_HOT, Qt::AscendingOrder);
        // On the 8th both keys are 0, so the rows keep the model's order.
        QCOMPARE(order(proxy, model), (QStringList { "hot", "calm" }));
        day = QDate(2025, 10, 9);
        // Moving the day sends no signal, so the proxy has to be told to sort again. Now "hot" has
        // key 1 and falls below "calm" with key 0.
        proxy.invalidate();
        QCOMPARE(order(proxy, model), (QStringList { "calm", "hot" }));
        // Neither is marked on the deadline itself: the model's order again.
        day = QDate(2025, 10, 10);
        proxy.invalidate();
        QCOMPARE(order(proxy, model), (QStringList { "hot", "calm" }));
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so its moc file is included after it.
QTEST_MAIN(TestProjectTableModel)
#include "tst_project_table_model.moc"
