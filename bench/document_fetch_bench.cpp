// The memory one document download holds: an execution document whose answer
// never ends, from the stand-in's endless route, fetched the way the
// execution documents dialog fetches it until the 512 MiB cap stops it.
// Each way runs in a process of its own and reports how far the process's
// peak resident memory (VmHWM) rose above where it stood before:
//   streamed   the document fetcher, the body streamed to a temporary file
//              (goal: at most 64 MiB above the start);
//   in-memory  the baseline: the same answer collected in memory up to the
//              same cap, as the dialog did before it streamed.
//
//   build/bench/document_fetch_bench

#include "backend_stub.h"
#include "bench_support.h"
#include "modules/core/document_fetch.h"
#include "modules/core/http_transport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

namespace {

constexpr qint64 kGoalMiB = 64;

// One way, in this process: prints "<peak growth MiB> <seconds> <outcome>".
int run_one(const QString &way)
{
    vy::stub::BackendStub stub;
    stub.start();
    const QString url = QString::fromStdString(stub.base_url()) + QStringLiteral("/files/endless/act.pdf");
    QTemporaryDir dir;
    const qint64 before = vy::bench::peak_rss_kb();
    QElapsedTimer timer;
    timer.start();
    QString outcome;
    try {
        if (way == QLatin1String("streamed")) {
            vy::DocumentFetchOptions options;
            options.max_redirects = 10;
            vy::DocumentFetcher fetcher(options);
            vy::DocumentAnswer answer = fetcher.fetch(url, dir.path());
            outcome = QStringLiteral("HTTP %1, %2 bytes kept")
                          .arg(answer.status)
                          .arg(answer.file ? answer.file->size() : 0);
        } else {
            vy::http::ClientOptions client;
            client.timeout = vy::DOCUMENT_TIMEOUT;
            client.protocols = vy::http::Protocols::HttpAndHttps;
            vy::http::HttpClient pool(QString(), client);
            vy::http::RequestOptions request;
            request.max_body_bytes = vy::MAX_DOCUMENT_BYTES;
            const vy::http::Response response = pool.send_url("GET", url, request);
            outcome = QStringLiteral("HTTP %1, %2 bytes held").arg(response.status).arg(response.body.size());
        }
    } catch (const std::exception &e) {
        outcome = QString::fromUtf8(e.what());
    }
    const double seconds = double(timer.elapsed()) / 1000.0;
    std::printf("%lld %.1f %s\n", (vy::bench::peak_rss_kb() - before) / 1024, seconds, qPrintable(outcome));
    stub.stop();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1)
        return run_one(QString::fromLocal8Bit(argv[1]));
    bool ok = true;
    for (const QString &way : { QStringLiteral("streamed"), QStringLiteral("in-memory") }) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), { way });
        child.waitForFinished(-1);
        const QString line = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
        const QStringList parts = line.split(QLatin1Char(' '));
        const qint64 growth = parts.value(0).toLongLong();
        std::printf("endless execution document, %-9s: peak memory +%lld MiB in %s s (%s)", qPrintable(way), growth,
            qPrintable(parts.value(1)), qPrintable(parts.mid(2).join(QLatin1Char(' '))));
        if (way == QLatin1String("streamed")) {
            ok = growth <= kGoalMiB;
            std::printf(" goal <= %lld MiB %s", kGoalMiB, ok ? "OK" : "OVER");
        }
        std::printf("\n");
    }
    return ok ? 0 : 1;
}
