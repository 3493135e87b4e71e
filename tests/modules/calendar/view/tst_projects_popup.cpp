// The day popup, its marquee label and the date's project picker. Runs with
// the Russian locale and DejaVu Sans 10 pt set first.

#include "month_view_test_support.h"
#include "modules/core/local_settings.h"
#include "modules/calendar/view/date_projects_dialog.h"
#include "modules/calendar/view/projects_popup.h"
#include "modules/calendar/view/scrolling_label.h"
#include "test_support.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

using namespace vy;

namespace {

// The number is a fixed 13-digit prefix plus the id padded with zeros to six digits, so id 2 ends
// in 000002. Number and name both follow from the id, which lets a test rebuild the expected text
// by calling this again with the same id.
Project make_project(qint64 id, const QString &city = QStringLiteral("Казань"))
{
    Project p;
    p.id = id;
    p.number = QStringLiteral("0373200000126%1").arg(id, 6, 10, QLatin1Char('0'));
    p.city = city;
    p.name = QStringLiteral("Поставка %1").arg(id);
    return p;
}

// The event goes straight to the widget and is handled before sendEvent returns, so a test can
// check the hover state on the next line. The real mouse pointer plays no part.
void enter(QWidget *w)
{
    QEnterEvent e(QPointF(2, 2), QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(w, &e);
}

void leave(QWidget *w)
{
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

} // namespace

// Qt Test calls the private slots in the order they are declared, with initTestCase first. The
// sandbox is a member so that the data directory placed in it lasts for the whole run.
class TestProjectsPopup : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;

private Q_SLOTS:
    // The data directory is set before any popup or dialog is built. The font check guards the
    // text widths measured later, and a failure here makes Qt Test skip the remaining test
    // functions.
    void initTestCase()
    {
        set_data_directory(m_sandbox.file(QStringLiteral("data")));
        QCOMPARE(QApplication::font().family(), QStringLiteral("DejaVu Sans"));
    }

    void headerAccentsAndButtons()
    {
        const QDate date(2026, 3, 5);
        Project blank;
        blank.id = 7;
        // Four projects get only three accent keys, so the last row has to fall back to the
        // popup's own "start" accent. That same project has no name, which brings up the
        // placeholder text checked below.
        ProjectsPopup popup(date, { make_project(1), make_project(2), make_project(3), blank }, nullptr, {},
            QStringLiteral("start"), { QStringLiteral("start"), QStringLiteral("start"), QStringLiteral("deadline") });
        QCOMPARE(ProjectsPopup::header_text(date), QStringLiteral("четверг, 5 марта"));
        auto *header = popup.findChild<QLabel *>(QStringLiteral("projectsPopupHeader"));
        QVERIFY(header && header->text().contains(QStringLiteral("четверг, 5 марта")));

        QCOMPARE(popup.row_labels().size(), 4);
        QCOMPARE(popup.row_accent(0), QColor(0x84, 0x8b, 0xe7));
        QCOMPARE(popup.row_accent(1), QColor(0x84, 0x8b, 0xe7));
        QCOMPARE(popup.row_accent(2), QColor(0xe7, 0x4c, 0x3c));
        QCOMPARE(popup.row_accent(3), QColor(0x84, 0x8b, 0xe7)); // no own palette: the popup's
        QCOMPARE(popup.row_labels().at(3)->full_text(), QStringLiteral("<без названия>"));

        popup.show();
        // The pixels are only worth reading once the window has been exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        // The accents on pixels: the label's background left of its text.
        for (int row : { 0, 2 }) {
            ScrollingLabel *label = popup.row_labels().at(row);
            const QImage img = label->grab().toImage();
            // Comparing the names reduces both colours to #rrggbb, so alpha and the colour's
            // internal representation do not matter. At x = 4 the sample lies in the margin, clear
            // of the glyphs.
            QCOMPARE(img.pixelColor(4, img.height() / 2).name(), popup.row_accent(row).name());
        }

        QStringList texts;
        // findChildren searches the whole popup and returns the buttons of every row. Keeping
        // those that share a parent with the first label leaves one row, whose order is then
        // compared as info, edit, delete.
        for (QPushButton *b : popup.findChildren<QPushButton *>())
            if (b->parentWidget() == popup.row_labels().first()->parentWidget())
                texts << b->text();
        QCOMPARE(texts, QStringList({ QStringLiteral("ℹ️"), QStringLiteral("✏️"), QStringLiteral("🗑") }));

        // Styled once: no row or label carries a style sheet of its own.
        for (QWidget *w : popup.findChildren<QWidget *>())
            QVERIFY2(w->styleSheet().isEmpty(), qPrintable(w->objectName()));
        popup.close();
    }

    void rowButtonsCloseThePopupBeforeTheirAction()
    {
        // Both start values are ones a working click must change: if the callback never ran,
        // edited would stay 0 and visible_during would stay true, and the checks would fail.
        qint64 edited = 0;
        bool visible_during = true;
        ProjectsPopup *self = nullptr;
        ProjectsPopup::Actions actions;
        // The actions are needed to construct the popup, so the callback cannot capture it
        // directly. It captures the pointer self by reference, and self is filled in after
        // construction and before the click.
        actions.edit = [&](const Project &p) {
            edited = p.id;
            visible_during = self->isVisible();
        };
        ProjectsPopup popup(QDate(2026, 3, 5), { make_project(1), make_project(2) }, nullptr, actions);
        self = &popup;
        popup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        QList<QPushButton *> edits = popup.findChildren<QPushButton *>(QStringLiteral("popupEditButton"));
        QCOMPARE(edits.size(), 2);
        // Index 1 is the second row, so the callback must receive the project with id 2. click()
        // runs the handlers synchronously and the results can be checked at once.
        edits.at(1)->click();
        QCOMPARE(edited, 2);
        QVERIFY(!visible_during);
        QCOMPARE(popup.result(), int(QDialog::Accepted));
    }

    // ------------------------------------------------------------ marquee

    void marqueeShapeAndShortTexts()
    {
        // Outer spaces go, and the line break and the run of three spaces each become one space.
        // The tooltip carries the same cleaned text.
        ScrollingLabel label(QStringLiteral("  Поставка\nмедицинских   изделий  "));
        QCOMPARE(label.full_text(), QStringLiteral("Поставка медицинских изделий"));
        QCOMPARE(label.toolTip(), label.full_text());
        const QFontMetrics m(label.font());
        // The width depends on the font and not on the text: 25 times a capital M, plus 16 pixels.
        QCOMPARE(label.width(), m.horizontalAdvance(QString(25, QLatin1Char('M'))) + 16);

        // 24 characters are one short of the 25-character window, so hovering starts no timer.
        ScrollingLabel short_label(QString(24, QLatin1Char('a')));
        enter(&short_label);
        QVERIFY(!short_label.scrolling());
    }

    void marqueeGoesThereAndBack()
    {
        // The 26 letters a to z exceed the window by one, which leaves two start positions: 0
        // shows a to y and 1 shows b to z. The marquee therefore has to turn round after every
        // step.
        QString text;
        for (int i = 0; i < 26; ++i)
            text += QChar(u'a' + i);
        ScrollingLabel label(text);
        QCOMPARE(label.text(), text.left(25));
        enter(&label);
        QVERIFY(label.scrolling());
        // QTRY_COMPARE keeps the event loop running while it polls, which lets the label's timer
        // fire. Each step gets up to 400 ms, and the third one shows that the movement turns
        // forward again at the left end.
        QTRY_COMPARE_WITH_TIMEOUT(label.text(), text.mid(1, 25), 400);
        QTRY_COMPARE_WITH_TIMEOUT(label.text(), text.left(25), 400);
        QTRY_COMPARE_WITH_TIMEOUT(label.text(), text.mid(1, 25), 400);
        // The pointer leaves while the text stands at position 1, so the checks below see a real
        // reset: timer stopped, start index 0 and direction forward.
        leave(&label);
        QVERIFY(!label.scrolling());
        QCOMPARE(label.text(), text.left(25));
        QCOMPARE(label.start_index(), 0);
        QCOMPARE(label.direction(), 1);

        // Exactly 25 characters: the timer runs, nothing moves.
        ScrollingLabel exact(text.left(25));
        // tick() is called by hand here, so no waiting is needed. With 25 characters in a window
        // of 25, position 0 is the only one.
        enter(&exact);
        QVERIFY(exact.scrolling());
        exact.tick();
        exact.tick();
        QCOMPARE(exact.text(), text.left(25));
    }

    // ------------------------------------------------------------ picker

    void pickerModes_data()
    {
        // One row per mode, with the text that mode must show both as the header of the third
        // column and on each row's button. The plain literals can fill a QString column because
        // QTestData converts them.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("label");
        QTest::newRow("info") << "info" << QStringLiteral("Инфо");
        QTest::newRow("edit") << "edit" << QStringLiteral("Редактировать");
        QTest::newRow("delete") << "delete" << QStringLiteral("Удалить");
    }

    void pickerModes()
    {
        QFETCH(QString, mode);
        QFETCH(QString, label);
        DateProjectsDialog dialog(QDate(2026, 3, 5), { make_project(1), make_project(2) }, mode);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Проекты на 2026-03-05"));
        QCOMPARE(dialog.size(), QSize(420, 220));
        QTableWidget *table = dialog.table();
        QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("Номер"));
        QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Название"));
        QCOMPARE(table->horizontalHeaderItem(2)->text(), label);
        QCOMPARE(table->columnWidth(1), 200);
        QVERIFY(!table->horizontalHeader()->stretchLastSection());
        QCOMPARE(table->item(1, 0)->text(), make_project(2).number);
        QCOMPARE(table->item(1, 0)->toolTip(), make_project(2).number); // cut in its 90 px column
        // Only the editable flag is tested, so the cell may still be selectable.
        QVERIFY(!(table->item(1, 1)->flags() & Qt::ItemIsEditable));
        auto *button = qobject_cast<QPushButton *>(table->cellWidget(1, 2));
        QCOMPARE(button->text(), label);
        // Nothing is selected until a button is clicked. The dialog is never executed modally:
        // click() alone must set both the result and the selection, and row 1 must give the second
        // project, id 2.
        QVERIFY(!dialog.selected_project());
        button->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.selected_project()->id, 2);
    }

    void pickerClosedChoosesNothing()
    {
        DateProjectsDialog dialog(QDate(2026, 3, 5), { make_project(1) }, QStringLiteral("info"));
        // The dialog is shown first because closing a visible QDialog goes through reject(), the
        // path a user takes with the window's close button.
        dialog.show();
        dialog.close();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.selected_project());
    }
};

// The Q_OBJECT class is defined in a .cpp, so the moc output has to be included after it to supply
// the meta-object code.
VY_MONTH_VIEW_TEST_MAIN(TestProjectsPopup)

#include "tst_projects_popup.moc"
