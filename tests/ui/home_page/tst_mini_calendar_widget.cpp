// The mini calendar over a real month view: which days of the shown month are
// marked and how, today's formats and frame, the day tooltip of a click, the
// double click that asks for the full calendar and the re-marking of another
// month.

#include "home_page_test_support.h"
#include "modules/ui/tooltip_helpers.h"
#include "ui/home_page/calendar_data_provider.h"
#include "ui/home_page/mini_calendar_widget.h"

#include <QSignalSpy>
#include <QTableView>
#include <QTest>

using vy::CalendarDataProvider;
using vy::MiniCalendarWidget;
using vy::test::project;

namespace {

// Each date plays one role, so a failed comparison names the rule that broke. 1 April 2026 is a
// Wednesday and shares a week row with 30 and 31 March, so March's page paints it although it
// belongs to April.
const QDate kStart(2026, 3, 5);
const QDate kDeadline(2026, 3, 20);
const QDate kSubmission(2026, 3, 10);
const QDate kNextMonthStart(2026, 4, 1);

// A month view with a start and a deadline in March, a submission end that
// must not be marked, and a start on 1 April, which March's grid also shows.
struct Fixture {
    // The order of these members matters: the provider is built from the page's address and the
    // mini calendar is given the provider's. Destruction runs backwards, so nothing outlives what
    // it points to.
    vy::test::MonthViewPage page;
    CalendarDataProvider provider { &page };
    MiniCalendarWidget mini;

    explicit Fixture(const QDate &today)
    {
        const vy::Project a = project(1, QStringLiteral("0373100000126000001"), QStringLiteral("Поставка бумаги"));
        const vy::Project b = project(2, QStringLiteral("0373100000126000002"), QStringLiteral("Ремонт"));
        // The first map holds starts and the second deadlines. Project b stands in both: its
        // deadline falls in March, its start in April.
        page.view->set_projects({ { kStart, { a } }, { kNextMonthStart, { b } } }, { { kDeadline, { b } } });
        page.view->set_tender_dates({ { kSubmission, { a } } }, {}, {});
        // The fixed day replaces the system date before the provider brings in any data, so
        // results don't depend on when the test runs. It is captured by value because the stored
        // function outlives the constructor's reference argument.
        mini.set_today_provider([today] { return today; });
        mini.calendar()->setCurrentPage(2026, 3);
        // Attached last, when the view's data and the shown month are already set. Data changed
        // after this point need the provider's invalidate_cache() to reach the marks.
        mini.set_data_provider(&provider);
        mini.resize(360, 260);
    }

    // Returns the outcome instead of checking it here: a QVERIFY inside a helper would leave only
    // the helper, and the test would go on.
    bool show()
    {
        mini.show();
        return QTest::qWaitForWindowExposed(&mini);
    }
    QWidget *grid() const { return mini.calendar()->grid()->viewport(); }
    // Gives viewport coordinates, so clicks must go to grid(). It is meaningful only for a day on
    // the shown page, as other days have an empty cell.
    QPoint centre(const QDate &day) const { return mini.calendar()->painted_cell(day).center(); }
    std::optional<QString> tooltip() const { return mini.tooltip()->shown_text(); }
};

// Compares chosen visible properties rather than whole formats, so an extra property doesn't fail
// a test. The underline colour is left out; formats() checks it for the marked format.
bool same_format(const QTextCharFormat &a, const QTextCharFormat &b)
{
    return a.background() == b.background() && a.foreground() == b.foreground() && a.fontWeight() == b.fontWeight()
        && a.fontUnderline() == b.fontUnderline() && a.underlineStyle() == b.underlineStyle();
}

} // namespace

class TestMiniCalendarWidget : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void formats();
    void marksOfTheShownMonth_data();
    void marksOfTheShownMonth();
    void todayFrame();
    void clickShowsTheDaysProjects();
    void doubleClickAsksForTheCalendar();
    void anotherMonthRemarksAndHidesTheTooltip();
    void nothingWithoutProvider();
};

void TestMiniCalendarWidget::formats()
{
    const QTextCharFormat marked = MiniCalendarWidget::marked_format();
    QCOMPARE(marked.background().color(), QColor(QStringLiteral("#E5EEFF")));
    QCOMPARE(marked.foreground().color(), QColor(QStringLiteral("#4C82F7")));
    QCOMPARE(marked.fontWeight(), int(QFont::Bold));
    QCOMPARE(marked.underlineStyle(), QTextCharFormat::SingleUnderline);
    QCOMPARE(marked.underlineColor(), QColor(QStringLiteral("#4C82F7")));

    const QTextCharFormat today_marked = MiniCalendarWidget::today_marked_format();
    QCOMPARE(today_marked.background().color(), QColor(QStringLiteral("#dce8ff")));
    QCOMPARE(today_marked.foreground().color(), QColor(QStringLiteral("#0f3b8f")));
    QCOMPARE(today_marked.fontWeight(), int(QFont::DemiBold));
    // A marked today differs from other marked days by having no underline, besides its own
    // colours and weight.
    QVERIFY(!today_marked.fontUnderline());

    const QTextCharFormat today = MiniCalendarWidget::today_format();
    QCOMPARE(today.background().color(), QColor(QStringLiteral("#fff4cc")));
    QCOMPARE(today.foreground().color(), QColor(QStringLiteral("#6b4d00")));
    QCOMPARE(today.fontWeight(), int(QFont::Bold));
}

// The rows cover today as an ordinary day of March, as the start day itself, and outside the shown
// month.
void TestMiniCalendarWidget::marksOfTheShownMonth_data()
{
    QTest::addColumn<QDate>("today");
    QTest::addColumn<bool>("todayMarked");
    QTest::newRow("today not marked") << QDate(2026, 3, 12) << false;
    QTest::newRow("today marked") << kStart << true;
    QTest::newRow("today in another month") << QDate(2026, 6, 1) << false;
}

// The window isn't shown here: marks and formats must be in place without any painting.
void TestMiniCalendarWidget::marksOfTheShownMonth()
{
    QFETCH(QDate, today);
    QFETCH(bool, todayMarked);
    Fixture f(today);

    QCOMPARE(f.mini.marked_days(), (QSet<QDate> { kStart, kDeadline }));
    vy::MiniCalendarControl *calendar = f.mini.calendar();
    for (const QDate &day : { kStart, kDeadline }) {
        // In the row where today is 5 March, the start expects the combined format and the
        // deadline the plain one; in the other rows both expect the plain one.
        const QTextCharFormat expected
            = day == today ? MiniCalendarWidget::today_marked_format() : MiniCalendarWidget::marked_format();
        QVERIFY2(same_format(calendar->dateTextFormat(day), expected), qPrintable(day.toString()));
    }
    // NoBrush is the background of a format nobody set, so it proves the day was left alone.
    QCOMPARE(calendar->dateTextFormat(kSubmission).background().style(), Qt::NoBrush);
    QCOMPARE(calendar->dateTextFormat(kNextMonthStart).background().style(), Qt::NoBrush);
    // Only the 12 March row gets here; the marked today was already checked in the loop.
    if (today.month() == 3 && !todayMarked)
        QVERIFY(same_format(calendar->dateTextFormat(today), MiniCalendarWidget::today_format()));
    if (today.month() != 3)
        QCOMPARE(calendar->dateTextFormat(today).background().style(), Qt::NoBrush);
}

void TestMiniCalendarWidget::todayFrame()
{
    const QDate today(2026, 3, 12);
    Fixture f(today);
    QVERIFY(f.show());
    const QImage image = f.grid()->grab().toImage();
    const QRect cell = f.mini.calendar()->painted_cell(today);
    QVERIFY(!cell.isEmpty());
    const QPoint left_edge(cell.left() + 1, cell.center().y());
    // The cell is in logical pixels, the grabbed image in device pixels. At a ratio of 2, the
    // point (11, 40) is read at (22, 80).
    QCOMPARE(image.pixelColor(left_edge * image.devicePixelRatio()), vy::CalendarWidget::TODAY_BORDER);
    const QRect other = f.mini.calendar()->painted_cell(kSubmission);
    QVERIFY(image.pixelColor(QPoint(other.left() + 1, other.center().y())) != vy::CalendarWidget::TODAY_BORDER);
}

void TestMiniCalendarWidget::clickShowsTheDaysProjects()
{
    Fixture f(QDate(2026, 3, 12));
    QVERIFY(f.show());

    QTest::mouseClick(f.grid(), Qt::LeftButton, {}, f.centre(kStart));
    // The tooltip may appear only after the click has returned, hence the wait.
    QTRY_VERIFY(f.tooltip().has_value());
    QCOMPARE(
        *f.tooltip(), QStringLiteral("Стикеры на 05.03.2026:\n• Старт проекта 0373100000126000001 — Поставка бумаги"));
    vy::TooltipPopup *popup = f.mini.tooltip()->popup();
    QVERIFY(popup && popup->isVisible());
    QVERIFY(popup->width() <= MiniCalendarWidget::TOOLTIP_MAX_WIDTH);

    // A day with only a submission end hides it.
    QTest::mouseClick(f.grid(), Qt::LeftButton, {}, f.centre(kSubmission));
    QVERIFY(!f.tooltip().has_value());
    // Gives a delayed tooltip time to appear, so that the second check also catches a late one.
    QTest::qWait(20);
    QVERIFY(!f.tooltip().has_value());
}

void TestMiniCalendarWidget::doubleClickAsksForTheCalendar()
{
    Fixture f(QDate(2026, 3, 12));
    QVERIFY(f.show());
    QSignalSpy asked(&f.mini, &MiniCalendarWidget::openCalendarRequested);

    QTest::mouseClick(f.grid(), Qt::LeftButton, {}, f.centre(kSubmission));
    QTest::mouseDClick(f.grid(), Qt::LeftButton, {}, f.centre(kSubmission));
    // The day has a submission end but no mark, so even a double click asks for nothing.
    QCOMPARE(asked.size(), 0);

    QTest::mouseClick(f.grid(), Qt::LeftButton, {}, f.centre(kDeadline));
    // The tooltip must be up before the double click, or its absence afterwards would prove
    // nothing.
    QTRY_VERIFY(f.tooltip().has_value());
    QTest::mouseDClick(f.grid(), Qt::LeftButton, {}, f.centre(kDeadline));
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().first().toDate(), kDeadline);
    QVERIFY(!f.tooltip().has_value());

    // Enter on the selected day does the same.
    QTest::keyClick(f.mini.calendar()->grid(), Qt::Key_Return);
    // The count goes from 1 to 2 without another click: the key acts on the day the mouse left
    // selected.
    QCOMPARE(asked.size(), 2);
}

void TestMiniCalendarWidget::anotherMonthRemarksAndHidesTheTooltip()
{
    Fixture f(QDate(2026, 3, 12));
    QVERIFY(f.show());
    QTest::mouseClick(f.grid(), Qt::LeftButton, {}, f.centre(kStart));
    QTRY_VERIFY(f.tooltip().has_value());

    f.mini.calendar()->showNextMonth();
    QVERIFY(!f.tooltip().has_value());
    QCOMPARE(f.mini.marked_days(), QSet<QDate> { kNextMonthStart });
    // Leaving March must also clear its formats, not just replace the set of marked days.
    QCOMPARE(f.mini.calendar()->dateTextFormat(kStart).background().style(), Qt::NoBrush);
    QVERIFY(same_format(f.mini.calendar()->dateTextFormat(kNextMonthStart), MiniCalendarWidget::marked_format()));
    QVERIFY(f.mini.calendar()->painted_cell(kStart).isEmpty());

    // New data reach the marks only when the provider's cache is dropped.
    f.page.view->set_projects({ { QDate(2026, 4, 9), { project(3, QStringLiteral("3"), {}) } } }, {});
    // The view already holds 9 April, yet the mark stays on 1 April.
    QCOMPARE(f.mini.marked_days(), QSet<QDate> { kNextMonthStart });
    f.provider.invalidate_cache();
    // Dropping the cache re-marks the shown month at once, with no page change, and the old mark
    // goes.
    QCOMPARE(f.mini.marked_days(), QSet<QDate> { QDate(2026, 4, 9) });
}

void TestMiniCalendarWidget::nothingWithoutProvider()
{
    // The page has a project on 5 March but is never linked to the mini calendar, so the clicks
    // below land on a day that would otherwise be marked.
    vy::test::MonthViewPage page;
    page.view->set_projects({ { kStart, { project(1, QStringLiteral("1"), {}) } } }, {});
    MiniCalendarWidget mini;
    mini.calendar()->setCurrentPage(2026, 3);
    mini.resize(360, 260);
    mini.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mini));
    QSignalSpy asked(&mini, &MiniCalendarWidget::openCalendarRequested);
    QWidget *grid = mini.calendar()->grid()->viewport();
    const QPoint at = mini.calendar()->painted_cell(kStart).center();

    QVERIFY(mini.marked_days().isEmpty());
    QTest::mouseClick(grid, Qt::LeftButton, {}, at);
    QTest::mouseDClick(grid, Qt::LeftButton, {}, at);
    QTest::qWait(20);
    QVERIFY(!mini.tooltip()->shown_text().has_value());
    QCOMPARE(asked.size(), 0);
}

// The test class is declared in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(TestMiniCalendarWidget)
#include "tst_mini_calendar_widget.moc"
