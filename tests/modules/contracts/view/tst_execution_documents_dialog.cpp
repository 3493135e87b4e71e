// The execution documents of a contract, listed by the backend stand-in and
// downloaded into the project folder. Runs twice: in the server edition
// (everything) and with VY_EDITION=single (only localEdition).
#include "app/app_context_local.h"
#include "storage/meta.h"
#include "platform/edition.h"
#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "box_answerer.h"
#include "contracts_routes.h"
#include "contracts_workspace.h"
#include "host_window_double.h"
#include "modules/ui/workspace_changed.h"
#include "modules/contracts/view/execution_docs_downloads.h"
#include "modules/contracts/view/execution_docs_table_model.h"
#include "modules/contracts/view/execution_documents_dialog.h"
#include "modules/core/backend_client.h"
#include "modules/project/project_folders.h"
#include "session_test_support.h"
#include "test_support.h"

#include <QApplication>
#include <QDirIterator>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

using namespace vy;
using Json = nlohmann::ordered_json;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;

namespace {

// The purchase number shared by the contracts and the stub's addresses. Its last four digits,
// 0888, come back in the name of the project folder.
const QString kNumber = QStringLiteral("0373200000125000888");
// This path and the one below repeat kNumber literally, so the three have to change together.
const std::string kListPath = "/api/v1/contracts/0373200000125000888/execution/docs";
const std::string kFiles = "/files/execution/0373200000125000888/";

// The dialog's widgets are found by object name, and the result is used without a null check: a
// widget that loses its name crashes the test instead of failing it.
QString label_text(const ExecutionDocumentsDialog &d)
{
    return d.findChild<QLabel *>(QString::fromLatin1(ExecutionDocumentsDialog::kStatusLabelName))->text();
}

void click(const ExecutionDocumentsDialog &d, const char *name)
{
    d.findChild<QPushButton *>(QString::fromLatin1(name))->click();
}

// The statuses in row order, so one comparison covers the whole table, including the rows that
// should not have changed.
QStringList row_statuses(const ExecutionDocumentsDialog &d)
{
    QStringList out;
    for (const ExecutionDocRow &row : d.table_model()->rows())
        out << row.status;
    return out;
}

// Every file under the folder, relative to it, sorted.
QStringList files_under(const QString &folder)
{
    QStringList out;
    // Hidden files are not listed and linked folders are not entered. Tests that care about
    // leftover partial files or the far side of a link therefore look there separately with
    // QDir::Hidden.
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

// The warnings shown without waiting: of the tender folder, or with
// vy::kWorkspaceChangedBoxName the workspace one.
QList<QMessageBox *> non_modal_warnings(const char *name = "nonBlockingWarning")
{
    QList<QMessageBox *> out;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        // A closed box may still exist as a top-level widget, so visibility is checked too; this
        // lets a test close a box and wait for the list to become empty.
        if (box && box->isVisible() && !box->isModal() && box->objectName() == QLatin1String(name))
            out << box;
    }
    return out;
}

// The address is taken as Json so that a test can pass whatever it likes. The entry is marked
// available and has no date, size or category.
Json doc(const std::string &id, const Json &url, const std::string &title = "Документ")
{
    return Json { { "id", id }, { "download_url", url }, { "available", true }, { "title", title } };
}

} // namespace

// Most tests script answers on a local HTTP stub, open the dialog on a contract from a fresh
// workspace, wait for the status label to show the list, click a button and then compare statuses,
// files on disk and requests received. The stub and the client live for the whole class, while
// workspace and tender folder are renewed for each test. Work runs in a thread pool, so results
// are awaited with QTRY macros and the pool must be idle before checking that nothing happened.
class TestExecutionDocumentsDialog : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    BackendStub m_stub;
    std::shared_ptr<BackendClient> m_client;
    std::unique_ptr<vy::test::ContractsWorkspace> m_ws;
    QString m_root;

    db::SessionFactory factory() const { return m_ws->factory(); }
    std::string url(const std::string &path) const { return m_stub.base_url() + path; }
    // Each call stores a new contract and reads it back, so the ids grow from call to call.
    // Passing std::nullopt as the registry number leaves that column out altogether.
    Contract contract_of(const QString &number, const std::optional<QString> &reestr = QStringLiteral("2770"))
    {
        QVariantMap columns { { "purchase_number", number } };
        if (reestr)
            columns.insert(QStringLiteral("contract_reestr_number"), *reestr);
        return m_ws->contract(m_ws->add_contract(columns)).value();
    }
    // The folder the documents of a downloaded run went to.
    QString execution_folder() const
    {
        // Returns the first folder with the execution name anywhere below the root, or an empty
        // string. The order of the walk is not fixed, so a test must not create two such folders.
        QDirIterator it(m_root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString dir = it.next();
            if (QFileInfo(dir).fileName() == EXECUTION_DIR_NAME)
                return dir;
        }
        return {};
    }
    // Replaces the stub's own listing for kNumber; tests that do not call this get the built-in
    // three documents.
    void script_list(const Json &documents)
    {
        m_stub.script("GET", kListPath, CannedAnswer::json(200, Json { { "documents", documents } }));
    }

private Q_SLOTS:
    // Qt Test runs initTestCase() once, and init() and cleanup() around each test and each of its
    // data rows. A slot ending in _data supplies the rows of the test with the same name.
    void initTestCase();
    void init();
    void cleanup();

    void sizes_data();
    void sizes();
    void rowsFromOddAnswers();
    void listsAndDownloads();
    void listFailures_data();
    void listFailures();
    void withoutNumberNothingIsAsked();
    void oddDocuments();
    void savedNamesStayInTheFolder_data();
    void savedNamesStayInTheFolder();
    void failedWriteLeavesNothing();
    void documentsStreamToDisk();
    void linkedFoldersAreRefused_data();
    void linkedFoldersAreRefused();
    void closingMidRun();
    void unsetRootDownloadsNothing();
    void contractWithoutProjectKeepsItsOwnFolder();
    void switchedWorkspaceWritesNoFile();
    void localEdition();
    void screenshots();
};

void TestExecutionDocumentsDialog::initTestCase()
{
    set_data_directory(m_sandbox.file(QStringLiteral("data")));
    // The stub is started before its base_url() is handed to the client.
    m_stub.start();
    m_stub.add_user("olga@example.ru", "secret-1", "Ольга", "ООО Василёк", "admin");
    m_client = std::make_shared<BackendClient>(QString::fromStdString(m_stub.base_url()), std::nullopt, "dev-exec");
    // The client repeats some failed requests; with an empty sleep the repeats follow at once and
    // the tests for server errors stay short.
    m_client->set_retry_sleep([](double) {});
    // The client is signed in and has a device id, so listsAndDownloads() can tell whether either
    // leaks into a document request.
    m_client->set_token(QString::fromStdString(m_stub.issue_access_token("olga@example.ru")));
}

void TestExecutionDocumentsDialog::init()
{
    // The counter outlives the single test, so each test and each data row gets its own pair of
    // folders, ws1 and root1, then ws2 and root2. Files saved by one run never take a name in the
    // next.
    static int counter = 0;
    const QString folder = m_sandbox.file(QStringLiteral("ws%1").arg(++counter));
    QDir().mkpath(folder);
    m_ws = std::make_unique<vy::test::ContractsWorkspace>(QStringLiteral("sqlite"), folder);
    m_root = m_sandbox.file(QStringLiteral("root%1").arg(counter));
    QDir().mkpath(m_root);
    // The tender root is a global setting which unsetRootDownloadsNothing() changes, so it is set
    // anew before each test.
    set_tender_root_dir(m_root);
    // The stub is shared, so leftover scripts would answer the next test and old requests would
    // spoil its counts.
    m_stub.clear_scripts();
    m_stub.clear_requests();
    set_backend_client_provider([this] { return m_client; });
}

void TestExecutionDocumentsDialog::cleanup()
{
    // Background work may still use the workspace, so the pool has to be idle before m_ws is
    // dropped below.
    QVERIFY(vy::test::pool_idle());
    // These boxes do not block, so a test that fails halfway can leave one open; it would then be
    // counted by the next test that looks for warnings.
    for (const char *name : { "nonBlockingWarning", vy::kWorkspaceChangedBoxName })
        for (QMessageBox *box : non_modal_warnings(name))
            box->close();
    m_ws.reset();
}

void TestExecutionDocumentsDialog::sizes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    // The value -2 is only a mark for "no size", which sizes() turns into std::nullopt. A real
    // negative number, -1 in the next row, is passed on as it is and gives the same dash.
    QTest::newRow("none") << qint64(-2) << QStringLiteral("—");
    QTest::newRow("negative") << qint64(-1) << QStringLiteral("—");
    QTest::newRow("zero") << qint64(0) << QStringLiteral("0 Б");
    QTest::newRow("1023") << qint64(1023) << QStringLiteral("1023 Б");
    // The step from whole bytes to the next unit is exactly at 1024, and from there one decimal is
    // shown: 1536 / 1024 = 1.5.
    QTest::newRow("1024") << qint64(1024) << QStringLiteral("1.0 КБ");
    QTest::newRow("1536") << qint64(1536) << QStringLiteral("1.5 КБ");
    QTest::newRow("1.5 MB") << qint64(1572864) << QStringLiteral("1.5 МБ");
    // The first factor is a qint64 so that the product is computed in 64 bits: 2 * 1024 * 1024 *
    // 1024 = 2147483648 is one more than a 32-bit int can hold.
    QTest::newRow("2 GB") << qint64(2) * 1024 * 1024 * 1024 << QStringLiteral("2.0 ГБ");
    // Gigabytes are the largest unit, so two terabytes show as 2048.0 and not as 2.0 of something
    // bigger.
    QTest::newRow("2 TB in GB") << qint64(2048) * 1024 * 1024 * 1024 << QStringLiteral("2048.0 ГБ");
}

void TestExecutionDocumentsDialog::sizes()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(format_doc_size(bytes == -2 ? std::nullopt : std::optional<qint64>(bytes)), text);
}

// The backend's answer is read leniently: a field of the wrong type counts as missing and does not
// spoil the row, let alone the list.
void TestExecutionDocumentsDialog::rowsFromOddAnswers()
{
    const Json answer = Json::parse(R"({"documents":[
        1, "text", null, [],
        {"uid":"u-1","title":"  ","date":"2026-01-02","size_bytes":"2048","category":{"a":1}},
        {"download_url":"https://x.ru/a.pdf","available":false,"title":{"t":1},"size_bytes":1e300},
        {"title":"Только название","available":"yes","size_bytes":-5},
        {"id":7,"available":true,"published_at":"2026-05-05","date":"2000-01-01","size_bytes":18446744073709551615}
    ]})");
    const QList<ExecutionDocRow> rows = execution_doc_rows(answer);
    // The number, the text, the null and the inner list are dropped; the four objects stay in
    // their order.
    QCOMPARE(rows.size(), 4);
    // The id falls back step by step through these rows: "id" (the number 7 becomes "7"), then
    // "uid", then the download address, and last the title.
    QCOMPARE(rows[0].id, QStringLiteral("u-1"));
    QVERIFY(rows[0].available);
    // A title of blanks counts as no title and gets the default word, as does the object used as a
    // title in the next row.
    QCOMPARE(rows[0].title, QStringLiteral("Документ"));
    QCOMPARE(rows[0].published_at, std::optional<QString>(QStringLiteral("2026-01-02")));
    // A size sent as text is still read: "2048" becomes 2048. The category, an object here, is
    // dropped.
    QCOMPARE(rows[0].size_bytes, std::optional<qint64>(2048));
    QVERIFY(!rows[0].category);
    QCOMPARE(rows[0].address(), std::optional<QString>(QStringLiteral("u-1")));
    QCOMPARE(rows[1].id, QStringLiteral("https://x.ru/a.pdf"));
    QVERIFY(rows[1].available); // it has an address
    QCOMPARE(rows[1].title, QStringLiteral("Документ"));
    // 1e300 does not fit a qint64, so the row has no size instead of a wrapped or clipped number.
    // The same goes for 18446744073709551615 in the last row.
    QVERIFY(!rows[1].size_bytes);
    QCOMPARE(rows[2].id, QStringLiteral("Только название"));
    // Only a real boolean counts: "yes" does not make the row available, and it has no id, uid or
    // address to fetch by. An unavailable row starts unticked.
    QVERIFY(!rows[2].available);
    QVERIFY(!rows[2].checked);
    QCOMPARE(rows[2].status, QStringLiteral("недоступно"));
    QCOMPARE(rows[3].id, QStringLiteral("7"));
    // With both dates present "published_at" wins; the first row, which has only "date", falls
    // back to that.
    QCOMPARE(rows[3].published_at, std::optional<QString>(QStringLiteral("2026-05-05")));
    QVERIFY(!rows[3].size_bytes);
    QCOMPARE(rows[3].status, QStringLiteral("в очереди"));
    // Neither a "documents" value that is not a list nor an answer that is not an object throws;
    // both give an empty list.
    QVERIFY(execution_doc_rows(Json::parse(R"({"documents":"none"})")).isEmpty());
    QVERIFY(execution_doc_rows(Json::parse("[1]")).isEmpty());
}

// The whole normal path on the stub's built-in listing: list, select, download all, download one
// again, and download with nothing ticked. The steps build on each other, as later file names
// depend on what is already saved.
void TestExecutionDocumentsDialog::listsAndDownloads()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    // The project is stored before the contract and carries the same number, through which its
    // folder is found; the contract itself is given no project here.
    Project p;
    p.number = kNumber;
    p.name = QStringLiteral("Поставка бумаги");
    p.city = QStringLiteral("Казань");
    m_ws->add_project(p);
    ExecutionDocumentsDialog dialog(contract_of(kNumber), factory());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Документы исполнения"));
    QCOMPARE(dialog.size(), QSize(860, 480));
    // Checked before the event loop gets to run, so the label still shows the text it had when the
    // request went out.
    QCOMPARE(label_text(dialog), QStringLiteral("Получение списка документов…"));
    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Найдено документов: 3"), 10000);
    auto *table = dialog.findChild<QTableView *>(QString::fromLatin1(ExecutionDocumentsDialog::kTableName));
    QStringList headers;
    for (int c = 0; c < table->model()->columnCount(); ++c)
        headers << table->model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers,
        (QStringList { QString(), QStringLiteral("Категория"), QStringLiteral("Название"), QStringLiteral("Дата"),
            QStringLiteral("Размер"), QStringLiteral("Статус") }));
    QCOMPARE(table->columnWidth(0), 30);
    QCOMPARE(table->columnWidth(1), 160);
    QCOMPARE(table->columnWidth(3), 120);
    QCOMPARE(table->columnWidth(4), 100);
    QVERIFY(!table->verticalHeader()->isVisible());
    QAbstractItemModel *model = table->model();
    QCOMPARE(model->index(1, 3).data().toString(), QStringLiteral("2026-03-05")); // its "date"
    QCOMPARE(model->index(2, 4).data().toString(), QStringLiteral("—"));
    // The unavailable row has no check box at all: no check state, as opposed to an unchecked one,
    // and no flag that would let the user tick it.
    QCOMPARE(model->index(2, 0).data(Qt::CheckStateRole), QVariant());
    QVERIFY(!(model->flags(model->index(2, 0)) & Qt::ItemIsUserCheckable));
    QCOMPARE(model->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(model->index(0, 5).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
    QCOMPARE(row_statuses(dialog), (QStringList { "в очереди", "в очереди", "недоступно" }));
    QVERIFY(dialog.findChild<QProgressBar *>(QString::fromLatin1(ExecutionDocumentsDialog::kProgressName))->isHidden());
    const std::vector<stub::ReceivedRequest> listed = m_stub.requests_to(kListPath);
    QCOMPARE(listed.size(), size_t(1));
    // The registry number stored with the contract travels as a query parameter of the single list
    // request.
    QCOMPARE(listed.front().param("reestrNumber"), std::optional<std::string>("2770"));

    // "Снять выделение" and "Выбрать все" never tick the unavailable one.
    click(dialog, ExecutionDocumentsDialog::kSelectNoneName);
    QVERIFY(dialog.table_model()->checked_rows().isEmpty());
    click(dialog, ExecutionDocumentsDialog::kSelectAllName);
    QCOMPARE(dialog.table_model()->checked_rows().size(), 2);

    // Set up before the click, it records the message boxes that open from here on as
    // "title|text". Its list staying empty further down shows that both downloads ran without a
    // message.
    vy::test::BoxAnswerer boxes;
    click(dialog, ExecutionDocumentsDialog::kDownloadAllName);
    // The total counts the documents to fetch, not the rows: the unavailable third one is left
    // out, hence 2 and not 3.
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Скачано: 2 из 2"), 15000);
    QCOMPARE(row_statuses(dialog), (QStringList { "готово", "готово", "недоступно" }));
    const QString folder = execution_folder();
    QVERIFY(folder.endsWith(QStringLiteral("/Документация/Исполнение")));
    // The folder name joins the project's city, its name and the last four digits of its number.
    QVERIFY2(folder.contains(QStringLiteral("Казань Поставка бумаги 0888")), qPrintable(folder));
    QCOMPARE(files_under(folder), (QStringList { "act.pdf", "invoice.pdf" }));
    QFile act(folder + QStringLiteral("/act.pdf"));
    QVERIFY(act.open(QIODevice::ReadOnly));
    QCOMPARE(act.readAll().toStdString(), stub::execution_document_body(kNumber.toStdString(), "act-1"));
    // The document addresses get no token and no device id.
    for (const char *doc : { "act-1", "invoice-1" }) {
        // The client does hold a token and a device id from initTestCase(), so headers copied from
        // it would show up here.
        const std::vector<stub::ReceivedRequest> got = m_stub.requests_to(kFiles + doc);
        QCOMPARE(got.size(), size_t(1));
        QVERIFY(!got.front().has_header("Authorization"));
        QVERIFY(!got.front().has_header("X-Device-ID"));
    }

    // Again: the names that are taken get a counter.
    dialog.table_model()->set_all_checked(false);
    // Ticks the row through setData() with the check state role, the way a view does it when the
    // user clicks the box.
    dialog.table_model()->setData(dialog.table_model()->index(0, 0), Qt::Checked, Qt::CheckStateRole);
    click(dialog, ExecutionDocumentsDialog::kDownloadSelectedName);
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Скачано: 1 из 1"), 15000);
    // The sorted list puts "act (2).pdf" before "act.pdf" because a space sorts before a dot.
    QCOMPARE(files_under(folder), (QStringList { "act (2).pdf", "act.pdf", "invoice.pdf" }));
    QCOMPARE(boxes.seen, QStringList());

    // Nothing ticked.
    dialog.table_model()->set_all_checked(false);
    click(dialog, ExecutionDocumentsDialog::kDownloadSelectedName);
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Нет выбора|Выберите хотя бы один доступный документ") });
}

// "status" and "body" are the stub's answer. "box" is the beginning of the expected message as
// "title|text", and an empty one means that no message may appear. "label" is the status text that
// remains.
void TestExecutionDocumentsDialog::listFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("label");
    // This one detail text turns a 404 into advice on what to fill in; the next row shows that
    // another 404 gets the general error.
    QTest::newRow("registry number unknown")
        << 404 << R"({"detail":"reestrNumber not found for purchase"})"
        << "Не найден реестровый номер|Не удалось определить реестровый номер. Откройте редактирование контракта и "
           "укажите его вручную."
        << "Реестровый номер не найден";
    QTest::newRow("other 404") << 404 << R"({"detail":"Not Found"})"
                               << "Ошибка|"
                               << "Ошибка загрузки";
    // The detail sent by the server is shown to the user as it is.
    QTest::newRow("server error") << 500 << R"({"detail":"Сервис ЕИС недоступен"})"
                                  << "Ошибка|Сервис ЕИС недоступен"
                                  << "Ошибка загрузки";
    QTest::newRow("a list") << 200 << "[1,2]"
                            << "Ошибка|Не удалось получить список документов"
                            << "Получение списка документов…";
    QTest::newRow("no documents") << 200 << R"({"documents":[]})"
                                  << ""
                                  << "Документы не найдены";
    QTest::newRow("documents not a list") << 200 << R"({"documents":{"id":"1"}})"
                                          << ""
                                          << "Документы не найдены";
    // Three entries are not objects and are dropped. The fourth is an object whose title is
    // unusable, which still makes a row, so the count is 1.
    QTest::newRow("only odd entries") << 200 << R"({"documents":[1,"a",null,{"title":{"x":1}}]})"
                                      << ""
                                      << "Найдено документов: 1";
}

void TestExecutionDocumentsDialog::listFailures()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, box);
    QFETCH(QString, label);
    CannedAnswer answer = CannedAnswer::text(status, body.toStdString(), "application/json");
    answer.times = 0; // retried statuses too
    m_stub.script("GET", kListPath, answer);
    vy::test::BoxAnswerer boxes;
    // Created without a registry number, so that the last check can see the parameter being left
    // out and not sent empty.
    ExecutionDocumentsDialog dialog(contract_of(kNumber, std::nullopt), factory());
    dialog.show();
    QVERIFY(vy::test::pool_idle());
    if (box.isEmpty()) {
        // An idle pool means that the request is over, but its outcome may still have to reach the
        // dialog through the event loop, so the label is awaited.
        QTRY_COMPARE(label_text(dialog), label);
        // A message could still follow the label, so the loop runs a little longer before their
        // absence is checked.
        QTest::qWait(50);
        QCOMPARE(boxes.seen, QStringList());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 10000);
        QVERIFY2(boxes.seen.first().startsWith(box), qPrintable(boxes.seen.first()));
        QCOMPARE(label_text(dialog), label);
    }
    QVERIFY(dialog.findChild<QProgressBar *>(QString::fromLatin1(ExecutionDocumentsDialog::kProgressName))->isHidden());
    QVERIFY(!m_stub.requests_to(kListPath).front().param("reestrNumber"));
}

void TestExecutionDocumentsDialog::withoutNumberNothingIsAsked()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    vy::test::BoxAnswerer boxes;
    // A purchase number of blanks counts as missing, so the dialog explains this instead of
    // sending a request with an empty number in its path.
    Contract c = contract_of(QStringLiteral("  "));
    ExecutionDocumentsDialog dialog(c, factory());
    dialog.show();
    QTRY_COMPARE(boxes.seen,
        QStringList { QStringLiteral("Требуется номер|Не указан номер закупки. Укажите его в карточке контракта") });
    QVERIFY(dialog.findChild<QProgressBar *>(QString::fromLatin1(ExecutionDocumentsDialog::kProgressName))->isHidden());
    QVERIFY(vy::test::pool_idle());
    QCOMPARE(m_stub.requests().size(), size_t(0));

    // The project number stands in for the purchase number.
    c.project_number = kNumber;
    // Only the copy in memory has the project number, so the dialog works from the contract it is
    // given and does not read it again. It is never shown here and still loads the list, so
    // loading does not wait for show().
    ExecutionDocumentsDialog second(c, factory());
    QTRY_COMPARE_WITH_TIMEOUT(label_text(second), QStringLiteral("Найдено документов: 3"), 10000);
}

// One run over eight documents, most of which cannot be fetched. Each ends with a status of its
// own, and a failure does not stop those after it.
void TestExecutionDocumentsDialog::oddDocuments()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    CannedAnswer loop = CannedAnswer::text(302, "");
    loop.headers = { { "Location", "/files/loop" } };
    loop.times = 0;
    m_stub.script("GET", "/files/loop", loop);
    CannedAnswer relative = CannedAnswer::text(302, "");
    // A relative target is resolved against the address that sent it: from /files/moved/act the
    // ".." leads to /files/, and so to the stub's act-1 document.
    relative.headers = { { "Location", "../execution/" + kNumber.toStdString() + "/act-1" } };
    m_stub.script("GET", "/files/moved/act", relative);
    CannedAnswer elsewhere = CannedAnswer::text(301, "");
    // A redirect to another scheme is not followed, and the document ends as an error.
    elsewhere.headers = { { "Location", "ftp://files.example.ru/act.pdf" } };
    m_stub.script("GET", "/files/ftp", elsewhere);
    m_stub.script("GET", "/files/broken", CannedAnswer::text(500, "oops"));
    m_stub.script("GET", "/files/query", CannedAnswer::text(200, "q", "application/pdf"));
    script_list(Json::array({
        Json { { "id", "bare" }, { "uid", "act-9" }, { "title", "Без адреса" } },
        doc("loop", url("/files/loop")),
        doc("moved", url("/files/moved/act")),
        doc("ftp", url("/files/ftp")),
        doc("gone", url(kFiles + "missing")),
        doc("broken", url("/files/broken")),
        doc("query", url("/files/query?file=&filename=%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf")),
        doc("hostless", "http:///files/x"),
    }));
    ExecutionDocumentsDialog dialog(contract_of(kNumber), factory());
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Найдено документов: 8"), 10000);
    // Forgets the list request, so that the counts below cover only what the download itself sent.
    m_stub.clear_requests();
    click(dialog, ExecutionDocumentsDialog::kDownloadAllName);
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Скачано: 2 из 8"), 20000);
    // In the order of the list: only "moved" and "query" succeed. The missing file, a 404, is
    // reported as unavailable, while the 500, the endless redirect and the unusable addresses are
    // errors.
    QCOMPARE(row_statuses(dialog),
        (QStringList { "ошибка", "ошибка", "готово", "ошибка", "недоступно", "ошибка", "готово", "ошибка" }));
    // The second name comes from the "filename" parameter of the address, percent-decoded as
    // UTF-8; the answer itself carried no name.
    QCOMPARE(files_under(execution_folder()), (QStringList { "act.pdf", QStringLiteral("отчёт.pdf") }));
    // The loop is followed ten times and given up; the bare uid and the
    // address without host reach no server.
    QCOMPARE(m_stub.requests_to("/files/loop").size(), size_t(1 + EXEC_DOC_MAX_REDIRECTS));
    // Counts requests outside /files/, since find() returns 0 only for a path that begins with it.
    // A bare uid joined to the backend's address would be caught here.
    size_t others = 0;
    for (const stub::ReceivedRequest &r : m_stub.requests())
        others += r.path.find("/files/") == 0 ? 0 : 1;
    QCOMPARE(others, size_t(0));
}

void TestExecutionDocumentsDialog::savedNamesStayInTheFolder_data()
{
    QTest::addColumn<QString>("disposition");
    QTest::addColumn<QString>("saved");
    QTest::newRow("quoted") << R"(attachment; filename="act.pdf")"
                            << "act.pdf";
    // Separators of both systems are replaced by underscores and not cut at, so the whole text
    // stays visible but is a single file name. The leading dots are harmless once no separator
    // follows them.
    QTest::newRow("path in it") << R"(attachment; filename="..\act.pdf")"
                                << ".._act.pdf";
    QTest::newRow("unix path") << R"(attachment; filename="../../etc/passwd")"
                               << ".._.._etc_passwd";
    // Windows reserves these device names with any extension, so the underscore goes behind the
    // base name and not at the end.
    QTest::newRow("device") << R"(attachment; filename=CON.pdf)"
                            << "CON_.pdf";
    // The comparison ignores case, as Windows does.
    QTest::newRow("device alone") << R"(inline; filename="nul")"
                                  << "nul_";
    QTest::newRow("com port") << R"(attachment;filename= "COM1.txt" )"
                              << "COM1_.txt";
    // Only a whole base name counts as a device; one that merely begins with CON is kept.
    QTest::newRow("not a device") << R"(attachment; filename="CONSOLE.pdf")"
                                  << "CONSOLE.pdf";
    QTest::newRow("only dots") << R"(attachment; filename="...")"
                               << "document";
    // The letter takes two bytes in UTF-8, so 98 of them and ".pdf" make 98 * 2 + 4 = 200 bytes.
    // The cut shortens the base name and keeps the extension.
    QTest::newRow("long") << QStringLiteral("attachment; filename=\"%1.pdf\"").arg(QString(300, QChar(u'я')))
                          << QString(98, QChar(u'я')) + QStringLiteral(".pdf");
}

// Whatever the answer names, the file lands in the target folder under a
// name Windows can open.
void TestExecutionDocumentsDialog::savedNamesStayInTheFolder()
{
    QFETCH(QString, disposition);
    QFETCH(QString, saved);
    const QString name
        = document_file_name(disposition.toUtf8(), QStringLiteral("https://x.ru/files/doc"), QStringLiteral("Акт"));
    QCOMPARE(name, saved);
    // The limit is in bytes of UTF-8, not in characters, so Cyrillic names reach it with half as
    // many letters as Latin ones.
    QVERIFY(name.toUtf8().size() <= EXEC_DOC_MAX_NAME_BYTES);
    QTemporaryDir dir;
    DocumentFile file(dir.path());
    file.write("x", 1);
    const QString path = save_document(file, name);
    // Compares the folder of the saved file with the target, which a name that still worked as a
    // path would fail.
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
}

void TestExecutionDocumentsDialog::failedWriteLeavesNothing()
{
    QTemporaryDir dir;
    // A missing folder is an error raised by the constructor, before any data is written; it is
    // not created on the way, as the next check shows.
    QVERIFY_THROWS_EXCEPTION(DocumentWriteError, DocumentFile(dir.filePath(QStringLiteral("gone"))));
    QCOMPARE(files_under(dir.path()), QStringList());
    QStringList names;
    // Each pass saves under the same wish and must get the next free name. The first keeps the
    // plain one and the counter starts at 2.
    for (const char *content : { "1", "2", "3" }) {
        DocumentFile file(dir.path());
        file.write(content, 1);
        names << QFileInfo(save_document(file, QStringLiteral("a.pdf"))).fileName();
    }
    QCOMPARE(names, (QStringList { "a.pdf", "a (2).pdf", "a (3).pdf" }));
    // The same three names, but sorted as text and not in the order of saving.
    QCOMPARE(files_under(dir.path()), (QStringList { "a (2).pdf", "a (3).pdf", "a.pdf" }));
}

// A document goes to disk as it arrives: a temporary file of the target
// folder grows while the final name is not there yet, and only the complete
// file takes that name. One that announces more than the cap is refused at
// its headers and leaves nothing.
void TestExecutionDocumentsDialog::documentsStreamToDisk()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    // 400 KiB in chunks of 16 KiB are 25 chunks, and with 60 ms for each the transfer takes about
    // a second and a half, long enough to catch the file half written.
    const std::string body(400 * 1024, 'p');
    CannedAnswer paced = CannedAnswer::text(200, body, "application/pdf");
    paced.chunk_size = 16 * 1024;
    paced.chunk_delay_ms = 60;
    m_stub.script("GET", "/files/paced.pdf", paced);
    // The stub takes the size to announce from the path. One byte over the cap is the smallest
    // size that must be refused.
    const std::string oversized = "/files/oversized/" + std::to_string(MAX_DOCUMENT_BYTES + 1) + "/big.pdf";
    script_list(Json::array({ doc("paced", url("/files/paced.pdf")), doc("big", url(oversized)) }));
    ExecutionDocumentsDialog dialog(contract_of(kNumber), factory());
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Найдено документов: 2"), 10000);
    click(dialog, ExecutionDocumentsDialog::kDownloadAllName);
    // Gives the folder that the running download writes to, so the partial file can be watched
    // from outside.
    const QString folder = dialog.ensure_target_folder().value_or(QString());
    QVERIFY(!folder.isEmpty());
    // Returns -1 while there is no partial file, so the wait below needs one that exists and
    // already has data. The name begins with a dot, hence QDir::Hidden.
    const auto partial_size = [&folder]() -> qint64 {
        const QFileInfoList parts
            = QDir(folder).entryInfoList(QStringList { ".vy-download-*.part" }, QDir::Files | QDir::Hidden);
        return parts.isEmpty() ? -1 : parts.first().size();
    };
    QTRY_VERIFY_WITH_TIMEOUT(partial_size() > 0, 10000);
    QVERIFY(!QFileInfo::exists(QDir(folder).filePath(QStringLiteral("paced.pdf"))));
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Скачано: 1 из 2"), 20000);
    QCOMPARE(row_statuses(dialog), (QStringList { "готово", "ошибка" }));
    QCOMPARE(files_under(folder), QStringList { "paced.pdf" });
    QCOMPARE(vy::test::read_file(QDir(folder).filePath(QStringLiteral("paced.pdf"))).size(), qsizetype(body.size()));
    // Listed once more with hidden files, which files_under() leaves out: neither the finished nor
    // the refused document may leave its partial file behind.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { "paced.pdf" });
}

void TestExecutionDocumentsDialog::linkedFoldersAreRefused_data()
{
    // "link" selects how linkedFoldersAreRefused() prepares the folders. "box" is only the
    // beginning of the message, as the rest contains a path.
    QTest::addColumn<QString>("link"); // which folder on the way is a link
    QTest::addColumn<QString>("box");
    QTest::newRow("Документация") << "docs"
                                  << "Ошибка|Не удалось создать папку документов: папка «";
    QTest::newRow("Исполнение") << "execution"
                                << "Ошибка|Не удалось создать папку документов: папка «";
    QTest::newRow("the remembered project folder") << "project"
                                                   << "Ошибка|Не удалось создать папку проекта";
}

// The documents go only into a real folder inside the tender folder: a link
// anywhere on the way is refused with a message and nothing is written.
void TestExecutionDocumentsDialog::linkedFoldersAreRefused()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    QFETCH(QString, link);
    QFETCH(QString, box);
    Project p;
    p.number = kNumber;
    p.name = QStringLiteral("Поставка бумаги");
    p.id = m_ws->add_project(p);
    // The project folder is made in advance by the same function the application uses, so that
    // there is a real folder to replace by a link.
    const QString project_folder = ensure_project_folder(m_root, p, read_db_guid(factory()).value_or(QString()));
    const QString docs = QDir(project_folder).filePath(DOCUMENTATION_DIR_NAME);
    const QString outside = m_sandbox.file(QStringLiteral("outside-") + link);
    QVERIFY(QDir().mkpath(outside));
    if (link == QLatin1String("docs")) {
        // The documentation folder exists already and has to go before a link can take its name.
        // In the next branch the execution folder is not there yet, so the link is simply put in
        // its place.
        QVERIFY(QDir(docs).removeRecursively());
        QVERIFY(QFile::link(outside, docs));
    } else if (link == QLatin1String("execution")) {
        QVERIFY(QFile::link(outside, QDir(docs).filePath(EXECUTION_DIR_NAME)));
    } else {
        // A link at the remembered place, into another folder of the root.
        const QString other = QDir(m_root).filePath(QStringLiteral("другая папка"));
        // The target lies inside the tender folder this time, so a check that only asks whether
        // the final place is within the root would let it through.
        QVERIFY(QDir().rename(project_folder, other));
        QVERIFY(QFile::link(other, project_folder));
    }
    // Taken after the links are in place, so that any difference later comes from the dialog.
    const QStringList root_before = files_under(m_root);
    ExecutionDocumentsDialog dialog(contract_of(kNumber), factory());
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Найдено документов: 3"), 10000);
    m_stub.clear_requests();
    vy::test::BoxAnswerer boxes;
    click(dialog, ExecutionDocumentsDialog::kDownloadAllName);
    QTRY_COMPARE(boxes.seen.size(), 1);
    QVERIFY2(boxes.seen.first().startsWith(box), qPrintable(boxes.seen.first()));
    QVERIFY(vy::test::pool_idle());
    QCOMPARE(m_stub.requests().size(), size_t(0));
    QCOMPARE(files_under(outside), QStringList());
    // Folders and hidden files count too: not even an empty folder or a partial file may appear on
    // the other side of the link.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QCOMPARE(files_under(m_root), root_before);
    // The refusal comes before the run starts, so no row has left its first status.
    QCOMPARE(row_statuses(dialog), (QStringList { "в очереди", "в очереди", "недоступно" }));
}

// Closing or destroying the dialog must not be followed by late reports from the worker. The
// document in progress is still finished and saved, but the next one is not started.
void TestExecutionDocumentsDialog::closingMidRun()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    CannedAnswer slow = CannedAnswer::text(200, "slow body", "application/pdf");
    // The delay keeps the first document in progress long enough to close the dialog while it is
    // being fetched.
    slow.delay_ms = 700;
    m_stub.script("GET", "/files/slow.pdf", slow);
    script_list(Json::array({ doc("slow", url("/files/slow.pdf")), doc("next", url(kFiles + "act-1")) }));
    const Contract contract = contract_of(kNumber);
    auto dialog = std::make_unique<ExecutionDocumentsDialog>(contract, factory());
    dialog->show();
    QTRY_COMPARE_WITH_TIMEOUT(label_text(*dialog), QStringLiteral("Найдено документов: 2"), 10000);
    click(*dialog, ExecutionDocumentsDialog::kDownloadAllName);
    QTRY_COMPARE_WITH_TIMEOUT(row_statuses(*dialog).first(), QStringLiteral("скачивание"), 10000);
    dialog->close();
    QCOMPARE(row_statuses(*dialog).first(), QStringLiteral("скачивание"));
    // Waits for the worker to end while the closed dialog still exists, so a late report would
    // have a table to change.
    QVERIFY(vy::test::pool_idle());
    // No late report touched the closed dialog; then it goes away entirely.
    QCOMPARE(row_statuses(*dialog), (QStringList { "скачивание", "в очереди" }));
    dialog.reset();
    // The file was completed after the close; act-1, next in the list, was never asked for.
    QCOMPARE(files_under(execution_folder()), QStringList { "slow.pdf" });
    QCOMPARE(m_stub.requests_to(kFiles + "act-1").size(), size_t(0));

    // A dialog destroyed mid-run (its parent page closed) hears nothing either.
    m_stub.script("GET", "/files/slow.pdf", slow);
    script_list(Json::array({ doc("slow", url("/files/slow.pdf")) }));
    dialog = std::make_unique<ExecutionDocumentsDialog>(contract, factory());
    QTRY_COMPARE_WITH_TIMEOUT(label_text(*dialog), QStringLiteral("Найдено документов: 1"), 10000);
    click(*dialog, ExecutionDocumentsDialog::kDownloadAllName);
    QTRY_COMPARE_WITH_TIMEOUT(row_statuses(*dialog).first(), QStringLiteral("скачивание"), 10000);
    // Here the object itself is gone while the worker still runs, so a report sent to it would
    // reach freed memory.
    dialog.reset();
    QVERIFY(vy::test::pool_idle());
    // The contract and its folder are the same as in the first half, so the second copy gets a
    // counter.
    QCOMPARE(files_under(execution_folder()), (QStringList { "slow (2).pdf", "slow.pdf" }));
}

void TestExecutionDocumentsDialog::unsetRootDownloadsNothing()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    ExecutionDocumentsDialog dialog(contract_of(kNumber), factory());
    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Найдено документов: 3"), 10000);
    vy::test::BoxAnswerer boxes;
    // Two different states with different texts: no root chosen at all, and a root whose folder
    // does not exist.
    for (const std::optional<QString> &root :
        { std::optional<QString>(), std::optional<QString>(m_sandbox.file(QStringLiteral("no-such-root"))) }) {
        set_tender_root_dir(root);
        m_stub.clear_requests();
        for (const char *button :
            { ExecutionDocumentsDialog::kDownloadSelectedName, ExecutionDocumentsDialog::kOpenFolderName }) {
            click(dialog, button);
            // The warning is up as soon as click() returns, and it does not block; a modal box
            // would have gone to "boxes" instead, which must stay empty.
            const QList<QMessageBox *> shown = non_modal_warnings();
            QCOMPARE(shown.size(), 1);
            QVERIFY(!shown.first()->isModal());
            QCOMPARE(shown.first()->windowTitle() + QLatin1Char('|') + shown.first()->text(),
                root ? QStringLiteral("Ошибка|Тендерная папка не найдена. Откройте Настройки → Мастер настройки.")
                     : QStringLiteral(
                         "Требуется настройка|Хранилище не настроено. Откройте Настройки → Мастер настройки."));
            shown.first()->close();
            // The box has to be gone before the next button is tried, or the count of one would be
            // wrong.
            QTRY_VERIFY(non_modal_warnings().isEmpty());
        }
        QVERIFY(vy::test::pool_idle());
        QCOMPARE(m_stub.requests().size(), size_t(0));
    }
    QCOMPARE(boxes.seen, QStringList());
    QCOMPARE(row_statuses(dialog), (QStringList { "в очереди", "в очереди", "недоступно" }));
    // The folder from init() is no longer the configured root, and nothing may fall back to it.
    QCOMPARE(files_under(m_root), QStringList());
}

// A contract without a project of its own never shares the folder of a
// project whose id happens to equal the contract's.
void TestExecutionDocumentsDialog::contractWithoutProjectKeepsItsOwnFolder()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    Project p;
    p.number = QStringLiteral("0000000000000000111");
    p.name = QStringLiteral("Чужой проект");
    p.id = m_ws->add_project(p);
    Contract c;
    // Contract and project ids are counted separately, so contracts are added until one reaches
    // the project's id. If the numbers are already past it, the case cannot be set up and the test
    // is skipped.
    do {
        c = contract_of(kNumber);
    } while (c.id < p.id);
    if (c.id != p.id)
        QSKIP("ids did not meet");
    const QString guid = read_db_guid(factory()).value_or(QString());
    // The project's folder exists before the download, so a lookup by the bare id would have
    // somewhere wrong to put the files.
    const QString project_folder = ensure_project_folder(m_root, p, guid);
    ExecutionDocumentsDialog dialog(c, factory());
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Найдено документов: 3"), 10000);
    click(dialog, ExecutionDocumentsDialog::kDownloadAllName);
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Скачано: 2 из 2"), 15000);
    QCOMPARE(files_under(project_folder), QStringList());
    const QString folder = execution_folder();
    QVERIFY2(!folder.startsWith(project_folder), qPrintable(folder));
    QCOMPARE(files_under(folder), (QStringList { "act.pdf", "invoice.pdf" }));
    // The contract's own folder is found again next time.
    ExecutionDocumentsDialog again(c, factory());
    QTRY_COMPARE_WITH_TIMEOUT(label_text(again), QStringLiteral("Найдено документов: 3"), 10000);
    // A new dialog finds the same folder instead of creating a second one beside it.
    QCOMPARE(again.ensure_target_folder(), std::optional<QString>(folder));
}

// The dialog remembers the session factory it was opened with. If the host's context holds another
// one when a download is started, the dialog warns and neither saves nor requests a document.
void TestExecutionDocumentsDialog::switchedWorkspaceWritesNoFile()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    AppContextLocal context;
    const db::SessionFactory started = context.workspace_session_factory.value();
    vy::test::FakeHostWindow host(&context);
    ExecutionDocumentsDialog dialog(contract_of(kNumber), started, &host);
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Найдено документов: 3"), 10000);
    // Switches the workspace behind the open dialog: the context now holds a different factory
    // from the one passed to the constructor.
    context.workspace_session_factory = factory();
    click(dialog, ExecutionDocumentsDialog::kDownloadAllName);
    const QList<QMessageBox *> shown = non_modal_warnings(vy::kWorkspaceChangedBoxName);
    // Put back before the checks, because a failing one leaves the test at once.
    context.workspace_session_factory = started;
    QCOMPARE(shown.size(), 1);
    QCOMPARE(
        shown.first()->text(), QStringLiteral("Сменилась рабочая база данных. Откройте документы контракта заново."));
    QVERIFY(vy::test::pool_idle());
    QCOMPARE(files_under(m_root), QStringList());
    QCOMPARE(m_stub.requests_to(kFiles + "act-1").size(), size_t(0));
}

// In the single edition the dialog only explains that the function is missing; it sends no request
// and shows no progress.
void TestExecutionDocumentsDialog::localEdition()
{
    if (get_edition() != Edition::SINGLE)
        QSKIP("local edition only");
    vy::test::BoxAnswerer boxes;
    ExecutionDocumentsDialog dialog(contract_of(kNumber), factory());
    dialog.show();
    QTRY_COMPARE(boxes.seen, QStringList { QStringLiteral("Недоступно|Функция доступна только в Multi версии") });
    QVERIFY(dialog.findChild<QProgressBar *>(QString::fromLatin1(ExecutionDocumentsDialog::kProgressName))->isHidden());
    QCOMPARE(m_stub.requests().size(), size_t(0));
}

// With VY_SHOT_DIR set (under a real display): the dialog mid-download.
void TestExecutionDocumentsDialog::screenshots()
{
    const QString dir = qEnvironmentVariable("VY_SHOT_DIR");
    if (dir.isEmpty() || get_edition() == Edition::SINGLE)
        QSKIP("VY_SHOT_DIR not set");
    CannedAnswer slow = CannedAnswer::text(200, "slow body", "application/pdf");
    // Four seconds hold the second row in progress while the pictures are taken.
    slow.delay_ms = 4000;
    m_stub.script("GET", "/files/slow.pdf", slow);
    // Three documents can be fetched and the fourth cannot, so the pictures show both kinds of
    // row, and the run ends with 3 of 3.
    Json docs = Json::array({
        Json { { "id", "1" }, { "download_url", url(kFiles + "act-1") }, { "title", "Акт приёмки товара №1" },
            { "category", "Документ о приёмке" }, { "published_at", "2026-03-02" }, { "size_bytes", 1572864 } },
        Json { { "id", "2" }, { "download_url", url("/files/slow.pdf") }, { "title", "Счёт-фактура №15 от 05.03.2026" },
            { "category", "Счёт" }, { "date", "2026-03-05" }, { "size_bytes", 1023 } },
        Json { { "id", "3" }, { "download_url", url(kFiles + "invoice-1") }, { "title", "Товарная накладная" },
            { "category", "Документ о приёмке" }, { "published_at", "2026-03-06" }, { "size_bytes", 20480 } },
        Json { { "id", "4" }, { "available", false }, { "title", "Платёжное поручение №311" },
            { "category", "Платёжный документ" }, { "published_at", "2026-03-10" } },
    });
    script_list(docs);
    ExecutionDocumentsDialog dialog(contract_of(kNumber), factory());
    dialog.move(20, 20);
    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Найдено документов: 4"), 10000);
    click(dialog, ExecutionDocumentsDialog::kDownloadAllName);
    QTRY_COMPARE_WITH_TIMEOUT(row_statuses(dialog).at(1), QStringLiteral("скачивание"), 10000);
    QTest::qWait(500);
    // Window 0 stands for the whole screen, so this picture includes the window frame and whatever
    // else is on display. The next one renders the dialog alone.
    QVERIFY(dialog.screen()->grabWindow(0).save(dir + QStringLiteral("/execution-docs-mid-download.png")));
    QVERIFY(dialog.grab().save(dir + QStringLiteral("/dialog-execution-docs-mid-download.png")));
    QTRY_COMPARE_WITH_TIMEOUT(label_text(dialog), QStringLiteral("Скачано: 3 из 3"), 15000);
    QVERIFY(dialog.grab().save(dir + QStringLiteral("/dialog-execution-docs-done.png")));
}

QTEST_MAIN(TestExecutionDocumentsDialog)
#include "tst_execution_documents_dialog.moc"
