#pragma once

// A small frameless hover tool tip shown after a delay next to a point and
// kept inside the screen.

#include <QFrame>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <optional>

class QLabel;
class QTimer;

namespace vy {

// A tool-tip window that never takes the focus and lets the mouse through;
// one word-wrapped plain-text label at most max_width pixels wide.
class TooltipPopup : public QFrame {
    Q_OBJECT
public:
    explicit TooltipPopup(QWidget *parent = nullptr, int max_width = 360);

    // Sets the text and fits the label, then the pop-up, to it.
    void set_text(const QString &text);
    QString text() const;

private:
    QLabel *label_;
};

// Shows one TooltipPopup after a delay near an anchor point and hides it after
// another. Repeated requests for the text already pending or shown neither
// postpone nor flicker the pop-up.
class HoverTooltipController : public QObject {
    Q_OBJECT
public:
    explicit HoverTooltipController(QWidget *parent, int max_width = 360, int show_delay_ms = 420,
        int hide_delay_ms = 180, QPoint offset = QPoint(12, 12));
    ~HoverTooltipController() override;

    // Asks for the pop-up with this text near anchor (screen coordinates);
    // an empty text asks for it to go away.
    void request_show(const QString &text, const QPoint &anchor);
    // Hides the pop-up after the hide delay (at once for a delay of 0).
    void request_hide();
    // Stops both timers and hides the pop-up at once.
    void hide_now();

    TooltipPopup *popup() const { return popup_; }
    // The text on screen, absent while hidden.
    const std::optional<QString> &shown_text() const { return shown_text_; }

private:
    void on_show_timeout();
    void hide_popup();
    void place_at(const QPoint &anchor);

    QPointer<TooltipPopup> popup_;
    QTimer *show_timer_;
    QTimer *hide_timer_;
    const int show_delay_ms_;
    const int hide_delay_ms_;
    const QPoint offset_;
    std::optional<QString> pending_text_;
    std::optional<QPoint> pending_anchor_;
    std::optional<QString> shown_text_;
};

} // namespace vy
