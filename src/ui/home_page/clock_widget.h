#pragma once

// The home page's clock: the local time above today's date, updated every
// second.

#include <QDateTime>
#include <QWidget>
#include <functional>

class QLabel;
class QTimer;

namespace vy {

class ClockWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int TICK_MS = 1000;
    using Clock = std::function<QDateTime()>;

    explicit ClockWidget(QWidget *parent = nullptr);

    // Where the time comes from (the local clock by default); shows it at once.
    void set_clock(Clock clock);
    // Fills both labels from the clock.
    void tick();

    QLabel *time_label() const { return m_time; }
    QLabel *date_label() const { return m_date; }
    QTimer *timer() const { return m_timer; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QLabel *m_time;
    QLabel *m_date;
    QTimer *m_timer;
    Clock m_clock;
};

} // namespace vy
