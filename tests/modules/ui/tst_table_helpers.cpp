/*
 * Exercises the table helpers against real, mostly shown table views: fitting column widths to the
 * viewport, bounding drags, tool tips for cut text, sorting on demand and cell painting. A typical
 * case builds a table and model, attaches a controller or delegate, shows the table, triggers one
 * action and compares section sizes, tips or pixels with values worked out by hand. Width cases
 * depend on order: the table must be exposed at a known width before apply() runs, because a
 * hidden or too narrow table keeps its widths. A counting model shows when cells are read again,
 * and a delegate that leaves painting to the style provides the reference picture.
 */
#include "modules/ui/table_helpers.h"
#include "modules/ui/sorting_proxy.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QFontMetrics>
#include <QHeaderView>
#include <QHelpEvent>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QToolTip>
#include <algorithm>
#include <functional>
#include <memory>

using namespace vy;

// Lets a vector of specs travel through a QVariant, which addColumn and QFETCH need for the
// "specs" column. The macro specialises a Qt template, so it has to stay at global scope, outside
// the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<vy::ColumnSpec>)

namespace {

// The title in the spec stays empty. The texts that get measured are set on the model's header
// instead.
ColumnSpec col(int min_width, int max_width, bool stretch = false)
{
    return ColumnSpec { QString(), min_width, max_width, stretch };
}

// A table whose viewport is exactly as wide as the table, so cases can name
// the viewport width directly.
struct Fixture {
    // Declared before the table so that it is destroyed after it, and the view never outlives the
    // model it shows.
    QStandardItemModel model;
    QTableView table;

    explicit Fixture(int columns, int rows = 1)
        : model(rows, columns)
    {
        // Without labels the model would number its columns, and those digits would add to the
        // measured width. Empty labels leave the padding alone, so the cases can work with round
        // numbers.
        model.setHorizontalHeaderLabels(QStringList(columns, QString()));
        table.setObjectName("fittedTable");
        // A frame, a row header or a vertical scroll bar would each take pixels from the viewport.
        // With all three gone, resizing the table to 320 gives a viewport of 320.
        table.setFrameShape(QFrame::NoFrame);
        table.verticalHeader()->hide();
        table.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table.setModel(&model);
    }

    // Waits until the window is really on screen, since fitting depends on the table being
    // visible. The width check then catches a platform or style that takes pixels for itself,
    // which would make the expected widths meaningless.
    void show(int viewport_width)
    {
        table.resize(viewport_width, 300);
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&table));
        QCOMPARE(table.viewport()->width(), viewport_width);
    }

    // Reads the sizes the header really uses, in model column order. They can exceed what a spec
    // allows: a column with max_width 16 is still drawn at the header's minimum of 24.
    QList<int> widths() const
    {
        QList<int> out;
        for (int i = 0; i < model.columnCount(); ++i)
            out << table.horizontalHeader()->sectionSize(i);
        return out;
    }
};

// Counts the cells read for their text.
class CountingModel : public QStandardItemModel {
public:
    using QStandardItemModel::QStandardItemModel;
    mutable int display_reads = 0;

    // Header texts come from headerData() and are not counted here. Painting reads cells through
    // this method too, so a test has to zero the counter right before the call it wants to
    // observe.
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role == Qt::DisplayRole)
            ++display_reads;
        return QStandardItemModel::data(index, role);
    }
};

// The same delegate with every cell painted by the style whole: what the
// delegate's own text drawing must look like.
class StylePaintedDelegate : public ElidingItemDelegate {
public:
    using ElidingItemDelegate::ElidingItemDelegate;

    // Skips the direct base class and calls its parent, so the text is drawn by the style.
    // Everything else is inherited, which leaves painting as the one difference between the two
    // pictures.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
    }
};

// What a table shows through the given delegate.
QImage painted_with(QTableView &table, QStyledItemDelegate *delegate)
{
    // The view does not take ownership of the delegate, so the caller keeps it alive for as long
    // as the table may paint with it.
    table.setItemDelegate(delegate);
    return table.grab().toImage();
}

} // namespace

class TstTableHelpers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs these slots in the order they are declared and feeds each test from the slot of
    // the same name ending in _data. Renaming one of a pair without the other leaves the test
    // without its rows.
    void controllerSetsUpHeader();
    void fitsToViewport_data();
    void fitsToViewport();
    void shrinksDownToMinimumsThenScrolls();
    void measuresHeaderAndSampledRows_data();
    void measuresHeaderAndSampledRows();
    void keepsWidthsWhenNotFittable_data();
    void keepsWidthsWhenNotFittable();
    void refitsOnResizeAndForgetsDrags();
    void boundsUserDrag_data();
    void boundsUserDrag();
    void remeasuresOnlyAfterAChange_data();
    void remeasuresOnlyAfterAChange();
    void measuresHiddenTableForItsShowing();
    void clampSectionWidth();
    void standardTableView();
    void tooltipOnlyForCutText_data();
    void tooltipOnlyForCutText();
    void showAscendingSortsOnlyRowsOutOfOrder_data();
    void showAscendingSortsOnlyRowsOutOfOrder();
    void paintsCellsAsTheStyleDoes_data();
    void paintsCellsAsTheStyleDoes();
};

void TstTableHelpers::controllerSetsUpHeader()
{
    Fixture f(3);
    // Starts from the opposite of what the controller should set, so the checks below can't pass
    // on Qt's defaults.
    f.table.horizontalHeader()->setStretchLastSection(true);
    f.table.horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    new AdaptiveColumnController(&f.table, { col(50, 100), col(50, 100), col(50, 100) });
    QHeaderView *header = f.table.horizontalHeader();
    QVERIFY(header->sectionsMovable());
    QVERIFY(header->cascadingSectionResizes());
    QVERIFY(!header->stretchLastSection());
    QCOMPARE(header->minimumSectionSize(), HARD_MIN_SECTION_WIDTH);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(header->sectionResizeMode(i), QHeaderView::Interactive);

    QTableView bare; // no model yet: fitting is a no-op
    auto *idle = new AdaptiveColumnController(&bare, { col(50, 100) });
    bare.resize(600, 300);
    bare.show();
    idle->apply();
}

void TstTableHelpers::fitsToViewport_data()
{
    QTest::addColumn<std::vector<ColumnSpec>>("specs");
    QTest::addColumn<int>("viewport");
    QTest::addColumn<QList<int>>("expected");

    // The empty headers measure less than 100, so each column starts at its min_width. That makes
    // 300 of 500 pixels, and the spare 200 all go to the middle column.
    QTest::newRow("spare goes to the stretchable column") << std::vector<ColumnSpec> { col(100, 400),
        col(100, 400, true), col(100, 400) } << 500 << QList<int> { 100, 300, 100 };
    // The sum is 313, which leaves 7 pixels for two columns with 10 pixels of room each. Both
    // shares are 3.5 and round down to 3; the remainders tie, so the last pixel goes to the first
    // column: 104 and 103.
    QTest::newRow("rounding leftover to the lower position") << std::vector<ColumnSpec> { col(100, 110, true),
        col(100, 110, true), col(113, 113) } << 320 << QList<int> { 104, 103, 113 };
    // The stretchable column has no room left, so the spare 100 is split by the others' rooms of
    // 100 and 50. The shares 66.67 and 33.33 round down to 66 and 33, and the leftover pixel goes
    // to the larger remainder: 167 and 133.
    QTest::newRow("stretchable at maximum, rest to the others by room")
        << std::vector<ColumnSpec> { col(100, 100, true), col(100, 200), col(100, 150) } << 400
        << QList<int> { 100, 167, 133 };
    // The maximums add up to 230, so 170 of the 400 pixels stay blank to the right of the last
    // column.
    QTest::newRow("spare nobody can hold stays empty")
        << std::vector<ColumnSpec> { col(100, 120, true), col(100, 110) } << 400 << QList<int> { 120, 110 };
    QTest::newRow("equal sum changes nothing")
        << std::vector<ColumnSpec> { col(160, 400, true), col(160, 400) } << 320 << QList<int> { 160, 160 };
    // The first column is held to 200 although its minimum says 300. With the second at 100, the
    // spare 20 can't go to the stretchable column, which is already at its maximum, so the second
    // grows to 120.
    QTest::newRow("max_width wins over min_width")
        << std::vector<ColumnSpec> { col(300, 200, true), col(100, 400) } << 320 << QList<int> { 200, 120 };
    // The minimums add up to 600 in a view of 500. No column has room to shrink, so the widths
    // stay and the table is 100 pixels too wide.
    QTest::newRow("columns at their minimums give nothing")
        << std::vector<ColumnSpec> { col(400, 500), col(200, 500) } << 500 << QList<int> { 400, 200 };

    // Eight 16-pixel columns sit at their own max_width floor and give nothing;
    // the header still draws them at its minimum section size.
    std::vector<ColumnSpec> mixed { col(200, 400), col(100, 400) };
    QList<int> mixedWidths { 200, 100 };
    for (int i = 0; i < 8; ++i) {
        mixed.push_back(col(0, 16));
        mixedWidths << HARD_MIN_SECTION_WIDTH;
    }
    // The wanted widths are 200 + 100 + 8 * 16 = 428, which is 100 more than the view. Nothing can
    // shrink, and the header draws the small columns at 24, so the sections really take 300 + 192
    // = 492 pixels.
    QTest::newRow("excess 100 over 200 and 100 at their minimums, floors below 24 hold") << mixed << 328 << mixedWidths;

    std::vector<ColumnSpec> many(14, col(100, 100));
    QTest::newRow("excess beyond the minimums is left to the scroll bar") << many << 320 << QList<int>(14, 100);
}

void TstTableHelpers::shrinksDownToMinimumsThenScrolls()
{
    // Empty columns measure as their padding: 200 pixels each.
    Fixture f(2);
    // The last argument replaces the default padding of 16. It gives empty columns a measured
    // width above their minimums, which the shrinking path needs. The first column may go down to
    // 24 despite its min_width of 0, which is where the room of 176 comes from.
    auto *controller = new AdaptiveColumnController(&f.table, { col(0, 500), col(100, 500) }, 200);
    f.show(320);
    controller->apply();
    // Excess 80 over rooms 176 and 100: shares 51 and 28, the leftover pixel
    // to the larger remainder (the second).
    QCOMPARE(f.widths(), (QList<int> { 149, 171 }));
    // The view may update its scroll bars in a posted event, so pending events are delivered
    // before the range is read. The widths add up to exactly 320, which leaves nothing to scroll.
    QCoreApplication::processEvents();
    QCOMPARE(f.table.horizontalScrollBar()->maximum(), 0);

    // Minimums wider than the view: kept, and the view scrolls.
    Fixture g(2);
    // Both columns measure 200, so 70 pixels are too many. The first can give 50 before it reaches
    // its minimum and the second nothing, so the sum stays at 350 in a view of 330.
    auto *narrow = new AdaptiveColumnController(&g.table, { col(150, 500), col(200, 500) }, 200);
    g.show(330);
    narrow->apply();
    QCOMPARE(g.widths(), (QList<int> { 150, 200 }));
    QCoreApplication::processEvents();
    QVERIFY(g.table.horizontalScrollBar()->maximum() > 0);
}

void TstTableHelpers::fitsToViewport()
{
    QFETCH(std::vector<ColumnSpec>, specs);
    QFETCH(int, viewport);
    QFETCH(QList<int>, expected);

    Fixture f(static_cast<int>(specs.size()));
    // No padding is given, so the default of 16 applies. An empty column then measures less than
    // 100, and its starting width in these cases comes from the spec's limits.
    auto *controller = new AdaptiveColumnController(&f.table, specs);
    f.show(viewport);
    controller->apply();
    QCOMPARE(f.widths(), expected);
}

void TstTableHelpers::measuresHeaderAndSampledRows_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QStringList>("cells"); // rows of column 0; "" leaves a cell without a value
    QTest::addColumn<int>("maxWidth");
    QTest::addColumn<QString>("widest"); // the text the width must come from; empty: maxWidth

    QTest::newRow("header wider than cells")
        << "Окончание подачи заявок" << QStringList { "12", "345" } << 1000 << "Окончание подачи заявок";
    QTest::newRow("cell wider than header")
        << "ИНН" << QStringList { "", "ООО «Ромашка и партнёры»", "x" } << 1000 << "ООО «Ромашка и партнёры»";
    // Eighty wide letters need far more than 150 pixels, so the expected width is the limit
    // itself. The empty last value tells the test to use maxWidth.
    QTest::newRow("content wider than max_width")
        << "Заказчик" << QStringList { QString(80, QChar(u'Ж')) } << 150 << QString();

    // Row 120 lies inside the sample and sets the width. Row 220 is much wider but lies past it,
    // so reading too many rows would show up as a wider column.
    QStringList rows(250, "ab");
    rows[120] = "abcdef";
    rows[220] = QString(60, QChar(u'Ш')); // beyond the 200 sampled rows
    QTest::newRow("only the first 200 rows count") << "" << rows << 1000 << "abcdef";
}

void TstTableHelpers::measuresHeaderAndSampledRows()
{
    QFETCH(QString, header);
    QFETCH(QStringList, cells);
    QFETCH(int, maxWidth);
    QFETCH(QString, widest);

    Fixture f(2, static_cast<int>(cells.size()));
    f.model.setHorizontalHeaderLabels({ header, QString() });
    for (int row = 0; row < cells.size(); ++row) {
        // A skipped cell has no item at all, so the controller also meets cells that return no
        // value.
        if (!cells[row].isEmpty())
            f.model.setItem(row, 0, new QStandardItem(cells[row]));
    }
    // The stretchable second column soaks up the spare width, so column 0 shows
    // its preferred width as it is.
    auto *controller = new AdaptiveColumnController(&f.table, { col(0, maxWidth), col(0, 100000, true) });
    f.show(1200);
    controller->apply();

    // The width is the text's advance in the table's font plus the default padding of 16, for
    // header and cell texts alike.
    const int expected = widest.isEmpty() ? maxWidth : QFontMetrics(f.table.font()).horizontalAdvance(widest) + 16;
    // Guards the test itself: with a very wide font the two columns would no longer fit in 1200
    // pixels. Column 0 would then be shrunk, and the comparison would say nothing about measuring.
    QVERIFY(expected < 1200 - 16);
    QCOMPARE(f.table.horizontalHeader()->sectionSize(0), expected);
}

void TstTableHelpers::keepsWidthsWhenNotFittable_data()
{
    QTest::addColumn<int>("viewport");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("changes");

    // The pair 319 and 320 pins the narrowest viewport that is still fitted. The hidden table gets
    // a generous 600, so its visibility is the one reason left to keep the widths.
    QTest::newRow("viewport 319") << 319 << true << false;
    QTest::newRow("viewport 320 fits") << 320 << true << true;
    QTest::newRow("hidden table") << 600 << false << false;
}

void TstTableHelpers::keepsWidthsWhenNotFittable()
{
    QFETCH(int, viewport);
    QFETCH(bool, shown);
    QFETCH(bool, changes);

    Fixture f(2);
    auto *controller = new AdaptiveColumnController(&f.table, { col(100, 400, true), col(100, 400) });
    if (shown) {
        f.show(viewport);
    } else {
        f.table.resize(viewport, 300);
    }
    // 77 lies below both minimums but above 24, so the drag limits let it stand while a fit can't
    // produce it. In the case of 320 the sum is 200 and the stretchable column takes the spare
    // 120, so column 0 moves from 77 to 220.
    f.table.horizontalHeader()->resizeSection(0, 77);
    f.table.horizontalHeader()->resizeSection(1, 77);
    controller->apply();
    QCOMPARE(f.table.horizontalHeader()->sectionSize(0) != 77, changes);
}

void TstTableHelpers::refitsOnResizeAndForgetsDrags()
{
    Fixture f(3);
    auto *controller = new AdaptiveColumnController(&f.table, { col(100, 500), col(100, 500, true), col(100, 150) });
    f.show(500);
    controller->apply();
    QCOMPARE(f.widths(), (QList<int> { 100, 300, 100 }));

    f.table.horizontalHeader()->resizeSection(0, 250); // a user drag within bounds stays
    QCOMPARE(f.table.horizontalHeader()->sectionSize(0), 250);

    // A fit starts again from the measured widths, not from the ones on screen. Column 0 therefore
    // grows from 100 and not from the dragged 250: its share is 266.67 of the remaining 300, and
    // the leftover pixel makes it 367.
    f.table.resize(1000, 300);
    QCOMPARE(f.table.viewport()->width(), 1000);
    controller->apply();
    // 700 spare: the stretchable column fills to 500, the other 300 by room 400 : 50.
    QCOMPARE(f.widths(), (QList<int> { 367, 500, 133 }));

    // Shrinking also starts from the measured widths, so columns that had grown to 367 and 500
    // leave no trace. The three minimums make 300, and the stretchable column takes the spare 20.
    f.table.resize(320, 300);
    controller->apply();
    QCOMPARE(f.widths(), (QList<int> { 100, 120, 100 }));
}

void TstTableHelpers::boundsUserDrag_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("dragTo");
    QTest::addColumn<int>("expected");

    QTest::newRow("wider than max_width snaps back") << 0 << 1000 << 400;
    // The stop comes from the fixed lower limit for all sections, while min_width binds the
    // fitting and not the user. That is why a drag to 50 stays in the next case although the spec
    // says 100.
    QTest::newRow("below 24 stops at 24") << 0 << 5 << 24;
    QTest::newRow("below min_width is allowed") << 0 << 50 << 50;
    QTest::newRow("column without a spec is free") << 2 << 1000 << 1000;
}

void TstTableHelpers::boundsUserDrag()
{
    QFETCH(int, column);
    QFETCH(int, dragTo);
    QFETCH(int, expected);

    Fixture f(3);
    // There are two specs for three columns, so column 2 has none and a drag may take it to any
    // width above the header's minimum.
    auto *controller = new AdaptiveColumnController(&f.table, { col(100, 400), col(0, 16) });
    f.show(600);
    controller->apply();
    // Resizing a section in code emits the same signal as dragging its edge, so this stands in for
    // the mouse.
    f.table.horizontalHeader()->resizeSection(column, dragTo);
    QCOMPARE(f.table.horizontalHeader()->sectionSize(column), expected);
}

void TstTableHelpers::remeasuresOnlyAfterAChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("widest"); // the text column 0's width comes from afterwards
    QTest::addColumn<bool>("reads"); // whether the cells are read again

    const QString wide(30, QChar(u'Ш'));
    QTest::newRow("none") << "none" << "abc" << false;
    QTest::newRow("a sampled cell changed") << "set sampled" << wide << true;
    // The sample is the first 200 rows. A change in row 240 can't alter the width, so it must not
    // cost another pass over the cells, even though the new text is the widest in the table.
    QTest::newRow("a cell past the sample changed") << "set past" << "abc" << false;
    QTest::newRow("a row inserted at the top") << "insert top" << wide << true;
    QTest::newRow("rows appended past the sample") << "append" << "abc" << false;
    // Rows below the removed one move up by one, so the wide text goes from row 250 to 249. It is
    // still past the sample, and "ab" becomes the widest text.
    QTest::newRow("the widest sampled row removed") << "remove widest" << "ab" << true;
    QTest::newRow("sorted: other rows come first") << "sort" << wide << true;
    // The header text is not a cell, yet the cells are expected to be read again too: a renamed
    // header discards the whole measurement, not just the header's part.
    QTest::newRow("header renamed") << "header" << wide << true;
    QTest::newRow("model reset") << "reset" << "abcd" << true;
    QTest::newRow("font changed") << "font" << "abc" << true;
    QTest::newRow("another model") << "model" << wide << true;
}

void TstTableHelpers::remeasuresOnlyAfterAChange()
{
    QFETCH(QString, change);
    QFETCH(QString, widest);
    QFETCH(bool, reads);

    // 260 rows of "ab", the widest sampled text "abc" in row 10 and a wide one
    // in row 250, past the 200 sampled rows.
    const QString wide(30, QChar(u'Ш'));
    CountingModel model(260, 2);
    model.setHorizontalHeaderLabels({ QString(), QString() });
    for (int row = 0; row < 260; ++row) {
        model.setItem(row, 0, new QStandardItem(row == 10 ? "abc" : row == 250 ? wide : "ab"));
        model.setItem(row, 1, new QStandardItem("1"));
    }
    QTableView table;
    table.setFrameShape(QFrame::NoFrame);
    table.verticalHeader()->hide();
    table.setModel(&model);
    auto *controller = new AdaptiveColumnController(&table, { col(0, 1000), col(0, 100000, true) });
    table.resize(1200, 300);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    controller->apply();
    // Asks the table for its font on each call, so after the font case the same text "abc" gives
    // the new, wider expectation.
    const auto width_of = [&](const QString &text) {
        return QFontMetrics(table.font()).horizontalAdvance(text) + 16;
    };
    QCOMPARE(table.horizontalHeader()->sectionSize(0), width_of("abc"));

    // Built for every case but shown in one. Its wide text sits in row 0, so a width kept from the
    // first model would be noticed.
    CountingModel other(1, 2);
    other.setItem(0, 0, new QStandardItem(wide));
    if (change == "set sampled") {
        model.item(5, 0)->setText(wide);
    } else if (change == "set past") {
        model.item(240, 0)->setText(wide + wide);
    } else if (change == "insert top") {
        model.insertRow(0, { new QStandardItem(wide) });
    } else if (change == "append") {
        model.appendRow({ new QStandardItem(wide + wide) });
    } else if (change == "remove widest") {
        model.removeRow(10);
    } else if (change == "sort") {
        // All other cells in column 1 hold "1", so "0" puts this row first and brings its wide
        // text from row 250 into the sample.
        model.item(250, 1)->setText("0"); // the wide row sorts first by column 1
        model.sort(1);
    } else if (change == "header") {
        model.setHorizontalHeaderLabels({ wide, QString() });
    } else if (change == "reset") {
        // Clearing drops the columns and header labels along with the rows, so both have to be set
        // again before the fit.
        model.clear();
        model.setHorizontalHeaderLabels({ QString(), QString() });
        model.setItem(0, 0, new QStandardItem("abcd"));
    } else if (change == "font") {
        QFont font = table.font();
        // Letter spacing widens the text without changing any cell. The texts are the same, but
        // the widths measured in the old font no longer hold.
        font.setLetterSpacing(QFont::AbsoluteSpacing, 4);
        table.setFont(font);
    } else if (change == "model") {
        table.setModel(&other);
    }

    // The changes themselves may have caused reads. With both counters zeroed here and no events
    // processed before apply(), what is counted belongs to the fit alone.
    model.display_reads = 0;
    other.display_reads = 0;
    controller->apply(); // the page shown again
    QCOMPARE(model.display_reads + other.display_reads > 0, reads);
    QCOMPARE(table.horizontalHeader()->sectionSize(0), width_of(widest));
}

void TstTableHelpers::measuresHiddenTableForItsShowing()
{
    // A page replaces its rows while hidden and measures them then; showing
    // it reads no cell and fits the columns to what was measured.
    CountingModel model(3, 2);
    model.setHorizontalHeaderLabels({ QString(), QString() });
    QTableView table;
    table.setFrameShape(QFrame::NoFrame);
    table.verticalHeader()->hide();
    table.setModel(&model);
    auto *controller = new AdaptiveColumnController(&table, { col(0, 1000), col(0, 100000, true) });
    // Measuring before any cell has a value must not leave a result that sticks. Filling the cells
    // afterwards has to discard it, or the second measure() would read nothing.
    controller->measure(); // nothing to read yet
    for (int row = 0; row < 3; ++row) {
        model.setItem(row, 0, new QStandardItem(row == 1 ? "abcdef" : "ab"));
        model.setItem(row, 1, new QStandardItem("1"));
    }
    model.display_reads = 0;
    controller->measure();
    QVERIFY(model.display_reads > 0);
    QVERIFY(!table.isVisible());

    table.resize(1200, 300);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    // Showing the table painted its cells, and painting reads their texts. Without this reset
    // those reads would be taken for the controller's.
    model.display_reads = 0; // the cells painted
    controller->apply();
    QCOMPARE(model.display_reads, 0);
    QCOMPARE(table.horizontalHeader()->sectionSize(0), QFontMetrics(table.font()).horizontalAdvance("abcdef") + 16);
}

void TstTableHelpers::clampSectionWidth()
{
    Fixture f(3);
    const std::vector<ColumnSpec> specs { col(0, 200), col(0, 10) };
    QHeaderView *header = f.table.horizontalHeader();
    // No controller is attached here, so nothing corrects the sizes by itself. The header's own
    // minimum is lowered to 1 because Qt would otherwise raise the tiny widths before the function
    // under test sees them.
    header->setMinimumSectionSize(1);
    header->resizeSection(0, 500);
    header->resizeSection(1, 3);
    header->resizeSection(2, 3);
    for (int i = 0; i < 3; ++i)
        clamp_section_width(header, i, specs);
    // Column 0 is cut from 500 to its maximum of 200. Column 1 is raised from 3 to 10, because a
    // max_width below 24 lowers the floor to itself. Column 2 has no spec and keeps its 3 pixels.
    QCOMPARE(f.widths(), (QList<int> { 200, 10, 3 }));
    // With a maximum of 200 the usual floor applies, so 2 pixels become 24.
    header->resizeSection(0, 2);
    clamp_section_width(header, 0, specs);
    QCOMPARE(header->sectionSize(0), HARD_MIN_SECTION_WIDTH);
}

void TstTableHelpers::standardTableView()
{
    QTableView table;
    // Sets values that differ from the expected ones first, so the checks prove that the helper
    // changes them.
    table.setWordWrap(true);
    table.setTextElideMode(Qt::ElideMiddle);
    table.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    configure_standard_table_view(&table);

    QVERIFY(!table.wordWrap());
    QCOMPARE(table.textElideMode(), Qt::ElideRight);
    QCOMPARE(table.horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    QCOMPARE(table.verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
    QCOMPARE(table.horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(table.horizontalHeader()->textElideMode(), Qt::ElideRight);
    QCOMPARE(table.horizontalHeader()->defaultAlignment(), Qt::AlignLeft | Qt::AlignVCenter);
    auto *delegate = qobject_cast<ElidingItemDelegate *>(table.itemDelegate());
    QVERIFY(delegate);
    QCOMPARE(delegate->parent(), &table);

    configure_standard_table_view(&table); // a second call keeps the one delegate
    QCOMPARE(table.itemDelegate(), delegate);
    QCOMPARE(table.findChildren<ElidingItemDelegate *>().size(), 1);
}

void TstTableHelpers::tooltipOnlyForCutText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("modelTip");
    QTest::addColumn<QString>("expectedTip"); // empty: no tool tip at all

    const QString longText = "Поставка медицинских изделий для нужд городской больницы № 3";
    QTest::newRow("cut text shows the full text") << longText << QString() << longText;
    QTest::newRow("cut text wins over the model's tip") << longText << "подсказка модели" << longText;
    QTest::newRow("fitting text shows the model's tip") << "Ок"
                                                        << "подсказка модели"
                                                        << "подсказка модели";
    QTest::newRow("fitting text without a tip shows none") << "Ок" << QString() << QString();
}

void TstTableHelpers::tooltipOnlyForCutText()
{
    QFETCH(QString, text);
    QFETCH(QString, modelTip);
    QFETCH(QString, expectedTip);

    // A tip belongs to the whole application and may still be fading from the previous row.
    // Waiting until it is gone keeps it from being taken for this row's tip.
    QToolTip::hideText();
    QTRY_VERIFY(!QToolTip::isVisible());

    Fixture f(2);
    configure_standard_table_view(&f.table);
    auto *item = new QStandardItem(text);
    if (!modelTip.isEmpty())
        item->setToolTip(modelTip);
    f.model.setItem(0, 0, item);
    f.show(400);
    // Narrows the column after the table is shown: the long text no longer fits in 120 pixels,
    // while "Ок" still does.
    f.table.horizontalHeader()->resizeSection(0, 120);

    const QPoint pos = f.table.visualRect(f.model.index(0, 0)).center();
    // Sent straight to the viewport, so the test needs neither a mouse pointer nor the hover
    // delay. The first position picks the cell in viewport coordinates, and the second places the
    // tip on the screen.
    QHelpEvent event(QEvent::ToolTip, pos, f.table.viewport()->mapToGlobal(pos));
    QApplication::sendEvent(f.table.viewport(), &event);

    if (expectedTip.isEmpty()) {
        QVERIFY(!QToolTip::isVisible());
    } else {
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), expectedTip);
    }
}

void TstTableHelpers::showAscendingSortsOnlyRowsOutOfOrder_data()
{
    // Each list: rows of "key:name", shown one after another in one table.
    QTest::addColumn<QList<QStringList>>("lists");
    QTest::addColumn<QStringList>("shown"); // names, after the last list
    QTest::addColumn<int>("proxyColumn"); // the proxy's sort column after it

    QTest::newRow("in order: shown as it came") << QList<QStringList> { { "1:a", "2:b", "3:c" } }
                                                << QStringList { "a", "b", "c" } << -1;
    // Equal neighbours count as in order, so "b" stays ahead of "a" and the proxy is not sorted at
    // all. Its sort column remains -1.
    QTest::newRow("equal keys keep their order") << QList<QStringList> { { "1:b", "1:a", "2:c" } }
                                                 << QStringList { "b", "a", "c" } << -1;
    QTest::newRow("out of order: sorted") << QList<QStringList> { { "2:b", "1:a", "2:c" } }
                                          << QStringList { "a", "b", "c" } << 0;
    QTest::newRow("out of order after a list in order")
        << QList<QStringList> { { "1:a", "2:b" }, { "3:c", "1:a" } } << QStringList { "a", "c" } << 0;
    // The first list leaves the proxy sorted by column 0. The second is already in order, so the
    // proxy must end up unsorted again, not with the sorting left over from before.
    QTest::newRow("in order after a sorted list") << QList<QStringList> { { "3:c", "1:a" }, { "1:a", "2:b" } }
                                                  << QStringList { "a", "b" } << -1;
    QTest::newRow("no rows") << QList<QStringList> { {} } << QStringList {} << -1;
}

void TstTableHelpers::showAscendingSortsOnlyRowsOutOfOrder()
{
    QFETCH(QList<QStringList>, lists);
    QFETCH(QStringList, shown);
    QFETCH(int, proxyColumn);

    QStandardItemModel model(0, 2);
    SortingProxy proxy;
    proxy.setSourceModel(&model);
    QTableView table;
    table.setModel(&proxy);
    table.setSortingEnabled(true);
    for (const QStringList &list : lists) {
        // Enabling sorting on the table, or an earlier list, may have left the proxy sorted.
        // Column -1 returns it to source order, so the new rows arrive in the order they are
        // listed.
        proxy.sort(-1);
        model.removeRows(0, model.rowCount());
        for (const QString &row : list)
            model.appendRow({ new QStandardItem(row.section(':', 0, 0)), new QStandardItem(row.section(':', 1)) });
        show_ascending(&table, &proxy, 0);
    }

    QStringList names;
    for (int row = 0; row < proxy.rowCount(); ++row)
        names << proxy.index(row, 1).data().toString();
    QCOMPARE(names, shown);
    QCOMPARE(proxy.sortColumn(), proxyColumn);
    // The arrow shows column 0 ascending in every case, even where the proxy did no sorting. The
    // header's state and the proxy's are therefore checked separately.
    QCOMPARE(table.horizontalHeader()->sortIndicatorSection(), 0);
    QCOMPARE(table.horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);

    // The header still sorts on a click: the same column turns descending.
    table.horizontalHeader()->setSortIndicator(0, Qt::DescendingOrder);
    QCOMPARE(proxy.sortColumn(), 0);
    QCOMPARE(proxy.sortOrder(), Qt::DescendingOrder);
    QStringList keys;
    for (const QString &row : lists.last())
        keys << row.section(':', 0, 0);
    // Keys are compared instead of names, so the order among equal keys doesn't matter. They are
    // single digits, for which text order and number order agree.
    std::sort(keys.begin(), keys.end(), std::greater<>());
    for (int row = 0; row < proxy.rowCount(); ++row)
        QCOMPARE(proxy.index(row, 0).data().toString(), keys[row]);
}

void TstTableHelpers::paintsCellsAsTheStyleDoes_data()
{
    QTest::addColumn<int>("alignment"); // of every cell, Qt::Alignment
    QTest::addColumn<QString>("variant");

    const int left = Qt::AlignLeft | Qt::AlignVCenter;
    QTest::newRow("left, plain") << left << "plain";
    QTest::newRow("right") << int(Qt::AlignRight | Qt::AlignVCenter) << "plain";
    QTest::newRow("centred") << int(Qt::AlignCenter) << "plain";
    QTest::newRow("top") << int(Qt::AlignLeft | Qt::AlignTop) << "plain";
    QTest::newRow("selected rows") << left << "selected";
    QTest::newRow("model's font and colours") << left << "roles";
    QTest::newRow("disabled table") << left << "disabled";
    QTest::newRow("right to left") << left << "rtl";
    // Line breaks, check boxes and icons are mixed with plain cells in one table, so both ways of
    // painting meet in the same picture.
    QTest::newRow("several lines and icons (the style's own)") << left << "other";
}

void TstTableHelpers::paintsCellsAsTheStyleDoes()
{
    QFETCH(int, alignment);
    QFETCH(QString, variant);

    const QStringList texts { "Поставка медицинских изделий для нужд городской больницы № 3", "0173100004525000011",
        "12.03.2026", "Ок", "ООО «Ромашка» / Wide & narrow, 1 234 567,89 ₽", "x" };
    Fixture f(3, int(texts.size()));
    configure_standard_table_view(&f.table);
    f.table.setAlternatingRowColors(true);
    f.table.setSelectionBehavior(QAbstractItemView::SelectRows);
    // Keeps the focus frame out of the pictures, so they don't depend on whether the window
    // happens to be active.
    f.table.setFocusPolicy(Qt::NoFocus);
    if (variant == "rtl")
        f.table.setLayoutDirection(Qt::RightToLeft);
    for (int row = 0; row < texts.size(); ++row) {
        for (int column = 0; column < 3; ++column) {
            // Shifting the texts by one for each column puts all six into each of the three widths
            // over the six rows. Long texts are therefore seen both cut and with more space.
            auto *item = new QStandardItem(texts[(row + column) % texts.size()]);
            item->setTextAlignment(Qt::Alignment(alignment));
            // A chequered pattern, so each row has cells with their own font and colours next to
            // cells that use the table's.
            if (variant == "roles" && (row + column) % 2 == 0) {
                QFont bold = f.table.font();
                bold.setBold(true);
                item->setFont(bold);
                item->setForeground(QColor("#b01717"));
                item->setBackground(QColor("#fff4c2"));
            }
            if (variant == "other" && row % 2 == 0) {
                item->setText(texts[row] + "\nвторая строка");
                item->setCheckable(true);
            }
            if (variant == "other" && row == 1) {
                QPixmap icon(12, 12);
                icon.fill(Qt::darkGreen);
                item->setIcon(QIcon(icon));
            }
            f.model.setItem(row, column, item);
        }
    }
    f.show(520);
    // The widths add up to 510 and fit the 520 pixel viewport, so the grabbed picture contains all
    // three columns in full.
    for (int column = 0; column < 3; ++column)
        f.table.horizontalHeader()->resizeSection(column, QList<int> { 60, 170, 280 }[column]);
    if (variant == "selected") {
        f.table.selectRow(1);
        // Adds a second row without dropping the first. Rows 1 and 3 are selected with unselected
        // rows between them, so both states are painted.
        f.table.selectionModel()->select(f.model.index(3, 0),
            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    if (variant == "disabled")
        f.table.setEnabled(false);

    ElidingItemDelegate delegate;
    StylePaintedDelegate by_style;
    const QImage own = painted_with(f.table, &delegate);
    // A second grab with the same delegate may reuse text layouts kept from the first. It has to
    // give the same pixels, or a repaint would change how the cells look.
    const QImage own_again = f.table.grab().toImage(); // from the texts laid out for the first
    const QImage reference = painted_with(f.table, &by_style);
    QVERIFY(own_again == own);
    QCOMPARE(own.size(), reference.size());
    if (own != reference) {
        // The pictures are written when they differ, so the two files can be compared by eye. A
        // later failing row overwrites them.
        own.save(QDir::temp().filePath("eliding-delegate-own.png"));
        reference.save(QDir::temp().filePath("eliding-delegate-style.png"));
        QFAIL("the cells differ from the style's: see eliding-delegate-own.png and eliding-delegate-style.png in "
              "the temporary folder");
    }
}

// Creates the QApplication that widgets need before any test runs. The .moc include below supplies
// the meta-object code, which is required because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_MAIN(TstTableHelpers)
#include "tst_table_helpers.moc"
