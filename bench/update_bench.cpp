// The installer's hash and download against their plain baselines:
//   sha256_file of 256 MiB against QCryptographicHash::addData(QIODevice *)
//   (goal: at most 1.1x), and download_client_update of 128 MiB from the HTTPS
//   stand-in against plain libcurl into a file (goal: at most 1.25x, with no
//   more than 101 progress reports).
//
//   build/bench/update_bench [runs]

#include "backend_stub.h"
#include "bench_support.h"
#include "modules/core/client_update.h"
#include "modules/core/installer_verification.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <curl/curl.h>
#include <string>
#include <vector>

namespace {

// Hashing 256 MiB gives each timed run enough work that opening the file and reading the clock
// hardly show in the ratio.
constexpr qint64 kHashBytes = qint64(256) * 1024 * 1024;
constexpr size_t kDownloadBytes = size_t(128) * 1024 * 1024;

void write_sample(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // The block can start uninitialised because the loop sets each byte. The largest product,
    // 1048575 * 31, is about 32.5 million and fits an int; the cast keeps its low eight bits, so
    // the pattern repeats every 256 bytes.
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char(i * 31);
    // Only whole 1 MiB blocks are written, so a size between two multiples would be rounded up;
    // 256 MiB takes exactly 256 passes.
    for (qint64 written = 0; written < size; written += block.size())
        file.write(block);
}

double time_ms(const std::function<void()> &run)
{
    QElapsedTimer timer;
    timer.start();
    run();
    return vy::bench::elapsed_ms(timer);
}

// libcurl aborts a transfer when the callback returns anything but the number of bytes it was
// given. fwrite counts items, hence the multiplication by size; a full disk gives a smaller number
// and ends the download.
size_t write_to_file(char *data, size_t size, size_t count, void *user)
{
    return std::fwrite(data, size, count, static_cast<FILE *>(user)) * size;
}

// The baseline: one plain libcurl GET streamed into a file.
void plain_curl_download(const std::string &url, const std::string &ca, const std::string &path)
{
    FILE *out = std::fopen(path.c_str(), "wb");
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_to_file);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    // Asks for a 128 KiB receive buffer instead of libcurl's default of 16 KiB, so the baseline is
    // not slowed by many small writes.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 131072L);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::fclose(out);
}

} // namespace

int main(int argc, char **argv)
{
    // Text that is not a number becomes 0 and is raised to 1, so the medians below always have at
    // least one value.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QTemporaryDir dir;
    // Redirects per-user and temporary files into the directory that is deleted at exit. The
    // directory itself is created before TMPDIR changes, so it still lies in the usual place.
    qputenv("LOCALAPPDATA", QFile::encodeName(dir.filePath(QStringLiteral("local"))));
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    // Done up front, because curl_easy_init would otherwise do this set-up itself inside the first
    // timed baseline download.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const QString sample = dir.filePath(QStringLiteral("sample.bin"));
    write_sample(sample, kHashBytes);
    std::vector<double> ours, plain;
    for (int i = 0; i < runs; ++i) {
        // The two sides alternate within each run, so a drift in machine load or disk cache falls
        // on both of them.
        ours.push_back(time_ms([&] { (void)vy::sha256_file(sample); }));
        // Opening the file is timed here too, since sha256_file gets only a path.
        plain.push_back(time_ms([&] {
            QFile file(sample);
            file.open(QIODevice::ReadOnly);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            hash.addData(&file);
            (void)hash.result();
        }));
    }
    // Frees 256 MiB of disk space before the downloads need room.
    QFile::remove(sample);
    const double hash_ratio = vy::bench::median(ours) / vy::bench::median(plain);
    std::printf("sha256_file 256 MiB: %.1f ms, QCryptographicHash::addData(QIODevice*): %.1f ms, ratio %.2f (goal <= 1.10) %s\n",
        vy::bench::median(ours), vy::bench::median(plain), hash_ratio, vy::bench::verdict(hash_ratio <= 1.10));

    auto ca = std::make_shared<vy::stub::TestCertificateAuthority>();
    const QString ca_path = dir.filePath(QStringLiteral("ca.pem"));
    ca->write_certificate(ca_path.toStdString());
    vy::stub::StubOptions options;
    options.tls = true;
    options.ca = ca;
    vy::stub::BackendStub stub(options);
    stub.start();
    vy::stub::CannedAnswer answer
        = vy::stub::CannedAnswer::text(200, std::string(kDownloadBytes, 'x'), "application/octet-stream");
    answer.times = 0;
    stub.script("GET", "/Vornaly-Multi-9.9.9.exe", answer);
    const QString url = QString::fromStdString(stub.base_url()) + QStringLiteral("/Vornaly-Multi-9.9.9.exe");

    vy::UpdateOptions update_options;
    update_options.ca_bundle_path = ca_path;
    update_options.allowed_hosts = QStringList { QStringLiteral("127.0.0.1") };
    vy::ClientVersionInfo info { QStringLiteral("9.9.9"), QStringLiteral("1.0.0"), url, std::nullopt, std::nullopt };
    // The vectors are used again; without this the hash timings would enter the download medians.
    ours.clear();
    plain.clear();
    int most_reports = 0;
    const std::string baseline_path = dir.filePath(QStringLiteral("plain.bin")).toStdString();
    for (int i = 0; i < runs; ++i) {
        int reports = 0;
        ours.push_back(time_ms([&] {
            const QString path = vy::download_client_update(info, QStringLiteral("multi"),
                [&reports](double) { ++reports; }, {}, update_options);
            QFile::remove(path);
        }));
        // The count starts at 0 in each run and the highest is kept, so the limit applies to the
        // worst single download and not to the sum of them.
        most_reports = std::max(most_reports, reports);
        plain.push_back(time_ms([&] { plain_curl_download(url.toStdString(), ca_path.toStdString(), baseline_path); }));
        std::remove(baseline_path.c_str());
    }
    stub.stop();
    const double download_ratio = vy::bench::median(ours) / vy::bench::median(plain);
    std::printf("download_client_update 128 MiB over HTTPS: %.1f ms, plain libcurl: %.1f ms, ratio %.2f (goal <= 1.25) %s; "
                "progress reports %d (goal <= 101) %s\n",
        vy::bench::median(ours), vy::bench::median(plain), download_ratio, vy::bench::verdict(download_ratio <= 1.25),
        most_reports, vy::bench::verdict(most_reports <= 101));
    curl_global_cleanup();
    return 0;
}
