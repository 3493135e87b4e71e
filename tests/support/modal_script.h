#pragma once

#include <QApplication>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <utility>

// Waits until the script has played out; a window it did not expect fails the test.
#define VY_WAIT_FOR_SCRIPT(script)                                                                       \
    do {                                                                                                 \
        QTRY_VERIFY_WITH_TIMEOUT((script).done(), 10000);                                                \
        QVERIFY2((script).unexpected().isEmpty(), qPrintable((script).unexpected().join(QStringLiteral("; ")))); \
    } while (false)

namespace vy::test {

// Plays a script against the modal windows as they come up. Each step names
// the window it expects and what to do there; a step runs from a queued call
// so that a window it opens runs its own loop while the script goes on.
// A window that takes no input (disabled with the page it was opened on)
// waits until it does: a click there would be lost. While a step waits, a
// window it does not expect, or one that stays disabled, is closed after 5 s
// and reported.
class ModalScript {
public:
    using Match = std::function<bool(QWidget *)>;
    using Act = std::function<void(QWidget *)>;

    ModalScript()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start(10);
    }

    ModalScript &then(Match match, Act act)
    {
        m_steps.push_back({ std::move(match), std::move(act) });
        return *this;
    }

    bool done() const { return m_steps.empty() && !m_busy; }
    const QStringList &unexpected() const { return m_unexpected; }

private:
    void tick()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (m_busy || m_steps.empty() || !w || !w->isVisible())
            return;
        if (w->isEnabled() && m_steps.front().first(w)) {
            Step step = std::move(m_steps.front());
            m_steps.pop_front();
            m_busy = true;
            m_waited_ms = 0;
            QTimer::singleShot(0, [this, step = std::move(step), guard = QPointer<QWidget>(w)]() mutable {
                m_busy = false;
                if (!guard)
                    return;
                if (!guard->isEnabled()) { // disabled since the match: wait again
                    m_steps.push_front(std::move(step));
                    return;
                }
                step.second(guard);
            });
            return;
        }
        m_waited_ms += 10;
        if (m_waited_ms >= 5000) {
            m_unexpected << w->metaObject()->className() + QStringLiteral(" ") + w->windowTitle()
                    + (w->isEnabled() ? QString() : QStringLiteral(" (disabled)"));
            m_waited_ms = 0;
            w->close();
        }
    }

    using Step = std::pair<Match, Act>;

    QTimer m_timer;
    std::deque<Step> m_steps;
    bool m_busy = false;
    int m_waited_ms = 0;
    QStringList m_unexpected;
};

} // namespace vy::test
