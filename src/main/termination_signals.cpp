/*
 * Carries SIGTERM and SIGINT from the signal handler to the GUI thread through a socket pair. The
 * handler writes the signal number to one end; a notifier on the other wakes on_readable, which
 * emits termination_requested. g_write_fd is process-wide, so one instance at a time can be
 * served.
 */
#include "main/termination_signals.h"

#include "log/log.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vy {

namespace {

int g_write_fd = -1;

extern "C" void on_termination_signal(int signal_number)
{
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    if (g_write_fd >= 0)
        [[maybe_unused]] const ssize_t n = ::write(g_write_fd, &byte, 1);
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0) {
        VY_LOG_WARNING("Termination signals are not handled: socketpair failed");
        return;
    }
    ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(m_fds[1], F_SETFL, O_NONBLOCK);
    // Set before the handlers are installed, so the first signal already finds its descriptor.
    g_write_fd = m_fds[0];
    m_notifier = new QSocketNotifier(m_fds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::on_readable);

    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Default handling returns before the descriptors are closed, so no later signal writes to a
// closed or reused number.
TerminationSignals::~TerminationSignals()
{
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    g_write_fd = -1;
    for (int fd : m_fds)
        if (fd >= 0)
            ::close(fd);
}

void TerminationSignals::on_readable()
{
    unsigned char byte = 0;
    // Drains the queued bytes, one emission per signal. The non-blocking read ends the loop; a
    // blocking one would freeze the GUI thread.
    while (::read(m_fds[1], &byte, 1) == 1) {
        VY_LOG_INFO("Termination signal {} received; closing the application", int(byte));
        Q_EMIT termination_requested(int(byte));
    }
}

} // namespace vy
