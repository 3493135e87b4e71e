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
// While a step waits, a window it does not expect is closed after 5 s and
// reported.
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
        if (m_steps.front().first(w)) {
            Act act = std::move(m_steps.front().second);
            m_steps.pop_front();
            m_busy = true;
            m_waited_ms = 0;
            QTimer::singleShot(0, [this, act, guard = QPointer<QWidget>(w)] {
                m_busy = false;
                if (guard)
                    act(guard);
            });
            return;
        }
        m_waited_ms += 10;
        if (m_waited_ms >= 5000) {
            m_unexpected << w->metaObject()->className() + QStringLiteral(" ") + w->windowTitle();
            m_waited_ms = 0;
            w->close();
        }
    }

    QTimer m_timer;
    std::deque<std::pair<Match, Act>> m_steps;
    bool m_busy = false;
    int m_waited_ms = 0;
    QStringList m_unexpected;
};

} // namespace vy::test
