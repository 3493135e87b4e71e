// The specification grids' column fitting and where the specification
// window opens.

#include "modules/contracts/view/contract_spec_window.h"

#include <QHeaderView>
#include <QTableView>
#include <QTest>

using namespace vy;

// Shows grids of real size, lets SpecGridFitter share out their column widths and reads the widths
// back from the header, then checks the window placement as pure arithmetic on rectangles. No
// database is involved. User resizes are imitated with resizeSection(), which the fitter can't
// tell from a drag.
class TestContractSpecWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fitsNameColumnUntilTheUserResizes()
    {
        ContractSpecTableOptions compact;
        compact.columns = SPEC_COLUMNS_COMPACT;
        compact.fixed_widths = SPEC_FIXED_WIDTHS_COMPACT;
        ContractSpecTableModel model(std::nullopt, {}, {}, compact);
        QTableView view;
        configure_spec_grid_view(&view);
        view.setModel(&model);
        view.resize(600, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *fitter = new SpecGridFitter(&view);
        fitter->fit();
        QHeaderView *header = view.horizontalHeader();
        // Widths of all columns except the name (index 1), 295 px together. A 600 px viewport
        // would leave the name 600 - 295 - 12 = 293 px.
        const int fixed = 30 + 50 + 55 + 75 + 85;
        QCOMPARE(header->sectionSize(0), 30);
        QCOMPARE(header->sectionSize(2), 50);
        QCOMPARE(header->sectionSize(5), 85);
        QCOMPARE(header->sectionSize(1), std::max(140, view.viewport()->width() - fixed - 12));
        QVERIFY(!fitter->user_resized());
        QCOMPARE(header->minimumSectionSize(), 24);
        QCOMPARE(view.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

        // A narrow grid still gives the name 140 px.
        view.resize(300, 300);
        // At 300 px the formula gives -7, so the 140 px floor decides, although the columns then
        // overflow a grid without a scroll bar.
        QCoreApplication::processEvents();
        fitter->fit();
        QCOMPARE(header->sectionSize(1), 140);

        // A user-widened "Ед. изм." snaps back to 120 px; the name column is
        // the user's from then on.
        header->resizeSection(2, 200);
        QCOMPARE(header->sectionSize(2), 120);
        QVERIFY(fitter->user_resized());
        header->resizeSection(1, 170);
        view.resize(700, 300);
        QCoreApplication::processEvents();
        fitter->fit();
        QCOMPARE(header->sectionSize(1), 170);
        QCOMPARE(header->sectionSize(2), 120);
        // The name column may be widened at will.
        header->resizeSection(1, 400);
        QCOMPARE(header->sectionSize(1), 400);
    }

    void fullLayoutForOtherModels()
    {
        QTableView view;
        view.resize(900, 300);
        ContractSpecTableModel full;
        view.setModel(&full);
        // Declared after the view, so it is destroyed first.
        SpecGridFitter fitter(&view);
        fitter.fit();
        QCOMPARE(view.horizontalHeader()->sectionSize(10), 80);
        QCOMPARE(view.horizontalHeader()->sectionSize(6), 60);
    }

    void windowGeometry_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("full hd") << QRect(0, 0, 1920, 1040) << QRect(240, 156, 1440, 728);
        // Sizes are 75 % by 70 %, cut to whole pixels: 1024 * 0.70 = 716.8 becomes 716. The left
        // edge counts from the screen's own origin, 1920 + (1280 - 960) / 2 = 2080.
        QTest::newRow("second screen") << QRect(1920, 0, 1280, 1024) << QRect(2080, 154, 960, 716);
        QTest::newRow("odd sizes") << QRect(0, 30, 1101, 771) << QRect(138, 146, 825, 539);
    }
    void windowGeometry()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        const QRect got = spec_window_geometry(available);
        QCOMPARE(got.size(), expected.size());
        QVERIFY(available.contains(got));
        // Only the size must match exactly; centring may be one pixel off, because an odd
        // remainder can't be halved.
        QVERIFY(qAbs(got.center().x() - available.center().x()) <= 1);
        QVERIFY(qAbs(got.center().y() - available.center().y()) <= 1);
    }
};

QTEST_MAIN(TestContractSpecWindow)
#include "tst_contract_spec_window.moc"
