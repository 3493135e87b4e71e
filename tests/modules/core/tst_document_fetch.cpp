// The one document fetcher of the execution documents and the purchase card:
// its limits against the stand-in's endless and oversized answers, the file
// it keeps and the backend proxy streamed through the same sink.
#include "backend_stub.h"
#include "backend_test_support.h"
#include "modules/core/backend_client.h"
#include "modules/core/document_fetch.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace vy;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;

namespace {

// One mebibyte, 1048576 bytes. The rows of limits_data() build their paths and messages from it,
// so the boundary pair stays at exactly the cap and one byte above it when the value changes.
constexpr qint64 kCap = 1024 * 1024;

// Hidden and system entries are listed as well, so a partial file left under a dot name would show
// up. Sorting by name lets the result be compared with a literal list.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Passed to keep_as() as the callback that picks the final path. The name must contain a dot,
// since the stem and extension are cut at the last one.
QString free_path(const QString &folder, const QString &name)
{
    // The first free variant: name, then "stem (N).ext".
    const QDir dir(folder);
    // exists() follows a link and answers false when its target is missing, so the isSymLink()
    // test is what makes a dangling link count as taken.
    if (!QFileInfo::exists(dir.filePath(name)) && !QFileInfo(dir.filePath(name)).isSymLink())
        return dir.filePath(name);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // For "act.pdf" the dot is at 3, so the candidates are "act (2).pdf", "act (3).pdf" and so on.
    // The loop ends only by finding a free name.
    for (int n = 2;; ++n) {
        const QString candidate = dir.filePath(name.left(dot) + QStringLiteral(" (%1)").arg(n) + name.mid(dot));
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            return candidate;
    }
}

} // namespace

class TestDocumentFetch : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    test::LocalBackendEnv m_localBackend;
    BackendStub m_stub;

    QString url(const std::string &path) const { return QString::fromStdString(m_stub.base_url() + path); }
    QString folder(const QString &name) const
    {
        const QString path = m_sandbox.file(name);
        QDir().mkpath(path);
        return path;
    }

private Q_SLOTS:
    void initTestCase() { m_stub.start(); }
    void init() { m_stub.reset(); }

    void limits_data();
    void limits();
    void keptFileNeverReplacesAnother();
    void proxyStreamsWithinTheLimits();
};

// The values of a row must follow the columns in order and in exact type, because QtTest compares
// type ids: hence 30.0 for the double column and qint64(-1) for the size.
void TestDocumentFetch::limits_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("totalSeconds");
    QTest::addColumn<qint64>("kept"); // -1: stopped
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("kind");
    // The kinds travel as int, and limits() casts e.kind() the same way before comparing.
    const int large = int(DownloadLimitExceeded::Kind::TooLarge);
    const int late = int(DownloadLimitExceeded::Kind::TimedOut);
    QTest::newRow("endless, stopped at the cap") << "/files/endless/act.pdf" << 30.0 << qint64(-1)
                                                 << QStringLiteral("answer larger than %1 bytes").arg(kCap) << large;
    // The path asks for 1048577 bytes, one more than allowed, so the expected text is "answer
    // announces 1048577 bytes, more than the 1048576 allowed".
    QTest::newRow("announced past the cap, refused at its headers")
        << QStringLiteral("/files/oversized/%1/act.pdf").arg(kCap + 1) << 30.0 << qint64(-1)
        << QStringLiteral("answer announces %1 bytes, more than the %2 allowed").arg(kCap + 1).arg(kCap) << large;
    // An answer of exactly kCap bytes is accepted, so the cap is inclusive. The last two columns
    // are not read for this row.
    QTest::newRow("announced within the cap")
        << QStringLiteral("/files/oversized/%1/act.pdf").arg(kCap) << 30.0 << kCap << QString() << 0;
    // The only row with a total time of 1 s instead of 30, so the clock ends it with TimedOut. The
    // message prints the limit without decimals.
    QTest::newRow("trickling forever, stopped at the total time")
        << "/files/endless/act.pdf?pace_ms=300" << 1.0 << qint64(-1) << QStringLiteral("download took longer than 1 s")
        << late;
}

// Whatever the answer does, the fetch ends at its limits and leaves nothing
// in the folder but what it was asked to keep.
void TestDocumentFetch::limits()
{
    QFETCH(QString, path);
    QFETCH(double, totalSeconds);
    QFETCH(qint64, kept);
    QFETCH(QString, failure);
    QFETCH(int, kind);
    // Each row works in its own folder named after its tag, so entries() sees nothing of the other
    // rows. Tags therefore have to be usable as directory names.
    const QString target = folder(QString::fromLatin1(QTest::currentDataTag()));
    DocumentFetchOptions options;
    options.limits = { kCap, totalSeconds };
    DocumentFetcher fetcher(options);
    if (kept < 0) {
        try {
            (void)fetcher.fetch(url(path.toStdString()), target);
            QFAIL("the fetch must stop");
        } catch (const DownloadLimitExceeded &e) {
            QCOMPARE(QString::fromUtf8(e.what()), failure);
            QCOMPARE(int(e.kind()), kind);
        }
        // Looked at after the stack has unwound but while the fetcher still lives, so the partial
        // file must already be gone by then.
        QCOMPARE(entries(target), QStringList());
        return;
    }
    DocumentAnswer answer = fetcher.fetch(url(path.toStdString()), target);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.file->size(), kept);
    const QString saved = answer.file->keep_as(QStringLiteral("act.pdf"), &free_path);
    QCOMPARE(QFileInfo(saved).size(), kept);
    // Letting go of the file object after keep_as() must not delete the kept file, and the listing
    // below must find no temporary file beside it.
    answer.file.reset();
    QCOMPARE(entries(target), QStringList { QStringLiteral("act.pdf") });
}

// A name can be taken between choosing it and saving under it. keep_as() has to ask its callback
// again on a collision: here a.pdf is a file, b.pdf a link and c.pdf is free.
void TestDocumentFetch::keptFileNeverReplacesAnother()
{
    const QString target = folder(QStringLiteral("keep"));
    test::write_file(QDir(target).filePath(QStringLiteral("a.pdf")), "earlier");
    // A dangling link where a name would go: neither followed nor replaced.
    const QString elsewhere = m_sandbox.file(QStringLiteral("elsewhere.pdf"));
    // The target is never created, so writing through the link would make it appear. The check on
    // elsewhere below catches that.
    QVERIFY(QFile::link(elsewhere, QDir(target).filePath(QStringLiteral("b.pdf"))));
    // Hands out names as if they were free (another run took them meanwhile).
    auto names = std::make_shared<QStringList>(QStringList { "a.pdf", "b.pdf", "c.pdf" });
    // The list is shared by pointer so that copies of the callable keep drawing from one sequence.
    // It holds three names, so a fourth request would call takeFirst() on an empty list.
    const DocumentFile::FreePath in_turn
        = [names](const QString &in, const QString &) { return QDir(in).filePath(names->takeFirst()); };
    {
        DocumentFile kept(target);
        kept.write("new", 3);
        QCOMPARE(QFileInfo(kept.keep_as(QStringLiteral("a.pdf"), in_turn)).fileName(), QStringLiteral("c.pdf"));
        // Written to but never kept, so its file has to vanish when the object goes out of scope,
        // before the folder is listed.
        DocumentFile dropped(target);
        dropped.write("gone", 4);
    }
    QCOMPARE(entries(target), (QStringList { "a.pdf", "b.pdf", "c.pdf" }));
    QCOMPARE(test::read_file(QDir(target).filePath(QStringLiteral("a.pdf"))), QByteArray("earlier"));
    QVERIFY(QFileInfo(QDir(target).filePath(QStringLiteral("b.pdf"))).isSymLink());
    QVERIFY(!QFileInfo::exists(elsewhere));
    QCOMPARE(test::read_file(QDir(target).filePath(QStringLiteral("c.pdf"))), QByteArray("new"));
    // A folder that takes no file leaves nothing either.
    QVERIFY_THROWS_EXCEPTION(DocumentWriteError, DocumentFile(m_sandbox.file(QStringLiteral("keep/none/deeper"))));
}

// The card's proxy goes through the backend client with its retries, into
// the same sink: a retried answer starts the file over, and an endless one
// stops at the cap.
void TestDocumentFetch::proxyStreamsWithinTheLimits()
{
    m_stub.add_user("olga@example.ru", "secret-1", "Ольга", "ООО Василёк");
    BackendClient client(QString::fromStdString(m_stub.base_url()), std::nullopt, "dev-fetch");
    // An empty sleep function removes the wait between tries, so the retry below costs no time.
    client.set_retry_sleep([](double) {});
    client.set_token(QString::fromStdString(m_stub.issue_access_token("olga@example.ru")));
    const std::string proxy = "/api/eis/purchase/docs/download";
    const QString target = folder(QStringLiteral("proxy"));

    // Answers scripted for one path are served in order: first one that breaks off after 2000 of
    // its 5000 bytes, then the complete "whole". Without starting the file over, the size checked
    // below would exceed 5.
    CannedAnswer cut = CannedAnswer::text(200, std::string(5000, 'x'), "application/pdf");
    cut.cut_after_bytes = 2000;
    m_stub.script("GET", proxy, cut);
    m_stub.script("GET", proxy, CannedAnswer::text(200, "whole", "application/pdf"));
    {
        DownloadBudget budget({ kCap, 30 });
        DocumentFile file(target);
        DocumentSink sink(file, budget, DocumentSink::OtherAnswers::Collect);
        const http::Response response = client.download_purchase_doc(url("/files/a.pdf"), &sink, budget.checkpoint());
        // A streamed flag together with an empty body shows that the bytes went to the sink and
        // were not also held in memory.
        QVERIFY(response.body_streamed);
        QVERIFY(response.body.isEmpty());
        QCOMPARE(file.size(), qint64(5));
        QCOMPARE(test::read_file(file.keep_as(QStringLiteral("a.pdf"), &free_path)), QByteArray("whole"));
    }
    // Two requests prove that the broken answer was really retried.
    QCOMPARE(m_stub.requests_to(proxy).size(), size_t(2));

    CannedAnswer endless = CannedAnswer::text(200, "", "application/pdf");
    endless.endless = true;
    m_stub.script("GET", proxy, endless);
    {
        DownloadBudget budget({ kCap, 30 });
        DocumentFile file(target);
        DocumentSink sink(file, budget, DocumentSink::OtherAnswers::Collect);
        QVERIFY_THROWS_EXCEPTION(
            DownloadLimitExceeded, client.download_purchase_doc(url("/files/b.pdf"), &sink, budget.checkpoint()));
    }
    // Only the file kept by the first block remains. The one begun for the endless answer went
    // away with its object at the end of the second block.
    QCOMPARE(entries(target), QStringList { QStringLiteral("a.pdf") });
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included because the
// Q_OBJECT class is declared in a source file, not a header.
QTEST_GUILESS_MAIN(TestDocumentFetch)
#include "tst_document_fetch.moc"
