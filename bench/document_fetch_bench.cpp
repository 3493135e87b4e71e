// The memory one download holds when its answer never ends, until its
// 512 MiB cap stops it. Each way runs in a process of its own and reports how
// far the process's peak resident memory (VmHWM) rose above where it stood
// before:
//   streamed   an execution document from the stand-in's endless route,
//              fetched the way the execution documents dialog fetches it:
//              the document fetcher streams it to a temporary file
//              (goal: at most 64 MiB above the start);
//   archive    a documentation archive from the backend that never ends,
//              fetched the way the documentation download fetches it:
//              streamed into a hidden file of its target folder (same goal);
//   in-memory  the baseline: the same endless answer collected in memory up
//              to the same cap, as both did before they streamed.
//
//   build/bench/document_fetch_bench

#include "backend_stub.h"
#include "bench_support.h"
#include "modules/core/backend_client.h"
#include "modules/core/document_fetch.h"
#include "modules/core/http_transport.h"
#include "modules/project/archive_download.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

namespace {

constexpr qint64 kGoalMiB = 64;
const QString kPurchaseNumber = QStringLiteral("0373100000125000042");

// One way, in this process: prints "<peak growth MiB> <seconds> <outcome>".
int run_one(const QString &way)
{
    vy::stub::BackendStub stub;
    stub.start();
    const QString url = QString::fromStdString(stub.base_url()) + QStringLiteral("/files/endless/act.pdf");
    QTemporaryDir dir;
    std::unique_ptr<vy::BackendClient> backend;
    if (way == QLatin1String("archive")) {
        stub.add_user("olga@example.ru", "secret-1");
        vy::stub::CannedAnswer endless
            = vy::stub::CannedAnswer::text(200, std::string(64 * 1024, 'P'), "application/zip");
        endless.endless = true;
        stub.script("GET", "/api/eis/public/purchase/" + kPurchaseNumber.toStdString() + "/attachments/archive",
            endless);
        backend = std::make_unique<vy::BackendClient>(
            QString::fromStdString(stub.base_url()), std::nullopt, QStringLiteral("bench-device"));
        backend->set_token(QString::fromStdString(stub.issue_access_token("olga@example.ru")));
    }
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
        } else if (way == QLatin1String("archive")) {
            const auto file = vy::fetch_documentation_archive(
                *backend, vy::DocumentationArchive::Attachments, kPurchaseNumber, dir.path());
            outcome = QStringLiteral("%1 bytes kept").arg(file->size());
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
    const qsizetype left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size();
    std::printf("%lld %.1f %s, %lld files left\n", (vy::bench::peak_rss_kb() - before) / 1024, seconds,
        qPrintable(outcome), qlonglong(left));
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
    for (const QString &way : { QStringLiteral("streamed"), QStringLiteral("archive"), QStringLiteral("in-memory") }) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), { way });
        child.waitForFinished(-1);
        const QString line = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
        const QStringList parts = line.split(QLatin1Char(' '));
        const qint64 growth = parts.value(0).toLongLong();
        std::printf("endless answer, %-9s: peak memory +%lld MiB in %s s (%s)", qPrintable(way), growth,
            qPrintable(parts.value(1)), qPrintable(parts.mid(2).join(QLatin1Char(' '))));
        if (way != QLatin1String("in-memory")) {
            ok = ok && growth <= kGoalMiB;
            std::printf(" goal <= %lld MiB %s", kGoalMiB, ok ? "OK" : "OVER");
        }
        std::printf("\n");
    }
    return ok ? 0 : 1;
}
