/*
 * Shows a long text through a window of fixed width that moves while the cursor is on the label.
 * Entering starts the timer, each timeout runs tick(), and tick() moves m_index and has
 * show_window() cut out the visible part. Leaving stops the timer and puts the position back.
 * m_index and m_direction hold the whole scroll state, and m_full is set once, in the constructor.
 */
#include "modules/calendar/view/scrolling_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTimer>
#include <algorithm>

namespace vy {

ScrollingLabel::ScrollingLabel(const QString &text, QWidget *parent)
    : QLabel(parent)
    , m_full(text.simplified())
    , m_timer(new QTimer(this))
{
    setToolTip(m_full);
    setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    fit_width();
    m_timer->setInterval(TICK_MS);
    connect(m_timer, &QTimer::timeout, this, &ScrollingLabel::tick);
    show_window();
}

void ScrollingLabel::fit_width()
{
    const QFontMetrics metrics(font());
    // The extra 16 pixels equal the two side margins of 8 that set_accent() sets. "M" serves as a
    // wide letter, so ordinary text fits.
    setFixedWidth(metrics.horizontalAdvance(QString(DISPLAY_CHARS, QLatin1Char('M'))) + 16);
    setMinimumHeight(metrics.height() + 6);
}

void ScrollingLabel::changeEvent(QEvent *event)
{
    // The width is fixed, so without this a new font would keep the width measured for the old
    // one.
    if (event->type() == QEvent::FontChange)
        fit_width();
    QLabel::changeEvent(event);
}

bool ScrollingLabel::scrolling() const
{
    return m_timer->isActive();
}

void ScrollingLabel::show_window()
{
    if (m_full.size() <= DISPLAY_CHARS) {
        setText(m_full);
        return;
    }
    setText(m_full.mid(m_index, DISPLAY_CHARS).leftJustified(DISPLAY_CHARS, QLatin1Char(' ')));
}

void ScrollingLabel::tick()
{
    const int length = int(m_full.size());
    if (length <= DISPLAY_CHARS - 1) {
        m_timer->stop();
        return;
    }
    // The last start index that still fills the window: 30 characters give 5, so the index runs up
    // to 5, then back to 0.
    const int last = std::max(0, length - DISPLAY_CHARS);
    m_index += m_direction;
    if (m_index >= last) {
        m_index = last;
        m_direction = -1;
    } else if (m_index <= 0) {
        m_index = 0;
        m_direction = 1;
    }
    show_window();
}

void ScrollingLabel::set_accent(const QColor &accent)
{
    m_accent = accent;
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
    setContentsMargins(8, 2, 8, 2);
    update();
}

void ScrollingLabel::paintEvent(QPaintEvent *event)
{
    if (m_accent.isValid()) {
        // The painter must end with this block, before QLabel paints the text over the background
        // with its own painter on the same widget.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_accent);
        painter.drawRoundedRect(QRectF(rect()), 7, 7);
    }
    QLabel::paintEvent(event);
}

void ScrollingLabel::enterEvent(QEnterEvent *event)
{
    if (m_full.size() > DISPLAY_CHARS - 1)
        m_timer->start();
    QLabel::enterEvent(event);
}

void ScrollingLabel::leaveEvent(QEvent *event)
{
    m_timer->stop();
    // The next visit then starts at the beginning of the text, moving forward.
    m_index = 0;
    m_direction = 1;
    show_window();
    QLabel::leaveEvent(event);
}

} // namespace vy
