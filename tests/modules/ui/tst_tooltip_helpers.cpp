/*
 * Tests a tooltip pop-up and the controller that shows and hides it, using real timers and the
 * real primary screen. Apart from the first test, which drives the pop-up directly, the tests
 * build a controller on a bare parent widget, send it show and hide requests, then look at the
 * pop-up, the text reported as shown and the timers. The third and fourth constructor arguments
 * are the show and hide delays. The choice of macro matters: QTRY checks let the event loop run
 * until a timer has done its work, while plain checks demand that the effect is there when the
 * call returns.
 */
#include "modules/ui/tooltip_helpers.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>

using namespace vy;

namespace {

// Searches the owner's children by object name, so the tests depend both on the timer names and on
// the timers living under the parent widget given to the controller. A name that matches nothing
// gives null.
QTimer *timer(QObject *owner, const char *name)
{
    return owner->findChild<QTimer *>(name);
}

} // namespace

class TstTooltipHelpers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void popupLooksAndWraps();
    void showsAfterDelayAtOffset();
    void repeatedRequestsDoNotPostpone();
    void sameTextWhileShownOnlyMoves();
    void hidingRules();
    void negativeDelaysCountAsZero();
    void staysInsideScreen_data();
    void staysInsideScreen();
};

void TstTooltipHelpers::popupLooksAndWraps()
{
    // Declared before the pop-up so that it is destroyed after it; a parent that went first would
    // delete its children, and this pop-up lives on the stack.
    QWidget parent;
    TooltipPopup popup(&parent, 200);
    QVERIFY(popup.windowFlags() & Qt::ToolTip);
    QVERIFY(popup.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(popup.testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(popup.testAttribute(Qt::WA_TransparentForMouseEvents));
    QCOMPARE(popup.layout()->contentsMargins(), QMargins(8, 6, 8, 6));

    auto *label = popup.findChild<QLabel *>("tooltipPopupLabel");
    QVERIFY(label);
    // Plain text means that markup characters in a tooltip appear as typed.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QVERIFY(label->wordWrap());

    const QString text = "Окончание подачи заявок: 12.03.2025 10:00, осталось три дня до срока, "
                         "проверьте обеспечение заявки и комплект документов";
    popup.set_text(text);
    QCOMPARE(popup.text(), text);
    QVERIFY(label->width() <= 200);
    // The 16 is the left and right layout margins, 8 + 8, around a label of at most 200.
    QVERIFY(popup.width() <= 200 + 16);
    QVERIFY(label->height() > label->fontMetrics().height()); // wrapped onto several lines
}

void TstTooltipHelpers::showsAfterDelayAtOffset()
{
    QWidget parent;
    HoverTooltipController hover(&parent, 360, 0, 0);
    hover.request_show("12 марта: подача заявки", QPoint(100, 100));
    // Even a zero delay waits for the next turn of the event loop.
    QVERIFY(!hover.popup()->isVisible());
    QVERIFY(!hover.shown_text());
    QTRY_VERIFY(hover.popup()->isVisible());
    // value_or turns an unset result into an empty string, so a failure is reported as a mismatch
    // rather than reading an empty optional.
    QCOMPARE(hover.shown_text().value_or(QString()), QString("12 марта: подача заявки"));
    QCOMPARE(hover.popup()->text(), QString("12 марта: подача заявки"));
    // No offset was passed, so the default of 12 in both directions applies: 100 + 12 = 112.
    QCOMPARE(hover.popup()->pos(), QPoint(112, 112));
}

void TstTooltipHelpers::repeatedRequestsDoNotPostpone()
{
    QWidget parent;
    // The long show delay keeps the pop-up hidden for the whole test, so that the running
    // countdown can be compared between requests.
    HoverTooltipController hover(&parent, 360, 60000, 180);
    QTimer *show = timer(&parent, "hoverTooltipShowTimer");
    QVERIFY(show);
    show->setTimerType(Qt::PreciseTimer); // remainingTime() to the millisecond

    hover.request_show("первый", QPoint(10, 10));
    QVERIFY(show->isActive());
    // Lets the countdown drop to about 59950. A timer restarted by the same text would then read
    // close to 60000 and fail the next comparison, while the new text below must cause just that
    // jump.
    QTest::qWait(50);
    const int before = show->remainingTime();
    hover.request_show("первый", QPoint(20, 20));
    QVERIFY(show->isActive());
    QVERIFY(show->remainingTime() <= before); // still counting from the first request

    hover.request_show("второй", QPoint(20, 20));
    QVERIFY(show->remainingTime() > before); // a new text starts the delay anew
    QVERIFY(!hover.popup()->isVisible());
}

void TstTooltipHelpers::sameTextWhileShownOnlyMoves()
{
    QWidget parent;
    HoverTooltipController hover(&parent, 360, 0, 180, QPoint(8, 6));
    QTimer *show = timer(&parent, "hoverTooltipShowTimer");
    hover.request_show("заметка", QPoint(100, 100));
    QTRY_VERIFY(hover.popup()->isVisible());
    QCOMPARE(hover.popup()->pos(), QPoint(108, 106));

    hover.request_show("заметка", QPoint(200, 150));
    QVERIFY(!show->isActive());
    // Checked without waiting: the move happens inside the call, with the new anchor plus the 8,6
    // offset.
    QCOMPARE(hover.popup()->pos(), QPoint(208, 156));

    hover.request_show("другая заметка", QPoint(200, 150));
    QVERIFY(show->isActive());
    // Waits for the text, because the pop-up was already visible with the old one and visibility
    // would prove nothing.
    QTRY_COMPARE(hover.popup()->text(), QString("другая заметка"));
}

void TstTooltipHelpers::hidingRules()
{
    QWidget parent;
    HoverTooltipController hover(&parent, 360, 0, 100);
    QTimer *show = timer(&parent, "hoverTooltipShowTimer");
    QTimer *hide = timer(&parent, "hoverTooltipHideTimer");

    hover.request_show("текст", QPoint(50, 50));
    QTRY_VERIFY(hover.popup()->isVisible());

    // A delayed hide keeps the pop-up up until the timer fires.
    hover.request_hide();
    QVERIFY(hide->isActive());
    QVERIFY(hover.popup()->isVisible());
    QTRY_VERIFY(!hover.popup()->isVisible());
    QVERIFY(!hover.shown_text());

    // A show request while the hide waits cancels the hide.
    hover.request_show("текст", QPoint(50, 50));
    QTRY_VERIFY(hover.popup()->isVisible());
    hover.request_hide();
    hover.request_show("текст", QPoint(60, 60));
    QVERIFY(!hide->isActive());

    // An empty text asks for a hide; hide_now stops everything at once.
    hover.request_show(QString(), QPoint(60, 60));
    // The pop-up is still up here, since the earlier hide was cancelled, so there is something to
    // hide after the delay.
    QVERIFY(hide->isActive());
    hover.request_show("новый", QPoint(60, 60));
    hover.hide_now();
    QVERIFY(!show->isActive());
    QVERIFY(!hide->isActive());
    QVERIFY(!hover.popup()->isVisible());
    QVERIFY(!hover.shown_text());
    // Gives a leftover zero-delay show timer time to fire. If hide_now left the pending request
    // for the new text alive, the pop-up would come back here.
    QTest::qWait(20);
    QVERIFY(!hover.popup()->isVisible());
}

void TstTooltipHelpers::negativeDelaysCountAsZero()
{
    QWidget parent;
    HoverTooltipController hover(&parent, 360, -5, -5);
    hover.request_show("текст", QPoint(50, 50));
    QTRY_VERIFY(hover.popup()->isVisible());
    hover.request_hide();
    QVERIFY(!hover.popup()->isVisible()); // a zero hide delay hides synchronously
    QVERIFY(!hover.shown_text());
}

void TstTooltipHelpers::staysInsideScreen_data()
{
    QTest::addColumn<QPoint>("fromBottomRight"); // anchor = available area's bottom-right minus this

    QTest::newRow("at the corner") << QPoint(0, 0);
    QTest::newRow("near the corner") << QPoint(5, 5);
    QTest::newRow("near the right edge") << QPoint(5, 300);
    QTest::newRow("near the bottom edge") << QPoint(400, 5);
}

void TstTooltipHelpers::staysInsideScreen()
{
    QFETCH(QPoint, fromBottomRight);
    QScreen *screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    const QRect area = screen->availableGeometry();
    // bottomRight() is the last point inside the area, so a zero distance anchors on the corner
    // itself.
    const QPoint anchor = area.bottomRight() - fromBottomRight;

    QWidget parent;
    HoverTooltipController hover(&parent, 360, 0, 0);
    hover.request_show("Окончание подачи заявок через два дня, проверьте комплект документов", anchor);
    QTRY_VERIFY(hover.popup()->isVisible());
    const QRect shown = hover.popup()->frameGeometry();
    QVERIFY2(area.contains(shown),
        qPrintable(QString("%1,%2 %3x%4").arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())));
    // Pushed back, never flipped: the pop-up still ends at the edge it passed.
    if (anchor.x() + 12 + shown.width() - 1 > area.right())
        QCOMPARE(shown.right(), area.right());
    else
        QCOMPARE(shown.left(), anchor.x() + 12);
    // QRect::bottom() is top + height - 1, hence the - 1, as with right() above. With
    // area.bottom() and the anchor both at 1079 and a height of 40, the pop-up would end at 1130,
    // so it must end at 1079 and start at 1040.
    if (anchor.y() + 12 + shown.height() - 1 > area.bottom())
        QCOMPARE(shown.bottom(), area.bottom());
    else
        QCOMPARE(shown.top(), anchor.y() + 12);
}

QTEST_MAIN(TstTooltipHelpers)
#include "tst_tooltip_helpers.moc"
