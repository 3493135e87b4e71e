/*
 * Builds its child widgets once and then moves between two states, downloading and ready, by
 * relabelling, showing and hiding them. The second button serves both states: m_cancel_mode, set
 * on entering a state, decides which signal its click sends. The update_* methods change the
 * contents, and the show_* methods call them and then show the panel. The mandatory flag outlives
 * a change of state and takes away the ways to dismiss the panel. User choices leave as signals
 * only; no download or installation is started here.
 */
#include "ui/update_notification.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace vy {

// The selectors match the object names set in the constructor, so renaming a widget there drops
// its styling here. The text is read as Latin-1 and must stay within it.
const char *const UPDATE_NOTIFICATION_STYLESHEET = R"(
QFrame#updateNotification {
    background: #ffffff;
    border: 1px solid #cfd3d7;
    border-radius: 6px;
}
QPushButton#updateNotificationCloseButton {
    min-width: 24px;
    max-width: 24px;
}
QProgressBar#updateNotificationProgressBar {
    border: 1px solid #cfd3d7;
    border-radius: 4px;
    background: #f3f4f6;
    min-height: 10px;
}
QProgressBar#updateNotificationProgressBar::chunk {
    background: #4a78d0;
    border-radius: 3px;
}
)";

UpdateNotification::UpdateNotification(QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("updateNotification"));
    setFrameShape(QFrame::StyledPanel);
    setStyleSheet(QString::fromLatin1(UPDATE_NOTIFICATION_STYLESHEET));
    if (parent == nullptr)
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_StyledBackground, true);
    // As a window of its own the panel appears without taking the activation from the window in
    // use.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    setMinimumWidth(220);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("updateNotificationMessage"));
    m_message->setWordWrap(true);
    m_message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    m_progress_label = new QLabel(this);
    m_progress_label->setObjectName(QStringLiteral("updateNotificationProgressLabel"));
    m_progress_label->setWordWrap(true);
    m_progress_label->hide();

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("updateNotificationProgressBar"));
    m_progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_progress->setTextVisible(false);
    m_progress->hide();

    m_install = new QPushButton(QStringLiteral("Установить сейчас"), this);
    m_install->setObjectName(QStringLiteral("updateNotificationInstallButton"));
    m_install->hide();
    m_second = new QPushButton(QStringLiteral("Позже"), this);
    m_second->setObjectName(QStringLiteral("updateNotificationSecondButton"));
    m_second->hide();

    m_close = new QPushButton(QStringLiteral("✕"), this);
    m_close->setObjectName(QStringLiteral("updateNotificationCloseButton"));
    m_close->setFlat(true);
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setFixedSize(24, 24);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(6);
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(m_message, 1);
    header->addWidget(m_close, 0, Qt::AlignTop);
    layout->addLayout(header);
    layout->addWidget(m_progress_label);
    layout->addWidget(m_progress);
    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addWidget(m_install);
    actions->addWidget(m_second);
    actions->addStretch();
    layout->addLayout(actions);

    // Closing is reported apart from cancelling: the click sends closed() and never
    // cancel_download_clicked().
    connect(m_close, &QPushButton::clicked, this, [this] {
        hide();
        Q_EMIT closed();
    });
    connect(m_second, &QPushButton::clicked, this, &UpdateNotification::on_second_clicked);
    // Passed on as it is: the panel stays visible after this click, unlike after the other two
    // buttons.
    connect(m_install, &QPushButton::clicked, this, &UpdateNotification::install_now_clicked);
}

// Works in either state. Switching back to false restores the close button at once, the second
// button at the next state update.
void UpdateNotification::set_mandatory_mode(bool mandatory)
{
    m_mandatory = mandatory;
    apply_mandatory_mode();
}

void UpdateNotification::apply_mandatory_mode()
{
    m_close->setVisible(!m_mandatory);
    if (m_mandatory)
        m_second->hide();
}

namespace {

// A visible window takes a new modality only when shown again; the callers
// show the panel right after.
void set_modality(QWidget &widget, Qt::WindowModality modality)
{
    // Repeating a state keeps the modality, so a visible panel is not hidden for nothing.
    if (widget.windowModality() == modality)
        return;
    if (widget.isWindow() && widget.isVisible())
        widget.hide();
    widget.setWindowModality(modality);
}

} // namespace

void UpdateNotification::show_downloading()
{
    update_downloading_state();
    show();
}

// For a panel that is its own window and was in the ready state, the change of modality hides it;
// a caller that uses this method instead of show_downloading() has to show it again.
void UpdateNotification::update_downloading_state()
{
    m_cancel_mode = true;
    m_message->setText(QStringLiteral("Загружается обновление Vornaly…"));
    m_install->hide();
    m_second->setText(QStringLiteral("Отмена"));
    m_second->setVisible(!m_mandatory);
    set_modality(*this, Qt::NonModal);
    m_progress_label->show();
    m_progress->show();
    // No fraction is known yet, so the bar starts as busy.
    set_progress(std::nullopt);
    apply_mandatory_mode();
}

void UpdateNotification::set_progress(std::optional<double> ratio)
{
    // NaN and infinity are treated like a missing value, as neither can be turned into a
    // percentage. The range 0..0 is Qt's busy bar.
    if (!ratio || !std::isfinite(*ratio)) {
        m_progress->setRange(0, 0);
        m_progress_label->setText(QStringLiteral("Загружено: 0 %"));
        return;
    }
    const double clamped = std::clamp(*ratio, 0.0, 1.0);
    // Rounded down, so 100 % appears only at the full size: 0.999 gives 99, while 1.2 is clamped
    // to 1.0 and gives 100.
    const int percent = int(std::floor(clamped * 100.0));
    // Set on each call, because the busy bar may have left the range at 0..0.
    m_progress->setRange(0, 100);
    m_progress->setValue(percent);
    m_progress_label->setText(QStringLiteral("Загружено: %1 %").arg(percent));
}

void UpdateNotification::show_ready()
{
    update_ready_state();
    show();
}

void UpdateNotification::update_ready_state()
{
    m_cancel_mode = false;
    m_message->setText(QStringLiteral("Обновление скачано. Установить сейчас?"));
    m_progress->hide();
    m_progress_label->hide();
    // Modality counts only for a panel that is its own window; embedded in a parent it blocks
    // nothing.
    set_modality(*this, Qt::WindowModal);
    m_install->show();
    m_second->setText(QStringLiteral("Позже"));
    m_second->setVisible(!m_mandatory);
    apply_mandatory_mode();
}

// Hides before emitting, so a receiver that shows the panel again has the last word.
void UpdateNotification::on_second_clicked()
{
    hide();
    if (m_cancel_mode)
        Q_EMIT cancel_download_clicked();
    else
        Q_EMIT later_clicked();
}

} // namespace vy
