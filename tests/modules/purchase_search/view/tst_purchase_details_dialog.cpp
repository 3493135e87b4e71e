// The purchase card: its rows and buttons, and the download of its documents
// into the tender folder through the stand-in's proxy or straight from the
// stand-in's files (also over HTTPS, trusting a test CA).
#include "modules/core/local_settings.h"
#include "box_answerer.h"
#include "modules/project/view/project_actions.h"
#include "modules/purchase_search/view/purchase_details_dialog.h"
#include "modules/purchase_search/purchase_doc_fetch.h"
#include "purchase_search_test_support.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>

using namespace vy;
using Json = nlohmann::ordered_json;
using vy::stub::CannedAnswer;

namespace {

const std::string kProxy = "/api/eis/purchase/docs/download";

// Records the addresses handed to the browser.
class Browser : public QObject {
    Q_OBJECT
public:
    // URL handlers are process-wide and set per scheme, so both schemes must be registered. Qt
    // calls the slot by its name, given here as text, so renaming open() would break this without
    // a compile error.
    Browser()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    // Gives the schemes back, so that later tests do not run with a handler that belongs to a
    // destroyed object.
    ~Browser() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    QStringList opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened << url.toString(); }
};

// Hidden files are listed too, because the temporary download files start with a dot. A comparison
// with the exact list therefore also proves that no partial file was left behind.
QStringList files_in(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

class TestPurchaseDetailsDialog : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    test::PurchaseStand m_stand;
    QString m_root;

    std::string files() const { return m_stand.stub.base_url() + "/files/"; }

    // The purchase number here names the folder that target() spells out, so the two must change
    // together.
    Json card_with_docs(const Json &docs) const
    {
        return Json { { "id", "p-1" }, { "notification_number", "0373200000126000001" }, { "docs", docs } };
    }

    // Runs the download and gives the status line.
    static QString download(PurchaseDetailsDialog &dialog)
    {
        // The handler runs inside click() and serves events while it waits, which is why timers
        // set by a test fire during this call and the status is final on the next line.
        dialog.btn_download->click();
        return dialog.status_label->text();
    }

    QString target() const { return m_root + QStringLiteral("/0373200000126000001/Документация/Контур"); }

private Q_SLOTS:
    void initTestCase();
    void init();

    void rowsOfAFullCard();
    void rowsOfAnEmptyCard();
    void buttons_data();
    void buttons();
    void noTenderFolder_data();
    void noTenderFolder();
    void folderCannotBeMade_data();
    void folderCannotBeMade();
    void twoOfThreeDocuments();
    void secondDownloadGetsNumberedNames();
    void naming_data();
    void naming();
    void folderNames_data();
    void folderNames();
    void proxyFirstThenDirect();
    void directRedirects_data();
    void directRedirects();
    void refusedAddressSendsNothing();
    void directOverHttps();
    void cancelKeepsWhatWasFetched();
    void documentsStreamToDisk_data();
    void documentsStreamToDisk();
};

void TestPurchaseDetailsDialog::initTestCase()
{
    m_stand.start();
    m_root = m_sandbox.file(QStringLiteral("tenders"));
}

// Qt Test runs this before each data row too. Without removing the folder, files of an earlier row
// would push later ones to numbered names.
void TestPurchaseDetailsDialog::init()
{
    // Also puts the standard session client back, which directOverHttps replaces with its own.
    m_stand.reset();
    QDir(m_root).removeRecursively();
    QVERIFY(QDir().mkpath(m_root));
    // Set again each time because noTenderFolder unsets the root or points it elsewhere.
    set_tender_root_dir(m_root);
}

void TestPurchaseDetailsDialog::rowsOfAFullCard()
{
    // The card mixes good and odd entries on purpose. Of the four docs the number 7 is no object
    // and is not counted, and only one of the other three has an address, which gives 1 of 3.
    const Json card
        = Json::parse(R"({"title":"Поставка микротома","id":"p-9","notification_number":"0373200000126000009",
        "initial_sum":1234.5,"publication_date_time_utc":"2026-03-05T06:30:00Z",
        "application_deadline":"2026-03-15T10:00:00+03:00","commission_deadline":"2026-03-16T09:00:00+05:00",
        "auction_date_time":null,"organizer_name":"ГБУЗ «Больница № 1»","organizer_inn":"7707083893","is_smp":true,
        "lots":[{"title":"Микротом","price":"1 500"},"не лот",{"price":null}],
        "docs":[{"url":"https://h/a.pdf"},{"url":""},{"file_name":"x"},7],
        "link":"https://zakupki.example/card","eis_link":"https://zakupki.gov.ru/x"})");
    PurchaseDetailsDialog dialog(card);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Карточка закупки"));
    QCOMPARE(dialog.size(), QSize(880, 620));
    QCOMPARE(dialog.lbl_title->text(), QStringLiteral("Поставка микротома"));
    QCOMPARE(dialog.lbl_title->styleSheet(), QStringLiteral("font-size:18px;font-weight:700;"));
    // The times keep the clock of their own offset: 09:00+05:00 is shown as 09:00, next to a
    // publication time given in UTC.
    const QList<QPair<QString, QString>> rows = {
        { "ID:", "p-9" },
        { "Номер закупки:", "0373200000126000009" },
        { "Сумма:", "1 234.50 ₽" },
        { "Публикация:", "05.03.2026 06:30" },
        { "Подача заявок:", "15.03.2026 10:00" },
        { "Комиссия:", "16.03.2026 09:00" },
        { "Аукцион:", "-" },
        { "Организатор:", "ГБУЗ «Больница № 1»" },
        { "ИНН:", "7707083893" },
        { "СМП:", "Да" },
        { "Документы:", "1 из 3 доступны для скачивания" },
    };
    for (const auto &[label, value] : rows)
        QCOMPARE(dialog.row_text(label), value);
    // The entry that is no object is skipped but keeps its place in the numbering, so the list
    // goes from 1 to 3. A lot without a title gets a general word and a null price a dash.
    QCOMPARE(dialog.lots_view->toPlainText(), QStringLiteral("1. Микротом — 1 500 ₽\n3. Лот — -"));
    QVERIFY(dialog.lots_view->isReadOnly());
    QVERIFY(dialog.lots_view->maximumHeight() <= 120);
    QCOMPARE(dialog.status_label->text(), QString());
    QVERIFY(dialog.btn_download->isEnabled());

    // Must exist before the clicks, or the addresses would go to the real browser of the desktop.
    Browser browser;
    dialog.btn_open_card->click();
    dialog.btn_open_eis->click();
    QCOMPARE(browser.opened,
        (QStringList { QStringLiteral("https://zakupki.example/card"), QStringLiteral("https://zakupki.gov.ru/x") }));
}

void TestPurchaseDetailsDialog::rowsOfAnEmptyCard()
{
    // Every field here is absent or of the wrong type. The text "true" is not the JSON value true,
    // so the flag reads as no, and docs given as text count as no documents.
    PurchaseDetailsDialog dialog(Json::parse(R"({"is_smp":"true","lots":[],"docs":"x","initial_sum":"много"})"));
    QCOMPARE(dialog.lbl_title->text(), QStringLiteral("Карточка закупки"));
    for (const char *label : { "ID:", "Номер закупки:", "Сумма:", "Публикация:", "Организатор:", "ИНН:" })
        QCOMPARE(dialog.row_text(QString::fromUtf8(label)), QStringLiteral("-"));
    QCOMPARE(dialog.row_text(QStringLiteral("СМП:")), QStringLiteral("Нет"));
    QCOMPARE(dialog.lots_view->toPlainText(), QStringLiteral("-"));
    QCOMPARE(dialog.row_text(QStringLiteral("Документы:")), QStringLiteral("0 из 0 доступны для скачивания"));
    // With no document and no link there is nothing to act on, so all three buttons are disabled.
    QVERIFY(!dialog.btn_download->isEnabled());
    QVERIFY(!dialog.btn_open_card->isEnabled());
    QVERIFY(!dialog.btn_open_eis->isEnabled());
}

// A link enables its button only if it is an http or https address once trimmed, so a local path
// or a script from the server's answer cannot be opened by a click.
void TestPurchaseDetailsDialog::buttons_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("https") << " https://zakupki.gov.ru/card " << true;
    QTest::newRow("http") << "http://127.0.0.1/card" << true;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("bare path") << "/home/user/card.html" << false;
    QTest::newRow("other scheme") << "javascript:alert(1)" << false;
    QTest::newRow("blank") << "   " << false;
}

void TestPurchaseDetailsDialog::buttons()
{
    QFETCH(QString, link);
    QFETCH(bool, enabled);
    // Both links get the same value, so one table covers the two buttons.
    const Json card { { "link", link.toStdString() }, { "eis_link", link.toStdString() },
        { "lots", Json::array({ Json { { "title", "Лот" } } }) } };
    PurchaseDetailsDialog dialog(card);
    QCOMPARE(dialog.btn_open_card->isEnabled(), enabled);
    QCOMPARE(dialog.btn_open_eis->isEnabled(), enabled);
    QVERIFY(!dialog.btn_download->isEnabled()); // lots but no documents
}

void TestPurchaseDetailsDialog::noTenderFolder_data()
{
    QTest::addColumn<QString>("root"); // "": unset
    QTest::newRow("unset") << "";
    QTest::newRow("missing") << "missing";
    QTest::newRow("a file") << "file";
}

void TestPurchaseDetailsDialog::noTenderFolder()
{
    QFETCH(QString, root);
    // An empty cell stands for no setting at all. Otherwise the name is placed in the sandbox,
    // where "missing" is deliberately not created and "file" becomes an ordinary file.
    if (root.isEmpty()) {
        set_tender_root_dir(std::nullopt);
    } else {
        const QString path = m_sandbox.file(root);
        if (root == QLatin1String("file"))
            test::write_file(path, "x");
        set_tender_root_dir(path);
    }
    PurchaseDetailsDialog dialog(card_with_docs(Json::array({ Json { { "url", files() + "a.pdf" } } })));
    // Cleared after the dialog is built, so the count below covers only what the click causes.
    m_stand.stub.clear_requests();
    // Has to be in place before the click, since the message box appears while click() is still
    // running.
    test::BoxAnswerer boxes;
    dialog.btn_download->click();
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Т-папка|Т-папка не настроена или недоступна.") });
    QCOMPARE(m_stand.stub.requests().size(), size_t(0));
    // The batch never began, so the status line must not report a count of zero files.
    QCOMPARE(dialog.status_label->text(), QString());
}

void TestPurchaseDetailsDialog::folderCannotBeMade_data()
{
    QTest::addColumn<bool>("link"); // the purchase folder: a link out of the root, else a file
    QTest::newRow("a file in the way") << false;
    QTest::newRow("a link out of the root") << true;
}

void TestPurchaseDetailsDialog::folderCannotBeMade()
{
    QFETCH(bool, link);
    // This is the first folder the dialog has to make below the root, so whatever stands here
    // decides the outcome.
    const QString in_the_way = m_root + QStringLiteral("/0373200000126000001");
    const QString outside = m_sandbox.file(QStringLiteral("outside"));
    // This folder lies beside the tender root, so init does not empty it and a rerun could find
    // old contents.
    QDir(outside).removeRecursively();
    // The link leads to an existing folder, so creating subfolders through it would succeed on
    // disk. The dialog has to notice that the path leaves the root before it makes anything.
    if (link) {
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(QFile::link(outside, in_the_way));
    } else {
        test::write_file(in_the_way, "x");
    }
    PurchaseDetailsDialog dialog(card_with_docs(Json::array({ Json { { "url", files() + "a.pdf" } } })));
    m_stand.stub.clear_requests();
    test::BoxAnswerer boxes;
    dialog.btn_download->click();
    QCOMPARE(boxes.seen.size(), 1);
    // Only the fixed start is compared, because the detail after the colon differs between the two
    // rows.
    QVERIFY(boxes.seen[0].startsWith(QStringLiteral("Т-папка|Не удалось создать папку для документов:")));
    QCOMPARE(m_stand.stub.requests().size(), size_t(0));
    if (link) // not even a folder made through the link
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestPurchaseDetailsDialog::twoOfThreeDocuments()
{
    // The blank address counts in the total of three and ends as one error; it does not stop the
    // third document from being fetched.
    const Json docs = Json::array({ Json { { "url", files() + "report.pdf" } }, Json { { "url", "  " } },
        Json { { "url", files() + "spec.docx" } } });
    PurchaseDetailsDialog dialog(card_with_docs(docs));
    QCOMPARE(dialog.row_text(QStringLiteral("Документы:")), QStringLiteral("2 из 3 доступны для скачивания"));
    QCOMPARE(download(dialog), QStringLiteral("Скачано: 2, ошибок: 1"));
    QCOMPARE(files_in(target()), (QStringList { "report.pdf", "spec.docx" }));
    QCOMPARE(test::read_file(target() + "/report.pdf"), QByteArray("Vornaly stand-in document report.pdf"));
    // The progress dialog must be gone as a child, not just hidden, or each download would leave
    // one more behind.
    QVERIFY(!dialog.findChild<QProgressDialog *>());
}

void TestPurchaseDetailsDialog::secondDownloadGetsNumberedNames()
{
    PurchaseDetailsDialog dialog(card_with_docs(Json::array({ Json { { "url", files() + "report.pdf" } } })));
    QCOMPARE(download(dialog), QStringLiteral("Скачано: 1, ошибок: 0"));
    QCOMPARE(download(dialog), QStringLiteral("Скачано: 1, ошибок: 0"));
    QCOMPARE(download(dialog), QStringLiteral("Скачано: 1, ошибок: 0"));
    // The list is sorted by name and a space sorts before a dot, so the first file, report.pdf,
    // comes last. An existing file is kept and the new one gets the next free number.
    QCOMPARE(files_in(target()), (QStringList { "report (2).pdf", "report (3).pdf", "report.pdf" }));
}

// The sources of a name are tried in this order: the header, the address, the document's
// file_name, then a numbered name. Each row removes the earlier sources to reach the one it
// checks.
void TestPurchaseDetailsDialog::naming_data()
{
    QTest::addColumn<QString>("path"); // after /files/; "" for the stand-in's root address
    QTest::addColumn<QString>("disposition"); // the proxy's header; "-" for the stand-in's own
    QTest::addColumn<QString>("file_name");
    QTest::addColumn<QString>("expected");
    // All three sources offer a name here, and the header wins; its colon becomes an underscore.
    QTest::newRow("disposition first") << "x/report.pdf"
                                       << "attachment; filename=\"a:b.pdf\""
                                       << "f.doc"
                                       << "a_b.pdf";
    QTest::newRow("extended ignored") << "x/report.pdf"
                                      << "attachment; filename*=UTF-8''z.pdf"
                                      << ""
                                      << "report.pdf";
    QTest::newRow("query parameter") << "get?id=1&filename=%D0%A2%D0%97.docx"
                                     << "inline"
                                     << ""
                                     << "ТЗ.docx";
    QTest::newRow("escapes kept") << "x/a%2Fb.pdf"
                                  << "inline"
                                  << ""
                                  << "a%2Fb.pdf";
    // The root address has no name to give, so file_name is reached. It is trimmed and its colon
    // replaced.
    QTest::newRow("file_name") << ""
                               << "inline"
                               << " Проект: контракта.docx "
                               << "Проект_ контракта.docx";
    // The number is the document's place in the list, counted from 1.
    QTest::newRow("numbered") << ""
                              << "inline"
                              << ""
                              << "document_1.bin";
    // A name without a dot gets .bin added, so README becomes README.bin.
    QTest::newRow("no dot") << "x/README"
                            << "inline"
                            << ""
                            << "README.bin";
    QTest::newRow("hostile") << "x/r.pdf"
                             << "attachment; filename=\"../../x.sh\""
                             << ""
                             << ".._.._x.sh";
    // Two rules apply in turn: the dots become the fixed word, which has no dot of its own and so
    // gets .bin.
    QTest::newRow("dots only") << "x/r.pdf"
                               << "attachment; filename=\"...\""
                               << ""
                               << "document.bin";
}

void TestPurchaseDetailsDialog::naming()
{
    QFETCH(QString, path);
    QFETCH(QString, disposition);
    QFETCH(QString, file_name);
    QFETCH(QString, expected);
    // The proxy refuses addresses other than /files/, so "" goes to the direct GET of the stand-in's root.
    const std::string url = path.isEmpty() ? m_stand.stub.base_url() : files() + path.toStdString();
    CannedAnswer answer = CannedAnswer::text(200, "bytes", "application/octet-stream");
    answer.headers.emplace_back("Content-Disposition", disposition.toStdString());
    if (path.isEmpty())
        m_stand.stub.script("GET", "/", answer);
    else
        m_stand.stub.script("GET", kProxy, answer);
    // The file_name key is added only when the row has one, so the other rows check a document
    // where it is absent.
    Json doc { { "url", url } };
    if (!file_name.isEmpty())
        doc["file_name"] = file_name.toStdString();
    PurchaseDetailsDialog dialog(card_with_docs(Json::array({ doc })));
    QCOMPARE(download(dialog), QStringLiteral("Скачано: 1, ошибок: 0"));
    QCOMPARE(files_in(target()), QStringList { expected });
    // Nothing lands beside the target folder.
    QCOMPARE(QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("0373200000126000001") });
}

// The folder is named by the purchase number, then the id, then a fixed word. An empty number
// counts as absent, so the second row falls to the id.
void TestPurchaseDetailsDialog::folderNames_data()
{
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("folder");
    // The number is trimmed, and both slash and colon become underscores, which keeps it one
    // folder and not two nested ones.
    QTest::newRow("number") << R"({"id":"p-1","notification_number":" 0373/2026:1 "})"
                            << "0373_2026_1";
    QTest::newRow("id") << R"({"id":"p-1","notification_number":""})"
                        << "p-1";
    QTest::newRow("neither") << R"({"id":null})"
                             << "purchase";
    // Used as it stands, this number would lead to the parent of the tender root.
    QTest::newRow("dots") << R"({"notification_number":".."})"
                          << "document";
}

void TestPurchaseDetailsDialog::folderNames()
{
    QFETCH(QString, card);
    QFETCH(QString, folder);
    Json details = Json::parse(card.toStdString());
    details["docs"] = Json::array({ Json { { "url", files() + "a.pdf" } } });
    PurchaseDetailsDialog dialog(details);
    QCOMPARE(dialog.target_folder(m_root), m_root + QLatin1Char('/') + folder + QStringLiteral("/Документация/Контур"));
    QCOMPARE(download(dialog), QStringLiteral("Скачано: 1, ошибок: 0"));
    QCOMPARE(files_in(dialog.target_folder(m_root)), QStringList { QStringLiteral("a.pdf") });
}

void TestPurchaseDetailsDialog::proxyFirstThenDirect()
{
    // Three failing proxy attempts, then the direct GET of the same address.
    m_stand.stub.script("GET", kProxy, [] {
        // The client of the stand has a retry pause that does nothing, so the three attempts
        // follow each other without waiting.
        CannedAnswer a = CannedAnswer::json(503, Json::object());
        a.times = 3;
        return a;
    }());
    const std::string url = files() + "x/report.pdf";
    PurchaseDetailsDialog dialog(card_with_docs(Json::array({ Json { { "url", url } } })));
    QCOMPARE(download(dialog), QStringLiteral("Скачано: 1, ошибок: 0"));
    const auto proxied = m_stand.stub.requests_to(kProxy);
    QCOMPARE(proxied.size(), size_t(3));
    // The proxy gets the document's address as a query parameter, along with the session's token.
    QCOMPARE(proxied[0].param("url").value_or(""), url);
    QVERIFY(proxied[0].has_header("Authorization"));
    const auto direct = m_stand.stub.requests_to("/files/x/report.pdf");
    QCOMPARE(direct.size(), size_t(1));
    // A document address may belong to another host, so the direct request must carry neither the
    // session token nor the device id.
    QVERIFY(!direct[0].has_header("Authorization"));
    QVERIFY(!direct[0].has_header("X-Device-ID"));
    QCOMPARE(files_in(target()), QStringList { QStringLiteral("report.pdf") });
}

void TestPurchaseDetailsDialog::directRedirects_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<bool>("fetched");
    QTest::newRow("relative") << "relative" << true;
    QTest::newRow("other host") << "other-host" << true;
    QTest::newRow("file") << "file" << false;
    QTest::newRow("ftp") << "ftp" << false;
    QTest::newRow("endless") << "loop" << false;
    QTest::newRow("error status") << "404" << false;
}

void TestPurchaseDetailsDialog::directRedirects()
{
    QFETCH(QString, variant);
    QFETCH(bool, fetched);
    // The proxy fails in each row, which leaves the outcome to the direct fetch and its handling
    // of redirects.
    m_stand.stub.script("GET", kProxy, [] {
        CannedAnswer a = CannedAnswer::json(404, Json::object());
        a.times = 0;
        return a;
    }());
    const std::string query = variant == QLatin1String("404") ? "?status=404" : "?redirect=" + variant.toStdString();
    PurchaseDetailsDialog dialog(card_with_docs(Json::array({ Json { { "url", files() + "r/report.pdf" + query } } })));
    QCOMPARE(
        download(dialog), fetched ? QStringLiteral("Скачано: 1, ошибок: 0") : QStringLiteral("Скачано: 0, ошибок: 1"));
    // Counts the requests for files and leaves out those to the proxy. Each hop is checked for the
    // token, because a redirect could otherwise carry it to another host.
    size_t hops = 0;
    for (const auto &r : m_stand.stub.requests()) {
        if (r.path.rfind("/files/", 0) == 0) {
            ++hops;
            QVERIFY(!r.has_header("Authorization"));
        }
    }
    // The endless chain stops after the first request plus the permitted number of redirects. A
    // good redirect takes two requests, and a refused one or an error status just the first.
    if (variant == QLatin1String("loop"))
        QCOMPARE(hops, size_t(1 + MAX_DOCUMENT_REDIRECTS));
    else if (fetched)
        QCOMPARE(hops, size_t(2));
    else
        QCOMPARE(hops, size_t(1));
    // A failed fetch must leave neither a named file nor a temporary one.
    QCOMPARE(files_in(target()).size(), fetched ? 1 : 0);
    // Another scheme is refused by the client itself, before the transport is asked.
    if (variant == QLatin1String("file") || variant == QLatin1String("ftp")) {
        const FetchedDocument direct
            = fetch_document_directly(QString::fromStdString(files() + "r/report.pdf" + query), m_sandbox.path());
        QCOMPARE(direct.failure, QStringLiteral("redirect to a refused address"));
    }
}

void TestPurchaseDetailsDialog::refusedAddressSendsNothing()
{
    // None of these is an http or https address, yet each is still offered to the proxy, which is
    // scripted to answer 400. The direct step must then refuse them without reading a local file
    // or opening a connection.
    const Json docs = Json::array({ Json { { "url", "file:///etc/passwd" } }, Json { { "url", "ftp://127.0.0.1/a" } },
        Json { { "url", "/etc/passwd" } } });
    m_stand.stub.script("GET", kProxy, [] {
        CannedAnswer a = CannedAnswer::json(400, Json { { "detail", "bad url" } });
        a.times = 0;
        return a;
    }());
    PurchaseDetailsDialog dialog(card_with_docs(docs));
    QCOMPARE(download(dialog), QStringLiteral("Скачано: 0, ошибок: 3"));
    for (const auto &r : m_stand.stub.requests())
        QCOMPARE(r.path, kProxy); // only the proxy was asked
    QCOMPARE(files_in(target()), QStringList());
    // Asks the direct fetch by itself, since the dialog's status line gives only counts and not
    // the reason.
    QCOMPARE(fetch_document_directly(QStringLiteral("file:///etc/passwd"), m_sandbox.path()).failure,
        QStringLiteral("not an http or https address"));
}

void TestPurchaseDetailsDialog::directOverHttps()
{
    auto ca = std::make_shared<stub::TestCertificateAuthority>();
    const QString ca_path = m_sandbox.file(QStringLiteral("ca.pem"));
    ca->write_certificate(ca_path.toStdString());
    stub::BackendStub tls(stub::StubOptions { .tls = true, .ca = ca });
    tls.start();
    const std::string url = tls.base_url() + "/files/s/secure.pdf";

    // Trusted through the session client's CA bundle.
    auto trusting = m_stand.make_client(ca_path);
    // make_client sets no token, so the new client takes over the signed-in one to be able to ask
    // the proxy.
    trusting->set_token(m_stand.client->token());
    set_backend_client_provider([trusting] { return trusting; });
    PurchaseDetailsDialog dialog(card_with_docs(Json::array({ Json { { "url", url } } })));
    QCOMPARE(download(dialog), QStringLiteral("Скачано: 1, ошибок: 0")); // the plain stand-in's proxy refuses it
    // Exactly one request here is also the baseline for the refused fetch below.
    QCOMPARE(tls.requests_to("/files/s/secure.pdf").size(), size_t(1));
    QCOMPARE(files_in(target()), QStringList { QStringLiteral("secure.pdf") });

    // Without that bundle the certificate is refused: verification stays on.
    const FetchedDocument refused = fetch_document_directly(QString::fromStdString(url), m_sandbox.path());
    QVERIFY(!refused.ok);
    QCOMPARE(tls.requests_to("/files/s/secure.pdf").size(), size_t(1));
    // The same address and folder as before; only the options with the CA bundle differ, so they
    // alone explain the success.
    const FetchedDocument trusted = fetch_document_directly(
        QString::fromStdString(url), m_sandbox.path(), purchase_document_fetch_options(ca_path));
    QVERIFY(trusted.ok);
    // A direct fetch ends with a temporary file, which gets its final name only through keep_as.
    // The contents are then read from the path that call returns.
    QCOMPARE(vy::test::read_file(trusted.file->keep_as(QStringLiteral("secure.pdf"), &project_actions::_unique_path)),
        QByteArray("Vornaly stand-in document s/secure.pdf"));
}

void TestPurchaseDetailsDialog::cancelKeepsWhatWasFetched()
{
    CannedAnswer slow = CannedAnswer::text(200, "first", "application/octet-stream");
    slow.headers.emplace_back("Content-Disposition", "attachment; filename=\"first.pdf\"");
    // Holds the first answer back for half a second, so the timer, which ticks every 50 ms, finds
    // the progress dialog while that document is still under way.
    slow.delay_ms = 500;
    m_stand.stub.script("GET", kProxy, slow);
    const Json docs = Json::array({ Json { { "url", files() + "a.pdf" } }, Json { { "url", files() + "b.pdf" } },
        Json { { "url", files() + "c.pdf" } } });
    PurchaseDetailsDialog dialog(card_with_docs(docs));
    dialog.show();
    QStringList progress_texts;
    QTimer cancel;
    // Runs inside the click on the download button. If the progress dialog is absent or not yet
    // visible, the tick does nothing and the next one tries again.
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        auto *progress = dialog.findChild<QProgressDialog *>();
        if (!progress || !progress->isVisible())
            return;
        // The maximum is noted with the text to show that progress counts documents, three here.
        progress_texts << progress->labelText() + QLatin1Char('|') + QString::number(progress->maximum());
        if (auto *button = progress->findChild<QPushButton *>())
            button->click();
        // One press is enough; stopping the timer also keeps the recorded list at a single entry.
        cancel.stop();
    });
    cancel.start(50);
    // The document under way when cancel is pressed is still finished and kept. The two that were
    // not begun count neither as fetched nor as errors.
    QCOMPARE(download(dialog), QStringLiteral("Скачано: 1, ошибок: 0"));
    QCOMPARE(progress_texts, QStringList { QStringLiteral("Скачивание документов...|3") });
    QCOMPARE(files_in(target()), QStringList { QStringLiteral("first.pdf") });
    // A single request shows that the other two documents were not even asked for.
    QCOMPARE(m_stand.stub.requests_to(kProxy).size(), size_t(1));
}

void TestPurchaseDetailsDialog::documentsStreamToDisk_data()
{
    QTest::addColumn<bool>("proxied");
    QTest::newRow("through the proxy") << true;
    QTest::newRow("directly") << false;
}

// Each document goes to disk as it arrives, through the proxy or directly: a
// temporary file of the target folder grows while it comes, and only the
// complete file takes its name. One announcing more than the cap is refused
// at its headers and leaves nothing.
void TestPurchaseDetailsDialog::documentsStreamToDisk()
{
    QFETCH(bool, proxied);
    // 400 KiB in pieces of 16 KiB makes 25 pieces, and at 60 ms each the transfer lasts about a
    // second and a half. That gives the 20 ms watch many chances to see a file part-way.
    const std::string body(400 * 1024, 'p');
    CannedAnswer paced = CannedAnswer::text(200, body, "application/pdf");
    paced.chunk_size = 16 * 1024;
    paced.chunk_delay_ms = 60;
    CannedAnswer refused = CannedAnswer::json(404, Json::object());
    // Through the proxy the first answer serves the paced document and the second turns down the
    // oversized one. In the direct case the proxy must turn down both, so the paced answer is
    // scripted on the file's own path.
    if (proxied) {
        m_stand.stub.script("GET", kProxy, paced);
        m_stand.stub.script("GET", kProxy, refused);
    } else {
        refused.times = 0;
        m_stand.stub.script("GET", kProxy, refused);
        m_stand.stub.script("GET", "/files/paced.pdf", paced);
    }
    // The announced size is part of the address. One byte over the cap is the smallest size that
    // must be refused, and it is refused without sending that much data.
    const std::string oversized = files() + "oversized/" + std::to_string(MAX_DOCUMENT_BYTES + 1) + "/big.pdf";
    PurchaseDetailsDialog dialog(
        card_with_docs(Json::array({ Json { { "url", files() + "paced.pdf" } }, Json { { "url", oversized } } })));
    // A temporary file seen part-way proves the stream; the same file may also
    // be seen complete just before it takes its name.
    bool seen_part_way = false;
    bool named_early = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // The names start with a dot, so QDir::Hidden is needed to find them at all.
        for (const QFileInfo &part :
            QDir(target()).entryInfoList(QStringList { ".vy-download-*.part" }, QDir::Files | QDir::Hidden)) {
            if (part.size() == 0)
                continue; // the refused one's, or one not begun
            // Both flags stay set once raised, so a later tick that finds a complete file cannot
            // wipe out an earlier sighting.
            seen_part_way = seen_part_way || part.size() < qint64(body.size());
            // The final name must not exist while a temporary file with data is still there, or
            // another program could open an unfinished document.
            named_early = named_early || QFileInfo::exists(QDir(target()).filePath(QStringLiteral("paced.pdf")));
        }
    });
    watch.start(20);
    QCOMPARE(download(dialog), QStringLiteral("Скачано: 1, ошибок: 1"));
    watch.stop();
    QVERIFY(seen_part_way);
    QVERIFY(!named_early);
    // The exact list also shows that the oversized document left no temporary file.
    QCOMPARE(files_in(target()), QStringList { QStringLiteral("paced.pdf") });
    // The full length shows that the file was complete when it got its name, not cut off at some
    // piece.
    QCOMPARE(vy::test::read_file(QDir(target()).filePath(QStringLiteral("paced.pdf"))).size(), qsizetype(body.size()));
}

QTEST_MAIN(TestPurchaseDetailsDialog)
#include "tst_purchase_details_dialog.moc"
