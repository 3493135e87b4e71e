#pragma once

// A label for a long row text in a fixed width: it shows DISPLAY_CHARS
// characters and, while the cursor is on it, scrolls the text one character
// per tick towards its end and back.

#include <QColor>
#include <QLabel>
#include <QString>

class QTimer;

namespace vy {

class ScrollingLabel : public QLabel {
    Q_OBJECT

public:
    static constexpr int DISPLAY_CHARS = 25;
    static constexpr int TICK_MS = 120;

    explicit ScrollingLabel(const QString &text, QWidget *parent = nullptr);

    // The whole text, white space runs turned into single spaces.
    const QString &full_text() const { return m_full; }
    int start_index() const { return m_index; }
    int direction() const { return m_direction; }
    bool scrolling() const;
    // One scroll step, as the timer takes it.
    void tick();

    // A rounded accent background behind white text, painted by the label
    // itself (no style sheet, so a popup of many rows stays cheap to build).
    void set_accent(const QColor &accent);
    QColor accent() const { return m_accent; }

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void show_window();
    // The width of DISPLAY_CHARS letters "M" and the padding, in the label's font.
    void fit_width();

    QString m_full;
    int m_index = 0;
    int m_direction = 1;
    QTimer *m_timer = nullptr;
    QColor m_accent;
};

} // namespace vy
