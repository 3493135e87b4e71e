// The two documentation downloads end to end, against the backend stand-in:
// where the files land, the progress dialog and its cancel, the summary and
// error boxes, the session renewal, and the refusals before any download.
// Runs twice: in the server edition (everything) and with VY_EDITION=single
// (only localEdition).

#include "app/app_context.h"
#include "app/app_context_local.h"
#include "storage/meta.h"
#include "platform/edition.h"
#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "box_answerer.h"
#include "fake_secret_store.h"
#include "host_window_double.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/edition_services.h"
#include "modules/core/secure_store.h"
#include "modules/core/task_pool.h"
#include "modules/project/archive_download.h"
#include "modules/project/archive_unpack.h"
#include "modules/project/view/project_downloads.h"
#include "modules/project/project_folders.h"
#include "modules/project/project_model.h"
#include "session_test_support.h"
#include "test_support.h"
#include "modules/ui/host_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <chrono>
#include <future>

using namespace vy;
using Json = nlohmann::ordered_json;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::EnvGuard;

namespace {

using Host = vy::test::FakeHostWindow;

// The user that initTestCase() registers with the stub and sign_in() logs in with, so both places
// must use the same pair.
const QString kEmail = QStringLiteral("olga@example.ru");
const QString kPassword = QStringLiteral("Secret-Pass-7");
const QString kNumber = QStringLiteral("0373100000125000042");
// Both paths spell out the digits of kNumber. Change the three together, because answers are
// scripted and requests counted by exact path; with a stale path the "no request was made" checks
// would pass without testing anything.
const std::string kAttachmentsPath = "/api/eis/public/purchase/0373100000125000042/attachments/archive";
const std::string kXmlPath = "/api/eis/purchase/0373100000125000042/xml/archive";

// The window the actions start from: it only lends its context.
// Answers the modal boxes; picks the summary box's button by its text and
// can press the progress dialog's cancel button.
class Boxes : public vy::test::BoxAnswerer {
public:
    Boxes()
        : BoxAnswerer(10)
    {
        // Only the box with this object name has its button chosen by text. For other boxes, and
        // when no button carries the wanted text, the hook returns nullptr and so names no button.
        choose_button = [this](QMessageBox &box) -> QAbstractButton * {
            if (box.objectName() != QLatin1String("documentationDownloadSummary"))
                return nullptr;
            for (QAbstractButton *button : box.buttons()) {
                if (button->text() == summary_button)
                    return button;
            }
            return nullptr;
        };
        // The empty label doubles as a "not pressed yet" flag, so the cancel button is clicked
        // once even if the hook sees the same dialog again. The label is read right after the
        // click, while the dialog still shows the text that the cancel handler left there.
        on_other_modal = [this](QWidget &modal) {
            auto *progress = qobject_cast<QProgressDialog *>(&modal);
            if (progress && cancel_progress && label_after_cancel.isEmpty()) {
                progress->findChild<QPushButton *>()->click();
                label_after_cancel = progress->labelText();
            }
        };
    }
    // Stays empty until the cancel button has been pressed.
    QString label_after_cancel;
    bool cancel_progress = false;
    // Tests that expect a folder to be opened replace this with the text of the opening button.
    QString summary_button = QStringLiteral("Закрыть");
};

// Takes the place of the desktop's handler for file URLs, so that opening a folder leaves an entry
// to compare instead of starting a file manager. The slot name is passed as the string "open" in
// initTestCase(), so renaming it here alone breaks the link at run time, not at compile time.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened << url; }
};

// Files below root, relative to it, sorted.
QStringList files_below(const QString &root)
{
    // Hidden files are listed so that a leftover temporary file would show up. Folders are not
    // listed: an empty folder and a missing one both give an empty list.
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    // QDirIterator promises no order, and the tests compare whole lists.
    out.sort();
    return out;
}

} // namespace

// One stub, one context and one host window serve the whole run, while init() resets what a test
// may have changed. Members are destroyed in reverse order, so the secret store and the stub
// outlive the context that is built after them.
class TestProjectDownloads : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    QTemporaryDir m_root;
    BackendStub m_stub;
    std::unique_ptr<ScopedSecretStore> m_secrets;
    std::unique_ptr<AppContextBase> m_context;
    std::unique_ptr<Host> m_host;
    UrlRecorder m_urls;
    Project m_project;
    // The progress dialogs open when an action returned: "title|label|maximum|modality".
    QStringList m_progress;

    QString project_dir() const
    {
        // This is not a plain getter: it asks ensure_project_folder() anew on each call, so the
        // path follows a folder set for the project meanwhile. If the database guid can't be read,
        // an empty string is passed.
        return ensure_project_folder(
            m_root.path(), m_project, read_db_guid(m_context->projects->session_factory()).value_or(QString()));
    }
    QString docs_dir() const { return QDir(project_dir()).filePath(DOCUMENTATION_DIR_NAME); }
    // Attachments are expected in this subfolder, while the XML archive is unpacked straight into
    // docs_dir().
    QString eis_dir() const { return QDir(docs_dir()).filePath(EIS_DIR_NAME); }

    static bool idle() { return vy::test::pool_idle(); }

    bool sign_in() { return vy::test::sign_in(kEmail, kPassword); }

    // Runs one download and waits for its closing box.
    bool run(void (*action)(QWidget *, const Project &), Boxes &boxes, const Project &project)
    {
        // The action returns while the download is still to finish. The dialogs are read at once,
        // before the wait below lets events run, so m_progress holds the dialog's first label and
        // range. An action that was refused leaves the list empty.
        action(m_host.get(), project);
        m_progress.clear();
        for (const QProgressDialog *d : m_host->findChildren<QProgressDialog *>()) {
            if (d->isVisible())
                m_progress << QStringLiteral("%1|%2|%3|%4")
                                  .arg(d->windowTitle(), d->labelText())
                                  .arg(d->maximum())
                                  .arg(d->windowModality() == Qt::WindowModal ? "window-modal" : "other");
        }
        // A closing box alone is not enough: the pool must also report idle, so that no task is
        // still writing when the caller looks at the folders.
        return QTest::qWaitFor([&] { return !boxes.seen.isEmpty(); }, 30000) && idle();
    }
    bool run(void (*action)(QWidget *, const Project &), Boxes &boxes) { return run(action, boxes, m_project); }

    bool no_progress_dialog_left() const
    {
        // A dialog may remain a child of the host for a while after it closes, so only visible
        // ones count, and they get up to five seconds to go away.
        return QTest::qWaitFor(
            [&] {
                for (const QProgressDialog *d : m_host->findChildren<QProgressDialog *>()) {
                    if (d->isVisible())
                        return false;
                }
                return true;
            },
            5000);
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void attachmentsLandInEis();
    void xmlSummary_data();
    void xmlSummary();
    void failuresAreExplained_data();
    void failuresAreExplained();
    void endlessArchiveStopsAtItsCap_data();
    void endlessArchiveStopsAtItsCap();
    void sessionRenewal_data();
    void sessionRenewal();
    void cancelWritesNothing();
    void refusedBeforeDownload_data();
    void refusedBeforeDownload();
    void linkedFoldersAreRefused_data();
    void linkedFoldersAreRefused();
    void localEdition();
};

// The order matters. The stub has to run before its base URL can go into the config, and the
// config, the secret store and the client provider are in place before the context is created. The
// edition then decides which context class the host window lends to the actions.
void TestProjectDownloads::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_stub.start();
    vy::test::write_file(get_config_path(), Json { { "base_url", m_stub.base_url() } }.dump().c_str());
    m_secrets = std::make_unique<ScopedSecretStore>(std::make_shared<vy::test::FakeSecretStore>());
    m_stub.add_user(kEmail.toStdString(), kPassword.toStdString(), "Ольга");
    install_backend_client_provider();
    if (get_edition() == Edition::SINGLE)
        m_context = std::make_unique<AppContextLocal>();
    else
        m_context = std::make_unique<AppContext>();
    m_host = std::make_unique<Host>();
    m_host->ctx = m_context.get();
    m_host->resize(400, 300);
    m_host->show();
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_urls, "open");

    m_project.id = 42;
    m_project.number = kNumber;
    m_project.city = QStringLiteral("Казань");
    m_project.name = QStringLiteral("Поставка бумаги");
}

// Runs before each test and each data row. Signing in is repeated because rows such as "signed
// out" and "renewal refused" end the session. In the single edition the skip comes first, so only
// localEdition goes further.
void TestProjectDownloads::init()
{
    if (get_edition() == Edition::SINGLE && QByteArray(QTest::currentTestFunction()) != "localEdition")
        QSKIP("server edition only");
    QVERIFY(sign_in());
    set_tender_root_dir(m_root.path());
    // The folder is emptied by deleting and recreating it under the same path, so m_root.path()
    // stays valid. Links and blocking files from the previous row go with it.
    QDir(m_root.path()).removeRecursively();
    QVERIFY(QDir().mkpath(m_root.path()));
    m_stub.clear_scripts();
    // Comes after the sign-in, so the request counts in the tests start from zero.
    m_stub.clear_requests();
    // Passing nullopt drops an archive set by an earlier row. The attachments request then yields
    // the stub's own archive, the one with the three files that attachmentsLandInEis() lists.
    m_stub.set_archive("xml", kNumber.toStdString(), std::nullopt);
    m_stub.set_archive("attachments", kNumber.toStdString(), std::nullopt);
    m_urls.opened.clear();
}

// The host holds a bare pointer to the context, so it goes first, and only after the pool has been
// waited for. The context is checked because this also runs when initTestCase() stopped before
// creating it.
void TestProjectDownloads::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    idle();
    m_host.reset();
    if (m_context)
        m_context->shutdown();
}

void TestProjectDownloads::attachmentsLandInEis()
{
    Boxes boxes;
    boxes.summary_button = QStringLiteral("Открыть папку Документация");
    QVERIFY(run(&download_purchase_docs, boxes));

    // The maximum of 4 gives this dialog a counted range, unlike the XML download, whose maximum
    // is 0.
    QCOMPARE(m_progress,
        QStringList { QStringLiteral("Скачивание документации|Получение списка документов…|4|window-modal") });
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Готово|Скачано 3 файлов.") });
    // The subfolder inside the archive is kept below EIS, and the count of 3 in the box covers
    // files at both levels.
    QCOMPARE(files_below(docs_dir()),
        (QStringList { QStringLiteral("EIS/Извещение о закупке %1.pdf").arg(kNumber),
            QStringLiteral("EIS/Приложения/Техническое задание.docx"), QStringLiteral("EIS/Проект контракта.docx") }));
    // For attachments the button opens the EIS subfolder itself; for XML, xmlSummary() expects its
    // parent.
    QCOMPARE(m_urls.opened, QList<QUrl> { QUrl::fromLocalFile(eis_dir()) });
    QVERIFY(no_progress_dialog_left());
}

void TestProjectDownloads::xmlSummary_data()
{
    using Files = std::vector<std::pair<std::string, std::string>>;
    QTest::addColumn<QByteArray>("zip");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QStringList>("files");

    const std::string n = kNumber.toStdString();
    // Three entries but two files: the name ending in a slash is a folder and is not counted. As
    // only .xml and .p7s files remain, the summary gains its second line.
    QTest::newRow("xml and signatures only")
        << QByteArray::fromStdString(vy::stub::make_stored_zip(
               Files { { n + "/", "" }, { n + "/notice.xml", "<a/>" }, { n + "/notice.xml.p7s", "sig" } }))
        << QStringLiteral("Готово|Скачано 2 файлов.\nДокументы из ЕИС отсутствуют (только XML/подписи).")
        << QStringList { kNumber + QStringLiteral("/notice.xml"), kNumber + QStringLiteral("/notice.xml.p7s") };
    // One file that is neither XML nor a signature is enough to drop the extra line, and its
    // upper-case extension makes no difference.
    QTest::newRow("with a document") << QByteArray::fromStdString(
        vy::stub::make_stored_zip(Files { { "notice.xml", "<a/>" }, { "Техзадание.PDF", "%PDF" } }))
                                     << QStringLiteral("Готово|Скачано 2 файлов.")
                                     << QStringList { QStringLiteral("notice.xml"), QStringLiteral("Техзадание.PDF") };
    // Folder entries alone give a count of 0 and a different second line. The download still ends
    // as finished, not as an error.
    QTest::newRow("folders only") << QByteArray::fromStdString(
        vy::stub::make_stored_zip(Files { { "a/", "" }, { "a/b/", "" } }))
                                  << QStringLiteral("Готово|Скачано 0 файлов.\nВ архиве не найдено файлов.")
                                  << QStringList {};
}

void TestProjectDownloads::xmlSummary()
{
    QFETCH(QByteArray, zip);
    QFETCH(QString, summary);
    QFETCH(QStringList, files);

    m_stub.set_archive("xml", kNumber.toStdString(), zip.toStdString());
    Boxes boxes;
    boxes.summary_button = QStringLiteral("Открыть папку Документация");
    QVERIFY(run(&download_eis_xml_docs, boxes));

    QCOMPARE(boxes.seen, QStringList { summary });
    // A range of 0 to 0 makes QProgressDialog show a busy indicator instead of a percentage.
    QCOMPARE(m_progress,
        QStringList { QStringLiteral("Скачивание документации (XML)|Скачивание XML из ЕИС…|0|window-modal") });
    // files_below() returns sorted names, so the expected list is put in the same order.
    files.sort();
    QCOMPARE(files_below(docs_dir()), files); // the temporary archive is gone too
    QCOMPARE(m_urls.opened, QList<QUrl> { QUrl::fromLocalFile(docs_dir()) });
}

void TestProjectDownloads::failuresAreExplained_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");

    // The text in the box depends on the status; the "detail" sent by the server is not shown to
    // the user.
    QTest::newRow("409 not ready") << 409 << QByteArray(R"({"detail":"Архив ЕИС ещё не готов"})")
                                   << QStringLiteral("ЕИС формирует архив документации. Попробуйте позже.");
    QTest::newRow("404") << 404 << QByteArray(R"({"detail":"Документация ЕИС не найдена"})")
                         << QStringLiteral("Документы не найдены.");
    QTest::newRow("429") << 429 << QByteArray(R"({"detail":"slow down","retry_after":5})")
                         << QStringLiteral("Слишком много запросов. Повторите позже.");
    // A 200 status does not prove that an archive came: this body is rejected for its content.
    QTest::newRow("not an archive") << 200 << QByteArray("<html>gateway</html>")
                                    << QStringLiteral(
                                           "Не удалось скачать документацию: полученный файл не является ZIP-архивом");
    const std::string zip = vy::stub::make_stored_zip({ { "a.pdf", std::string(100000, 'a') } });
    // Half of the bytes still begin like a ZIP but lack the central directory, which stands at the
    // end of the file. That is why this row expects the "damaged or incomplete" text and not the
    // "not a ZIP" one.
    QTest::newRow("cut off") << 200 << QByteArray::fromStdString(zip.substr(0, zip.size() / 2))
                             << QStringLiteral(
                                    "Не удалось скачать документацию: архив повреждён или получен не полностью");
}

void TestProjectDownloads::failuresAreExplained()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, text);

    CannedAnswer answer
        = CannedAnswer::text(status, body.toStdString(), status == 200 ? "application/zip" : "application/json");
    m_stub.script("GET", kAttachmentsPath, answer);
    Boxes boxes;
    QVERIFY(run(&download_purchase_docs, boxes));

    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Ошибка|") + text });
    // The EIS folder must hold no file after a failure, neither unpacked documents nor the
    // downloaded archive itself.
    QCOMPARE(files_below(eis_dir()), QStringList {});
    QVERIFY(no_progress_dialog_left());
}

void TestProjectDownloads::endlessArchiveStopsAtItsCap_data()
{
    QTest::addColumn<bool>("xml");
    QTest::newRow("attachments") << false;
    QTest::newRow("xml") << true;
}

// An archive that never ends streams into its target folder, never into
// memory, until its cap stops it; then nothing of it is left there. A small
// cap keeps the run short; the real one only changes the number.
void TestProjectDownloads::endlessArchiveStopsAtItsCap()
{
    QFETCH(bool, xml);

    const std::string path = xml ? kXmlPath : kAttachmentsPath;
    CannedAnswer endless = CannedAnswer::text(200, std::string(64 * 1024, 'P'), "application/zip");
    endless.endless = true;
    m_stub.script("GET", path, endless);
    const QString target = xml ? docs_dir() : eis_dir();
    // The fetch is called directly, because that is where the cap can be passed in. The action
    // that would otherwise prepare the folder is bypassed, so the test creates it.
    QVERIFY(QDir().mkpath(target));
    // 4 * 1024 * 1024 is 4194304 bytes, which the error message below reports as 4 МБ.
    constexpr qint64 cap = 4 * 1024 * 1024;
    const std::shared_ptr<BackendClient> client = get_backend_client();
    // The fetch runs on its own thread so that this one can watch the folder. The lambda captures
    // locals by reference; that holds because a future from std::async with launch::async waits in
    // its destructor, and it is declared after what the lambda uses.
    std::future<void> fetch = std::async(std::launch::async, [&] {
        fetch_documentation_archive(*client, xml ? DocumentationArchive::Xml : DocumentationArchive::Attachments,
            kNumber, target, cap);
    });
    qint64 largest = 0; // the largest file seen in the target while it ran
    // The folder is sampled about every 2 ms, hidden files included, as the temporary archive may
    // have any name.
    while (fetch.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        for (const QFileInfo &file : QDir(target).entryInfoList(QDir::Files | QDir::Hidden))
            largest = std::max(largest, file.size());
    }

    try {
        // get() rethrows on this thread what the fetch threw on the other one.
        fetch.get();
        QFAIL("the endless archive was accepted");
    } catch (const ArchiveError &e) {
        QCOMPARE(e.message(), QStringLiteral("архив больше 4 МБ, загрузка остановлена"));
    }
    // A size above zero shows that data reached the disk during the transfer. If the archive were
    // collected in memory first, largest would stay 0.
    QVERIFY2(largest > 0, "the archive streams into the target folder");
    QVERIFY(largest <= cap);
    QCOMPARE(files_below(target), QStringList {});
    // Hitting the cap must not lead to a second attempt.
    QCOMPARE(m_stub.requests_to(path).size(), size_t(1));
}

void TestProjectDownloads::sessionRenewal_data()
{
    QTest::addColumn<bool>("renewal_refused");
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("fetches");

    // The expected fetches count requests for the archive: the rejected one plus a repeat after
    // renewal makes 2, and with renewal refused there is no repeat, so 1.
    QTest::newRow("renewal cures") << false << QStringLiteral("Готово|Скачано 3 файлов.") << 2;
    QTest::newRow("renewal refused") << true
                                     << QStringLiteral("Ошибка|Требуется авторизация для скачивания документации.")
                                     << 1;
}

void TestProjectDownloads::sessionRenewal()
{
    QFETCH(bool, renewal_refused);
    QFETCH(QString, box);
    QFETCH(int, fetches);

    // The scripted 401 is used up by the first request, so a repeat gets the stub's normal
    // archive.
    m_stub.script("GET", kAttachmentsPath, CannedAnswer::json(401, Json { { "detail", "Token expired" } }));
    // Both the user check and the token refresh have to fail here, so that neither can bring the
    // session back.
    if (renewal_refused) {
        m_stub.script("GET", "/api/v1/user/me", CannedAnswer::json(401, Json { { "detail", "Token expired" } }));
        m_stub.script("POST", "/api/v1/auth/refresh", CannedAnswer::json(401, Json { { "detail", "Invalid token" } }));
    }
    Boxes boxes;
    QVERIFY(run(&download_purchase_docs, boxes));

    QCOMPARE(boxes.seen, QStringList { box });
    QCOMPARE(int(m_stub.requests_to(kAttachmentsPath).size()), fetches);
    // A refused renewal must also leave the user signed out, not just fail this download.
    QCOMPARE(get_auth_manager().is_authenticated(), !renewal_refused);
    QCOMPARE(files_below(eis_dir()).size(), renewal_refused ? 0 : 3);
}

void TestProjectDownloads::cancelWritesNothing()
{
    // The archive is a valid one, so an empty folder afterwards is due to the cancel and not to a
    // bad answer.
    CannedAnswer slow = CannedAnswer::text(200, vy::stub::make_stored_zip({ { "a.pdf", "%PDF" } }), "application/zip");
    // Three seconds also stay well below the 30 that run() waits for the closing box.
    slow.delay_ms = 3000; // the cancel comes long before the answer
    m_stub.script("GET", kAttachmentsPath, slow);
    Boxes boxes;
    boxes.cancel_progress = true;
    QVERIFY(run(&download_purchase_docs, boxes));

    // This is the text between the click and the real end of the download; the closing box comes
    // after it.
    QCOMPARE(boxes.label_after_cancel, QStringLiteral("Отмена... Завершаем загрузку."));
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Отменено|Загрузка документации отменена.") });
    QCOMPARE(files_below(eis_dir()), QStringList {});
    QVERIFY(no_progress_dialog_left());
}

void TestProjectDownloads::refusedBeforeDownload_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("box");

    QTest::newRow("no number") << "no number" << QStringLiteral("Ошибка|У проекта нет номера закупки.");
    QTest::newRow("signed out") << "signed out"
                                << QStringLiteral(
                                       "Требуется авторизация|Войдите в систему для скачивания документации.");
    // The %1 is filled in by the test, because the folder path is not known when the rows are
    // built.
    QTest::newRow("EIS folder blocked")
        << "blocked" << QStringLiteral("Ошибка|Не удалось создать папку проекта: не удалось создать папку «%1»");
}

void TestProjectDownloads::refusedBeforeDownload()
{
    QFETCH(QString, situation);
    QFETCH(QString, box);

    // A copy is changed, so the shared project keeps its number for the tests that follow.
    Project project = m_project;
    if (situation == QLatin1String("no number"))
        project.number = QStringLiteral("  ");
    // The next init() signs in again.
    if (situation == QLatin1String("signed out"))
        get_auth_manager().logout();
    if (situation == QLatin1String("blocked")) {
        // A file where the folder should be.
        vy::test::write_file(eis_dir(), "not a folder");
        box = box.arg(QDir::toNativeSeparators(eis_dir()));
    }
    Boxes boxes;
    QVERIFY(run(&download_purchase_docs, boxes, project));

    QCOMPARE(boxes.seen, QStringList { box });
    // No dialog and no request: the refusal has to come before either of them appears.
    QVERIFY(m_progress.isEmpty());
    QVERIFY(m_stub.requests_to(kAttachmentsPath).empty());
}

void TestProjectDownloads::linkedFoldersAreRefused_data()
{
    QTest::addColumn<QString>("linked"); // which folder is a link
    QTest::addColumn<bool>("xml");

    QTest::newRow("EIS out of the project") << "EIS" << false;
    QTest::newRow("documentation out of the project") << "docs" << false;
    QTest::newRow("documentation out of the project, XML") << "docs" << true;
    QTest::newRow("project folder to another inside the root") << "project" << false;
}

// A link where a folder of the download should be leads nowhere: not out of
// the tender root, and not elsewhere inside it.
void TestProjectDownloads::linkedFoldersAreRefused()
{
    QFETCH(QString, linked);
    QFETCH(bool, xml);

    // Lies apart from the tender root and stands for a place the download must not reach.
    QTemporaryDir outside;
    QString link;
    if (linked == QLatin1String("EIS")) {
        link = eis_dir();
        QVERIFY(QFile::link(outside.path(), link));
    } else if (linked == QLatin1String("docs")) {
        link = docs_dir();
        // QFile::link() does not replace an existing entry, so whatever is at this path has to go
        // first.
        QVERIFY(QDir(link).removeRecursively());
        QVERIFY(QFile::link(outside.path(), link));
    } else {
        // This target is inside the tender root, so a check that only asks whether the real path
        // lies below the root would let it pass. The row expects a refusal because the project
        // folder is itself a link.
        const QString elsewhere = QDir(m_root.path()).filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        link = QDir(m_root.path()).filePath(QStringLiteral("linked"));
        QVERIFY(QFile::link(elsewhere, link));
        set_project_folder_path(project_folder_key(m_project), link);
    }
    // With a good archive on offer, a download that wrongly went ahead would leave a.pdf behind
    // the link, where the checks at the end look for it.
    m_stub.set_archive(
        xml ? "xml" : "attachments", kNumber.toStdString(), vy::stub::make_stored_zip({ { "a.pdf", "%PDF" } }));
    Boxes boxes;
    QVERIFY(run(xml ? &download_eis_xml_docs : &download_purchase_docs, boxes));

    // The message names the link itself, not the folder it points to.
    QCOMPARE(boxes.seen,
        QStringList { QStringLiteral("Ошибка|Не удалось создать папку проекта: папка «%1» является ссылкой или "
                                     "лежит вне папки для тендеров «%2»")
                          .arg(link, m_root.path()) });
    QVERIFY(m_progress.isEmpty());
    QVERIFY(m_stub.requests_to(xml ? kXmlPath : kAttachmentsPath).empty());
    QVERIFY(QDir(outside.path()).isEmpty());
    // The folder exists only in the row that links the project folder; in the others its absence
    // is fine.
    const QDir elsewhere(QDir(m_root.path()).filePath(QStringLiteral("elsewhere")));
    QVERIFY(!elsewhere.exists() || elsewhere.isEmpty());
}

void TestProjectDownloads::localEdition()
{
    if (get_edition() != Edition::SINGLE)
        QSKIP("local edition only");
    // A fresh Boxes for each action keeps seen down to that action's single box.
    for (auto action : { &download_purchase_docs, &download_eis_xml_docs }) {
        Boxes boxes;
        QVERIFY(run(action, boxes));
        QCOMPARE(boxes.seen, QStringList { QStringLiteral("Недоступно|Функция доступна только в Multi версии") });
        QVERIFY(m_progress.isEmpty());
        QVERIFY(no_progress_dialog_left());
    }
    // The refusal is local: neither action may contact the server first.
    QVERIFY(m_stub.requests_to(kAttachmentsPath).empty());
    QVERIFY(m_stub.requests_to(kXmlPath).empty());
}

// The Q_OBJECT classes are defined in this .cpp, so their moc output has to be included at its
// end.
QTEST_MAIN(TestProjectDownloads)
#include "tst_project_downloads.moc"
