#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace vy {

// Turns SIGTERM and SIGINT into an orderly quit of the event loop, so a
// desktop log-out or a service manager ends the program through the same
// shut-down as closing its window. The signal handler only writes a byte to a
// pipe; everything else happens on the GUI thread.
class TerminationSignals final : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void termination_requested(int signal_number);

private:
    void on_readable();

    int m_fds[2] = { -1, -1 };
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace vy
