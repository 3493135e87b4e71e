// A user's first sign-in opens a file that does not exist yet: the local
// database context creates it with its tables, migrations and bootstrap on the
// GUI thread. A later sign-in opens the same file again. Both are timed here
// (median of the runs), with the disk idle and, with "load", while another
// writer keeps the disk flushing, as on a busy machine where every flush of
// the new file waits its turn.
//   build/bench/first_sign_in_bench [runs] [load]
#include "bench_support.h"
#include "app/local_db_context.h"
#include "log/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vy;

namespace {

// Writes and flushes a scratch file in `folder` until stopped (at most two
// minutes), keeping the disk's flush queue busy.
class FlushingWriter {
public:
    explicit FlushingWriter(const QString &folder)
        : m_path(folder + QStringLiteral("/flood.bin"))
        , m_thread([this] { run(); })
    {
    }
    ~FlushingWriter()
    {
        m_stop = true;
        m_thread.join();
        QFile::remove(m_path);
    }

private:
    void run()
    {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return;
        const std::vector<char> block(1 << 20, 'x');
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (int i = 0; !m_stop && std::chrono::steady_clock::now() < deadline; ++i) {
            if (i % 64 == 0)
                (void)::lseek(fd, 0, SEEK_SET); // stays at 64 MiB
            if (::write(fd, block.data(), block.size()) < 0)
                break;
            ::fdatasync(fd);
        }
        ::close(fd);
    }

    const QString m_path;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// Opens `path` in a context of its own, as a sign-in switches to it.
double open_ms(const QString &path)
{
    LocalDbContext context;
    QElapsedTimer t;
    t.start();
    context.switch_to(path, QStringLiteral("user-switch"));
    return bench::elapsed_ms(t);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
    const bool load = argc > 2 && QByteArray(argv[2]) == "load";
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/first-sign-in-XXXXXX"));
    log::init_logging(false, dir.filePath(QStringLiteral("logs")));

    std::optional<FlushingWriter> writer;
    if (load)
        writer.emplace(dir.path());
    std::vector<double> first, later;
    for (int i = 0; i < runs; ++i) {
        const QString path = dir.filePath(QStringLiteral("vornaly_%1.db").arg(i + 1));
        first.push_back(open_ms(path));
        later.push_back(open_ms(path));
    }
    writer.reset();
    std::printf("disk: %s\n", load ? "busy (a writer flushing 1 MiB at a time)" : "idle");
    std::printf("first sign-in, new file created and migrated: %.1f ms (median of %d)\n", bench::median(first), runs);
    std::printf("later sign-in, the same file opened again:    %.1f ms\n", bench::median(later));
    return 0;
}
