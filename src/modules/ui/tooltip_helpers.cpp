#include "modules/ui/tooltip_helpers.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace vy {

TooltipPopup::TooltipPopup(QWidget *parent, int max_width)
    : QFrame(parent, Qt::ToolTip | Qt::FramelessWindowHint)
    , label_(new QLabel(this))
{
    setObjectName("tooltipPopup");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet("QFrame#tooltipPopup { background-color: #ffffff; border: none; border-radius: 4px; }"
                  "QLabel#tooltipPopupLabel { color: #222222; background: transparent; }");

    label_->setObjectName("tooltipPopupLabel");
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_->setMaximumWidth(max_width);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->addWidget(label_);
}

void TooltipPopup::set_text(const QString &text)
{
    label_->setText(text);
    label_->adjustSize();
    adjustSize();
}

QString TooltipPopup::text() const
{
    return label_->text();
}

HoverTooltipController::HoverTooltipController(
    QWidget *parent, int max_width, int show_delay_ms, int hide_delay_ms, QPoint offset)
    : QObject(parent)
    , popup_(new TooltipPopup(parent, max_width))
    , show_timer_(new QTimer(this))
    , hide_timer_(new QTimer(this))
    , show_delay_ms_(std::max(show_delay_ms, 0))
    , hide_delay_ms_(std::max(hide_delay_ms, 0))
    , offset_(offset)
{
    show_timer_->setObjectName("hoverTooltipShowTimer");
    show_timer_->setSingleShot(true);
    hide_timer_->setObjectName("hoverTooltipHideTimer");
    hide_timer_->setSingleShot(true);
    connect(show_timer_, &QTimer::timeout, this, &HoverTooltipController::on_show_timeout);
    connect(hide_timer_, &QTimer::timeout, this, &HoverTooltipController::hide_popup);
}

HoverTooltipController::~HoverTooltipController()
{
    // The pop-up is a window of the parent; it goes with its controller.
    delete popup_.data();
}

void HoverTooltipController::request_show(const QString &text, const QPoint &anchor)
{
    if (text.isEmpty()) {
        request_hide();
        return;
    }
    const std::optional<QString> previous = pending_text_;
    pending_text_ = text;
    pending_anchor_ = anchor;
    hide_timer_->stop();

    if (popup_ && popup_->isVisible() && shown_text_ == text) {
        place_at(anchor);
        return;
    }
    if (show_timer_->isActive() && previous == text)
        return; // the delay keeps counting from the first request
    show_timer_->start(show_delay_ms_);
}

void HoverTooltipController::request_hide()
{
    show_timer_->stop();
    if (hide_delay_ms_ == 0)
        hide_popup();
    else
        hide_timer_->start(hide_delay_ms_);
}

void HoverTooltipController::hide_now()
{
    show_timer_->stop();
    hide_timer_->stop();
    hide_popup();
}

void HoverTooltipController::on_show_timeout()
{
    if (!popup_ || !pending_text_ || pending_text_->isEmpty() || !pending_anchor_)
        return;
    shown_text_ = pending_text_;
    popup_->set_text(*shown_text_);
    place_at(*pending_anchor_);
    popup_->show();
}

void HoverTooltipController::hide_popup()
{
    if (popup_)
        popup_->hide();
    shown_text_.reset();
}

void HoverTooltipController::place_at(const QPoint &anchor)
{
    if (!popup_)
        return;
    const QPoint target = anchor + offset_;
    QScreen *screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen) {
        popup_->move(target);
        return;
    }
    const QRect area = screen->availableGeometry();
    popup_->adjustSize();
    const QSize size = popup_->size();
    int x = target.x();
    int y = target.y();
    // Pushed back inside, never flipped to the other side of the anchor.
    if (x + size.width() - 1 > area.right())
        x = std::max(area.right() - size.width() + 1, area.left());
    if (y + size.height() - 1 > area.bottom())
        y = std::max(area.bottom() - size.height() + 1, area.top());
    x = std::clamp(x, area.left(), area.right());
    y = std::clamp(y, area.top(), area.bottom());
    popup_->move(x, y);
}

} // namespace vy
