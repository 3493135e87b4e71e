// The contract form on a workspace database with the backend stand-in. Runs
// twice: in the server edition (everything) and with VY_EDITION=single
// (only localEditionRegistryFill).
#include "app/app_context_local.h"
#include "platform/edition.h"
#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "box_answerer.h"
#include "contracts_workspace.h"
#include "fake_secret_store.h"
#include "host_window_double.h"
#include "log_capture.h"
#include "modules/contracts/view/contract_dialog.h"
#include "modules/contracts/contracts_model.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/secure_store.h"
#include "session_test_support.h"
#include "test_support.h"

#include <QApplication>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

using namespace vy;
using Json = nlohmann::ordered_json;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;

namespace {

// The account is registered with the stub in initTestCase, and sign_in() logs in with the same
// pair, so changing one of the two strings here changes both sides together.
const QString USER = QStringLiteral("olga@example.ru");
const QString PASSWORD = QStringLiteral("secret-1");
const std::string kResolvePath = "/api/v1/contracts/resolve-reestr-number";
const QString kNumber = QStringLiteral("0373200000125000777");

// Looks a widget up by object name and type. findChild gives null when the name or the type does
// not fit, and the callers use the pointer at once, so T has to be the widget's real class or a
// base of it, and the name one of the constants that ContractDialog publishes.
template <class T> T *field(const ContractDialog &d, const char *name)
{
    return d.findChild<T *>(QString::fromLatin1(name));
}

// The text of the read-only project box. The tests poll it with QTRY macros to learn that a
// preview has finished, because the lookup runs some time after the number is changed.
QString project_text(const ContractDialog &d)
{
    return field<QPlainTextEdit>(d, ContractDialog::kProjectBoxName)->toPlainText();
}

// Finds the button box by type alone, which works as long as the dialog holds a single
// QDialogButtonBox with a standard Ok button. A second box in the form would make the choice
// depend on child order.
QPushButton *ok_button(const ContractDialog &d)
{
    return d.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
}

// Compared as a whole string with the widgets' style sheets, so even a change of spacing in the
// dialog's frame style has to be repeated here.
const QString kRed = QStringLiteral("border: 1px solid red;");

// Counts searches from outside the dialog by matching the start of their log message. The wording
// of that message is therefore something typingRunsOneSearch depends on: if it is reworded in the
// dialog, the count stays 0.
int preview_searches(const vy::test::LogCapture &log)
{
    int n = 0;
    for (const auto &r : log.records())
        n += r.message.startsWith(QLatin1String("Contract dialog project preview: db=")) ? 1 : 0;
    return n;
}

} // namespace

// Drives the real ContractDialog through its widgets and then checks the texts, the message boxes,
// the returned result, the database rows and the requests the stub received. The stub, the client
// and the secret store are set up once and shared, while init() gives each test a new workspace.
// Members are destroyed in reverse order, so the workspace and the client go before the stub, and
// the sandbox that holds their files goes last.
class TestContractDialog : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    BackendStub m_stub;
    std::unique_ptr<ScopedSecretStore> m_secrets;
    std::unique_ptr<vy::test::ContractsWorkspace> m_ws;
    std::shared_ptr<BackendClient> m_client;

    // Not called from init(): a test that needs a session asks for it itself and wraps the call in
    // QVERIFY, so a failed login stops the test before any dialog is opened.
    bool sign_in() { return vy::test::sign_in(USER, PASSWORD); }
    // Belongs to the current workspace. init() replaces m_ws for each test, so a factory taken
    // here must not be kept from one test to the next.
    db::SessionFactory factory() const { return m_ws->factory(); }
    // Saves a project and returns it with its new id. These fields feed the dialog's defaults:
    // contract_deadline goes to the end date, nmck to the price and contract_security to the
    // security amount. The two amounts are texts and appear in the form just as written here.
    Project project(const QString &number, const QString &name, std::optional<QDate> deadline = std::nullopt,
        const QString &nmck = {}, const QString &security = {}) const
    {
        Project p;
        p.number = number;
        p.name = name;
        p.contract_deadline = deadline;
        p.nmck = nmck;
        p.contract_security = security;
        p.id = m_ws->add_project(p);
        return p;
    }

    // The schema keeps numbers unique; a database made without the
    // constraint (an old organisation copy, say) can hold a number twice.
    void allow_duplicate_numbers() const
    {
        // CREATE TABLE AS SELECT copies columns and rows but no keys, unique constraints or column
        // defaults, and the rename then puts the copy in the place of the original. Ids are no
        // longer assigned by the database afterwards, which is why add_raw_project takes one from
        // its caller.
        m_ws->exec({ QStringLiteral("CREATE TABLE projects_copy AS SELECT * FROM projects"),
            QStringLiteral("DROP TABLE projects"), QStringLiteral("ALTER TABLE projects_copy RENAME TO projects") });
    }
    // Meant for the table left by allow_duplicate_numbers(): the id and the archived flag are
    // written out because the copied table has no key or default to supply them. Returning the id
    // lets a test build the expected "(ID: 11)" texts from it.
    qint64 add_raw_project(qint64 id, const QString &number, const QString &name) const
    {
        m_ws->exec({ QStringLiteral("INSERT INTO projects (id, number, name, archived) VALUES (?, ?, ?, 0)") },
            { id, number, name });
        return id;
    }

private Q_SLOTS:
    // Qt Test runs the private slots in the order they are declared. initTestCase runs once, init
    // and cleanup run around each test function and again around each data row, and a slot ending
    // in _data fills the table for the slot of the same name.
    void initTestCase();
    void init();
    void cleanup();

    void formAndSizes();
    void moneyFormatter_data();
    void moneyFormatter();
    void answerDates_data();
    void answerDates();
    void editingFillsTheForm();
    void unsetDatesStayUnset();
    void unsetDateTakesTypingAndArrows_data();
    void unsetDateTakesTypingAndArrows();
    void typingRunsOneSearch();
    void projectBoxTexts();
    void projectDefaultsNeverOverTheUser();
    void severalProjectsAskOnOk();
    void refusedInputKeepsTheDialogOpen_data();
    void refusedInputKeepsTheDialogOpen();
    void registryFillRefusesWithoutNumberOrSession();
    void registryFillFindsAndStores();
    void registryFillCodedErrors_data();
    void registryFillCodedErrors();
    void registryFillWorkerFailure();
    void closedDialogDropsTheLateAnswer();
    void foundDataStaysOnItsWorkspace();
    void localEditionRegistryFill();
    void screenshots();
};

// The order matters: the data directory is set before the configuration path is asked for, the
// stub is started before its address is written to the configuration and given to the client, and
// the user is added before a token is issued in that user's name.
void TestContractDialog::initTestCase()
{
    set_data_directory(m_sandbox.file(QStringLiteral("data")));
    m_stub.start();
    vy::test::write_file(vy::get_config_path(), Json { { "api_base_url", m_stub.base_url() } }.dump().c_str());
    // Kept in a member because the replacement is scoped: held in a local variable, it would end
    // with this function, before the first test has run.
    m_secrets = std::make_unique<ScopedSecretStore>(std::make_shared<vy::test::FakeSecretStore>());
    m_stub.add_user(USER.toStdString(), PASSWORD.toStdString(), "Ольга", "ООО Василёк", "admin");
    m_client = std::make_shared<BackendClient>(QString::fromStdString(m_stub.base_url()), std::nullopt, "dev-contract");
    // Replaces the pause between retries with an empty function, so answers such as 500 or 429 do
    // not make the tests wait out real delays.
    m_client->set_retry_sleep([](double) {});
    m_client->set_token(QString::fromStdString(m_stub.issue_access_token(USER.toStdString())));
}

void TestContractDialog::init()
{
    // Static, so it goes on counting over all tests and data rows: the folders become ws1, ws2 and
    // so on, and no test opens a database left behind by an earlier one.
    static int counter = 0;
    const QString folder = m_sandbox.file(QStringLiteral("ws%1").arg(++counter));
    QDir().mkpath(folder);
    m_ws = std::make_unique<vy::test::ContractsWorkspace>(QStringLiteral("sqlite"), folder);
    // The stub lives for the whole run. Without clearing, an unused canned answer would be served
    // to a later test, and checks such as "exactly one request to kResolvePath" would count old
    // requests too.
    m_stub.clear_scripts();
    m_stub.clear_requests();
    // Installed anew each time because registryFillWorkerFailure puts a throwing provider in its
    // place; set once in initTestCase, it would stay broken for the tests that follow.
    set_backend_client_provider([this] { return m_client; });
}

// The pool is checked before the workspace is destroyed, since a task still running could be using
// its database. If the check fails, QVERIFY returns early and m_ws is kept until the next init()
// replaces it.
void TestContractDialog::cleanup()
{
    QVERIFY(vy::test::pool_idle());
    m_ws.reset();
}

void TestContractDialog::formAndSizes()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    ContractDialog dialog(factory());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Создать контракт"));
    auto *form = dialog.findChild<QFormLayout *>();
    QVERIFY(form);
    QStringList labels;
    // A row without a label, or whose label item holds no widget, adds an empty string. That keeps
    // the positions aligned with the expected list, where the sixth of the nine entries is empty.
    for (int r = 0; r < form->rowCount(); ++r) {
        auto *label = form->itemAt(r, QFormLayout::LabelRole);
        labels << (label && label->widget() ? qobject_cast<QLabel *>(label->widget())->text() : QString());
    }
    QCOMPARE(labels,
        (QStringList { QStringLiteral("Номер контракта*:"), QStringLiteral("Дата начала*:"),
            QStringLiteral("Дата окончания*:"), QStringLiteral("Номер закупки (опц.):"),
            QStringLiteral("Реестровый № контракта:"), QString(), QStringLiteral("Цена контракта:"),
            QStringLiteral("Обеспечение контракта:"), QStringLiteral("Связанный проект:") }));
    QCOMPARE(field<QPushButton>(dialog, ContractDialog::kResolveButtonName)->text(),
        QStringLiteral("Заполнить из ЕИС по номеру закупки"));
    auto *start = field<QDateEdit>(dialog, ContractDialog::kDateStartName);
    QCOMPARE(start->displayFormat(), QStringLiteral("dd.MM.yyyy"));
    QVERIFY(start->calendarPopup());
    QCOMPARE(start->date(), QDate::currentDate());
    QCOMPARE(field<QDateEdit>(dialog, ContractDialog::kDateEndName)->date(), QDate::currentDate());
    QCOMPARE(project_text(dialog), QStringLiteral("—"));
    auto *busy = field<QProgressBar>(dialog, ContractDialog::kBusyName);
    QVERIFY(busy->isHidden());
    QCOMPARE(busy->size(), QSize(80, 10));
    QVERIFY(!busy->isTextVisible());
    auto *box = field<QPlainTextEdit>(dialog, ContractDialog::kProjectBoxName);
    QVERIFY(box->isReadOnly());
    QCOMPARE(box->frameShape(), QFrame::NoFrame);
    QCOMPARE(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    const QFontMetrics metrics(box->font());
    // One text line plus the frame and 6 pixels of room. The box has no frame, so frameWidth() is
    // 0: with a line spacing of 16 the height is 16 + 0 + 6 = 22, and at the four-line limit
    // checked below it is 64 + 0 + 6 = 70.
    QCOMPARE(box->height(), metrics.lineSpacing() + 2 * box->frameWidth() + 6);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The width is 820 unless 95% of the available screen is less: a screen 1920 wide allows 1824,
    // so the dialog gets 820, while one 800 wide gives 760. The maximum size follows the 95%
    // alone.
    QCOMPARE(dialog.width(), std::min(820, int(screen.width() * 0.95)));
    QCOMPARE(dialog.maximumWidth(), int(screen.width() * 0.95));
    QCOMPARE(dialog.maximumHeight(), int(screen.height() * 0.95));
    // A dialog that has not been accepted has no result, which is how callers tell a closed form
    // from a saved one.
    QVERIFY(!dialog.get_result());

    // A long project name wraps to at most four lines.
    project(kNumber, QString(QStringLiteral("Поставка канцелярских товаров ")).repeated(20));
    // The name is 30 characters repeated 20 times, 600 in all, enough to need more than four lines
    // at this width. The height is compared without waiting as soon as the text appears, so the
    // dialog has to resize the box in the same step that fills it.
    field<QLineEdit>(dialog, ContractDialog::kPurchaseName)->setText(kNumber);
    QTRY_VERIFY(project_text(dialog).startsWith(kNumber + QStringLiteral(" — Поставка")));
    QCOMPARE(box->height(), 4 * metrics.lineSpacing() + 2 * box->frameWidth() + 6);
}

void TestContractDialog::moneyFormatter_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << QVariant() << QString();
    QTest::newRow("empty text") << QVariant(QString()) << QString();
    // Text is passed through untouched, with its own spaces and comma. Only numeric values are
    // brought to two decimals with a point and no grouping, as the next row shows.
    QTest::newRow("text as stored") << QVariant(QStringLiteral("1 234 567,8")) << QStringLiteral("1 234 567,8");
    QTest::newRow("number") << QVariant(1234567.8) << QStringLiteral("1234567.80");
    // The double nearest to 2.665 lies slightly above it, so rounding the binary value would give
    // 2.67. The expected 2.66 needs the decimal text 2.665 to be rounded half to even: the last
    // kept digit, 6, is already even and stays.
    QTest::newRow("half to even") << QVariant(2.665) << QStringLiteral("2.66");
    QTest::newRow("integer") << QVariant(qint64(15)) << QStringLiteral("15.00");
}

void TestContractDialog::moneyFormatter()
{
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    QCOMPARE(format_contract_money(value), text);
}

// Each row holds raw JSON, quotes included, so that types other than strings can be tried too. An
// invalid QDate in the second column means that no date may be read.
void TestContractDialog::answerDates_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QDate>("date");
    QTest::newRow("iso") << R"("2027-12-31")" << QDate(2027, 12, 31);
    // The surrounding blanks belong to the case: the text is trimmed before the dd.MM.yyyy form is
    // tried.
    QTest::newRow("russian") << R"(" 31.12.2027 ")" << QDate(2027, 12, 31);
    QTest::newRow("date-time") << R"("2027-12-31T10:20:30")" << QDate(2027, 12, 31);
    QTest::newRow("with zone") << R"("2027-12-31T10:20:30+03:00")" << QDate(2027, 12, 31);
    QTest::newRow("blank") << R"("  ")" << QDate();
    QTest::newRow("nonsense") << R"("завтра")" << QDate();
    // Unquoted, so it parses as a JSON number. Its digits look like a date, but a value that is
    // not a string is refused and not guessed at.
    QTest::newRow("number") << "20271231" << QDate();
    QTest::newRow("object") << R"({"date":"2027-12-31"})" << QDate();
    QTest::newRow("null") << "null" << QDate();
}

void TestContractDialog::answerDates()
{
    QFETCH(QString, json);
    QFETCH(QDate, date);
    // An empty optional is turned into the invalid QDate, so that "no date" and a real date can be
    // compared through one QDate column.
    const std::optional<QDate> read = read_answer_date(Json::parse(json.toStdString()));
    QCOMPARE(read.value_or(QDate()), date);
}

void TestContractDialog::editingFillsTheForm()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    // The project's deadline and amounts differ from the contract's on purpose: if the project's
    // defaults overwrote a filled field, the comparisons below would show 01.01.2027, 999 or 50.
    const Project p = project(QStringLiteral("0101"), QStringLiteral("Ремонт кровли"), QDate(2027, 1, 1),
        QStringLiteral("999"), QStringLiteral("50"));
    Contract c;
    c.id = m_ws->add_contract({ { "project_id", p.id } });
    c.contract_number = QStringLiteral("К-1");
    // date_start, date_end and purchase_number stay empty here. The form has to fall back to
    // date_signed for the start, deadline for the end and project_number for the purchase number,
    // as the checks below expect.
    c.date_signed = QDate(2026, 2, 3);
    c.deadline = QDate(2026, 9, 30);
    c.project_number = QStringLiteral("0101");
    c.contract_reestr_number = QStringLiteral("2770");
    c.contract_price = 1234567.8;
    c.performance_security_amount = 100.0;
    ContractDialog dialog(factory(), c);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Редактировать контракт"));
    QCOMPARE(field<QLineEdit>(dialog, ContractDialog::kNumberName)->text(), QStringLiteral("К-1"));
    QCOMPARE(field<QDateEdit>(dialog, ContractDialog::kDateStartName)->date(), QDate(2026, 2, 3));
    QCOMPARE(field<QDateEdit>(dialog, ContractDialog::kDateEndName)->date(), QDate(2026, 9, 30));
    QCOMPARE(field<QLineEdit>(dialog, ContractDialog::kPurchaseName)->text(), QStringLiteral("0101"));
    QCOMPARE(field<QLineEdit>(dialog, ContractDialog::kReestrName)->text(), QStringLiteral("2770"));
    QCOMPARE(field<QLineEdit>(dialog, ContractDialog::kPriceName)->text(), QStringLiteral("1234567.80"));
    QCOMPARE(field<QLineEdit>(dialog, ContractDialog::kSecurityName)->text(), QStringLiteral("100.00"));
    // At once, without the preview's wait; the contract's own values stay.
    QCOMPARE(project_text(dialog), QStringLiteral("0101 — Ремонт кровли"));
    QCOMPARE(field<QDateEdit>(dialog, ContractDialog::kDateEndName)->date(), QDate(2026, 9, 30));

    // Without a number the project comes by id.
    Contract by_id;
    // This contract has no dates or amounts of its own, so the linked project supplies them: its
    // deadline becomes the end date, and 999 and 50 are shown as stored, without the two decimals
    // that numeric values get.
    by_id.id = m_ws->add_contract();
    by_id.contract_number = QStringLiteral("К-2");
    by_id.project_id = p.id;
    ContractDialog second(factory(), by_id);
    QCOMPARE(project_text(second), QStringLiteral("0101 — Ремонт кровли"));
    QCOMPARE(field<QDateEdit>(second, ContractDialog::kDateEndName)->date(), QDate(2027, 1, 1));
    QCOMPARE(field<QLineEdit>(second, ContractDialog::kPriceName)->text(), QStringLiteral("999"));
    QCOMPARE(field<QLineEdit>(second, ContractDialog::kSecurityName)->text(), QStringLiteral("50"));
}

// A contract born from a project without dates keeps them unset: they are
// shown as "—", saved as null and left out of the start-after-end check.
void TestContractDialog::unsetDatesStayUnset()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    Contract c;
    c.id = m_ws->add_contract();
    c.contract_number = QStringLiteral("К-7");
    // Opened on an existing contract, empty dates stay empty. The dialog for a new contract, used
    // further down as third, starts with today in both fields instead.
    ContractDialog dialog(factory(), c);
    auto *start = field<QDateEdit>(dialog, ContractDialog::kDateStartName);
    auto *end = field<QDateEdit>(dialog, ContractDialog::kDateEndName);
    QCOMPARE(start->text(), QStringLiteral("—"));
    QCOMPARE(end->text(), QStringLiteral("—"));
    dialog.show();
    // Answers message boxes and notes each one in seen as "title|text". It has to exist before the
    // click, because a modal box runs its own event loop and click() would not return until
    // somebody answered. An empty list therefore proves that no box came up.
    vy::test::BoxAnswerer boxes;
    ok_button(dialog)->click();
    QCOMPARE(boxes.seen, QStringList());
    QVERIFY(dialog.get_result());
    QVERIFY(!dialog.get_result()->date_start);
    QVERIFY(!dialog.get_result()->date_end);

    // One date set, the other unset: no start-after-end refusal. An old
    // date stays as it is.
    Contract one = c;
    one.date_start = QDate(1999, 5, 1);
    ContractDialog second(factory(), one);
    second.show();
    ok_button(second)->click();
    QCOMPARE(boxes.seen, QStringList());
    QCOMPARE(second.get_result()->date_start, std::optional<QDate>(QDate(1999, 5, 1)));
    QVERIFY(!second.get_result()->date_end);

    // The clear button unsets a date; the project's deadline then does not
    // override the user's choice.
    project(QStringLiteral("0202"), QStringLiteral("Поставка"), QDate(2027, 3, 3));
    ContractDialog third(factory());
    // Each date field has a clear button whose object name is the field's name with
    // kDateClearSuffix added. Clearing counts as a choice by the user, so the dialog has to
    // remember that the field was touched: an empty value alone would look like one still waiting
    // for the project's deadline.
    third
        .findChild<QToolButton *>(QString::fromLatin1(ContractDialog::kDateEndName) + ContractDialog::kDateClearSuffix)
        ->click();
    field<QLineEdit>(third, ContractDialog::kPurchaseName)->setText(QStringLiteral("0202"));
    QTRY_COMPARE(project_text(third), QStringLiteral("0202 — Поставка"));
    QCOMPARE(field<QDateEdit>(third, ContractDialog::kDateEndName)->text(), QStringLiteral("—"));
    third.show();
    field<QLineEdit>(third, ContractDialog::kNumberName)->setText(QStringLiteral("К-8"));
    ok_button(third)->click();
    QCOMPARE(boxes.seen, QStringList());
    QVERIFY(third.get_result());
    QVERIFY(!third.get_result()->date_end);
    // The start date was never touched, so the today that a new form begins with is saved as a
    // real value.
    QCOMPARE(third.get_result()->date_start, std::optional<QDate>(QDate::currentDate()));
}

// Keys on an unset ("—") date start from today: typed digits give the date
// typed, an arrow or page key gives today itself. Only the clear button
// unsets a date again.
void TestContractDialog::unsetDateTakesTypingAndArrows_data()
{
    QTest::addColumn<QString>("typed"); // ASCII keys typed into the field
    QTest::addColumn<int>("key"); // one key pressed instead, when nothing is typed
    QTest::addColumn<QDate>("saved");
    const QDate today = QDate::currentDate();
    // Typed without separators, the digits fill day, month and year in turn: 15, 03, 2025. In the
    // next row the dots close the one-digit parts early, so "1.3.2025" becomes 01.03.2025.
    QTest::newRow("digits") << "15032025" << 0 << QDate(2025, 3, 15);
    QTest::newRow("short parts and dots") << "1.3.2025" << 0 << QDate(2025, 3, 1);
    // The step keys must give today itself, not the day, month or year next to it: the first key
    // press only brings the field out of its unset state.
    QTest::newRow("arrow up") << "" << int(Qt::Key_Up) << today;
    QTest::newRow("arrow down") << "" << int(Qt::Key_Down) << today;
    QTest::newRow("page up") << "" << int(Qt::Key_PageUp) << today;
    QTest::newRow("page down") << "" << int(Qt::Key_PageDown) << today;
}

void TestContractDialog::unsetDateTakesTypingAndArrows()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    QFETCH(QString, typed);
    QFETCH(int, key);
    QFETCH(QDate, saved);
    Contract c;
    c.id = m_ws->add_contract();
    c.contract_number = QStringLiteral("К-9");
    ContractDialog dialog(factory(), c);
    dialog.show();
    // The field can take focus and key events reliably only once the window is on screen, so the
    // test waits for that before it types.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *start = field<QDateEdit>(dialog, ContractDialog::kDateStartName);
    QCOMPARE(start->text(), QStringLiteral("—"));
    start->setFocus();
    if (typed.isEmpty())
        QTest::keyClick(start, Qt::Key(key));
    else
        QTest::keyClicks(start, typed);
    // Checked while the field still has focus: the date has to replace the dash during typing, not
    // just when editing ends.
    QCOMPARE(start->text(), saved.toString(QStringLiteral("dd.MM.yyyy")));
    field<QDateEdit>(dialog, ContractDialog::kDateEndName)->setFocus(); // the typing ends
    vy::test::BoxAnswerer boxes;
    ok_button(dialog)->click();
    QCOMPARE(boxes.seen, QStringList());
    QVERIFY(dialog.get_result());
    QCOMPARE(dialog.get_result()->date_start, std::optional<QDate>(saved));
    QVERIFY(!dialog.get_result()->date_end);

    // Set from the keys, the field is unset again only by its clear button.
    ContractDialog again(factory(), c);
    auto *field_again = field<QDateEdit>(again, ContractDialog::kDateStartName);
    QTest::keyClick(field_again, Qt::Key_Up);
    QCOMPARE(field_again->date(), QDate::currentDate());
    again
        .findChild<QToolButton *>(
            QString::fromLatin1(ContractDialog::kDateStartName) + ContractDialog::kDateClearSuffix)
        ->click();
    QCOMPARE(field_again->text(), QStringLiteral("—"));
}

void TestContractDialog::typingRunsOneSearch()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    project(QStringLiteral("12345"), QString());
    ContractDialog dialog(factory());
    dialog.show();
    vy::test::LogCapture log;
    auto *purchase = field<QLineEdit>(dialog, ContractDialog::kPurchaseName);
    QElapsedTimer typing;
    typing.start();
    // Five keys 100 ms apart take about half a second in all, yet no search may have run by the
    // end. This holds only if each key starts the preview's wait again; a wait counted from the
    // first key could run out in the middle of the number.
    for (const QChar c : QStringLiteral("12345")) {
        QTest::keyClick(purchase, c.toLatin1());
        QTest::qWait(100);
    }
    QCOMPARE(preview_searches(log), 0);
    QCOMPARE(project_text(dialog), QStringLiteral("—"));
    // The project was saved with an empty name, so the preview shows the "Без названия" text in
    // its place.
    QTRY_COMPARE(project_text(dialog), QStringLiteral("12345 — Без названия"));
    QCOMPARE(preview_searches(log), 1);
    // Leaves time for a second, unwanted search to show up. The same pause after clear() below
    // makes sure that a search still waiting is dropped as well.
    QTest::qWait(500);
    QCOMPARE(preview_searches(log), 1);
    QVERIFY(field<QProgressBar>(dialog, ContractDialog::kBusyName)->isHidden());

    // Clearing shows "—" at once and searches nothing.
    purchase->clear();
    QCOMPARE(project_text(dialog), QStringLiteral("—"));
    QTest::qWait(500);
    QCOMPARE(preview_searches(log), 1);
}

void TestContractDialog::projectBoxTexts()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    allow_duplicate_numbers();
    add_raw_project(1, QStringLiteral("777"), QStringLiteral("Первый"));
    add_raw_project(2, QStringLiteral("777"), QStringLiteral("Второй"));
    ContractDialog dialog(factory());
    auto *purchase = field<QLineEdit>(dialog, ContractDialog::kPurchaseName);
    // The blanks check that the number is trimmed before the search: the stored value is "777",
    // and the two rows are found all the same.
    purchase->setText(QStringLiteral(" 777 "));
    QTRY_COMPARE(project_text(dialog), QStringLiteral("Найдено несколько проектов, выберите..."));
    purchase->setText(QStringLiteral("778"));
    QTRY_COMPARE(project_text(dialog), QStringLiteral("Проект не найден (в текущей базе)"));

    // A dialog may be built without a session factory. The form still works, and the preview
    // reports the missing connection in the project box.
    ContractDialog without(std::nullopt);
    field<QLineEdit>(without, ContractDialog::kPurchaseName)->setText(QStringLiteral("777"));
    QTRY_COMPARE(project_text(without), QStringLiteral("Нет подключения к БД"));

    // A read error counts as none found.
    m_ws->exec({ QStringLiteral("DROP TABLE projects") });
    // The text goes from 778 back to 777 because a QLineEdit reports no change when it is given
    // the text it already holds, and then no new search would start.
    purchase->setText(QStringLiteral("777"));
    QTRY_COMPARE(project_text(dialog), QStringLiteral("Проект не найден (в текущей базе)"));
}

void TestContractDialog::projectDefaultsNeverOverTheUser()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    project(QStringLiteral("555"), QStringLiteral("Поставка"), QDate(2027, 6, 30), QStringLiteral("1500000.00"),
        QStringLiteral("75000"));
    // Nothing is touched in this form before the number is entered, so all three defaults of the
    // project are taken over. The second dialog below repeats the search with the price and the
    // end date already chosen.
    ContractDialog fresh(factory());
    field<QLineEdit>(fresh, ContractDialog::kPurchaseName)->setText(QStringLiteral("555"));
    QTRY_COMPARE(project_text(fresh), QStringLiteral("555 — Поставка"));
    QCOMPARE(field<QDateEdit>(fresh, ContractDialog::kDateEndName)->date(), QDate(2027, 6, 30));
    QCOMPARE(field<QLineEdit>(fresh, ContractDialog::kPriceName)->text(), QStringLiteral("1500000.00"));
    QCOMPARE(field<QLineEdit>(fresh, ContractDialog::kSecurityName)->text(), QStringLiteral("75000"));

    ContractDialog typed(factory());
    typed.show();
    auto *price = field<QLineEdit>(typed, ContractDialog::kPriceName);
    QTest::keyClicks(price, QStringLiteral("42"));
    auto *end = field<QDateEdit>(typed, ContractDialog::kDateEndName);
    // A date set from outside counts as the user's choice, just like the typed price, so the
    // project's 30.06.2027 may not replace it. The security field is left alone and still receives
    // 75000, which shows that the rule works field by field.
    end->setDate(QDate(2028, 1, 15));
    field<QLineEdit>(typed, ContractDialog::kPurchaseName)->setText(QStringLiteral("555"));
    QTRY_COMPARE(project_text(typed), QStringLiteral("555 — Поставка"));
    QCOMPARE(price->text(), QStringLiteral("42"));
    QCOMPARE(end->date(), QDate(2028, 1, 15));
    QCOMPARE(field<QLineEdit>(typed, ContractDialog::kSecurityName)->text(), QStringLiteral("75000"));

    vy::test::BoxAnswerer boxes;
    field<QLineEdit>(typed, ContractDialog::kNumberName)->setText(QStringLiteral(" К-9 "));
    ok_button(typed)->click();
    QCOMPARE(boxes.seen, QStringList());
    // The result holds cleaned values: " К-9 " is trimmed, "42" becomes 42.0, and a field left
    // empty, here the registry number, becomes an empty optional and not an empty string. value()
    // throws if the dialog was not accepted.
    const ContractDialogResult r = typed.get_result().value();
    QCOMPARE(r.contract_number, QStringLiteral("К-9"));
    QCOMPARE(r.purchase_number, std::optional<QString>(QStringLiteral("555")));
    QCOMPARE(r.project_name, std::optional<QString>(QStringLiteral("Поставка")));
    QCOMPARE(r.project_number, std::optional<QString>(QStringLiteral("555")));
    QVERIFY(r.project_id && *r.project_id > 0);
    QCOMPARE(r.contract_price, std::optional<double>(42.0));
    QCOMPARE(r.performance_security_amount, std::optional<double>(75000.0));
    QCOMPARE(r.date_end, std::optional<QDate>(QDate(2028, 1, 15)));
    QVERIFY(!r.contract_reestr_number);
}

void TestContractDialog::severalProjectsAskOnOk()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    allow_duplicate_numbers();
    Project first;
    first.id = add_raw_project(11, QStringLiteral("900"), QStringLiteral("Первый"));
    Project second;
    second.id = add_raw_project(12, QStringLiteral("900"), QString());
    // Both answers run on the same two rows, each in a new dialog: first the choice is cancelled,
    // then the second project is picked.
    for (const bool cancel : { true, false }) {
        ContractDialog dialog(factory());
        dialog.show();
        field<QLineEdit>(dialog, ContractDialog::kNumberName)->setText(QStringLiteral("К-1"));
        field<QLineEdit>(dialog, ContractDialog::kPurchaseName)->setText(QStringLiteral("900"));
        vy::test::BoxAnswerer boxes;
        QStringList asked;
        // Called for the modal windows that are not message boxes, from inside click(), so it has
        // to be set before the click. A failing QVERIFY in here leaves the lambda and not the test
        // function.
        boxes.on_other_modal = [&](QWidget &w) {
            auto *input = qobject_cast<QInputDialog *>(&w);
            QVERIFY(input);
            // Flattens the whole question into one list: title, label, the two items, then the
            // preselected value. That is why the first project appears twice in the expected list,
            // as an item and again as the current choice.
            asked << input->windowTitle() << input->labelText() << input->comboBoxItems() << input->textValue();
            QVERIFY(!input->isComboBoxEditable());
            if (cancel) {
                input->reject();
            } else {
                // Picks the second entry, the project with id 12. Both rows share the number 900,
                // so the id in the text is what makes an entry unique, also when the name is
                // empty.
                input->setTextValue(input->comboBoxItems().at(1));
                input->accept();
            }
        };
        // The click follows the change of number at once, while the preview is still waiting, so
        // OK has to look the projects up by itself and cannot rely on what the project box shows.
        ok_button(dialog)->click();
        QCOMPARE(asked,
            (QStringList { QStringLiteral("Выбор проекта"),
                QStringLiteral("Найдено несколько проектов. Выберите проект для привязки:"),
                QStringLiteral("900 — Первый (ID: %1)").arg(first.id),
                QStringLiteral("900 — Без названия (ID: %1)").arg(second.id),
                QStringLiteral("900 — Первый (ID: %1)").arg(first.id) }));
        const ContractDialogResult r = dialog.get_result().value();
        // Cancelling the choice does not cancel the form: the result exists but has no project,
        // and an information box says so. The purchase number checked after this branch is kept in
        // both cases.
        if (cancel) {
            QCOMPARE(boxes.seen,
                QStringList { QStringLiteral("Инфо|Проект не выбран. Контракт будет создан без привязки.") });
            QVERIFY(!r.project_id);
            QVERIFY(!r.project_name);
        } else {
            QCOMPARE(boxes.seen, QStringList());
            QCOMPARE(r.project_id, std::optional<qint64>(second.id));
        }
        QCOMPARE(r.purchase_number, std::optional<QString>(QStringLiteral("900")));
    }
}

void TestContractDialog::refusedInputKeepsTheDialogOpen_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QDate>("start");
    QTest::addColumn<QDate>("end");
    QTest::addColumn<QString>("price");
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("red");
    const QDate d1(2026, 1, 10);
    const QDate d2(2026, 2, 10);
    QTest::newRow("no number") << "  " << d1 << d2 << ""
                               << ""
                               << "Введите номер контракта." << QStringList { ContractDialog::kNumberName };
    // The order of the dates is a fault of the pair, so both fields are framed. In the other rows
    // the red list names a single field.
    QTest::newRow("start after end") << "К-1" << d2 << d1 << ""
                                     << ""
                                     << "Дата начала не может быть позже даты окончания."
                                     << QStringList { ContractDialog::kDateStartName, ContractDialog::kDateEndName };
    // A common number parser would read "1e5" as 100000. Amounts are held to a stricter form, so
    // that a slip of the keyboard is not saved as a different sum.
    QTest::newRow("price with an exponent")
        << "К-1" << d1 << d2 << "1e5"
        << ""
        << "Цена контракта указана неверно." << QStringList { ContractDialog::kPriceName };
    // Points alone are refused because they could be meant as group separators or as a decimal
    // point. The row after it covers commas: a comma marks the decimals, so an amount can have at
    // most one.
    QTest::newRow("points without a comma")
        << "К-1" << d1 << d2 << ""
        << "1.234.567"
        << "Обеспечение контракта указано неверно." << QStringList { ContractDialog::kSecurityName };
    QTest::newRow("several commas") << "К-1" << d1 << d2 << "1,234,567"
                                    << ""
                                    << "Цена контракта указана неверно." << QStringList { ContractDialog::kPriceName };
    QTest::newRow("letters") << "К-1" << d1 << d2 << ""
                             << "12 USD"
                             << "Обеспечение контракта указано неверно."
                             << QStringList { ContractDialog::kSecurityName };
}

// Nothing is saved instead of a mistyped amount: the dialog stays open with
// the field framed in red.
void TestContractDialog::refusedInputKeepsTheDialogOpen()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    QFETCH(QString, number);
    QFETCH(QDate, start);
    QFETCH(QDate, end);
    QFETCH(QString, price);
    QFETCH(QString, security);
    QFETCH(QString, message);
    QFETCH(QStringList, red);
    ContractDialog dialog(factory());
    dialog.show();
    field<QLineEdit>(dialog, ContractDialog::kNumberName)->setText(number);
    field<QDateEdit>(dialog, ContractDialog::kDateStartName)->setDate(start);
    field<QDateEdit>(dialog, ContractDialog::kDateEndName)->setDate(end);
    field<QLineEdit>(dialog, ContractDialog::kPriceName)->setText(price);
    field<QLineEdit>(dialog, ContractDialog::kSecurityName)->setText(security);
    vy::test::BoxAnswerer boxes;
    ok_button(dialog)->click();
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Ошибка|") + message });
    QVERIFY(dialog.isVisible());
    QVERIFY(!dialog.get_result());
    // Goes over all five checked fields and not just the faulty ones: a field missing from the red
    // list must have an empty style sheet, so a frame on the wrong field fails the row too.
    for (const char *name : { ContractDialog::kNumberName, ContractDialog::kDateStartName, ContractDialog::kDateEndName,
             ContractDialog::kPriceName, ContractDialog::kSecurityName })
        QCOMPARE(dialog.findChild<QWidget *>(QString::fromLatin1(name))->styleSheet(),
            red.contains(QString::fromLatin1(name)) ? kRed : QString());

    // Mending the field clears its frame; the dialog then accepts.
    field<QLineEdit>(dialog, ContractDialog::kNumberName)->setText(QStringLiteral("К-2"));
    // In the "start after end" row the end date is also 10.01.2026, so start and end are now
    // equal, which is allowed. Changing the start alone must clear the frame on both date fields.
    field<QDateEdit>(dialog, ContractDialog::kDateStartName)->setDate(QDate(2026, 1, 10));
    // Shows what a valid amount may contain: spaces between groups, one decimal comma and the
    // rouble suffix, together read as 1234567.8. The "12 USD" row is refused, so not just any
    // trailing text is accepted.
    field<QLineEdit>(dialog, ContractDialog::kPriceName)->setText(QStringLiteral("1 234 567,80 руб."));
    field<QLineEdit>(dialog, ContractDialog::kSecurityName)->clear();
    for (const QString &name : red)
        QCOMPARE(dialog.findChild<QWidget *>(name)->styleSheet(), QString());
    ok_button(dialog)->click();
    // Still the one box from the first attempt, so the second click was accepted without a
    // message.
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(dialog.get_result().value().contract_price, std::optional<double>(1234567.8));
    QVERIFY(!dialog.get_result()->performance_security_amount);
}

void TestContractDialog::registryFillRefusesWithoutNumberOrSession()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    // Signs out first, so that the outcome does not depend on a session left by another test.
    // There is no session at either click, yet the first box is about the missing number: the
    // number is checked before the session.
    vy::test::sign_out();
    ContractDialog dialog(factory());
    dialog.show();
    vy::test::BoxAnswerer boxes;
    auto *button = field<QPushButton>(dialog, ContractDialog::kResolveButtonName);
    button->click();
    field<QLineEdit>(dialog, ContractDialog::kPurchaseName)->setText(kNumber);
    button->click();
    QCOMPARE(boxes.seen,
        (QStringList { QStringLiteral("Номер не указан|Сначала заполните номер закупки, чтобы получить данные из ЕИС."),
            QStringLiteral("Требуется авторизация|Войдите в систему, чтобы получать данные из ЕИС.") }));
    // Both refusals come before any work is started: the pool has nothing to do, and the stub has
    // received no request.
    QVERIFY(vy::test::pool_idle());
    QCOMPARE(m_stub.requests_to(kResolvePath).size(), size_t(0));
}

void TestContractDialog::registryFillFindsAndStores()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    QVERIFY(sign_in());
    // Editing a saved contract: found values are stored at once, also when
    // the dialog is then cancelled; the form keeps what the user typed.
    const qint64 id = m_ws->add_contract({ { "contract_number", "К-5" }, { "purchase_number", kNumber } });
    Contract c = m_ws->contract(id).value();
    // Each value tests one way of reading the answer: the registry number has blanks to trim, the
    // empty contract_end_date makes the reader go on to deadline, the price is text with grouping
    // and a comma, and the security amount is a plain number.
    CannedAnswer slow = CannedAnswer::json(200,
        Json { { "reestr_number", " 2770100000025000011 " }, { "contract_end_date", "" }, { "deadline", "31.03.2027" },
            { "contract_price", "1 500 000,50" }, { "security_amount", 7500.25 } });
    // Holds the answer back for 400 ms, so that the changed caption and the disabled button can be
    // checked while the request is still under way.
    slow.delay_ms = 400;
    m_stub.script("POST", kResolvePath, slow);
    {
        ContractDialog dialog(factory(), c);
        dialog.show();
        field<QLineEdit>(dialog, ContractDialog::kPriceName)->clear();
        vy::test::BoxAnswerer boxes;
        auto *button = field<QPushButton>(dialog, ContractDialog::kResolveButtonName);
        button->click();
        QCOMPARE(button->text(), QStringLiteral("Поиск в ЕИС…"));
        QVERIFY(!button->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 10000);
        QCOMPARE(boxes.seen.first(),
            QStringLiteral("Номер найден|Определён реестровый номер контракта: 2770100000025000011"));
        QCOMPARE(button->text(), QStringLiteral("Заполнить из ЕИС по номеру закупки"));
        QVERIFY(button->isEnabled());
        QCOMPARE(field<QLineEdit>(dialog, ContractDialog::kReestrName)->text(), QStringLiteral("2770100000025000011"));
        // The contract had no end date: the found one is taken.
        QCOMPARE(field<QDateEdit>(dialog, ContractDialog::kDateEndName)->date(), QDate(2027, 3, 31));
        // A price that comes as text is shown as it came, while the numeric security amount is
        // formatted to two decimals. In the database both end up as numbers, 1500000.5 and
        // 7500.25.
        QCOMPARE(field<QLineEdit>(dialog, ContractDialog::kPriceName)->text(), QStringLiteral("1 500 000,50"));
        QCOMPARE(field<QLineEdit>(dialog, ContractDialog::kSecurityName)->text(), QStringLiteral("7500.25"));
        const std::vector<stub::ReceivedRequest> sent = m_stub.requests_to(kResolvePath);
        QCOMPARE(sent.size(), size_t(1));
        // Compares the whole body, so a further key in the request would fail here.
        QCOMPARE(sent.front().json(), (Json { { "purchase_number", kNumber.toStdString() } }));
        QVERIFY(sent.front().has_header("Authorization"));
        // Rejecting must not undo anything: the rows read after this block have to hold the found
        // values, which shows that they were written when the answer came and not on OK.
        dialog.reject();
    }
    const Contract stored = m_ws->contract(id).value();
    QCOMPARE(stored.contract_reestr_number, std::optional<QString>(QStringLiteral("2770100000025000011")));
    QCOMPARE(stored.date_end, std::optional<QDate>(QDate(2027, 3, 31)));
    QCOMPARE(stored.contract_price, std::optional<double>(1500000.5));
    QCOMPARE(stored.performance_security_amount, std::optional<double>(7500.25));

    // Creating stores nothing; a user's end date stays; no number found.
    m_stub.script("POST", kResolvePath,
        CannedAnswer::json(200, Json { { "reestr_number", nullptr }, { "date_end", "2030-01-01" } }));
    ContractDialog creating(factory());
    creating.show();
    field<QDateEdit>(creating, ContractDialog::kDateEndName)->setDate(QDate(2029, 5, 5));
    field<QLineEdit>(creating, ContractDialog::kPurchaseName)->setText(kNumber);
    vy::test::BoxAnswerer boxes;
    field<QPushButton>(creating, ContractDialog::kResolveButtonName)->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 10000);
    QCOMPARE(boxes.seen.first(),
        QStringLiteral("Номер не найден|Не удалось автоматически определить реестровый номер. Укажите его вручную."));
    QCOMPARE(field<QDateEdit>(creating, ContractDialog::kDateEndName)->date(), QDate(2029, 5, 5));
    // The one row is the contract added at the top of this test: a form for a new contract has
    // nothing to update and may not insert a row before OK.
    QCOMPARE(m_ws->count(QStringLiteral("contracts")), qint64(1));
}

// The code column selects which form of the box is expected. An empty shown column means that the
// row makes no claim about a server text in the box.
void TestContractDialog::registryFillCodedErrors_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("shown");
    QTest::newRow("server error") << 500 << R"({"detail":"Сервис ЕИС недоступен"})"
                                  << "EIS_RESOLVE_FATAL"
                                  << "Сервис ЕИС недоступен";
    QTest::newRow("rate limit") << 429 << R"({"detail":"Too many requests"})"
                                << "EIS_RESOLVE_FATAL"
                                << "";
    // Valid JSON with status 200, but a list where an object is expected. It gets the same code as
    // a body that cannot be parsed at all.
    QTest::newRow("list") << 200 << R"(["2770"])"
                          << "EIS_RESOLVE_BAD_PAYLOAD"
                          << "";
    QTest::newRow("not json") << 200 << "<html>"
                              << "EIS_RESOLVE_BAD_PAYLOAD"
                              << "";
}

void TestContractDialog::registryFillCodedErrors()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, code);
    QFETCH(QString, shown);
    QVERIFY(sign_in());
    m_stub.script("POST", kResolvePath, CannedAnswer::text(status, body.toStdString(), "application/json"));
    ContractDialog dialog(factory());
    dialog.show();
    field<QLineEdit>(dialog, ContractDialog::kPurchaseName)->setText(kNumber);
    vy::test::BoxAnswerer boxes;
    vy::test::LogCapture log;
    field<QPushButton>(dialog, ContractDialog::kResolveButtonName)->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 15000);
    // The request id of the box is the one of the log.
    QString request_id;
    // Takes what stands between the first and the second "=", then cuts at the first space: "…
    // request_id=eis-resolve-0a1b2c3d4e x=1" gives "eis-resolve-0a1b2c3d4e". With no matching
    // record the id stays empty, and the pattern check below fails.
    for (const auto &r : log.records()) {
        if (r.message.startsWith(QLatin1String("EIS resolve started request_id=")))
            request_id = r.message.section(QLatin1Char('='), 1, 1).section(QLatin1Char(' '), 0, 0);
    }
    QVERIFY(QRegularExpression(QStringLiteral("^eis-resolve-[0-9a-f]{10}$")).match(request_id).hasMatch());
    const QString box = boxes.seen.first();
    QVERIFY2(box.startsWith(QStringLiteral("Ошибка|")), qPrintable(box));
    // A fatal error ends with a separate line for the code and the request id, after whatever
    // message comes first. A bad payload has one fixed sentence, so there the whole box is
    // compared.
    if (code == QLatin1String("EIS_RESOLVE_FATAL"))
        QVERIFY2(box.endsWith(QStringLiteral("\n\nКод: EIS_RESOLVE_FATAL (%1)").arg(request_id)), qPrintable(box));
    else
        QCOMPARE(box,
            QStringLiteral("Ошибка|Не удалось получить номер контракта (код: EIS_RESOLVE_BAD_PAYLOAD, %1).")
                .arg(request_id));
    if (!shown.isEmpty())
        QVERIFY2(box.contains(shown), qPrintable(box));
    // A failed request must give the button back, or the user could not try again without
    // reopening the form.
    QVERIFY(field<QPushButton>(dialog, ContractDialog::kResolveButtonName)->isEnabled());
}

void TestContractDialog::registryFillWorkerFailure()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    QVERIFY(sign_in());
    // A failure the worker does not turn into a result reaches the error signal.
    set_backend_client_provider([]() -> std::shared_ptr<BackendClient> { throw 42; });
    ContractDialog dialog(factory());
    dialog.show();
    field<QLineEdit>(dialog, ContractDialog::kPurchaseName)->setText(kNumber);
    vy::test::BoxAnswerer boxes;
    field<QPushButton>(dialog, ContractDialog::kResolveButtonName)->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 10000);
    const QString box = boxes.seen.first();
    // The dot in the pattern does not match a line break, so the message before the blank line has
    // to be a single, non-empty line. Its wording is left open; the code and the shape of the
    // request id are not.
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^Ошибка\\|.+\n\nКод: EIS_RESOLVE_SIGNAL_ERROR \\(eis-resolve-[0-9a-f]{10}\\)$"))
                 .match(box)
                 .hasMatch(),
        qPrintable(box));
    QVERIFY(field<QPushButton>(dialog, ContractDialog::kResolveButtonName)->isEnabled());
}

void TestContractDialog::closedDialogDropsTheLateAnswer()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    QVERIFY(sign_in());
    CannedAnswer slow = CannedAnswer::json(200, Json { { "reestr_number", "2770" } });
    slow.delay_ms = 300;
    m_stub.script("POST", kResolvePath, slow);
    // Declared outside the block so that it outlives the dialog and would still record a box
    // opened by an answer that arrives late.
    vy::test::BoxAnswerer boxes;
    {
        auto dialog = std::make_unique<ContractDialog>(factory());
        dialog->show();
        field<QLineEdit>(*dialog, ContractDialog::kPurchaseName)->setText(kNumber);
        field<QPushButton>(*dialog, ContractDialog::kResolveButtonName)->click();
    }
    // By now the worker has finished, though its signal may still be queued. The wait that follows
    // runs the event loop, so that a wrongly delivered answer would have time to open its box.
    QVERIFY(vy::test::pool_idle());
    QTest::qWait(100);
    QCOMPARE(boxes.seen, QStringList());
    // Proves that the request really went out before the dialog was destroyed; otherwise the empty
    // list of boxes would say nothing about late answers.
    QCOMPARE(m_stub.requests_to(kResolvePath).size(), size_t(1));
}

// The immediate save goes to the database the dialog was opened on, and
// only while the window still works on it.
void TestContractDialog::foundDataStaysOnItsWorkspace()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition");
    QVERIFY(sign_in());
    AppContextLocal context;
    QVERIFY(context.workspace_session_factory);
    // A copy of the factory, not a reference: the loop below replaces the one in the context,
    // while the dialog, the store and the final reading have to stay on the first database.
    const db::SessionFactory started = *context.workspace_session_factory;
    vy::test::FakeHostWindow host(&context);
    ContractsModel store(started);
    const Contract c
        = store.create_contract({ { "contract_number", QStringLiteral("К-11") }, { "purchase_number", kNumber } })
              .value();
    // The switched round has to come first. It expects the registry number to be still empty,
    // which would no longer hold once the other round has stored "222" in the same contract.
    for (const bool switched : { true, false }) {
        CannedAnswer slow = CannedAnswer::json(200, Json { { "reestr_number", switched ? "111" : "222" } });
        slow.delay_ms = 300;
        m_stub.script("POST", kResolvePath, slow);
        ContractDialog dialog(started, c, &host);
        dialog.show();
        vy::test::BoxAnswerer boxes;
        field<QPushButton>(dialog, ContractDialog::kResolveButtonName)->click();
        // Done after the click and before the delayed answer, as if the window had moved to
        // another workspace while the request was running. "111" must then be dropped, although a
        // box is still shown to the user.
        if (switched)
            context.workspace_session_factory = factory();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 10000);
        // Puts the first database back, so that the next round starts with the window on the
        // workspace its dialog is opened for.
        context.workspace_session_factory = started;
        db::Session s = started.open();
        QCOMPARE(read_contract(s, c.id).value().contract_reestr_number,
            switched ? std::nullopt : std::optional<QString>(QStringLiteral("222")));
    }
    // The workspace switched to must stay empty as well: the late answer is neither saved to the
    // old database nor redirected to the new one.
    QCOMPARE(m_ws->count(QStringLiteral("contracts")), qint64(0));
}

void TestContractDialog::localEditionRegistryFill()
{
    if (get_edition() != Edition::SINGLE)
        QSKIP("local edition only");
    // With a session and a number in place, the refusal below can come only from the edition and
    // not from the two earlier checks.
    QVERIFY(sign_in());
    ContractDialog dialog(factory());
    dialog.show();
    field<QLineEdit>(dialog, ContractDialog::kPurchaseName)->setText(kNumber);
    vy::test::BoxAnswerer boxes;
    QString details;
    // Called while the box is open, which is the time to read its detailed text, since seen keeps
    // only the title and the main text. The returned button is the one that closes the box.
    boxes.choose_button = [&](QMessageBox &box) -> QAbstractButton * {
        details = box.detailedText();
        return box.button(QMessageBox::Ok);
    };
    field<QPushButton>(dialog, ContractDialog::kResolveButtonName)->click();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 10000);
    QVERIFY2(QRegularExpression(QStringLiteral("^Ошибка\\|Функция доступна только в Multi версии.\n\nКод: "
                                               "EIS_RESOLVE_FATAL \\(eis-resolve-[0-9a-f]{10}\\)$"))
                 .match(boxes.seen.first())
                 .hasMatch(),
        qPrintable(boxes.seen.first()));
    QVERIFY2(details.contains(QStringLiteral("unavailable in Single edition")), qPrintable(details));
    // The refusal is made locally: nothing may reach the backend in this edition.
    QCOMPARE(m_stub.requests_to(kResolvePath).size(), size_t(0));
}

// With VY_SHOT_DIR set (under a real display): pictures of the form.
void TestContractDialog::screenshots()
{
    const QString dir = qEnvironmentVariable("VY_SHOT_DIR");
    if (dir.isEmpty() || get_edition() == Edition::SINGLE)
        QSKIP("VY_SHOT_DIR not set");
    const Project p = project(kNumber,
        QStringLiteral("Поставка офисной бумаги и канцелярских принадлежностей для нужд "
                       "управления образования"),
        QDate(2027, 6, 30), QStringLiteral("1250000.50"), QStringLiteral("62500.03"));
    Contract c;
    c.id = m_ws->add_contract({ { "project_id", p.id }, { "purchase_number", kNumber } });
    c.contract_number = QStringLiteral("К-2026/015");
    c.purchase_number = kNumber;
    c.project_id = p.id;
    c.date_start = QDate(2026, 3, 2);
    c.contract_reestr_number = QStringLiteral("2770100000026000015");
    // Takes two pictures: grabWindow(0) copies the whole screen with the window on it, w.grab()
    // renders the dialog alone into a file with the "dialog-" prefix. The 400 ms let the window
    // finish painting. save() does not create folders, so the directory has to exist already.
    const auto grab = [&](QWidget &w, const QString &name) {
        w.show();
        w.raise();
        QTest::qWait(400);
        QVERIFY(w.screen()->grabWindow(0).save(dir + QLatin1Char('/') + name));
        QVERIFY(w.grab().save(dir + QStringLiteral("/dialog-") + name));
    };
    ContractDialog editing(factory(), c);
    editing.move(20, 20);
    grab(editing, QStringLiteral("contract-dialog-edit.png"));
    ContractDialog creating(factory());
    creating.move(20, 20);
    field<QLineEdit>(creating, ContractDialog::kNumberName)->setText(QStringLiteral("К-7"));
    // Grouping by points is refused, and the contract number above is filled in, so the price is
    // the field that ends up framed. The click below runs with the answerer in place, and the
    // picture is taken after the error box has closed.
    field<QLineEdit>(creating, ContractDialog::kPriceName)->setText(QStringLiteral("1.234.567"));
    creating.show();
    vy::test::BoxAnswerer boxes;
    ok_button(creating)->click();
    grab(creating, QStringLiteral("contract-dialog-refused-price.png"));
}

// Supplies main() with a QApplication and runs the class. Because the Q_OBJECT class is defined in
// this source file, its moc output has to be included after it, or the meta-object would be
// missing at link time.
QTEST_MAIN(TestContractDialog)
#include "tst_contract_dialog.moc"
