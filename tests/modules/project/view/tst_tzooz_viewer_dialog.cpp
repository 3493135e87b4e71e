// Runs three times: in the server edition (everything), with VY_EDITION=single
// (only localEdition) and with VY_TZ_SAFE_UI=0 (only longTextsElideInSafeMode).
#include "platform/edition.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "modules/core/backend_client.h"
#include "modules/project/view/tzooz_viewer_dialog.h"
#include "test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <functional>

using namespace vy;
using Json = nlohmann::ordered_json;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::EnvGuard;

namespace {

// The path below ends in this same number. Change both together, or the scripted answers no longer
// match the dialog's request.
const QString kNumber = QStringLiteral("0373200000125000555");
const std::string kPath = "/api/v1/tzooz/by-number/0373200000125000555";

// Three positions (and one entry that is no position) in the shapes the
// backend sends. Written by hand so that the literals stay as they are.
const std::string kAnswer = R"({"source_file":"Техническое задание.docx","positions":[
 {"name":"Бумага офисная\nА4","ktru_code":"17.12.14.129-00000001","okpd2_code":"17.12.14.129","unit":"пачка",
  "quantity":"2,5","price":100,"requirements":[
   {"name":"Цвет","value":"enum-123456: Белый","instruction":"Не изменяется участником"},
   {"name":"Плотность\n  бумаги","value":"greaterOrEqual 80","description":"г/м2"}]},
 {"name":"Скрепки","okpd2_code":"25.99.23.000","unit":"шт","quantity":"1 000","price":1.50,
  "requirements":{"Материал":"металл","Длина, мм":28}},
 {"quantity":3,"requirements":null},
 "not a position"]})";

// Answers message boxes as they come up, recording "title|text", and hands
// any other modal window to `other` (which must close it).
class Modals {
public:
    // Must exist before the call that opens a modal window, since that call blocks until the
    // window closes. The timer keeps firing inside the window's own event loop, which is how the
    // window gets its answer.
    explicit Modals(std::function<void(QWidget *)> other = {})
        : m_other(std::move(other))
    {
        // No context object is needed: the connection ends with m_timer, which is itself a member
        // of this object.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start(15);
    }
    QStringList boxes;
    // Counts calls of the handler, not windows: a window left open is counted again on the next
    // tick.
    int others = 0;

private:
    void tick()
    {
        // Null when no modal window is up. A window that is not visible is skipped until a later
        // tick.
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            // Recorded before the click, because the click closes the box.
            boxes << box->windowTitle() + QLatin1Char('|') + box->text();
            // Boxes met here must have an OK button; button() returns null for one that is not
            // there.
            box->button(QMessageBox::Ok)->click();
        } else if (m_other) {
            // Reached just when a handler was given. Without one, a modal window other than a
            // message box stays open and blocks the test.
            ++others;
            m_other(modal);
        }
    }
    // Declared before the timer and therefore destroyed after it, so no tick can call a handler
    // that is gone.
    std::function<void(QWidget *)> m_other;
    QTimer m_timer;
};

// Fills in the number alone and leaves it untrimmed, so tests can pass padded or blank numbers.
Project numbered(const QString &number)
{
    Project p;
    p.number = number;
    return p;
}

// Reads the cells in column order, so a QStringList of seven entries compares a whole position at
// once.
QStringList row_texts(const QTreeWidgetItem *item)
{
    QStringList texts;
    for (int c = 0; c < TZOOZViewerDialog::COLUMN_COUNT; ++c)
        texts << item->text(c);
    return texts;
}

// Every cell in the column needs an item, since item() returns null for an empty one.
QStringList table_column(const QTableWidget *table, int column)
{
    QStringList texts;
    for (int r = 0; r < table->rowCount(); ++r)
        texts << table->item(r, column)->text();
    return texts;
}

} // namespace

// One stub server and one client serve all the tests. The dialog sends its request while it is
// being constructed, so a test scripts the answer first, then creates Modals if a window may
// appear, and builds the dialog last.
class TestTzoozViewerDialog : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    BackendStub m_stub;
    // Made once in initTestCase(). Only slowAnswers() uses a client of its own, because it needs
    // other time-outs.
    std::shared_ptr<BackendClient> m_client;

    std::shared_ptr<BackendClient> make_client(std::optional<http::TimeoutSet> timeout = std::nullopt)
    {
        auto client = std::make_shared<BackendClient>(QString::fromStdString(m_stub.base_url()), timeout, "dev-tz");
        // Retries still happen but no longer wait, so tests of failing answers stay quick.
        client->set_retry_sleep([](double) {});
        return client;
    }
    void answer_with(CannedAnswer answer) { m_stub.script("GET", kPath, std::move(answer)); }
    // Sends the body as application/json whatever it holds, so broken bodies reach the dialog's
    // own parsing under a JSON content type.
    void answer_with(int status, const std::string &body)
    {
        answer_with(CannedAnswer::text(status, body, "application/json"));
    }

private Q_SLOTS:
    void initTestCase();
    void init();

    void showsPositionsAndCharacteristics();
    // Qt Test runs a slot ending in _data first, then calls the slot of the same name once for
    // each row it added.
    void unavailableTexts_data();
    void unavailableTexts();
    void otherFailuresKeepTheContent_data();
    void otherFailuresKeepTheContent();
    void slowAnswers();
    void copiesSelectedRows();
    void characteristicsTableHeights();
    void longTextsElideInSafeMode();
    void jsonViewShowsTheAnswerAsWritten();
    void openingAndMissingClient();
    void localEdition();
};

void TestTzoozViewerDialog::initTestCase()
{
    // make_client() reads the stub's address when it is called, so the stub is started before it.
    m_stub.start();
    m_client = make_client();
}

// Runs before each test and each data row, so request counts start from zero.
void TestTzoozViewerDialog::init()
{
    m_stub.reset();
    // Set again each time because openingAndMissingClient() replaces the provider with one that
    // returns no client.
    set_backend_client_provider([this] { return m_client; });
}

void TestTzoozViewerDialog::showsPositionsAndCharacteristics()
{
    if (get_edition() == Edition::SINGLE || !SAFE_TZ_UI())
        QSKIP("server edition, safe mode only");
    answer_with(200, kAnswer);
    Modals modals;
    // The number carries a leading space on purpose. The label shows it trimmed, and the scripted
    // path matches only if the request uses the trimmed number too.
    TZOOZViewerDialog dialog(nullptr, numbered(QStringLiteral(" ") + kNumber), m_client);
    QCOMPARE(modals.boxes, QStringList());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Техническое задание (ТЗ/ООЗ)"));
    QVERIFY(dialog.minimumWidth() >= 1200);
    QCOMPARE(dialog.size(), QSize(1400, 800));
    QCOMPARE(dialog.number_label->text(), kNumber);
    QCOMPARE(dialog.status_label->text(), QStringLiteral("Источник: Техническое задание.docx"));
    QCOMPARE(dialog.tree->header()->sectionSize(TZOOZViewerDialog::COL_NAME), 700);

    QTreeWidget *tree = dialog.tree;
    QCOMPARE(tree->topLevelItemCount(), 3); // the text entry is no position
    // The line break in the name becomes a space, and both codes share one cell with КТРУ first.
    // The last column is quantity times price, with the comma read as a decimal mark: 2,5 × 100
    // gives 250.0.
    QCOMPARE(row_texts(tree->topLevelItem(0)),
        (QStringList { "1", QStringLiteral("Бумага офисная А4"),
            QStringLiteral("КТРУ: 17.12.14.129-00000001 / ОКПД2: 17.12.14.129"), QStringLiteral("пачка"), "2,5", "100",
            "250.0" }));
    QCOMPARE(tree->topLevelItem(0)->toolTip(TZOOZViewerDialog::COL_NAME), QStringLiteral("Бумага офисная А4"));
    // The quantity is shown as it came, with its inner space, and the total stays empty. The price
    // 1.50 is shown as the number 1.5.
    QCOMPARE(row_texts(tree->topLevelItem(1)),
        (QStringList { "2", QStringLiteral("Скрепки"), QStringLiteral("ОКПД2: 25.99.23.000"), QStringLiteral("шт"),
            QStringLiteral("1 000"), "1.5", "" }));
    // A position without a name still gets its row and number. With no price there is no total,
    // and with no name there is no tooltip.
    QCOMPARE(row_texts(tree->topLevelItem(2)), (QStringList { "3", "", "", "", "3", "", "" }));
    QCOMPARE(tree->topLevelItem(2)->toolTip(TZOOZViewerDialog::COL_NAME), QString());
    for (int i = 0; i < 3; ++i)
        QVERIFY(!tree->topLevelItem(i)->isExpanded());

    const QTableWidget *first = dialog.requirements_table(0);
    QVERIFY(first);
    // Runs of whitespace inside a name shrink to one space in the cell; the tooltip checked below
    // keeps the name as received.
    QCOMPARE(table_column(first, 0), (QStringList { QStringLiteral("Цвет"), QStringLiteral("Плотность бумаги") }));
    // The code before the colon is dropped from "enum-123456: Белый", and the comparison word in
    // "greaterOrEqual 80" becomes Russian text.
    QCOMPARE(table_column(first, 1), (QStringList { QStringLiteral("Белый"), QStringLiteral("не менее 80") }));
    // An instruction is shown as it is, while a description standing alone is wrapped in
    // "(Описание: ...)".
    QCOMPARE(table_column(first, 2),
        (QStringList { QStringLiteral("Не изменяется участником"), QStringLiteral("(Описание: г/м2)") }));
    QCOMPARE(first->item(1, 0)->toolTip(), QStringLiteral("Плотность\n  бумаги"));
    QCOMPARE(first->item(0, 1)->textAlignment(), int(Qt::AlignLeft | Qt::AlignTop));
    QCOMPARE(first->font().pointSizeF(), dialog.font().pointSizeF() - 2);
    // Requirements may also come as one object. Its keys then serve as names and keep the order in
    // which they were written.
    QCOMPARE(table_column(dialog.requirements_table(1), 0),
        (QStringList { QStringLiteral("Материал"), QStringLiteral("Длина, мм") }));
    // Null requirements still produce a table, with one row of placeholder text, so each position
    // has something to expand.
    const QTableWidget *none = dialog.requirements_table(2);
    QCOMPARE(table_column(none, 0), QStringList { QStringLiteral("Нет характеристик") });
    QCOMPARE(none->item(0, 0)->toolTip(), QStringLiteral("Нет характеристик"));
    QCOMPARE(none->item(0, 1)->text(), QString());

    dialog.btn_expand_all->click();
    for (int i = 0; i < 3; ++i)
        QVERIFY(tree->topLevelItem(i)->isExpanded());
    dialog.btn_collapse_all->click();
    for (int i = 0; i < 3; ++i)
        QVERIFY(!tree->topLevelItem(i)->isExpanded());
}

void TestTzoozViewerDialog::unavailableTexts_data()
{
    // A status of 0 means that no answer is scripted, because the number must be rejected before
    // any request is sent.
    QTest::addColumn<QString>("number");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("shown");
    // An empty source is no failure: the position is shown and the label says the source is
    // unknown.
    QTest::newRow("answer without a source")
        << kNumber << 200 << QByteArray(R"({"positions":[{"name":"a"}],"source_file":""})")
        << QStringLiteral("Источник: неизвестно");
    QTest::newRow("empty purchase number") << QStringLiteral("   ") << 0 << QByteArray()
                                           << QStringLiteral("ТЗ/ООЗ недоступно (Не удалось загрузить ТЗ/ООЗ: номер "
                                                             "закупки пустой.)");
    // Trimmed, this is "..", which in a URL path means a step up and not a purchase number, so it
    // is refused by name.
    QTest::newRow("dot dot as the number") << QStringLiteral(" .. ") << 0 << QByteArray()
                                           << QStringLiteral("ТЗ/ООЗ недоступно (Не удалось загрузить ТЗ/ООЗ: номер "
                                                             "закупки «..» недопустим.)");
    // For 404 the server's own detail is shown. The 401 and 503 rows expect fixed texts in place
    // of what the server sent.
    QTest::newRow("404") << kNumber << 404 << QByteArray(R"({"detail":"ТЗ по закупке не найдено"})")
                         << QStringLiteral("ТЗ/ООЗ недоступно (ТЗ по закупке не найдено)");
    QTest::newRow("401") << kNumber << 401 << QByteArray(R"({"detail":"Not authenticated"})")
                         << QStringLiteral("ТЗ/ООЗ недоступно (Сессия истекла. Войдите снова.)");
    // The detail here is an object and not a text, so there is no server message to show as it
    // stands.
    QTest::newRow("429") << kNumber << 429 << QByteArray(R"({"detail":{"retry_after":5}})")
                         << QStringLiteral("ТЗ/ООЗ недоступно (rate limited)");
    QTest::newRow("503") << kNumber << 503 << QByteArray("upstream down")
                         << QStringLiteral("ТЗ/ООЗ недоступно (Ошибка сервера. Попробуйте позже.)");
}

void TestTzoozViewerDialog::unavailableTexts()
{
    if (get_edition() == Edition::SINGLE || !SAFE_TZ_UI())
        QSKIP("server edition, safe mode only");
    QFETCH(QString, number);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, shown);
    if (status) {
        CannedAnswer answer = CannedAnswer::text(status, body.toStdString(), "application/json");
        // Keeps the answer in force for every attempt, so a retry meets the same status again.
        answer.times = 0;
        answer_with(answer);
    }
    Modals modals;
    TZOOZViewerDialog dialog(nullptr, numbered(number), m_client);
    QCOMPARE(dialog.status_label->text(), shown);
    // These failures are reported in the status label alone; no message box interrupts the user.
    QCOMPARE(modals.boxes, QStringList());
    const bool ok = status == 200;
    QCOMPARE(dialog.tree->topLevelItemCount(), ok ? 1 : 0);
    // After a failure no answer is held, and the JSON text falls back to an empty object.
    QCOMPARE(dialog.answer().has_value(), ok);
    if (!ok)
        QCOMPARE(dialog.json_text(), QStringLiteral("{}"));
    // Blank and ".." numbers must never reach the server.
    if (!status)
        QVERIFY(m_stub.requests().empty());
}

void TestTzoozViewerDialog::otherFailuresKeepTheContent_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("box");
    // Both bodies arrive with status 200, so the failure lies in the content and not in the HTTP
    // exchange.
    QTest::newRow("not JSON") << QByteArray("<html>502</html>")
                              << QStringLiteral("ТЗ/ООЗ|Не удалось загрузить данные ТЗ/ООЗ.");
    // Valid JSON, but an array at the top level, which is refused in the same way as text that
    // does not parse.
    QTest::newRow("JSON that is not an object")
        << QByteArray(R"([{"name":"a"}])") << QStringLiteral("ТЗ/ООЗ|Не удалось загрузить данные ТЗ/ООЗ.");
}

void TestTzoozViewerDialog::otherFailuresKeepTheContent()
{
    if (get_edition() == Edition::SINGLE || !SAFE_TZ_UI())
        QSKIP("server edition, safe mode only");
    QFETCH(QByteArray, body);
    QFETCH(QString, box);
    answer_with(200, kAnswer);
    Modals modals;
    TZOOZViewerDialog dialog(nullptr, numbered(kNumber), m_client);
    // Expanded by hand so that the last part can show that a reload starts from a collapsed tree.
    dialog.tree->topLevelItem(0)->setExpanded(true);
    const QString status = dialog.status_label->text();

    answer_with(200, body.toStdString());
    dialog.btn_refresh->click();
    QCOMPARE(modals.boxes.size(), 1);
    // Only the beginning is compared, which leaves room for further detail after the fixed
    // sentence.
    QVERIFY2(modals.boxes[0].startsWith(box), qPrintable(modals.boxes[0]));
    QCOMPARE(dialog.status_label->text(), status);
    // The earlier positions stay on screen after an unreadable answer, whereas a backend error or
    // a time-out clears the tree.
    QCOMPARE(dialog.tree->topLevelItemCount(), 3);
    QVERIFY(dialog.answer().has_value());

    // The next good answer replaces the tree whole, collapsed.
    answer_with(200, R"({"source_file":"v2.pdf","positions":[{"name":"Новая"}]})");
    dialog.btn_refresh->click();
    QCOMPARE(modals.boxes.size(), 1);
    QCOMPARE(dialog.tree->topLevelItemCount(), 1);
    QCOMPARE(dialog.tree->topLevelItem(0)->text(TZOOZViewerDialog::COL_NAME), QStringLiteral("Новая"));
    QVERIFY(!dialog.tree->topLevelItem(0)->isExpanded());
    QCOMPARE(dialog.status_label->text(), QStringLiteral("Источник: v2.pdf"));
    // One request from opening and two from the refresh button: an unreadable answer with status
    // 200 is not retried.
    QCOMPARE(int(m_stub.requests_to(kPath).size()), 3);
}

void TestTzoozViewerDialog::slowAnswers()
{
    if (get_edition() == Edition::SINGLE || !SAFE_TZ_UI())
        QSKIP("server edition, safe mode only");
    // Short time-outs of its own keep the failing half of this test brief. An answer after 300 ms
    // still arrives in time, one after 2500 ms does not.
    const auto client = make_client(http::TimeoutSet { 2, 1, 1, 1 });
    CannedAnswer late = CannedAnswer::text(200, kAnswer, "application/json");
    late.delay_ms = 300;
    answer_with(late);
    TZOOZViewerDialog dialog(nullptr, numbered(kNumber), client);
    // The positions are there as soon as the constructor returns, so it waits for the delayed
    // answer.
    QCOMPARE(dialog.tree->topLevelItemCount(), 3);

    // Past the read time-out on every attempt: a backend error like any other.
    late.delay_ms = 2500;
    // Every attempt has to be late; a single prompt answer on a retry would count as success.
    late.times = 0;
    answer_with(late);
    Modals modals;
    dialog.btn_refresh->click();
    // The text after this sentence is left open, so just its start is compared.
    QVERIFY2(
        dialog.status_label->text().startsWith(QStringLiteral("ТЗ/ООЗ недоступно (Не удалось подключиться к серверу.")),
        qPrintable(dialog.status_label->text()));
    // The three positions loaded before are removed, unlike after an answer that cannot be read.
    QCOMPARE(dialog.tree->topLevelItemCount(), 0);
    QCOMPARE(modals.boxes, QStringList());
}

void TestTzoozViewerDialog::copiesSelectedRows()
{
    if (get_edition() == Edition::SINGLE || !SAFE_TZ_UI())
        QSKIP("server edition, safe mode only");
    answer_with(200, kAnswer);
    TZOOZViewerDialog dialog(nullptr, numbered(kNumber), m_client);
    dialog.show();
    // Key presses and focus need a window that is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTreeWidget *tree = dialog.tree;
    QClipboard *clipboard = QApplication::clipboard();

    // A known text in the clipboard shows whether the copy below touches it.
    clipboard->setText(QStringLiteral("before"));
    tree->clearSelection();
    QTest::keyClick(tree, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), QStringLiteral("before")); // nothing selected, nothing copied

    // Selected in reverse order; lines follow the rows.
    tree->topLevelItem(2)->setSelected(true);
    tree->topLevelItem(0)->setSelected(true);
    QTest::keyClick(tree, Qt::Key_C, Qt::ControlModifier);
    // Rows are joined by line breaks with none at the end. Empty cells keep their tabs, so row 3
    // still has six of them and pastes into seven columns.
    QCOMPARE(clipboard->text(),
        QStringLiteral(
            "1\tБумага офисная А4\tКТРУ: 17.12.14.129-00000001 / ОКПД2: 17.12.14.129\tпачка\t2,5\t100\t250.0\n"
            "3\t\t\t\t3\t\t"));

    // The characteristics table sits under its position and has to be visible before it can take
    // the focus.
    tree->topLevelItem(0)->setExpanded(true);
    QTableWidget *table = dialog.requirements_table(0);
    table->setFocus();
    table->clearSelection();
    table->item(1, 1)->setSelected(true);
    table->item(0, 0)->setSelected(true);
    table->item(0, 2)->setSelected(true);
    QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
    // The table copies the selected cells and nothing for the gaps: the first row gives cells 0
    // and 2 with one tab between them, the second gives just its value.
    QCOMPARE(clipboard->text(), QStringLiteral("Цвет\tНе изменяется участником\nне менее 80"));
}

void TestTzoozViewerDialog::characteristicsTableHeights()
{
    if (get_edition() == Edition::SINGLE || !SAFE_TZ_UI())
        QSKIP("server edition, safe mode only");
    Json many = Json::array();
    // Two hundred rows push the table to its height limit, and the very long value in row 0 alone
    // pushes that row to the row limit.
    for (int i = 0; i < 200; ++i) {
        std::string value = "значение";
        for (int w = 0; i == 0 && w < 300; ++w)
            value += " очень длинное";
        many.push_back({ { "name", "Характеристика " + std::to_string(i) }, { "value", value } });
    }
    // nlohmann turns a list of pairs that start with a string into an object, so the second
    // position has its requirements in object form and the first in array form.
    const Json answer = { { "positions",
        { { { "name", "Много" }, { "requirements", many } },
            { { "name", "Одна" }, { "requirements", { { "Цвет", "синий" } } } } } } };
    answer_with(CannedAnswer::json(200, answer));
    TZOOZViewerDialog dialog(nullptr, numbered(kNumber), m_client);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.expand_all();

    QTableWidget *big = dialog.requirements_table(0);
    QTableWidget *small = dialog.requirements_table(1);
    // Heights settle in the event loop after expanding, so the check repeats until they match or
    // time runs out.
    QTRY_COMPARE(big->height(), MAX_REQUIREMENTS_TABLE_HEIGHT_PX);
    for (int r = 0; r < big->rowCount(); ++r)
        QVERIFY2(big->rowHeight(r) <= MAX_REQUIREMENT_ROW_PX, qPrintable(QString::number(r)));
    QCOMPARE(big->rowHeight(0), MAX_REQUIREMENT_ROW_PX); // the long value was cut
    QVERIFY(small->height() < MAX_REQUIREMENTS_TABLE_HEIGHT_PX);
    // A table with one row is as tall as its header, the row and the frame above and below. The
    // row counts as at least the default section height and at most the row limit.
    QCOMPARE(small->height(),
        small->horizontalHeader()->sizeHint().height()
            + std::max(
                small->verticalHeader()->defaultSectionSize(), std::min(small->rowHeight(0), MAX_REQUIREMENT_ROW_PX))
            + 2 * small->frameWidth());

    // The child rows take their tables' heights, and keep them when the columns move.
    QTreeWidgetItem *big_row = dialog.tree->topLevelItem(0)->child(0);
    QTRY_COMPARE(dialog.tree->visualItemRect(big_row).height(), big->height());
    // Narrowing the name column from 700 to 300 and shrinking the window changes the layout, yet
    // neither child row may change its height.
    dialog.tree->header()->resizeSection(TZOOZViewerDialog::COL_NAME, 300);
    dialog.resize(1250, 700);
    QTRY_COMPARE(dialog.tree->visualItemRect(big_row).height(), MAX_REQUIREMENTS_TABLE_HEIGHT_PX);
    QTRY_COMPARE(dialog.tree->visualItemRect(dialog.tree->topLevelItem(1)->child(0)).height(), small->height());
}

void TestTzoozViewerDialog::longTextsElideInSafeMode()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    // Worked out here separately from SAFE_TZ_UI(): safe mode is on when the variable is missing
    // or "1", and off for any other value.
    const bool off = qEnvironmentVariableIsSet("VY_TZ_SAFE_UI") && qEnvironmentVariable("VY_TZ_SAFE_UI") != "1";
    QCOMPARE(SAFE_TZ_UI(), !off);
    QString name;
    for (int i = 0; i < 40; ++i)
        name += QStringLiteral("Очень длинное наименование ");
    name = name.trimmed();
    answer_with(CannedAnswer::json(200, Json { { "positions", { { { "name", name.toStdString() } } } } }));
    TZOOZViewerDialog dialog(nullptr, numbered(kNumber), m_client);
    QTreeWidgetItem *item = dialog.tree->topLevelItem(0);
    // The tooltip carries the full name in both modes, so a shortened cell loses nothing.
    QCOMPARE(item->toolTip(TZOOZViewerDialog::COL_NAME), name);
    const QString shown = item->text(TZOOZViewerDialog::COL_NAME);
    if (off) {
        QCOMPARE(shown, name);
    } else {
        // 0x2026 is the single ellipsis character. The width is measured in the tree's own font,
        // since the limit is in pixels and not in characters.
        QVERIFY(shown.endsWith(QChar(0x2026)));
        QVERIFY(QFontMetrics(dialog.tree->font()).horizontalAdvance(shown) <= SAFE_TEXT_WIDTH_PX);
    }
}

void TestTzoozViewerDialog::jsonViewShowsTheAnswerAsWritten()
{
    if (get_edition() == Edition::SINGLE || !SAFE_TZ_UI())
        QSKIP("server edition, safe mode only");
    // Each part would change if the answer were parsed and written out again: 1.50 would become
    // 1.5, 1e3 would lose its exponent, and a sorted map would put "a" before "z".
    answer_with(200, R"({"z":{"price":1.50,"qty":1e3},"a":"Ёж"})");
    TZOOZViewerDialog dialog(nullptr, numbered(kNumber), m_client);
    QString title;
    QString text;
    QSize size;
    // The click on the JSON button blocks until this handler closes the view, so what the later
    // checks need is copied out here.
    Modals modals([&](QWidget *view) {
        title = view->windowTitle();
        size = view->size();
        auto *edit = view->findChild<QPlainTextEdit *>();
        text = edit->toPlainText();
        QVERIFY(edit->isReadOnly());
        const QList<QPushButton *> buttons = view->findChildren<QPushButton *>();
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons[0]->text(), QStringLiteral("Закрыть"));
        buttons[0]->click();
    });
    dialog.btn_show_json->click();
    QCOMPARE(modals.others, 1);
    QCOMPARE(title, QStringLiteral("JSON ТЗ/ООЗ"));
    QCOMPARE(size, QSize(800, 600));
    // Two-space indentation is added, but number spellings, key order and Cyrillic letters stay as
    // received.
    QCOMPARE(text, QStringLiteral("{\n  \"z\": {\n    \"price\": 1.50,\n    \"qty\": 1e3\n  },\n  \"a\": \"Ёж\"\n}"));
}

void TestTzoozViewerDialog::openingAndMissingClient()
{
    if (get_edition() == Edition::SINGLE || !SAFE_TZ_UI())
        QSKIP("server edition, safe mode only");
    answer_with(200, kAnswer);
    QString status;
    bool modal = false;
    Modals modals([&](QWidget *window) {
        // The cast confirms that the window opened by open_tzooz_dialog() is the viewer itself.
        auto *viewer = qobject_cast<TZOOZViewerDialog *>(window);
        QVERIFY(viewer);
        modal = viewer->isModal();
        // Already filled in when the window appears, because loading happens in the constructor.
        status = viewer->status_label->text();
        // Ends the modal loop, which lets open_tzooz_dialog() return.
        viewer->reject();
    });
    open_tzooz_dialog(nullptr, numbered(kNumber));
    QCOMPARE(modals.others, 1);
    QVERIFY(modal);
    QCOMPARE(status, QStringLiteral("Источник: Техническое задание.docx"));
    QCOMPARE(modals.boxes, QStringList());

    // A build without a backend client: nothing opens.
    set_backend_client_provider([] { return std::shared_ptr<BackendClient>(); });
    open_tzooz_dialog(nullptr, numbered(kNumber));
    // Still 1 from the first opening: the second call showed a message box and no viewer.
    QCOMPARE(modals.others, 1);
    QCOMPARE(modals.boxes, QStringList { QStringLiteral("Недоступно|Функция доступна только в Multi версии") });

    // The dialog built without one only warns when it loads.
    TZOOZViewerDialog bare(nullptr, numbered(kNumber));
    QCOMPARE(modals.boxes.size(), 2);
    QCOMPARE(modals.boxes[1], QStringLiteral("ТЗ/ООЗ|Клиент бекенда не настроен"));
    QCOMPARE(bare.tree->topLevelItemCount(), 0);
    QCOMPARE(bare.status_label->text(), QString());
    // The single request belongs to the first opening; neither attempt without a client reached
    // the stub.
    QCOMPARE(int(m_stub.requests_to(kPath).size()), 1);
}

void TestTzoozViewerDialog::localEdition()
{
    if (get_edition() != Edition::SINGLE)
        QSKIP("local edition only");
    // A good answer stands ready, so a missing answer cannot be the reason why no viewer opens.
    answer_with(200, kAnswer);
    // Closes any window that opens against expectation, so the test fails on the count below and
    // does not hang.
    Modals modals([](QWidget *window) { window->close(); });
    open_tzooz_dialog(nullptr, numbered(kNumber));
    QCOMPARE(modals.boxes, QStringList { QStringLiteral("Недоступно|Функция доступна только в Multi версии") });
    QCOMPARE(modals.others, 0);
    // topLevelWidgets() lists hidden windows as well, so a viewer that was created but never shown
    // would also be found.
    for (QWidget *w : QApplication::topLevelWidgets())
        QVERIFY2(!qobject_cast<TZOOZViewerDialog *>(w), "no viewer may be left behind");
    // The edition is checked before anything is sent.
    QVERIFY(m_stub.requests().empty());
}

QTEST_MAIN(TestTzoozViewerDialog)
#include "tst_tzooz_viewer_dialog.moc"
