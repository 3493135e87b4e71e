// Runs twice: in the server edition (everything), and with VY_EDITION=single
// (only localEdition).
#include "storage/session.h"
#include "platform/edition.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "box_answerer.h"
#include "fake_secret_store.h"
#include "modules/common/date_utils.h"
#include "modules/ui/ui.h"
#include "modules/core/backend_config.h"
#include "modules/core/connectivity.h"
#include "modules/core/secure_store.h"
#include "modules/core/task_pool.h"
#include "modules/project/view/create_project_dialog.h"
#include "modules/project/view/project_form_host.h"
#include "modules/project/project_model.h"
#include "modules/project/view/sign_in_prompt.h"
#include "test_support.h"
#include "workspace_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <ctime>

using namespace vy;
using Json = nlohmann::ordered_json;
using vy::stub::BackendStub;
using vy::stub::CannedAnswer;
using vy::test::EnvGuard;

namespace {

// Used both for scripting answers and for counting requests, so a test that expects no request
// looks at the same address.
const std::string kParserPath = "/api/v1/parser/parse_purchase";

// The page that opened the form, as the form sees it.
class FakeHost : public QWidget, public ProjectFormHost {
public:
    // Not owned. The test that sets it must keep the model alive for as long as the form may ask
    // for it.
    ProjectModel *store = nullptr;
    // Collects the projects the form hands over for editing, so a test can tell which one and how
    // many.
    QList<Project> edited;

    ProjectModel *project_model() override { return store; }
    // Only records the project. No second form opens, so accept() in the form under test returns
    // without anyone having to close it.
    std::optional<bool> _edit_project(const Project &project) override
    {
        edited << project;
        return true;
    }
};

using Boxes = vy::test::BoxAnswerer;

// A wall time as the form reads its editors: at UTC+3.
QDateTime wall(int y, int mo, int d, int h, int mi)
{
    // The offset is fixed and does not come from the machine's time zone, so expected values are
    // the same wherever the tests run.
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::OffsetFromUTC, 3 * 3600);
}

// Every field the manual switch governs.
QList<QWidget *> governed_fields(CreateProjectDialog &f)
{
    // The purchase number is left out on purpose, as it stays enabled in both states. A new field
    // that the switch governs has to be added here, or its locking goes untested.
    return { f.le_inn, f.le_name, f.de_start, f.dt_submission_end, f.de_deadline, f.le_city, f.le_customer_name,
        f.le_customer_address, f.le_customer_post_address, f.le_organizer_name, f.le_organizer_address,
        f.le_organizer_post_address, f.le_platform, f.le_nmck, f.le_bid_security, f.le_contract_security,
        f.dt_publication, f.dt_tender, f.dt_results, f.de_contract_deadline, f.cb_tender_type };
}

} // namespace

// Drives the real form without showing it: a test sets the fields directly, calls accept() or
// presses the autofill button, and then reads get_data(), the labels and the recorded message
// boxes. Many tests pass that data on to a model over a temporary database, to check that what the
// form sends is stored as meant. Autofill requests go to m_stub. The store, with projects m_a and
// m_b, is shared by all cases, so other tests create projects under numbers of their own.
class TestCreateProjectDialog : public QObject {
    Q_OBJECT

    vy::test::Sandbox m_sandbox;
    vy::test::LocalBackendEnv m_localBackend;
    // Declared before the database members and therefore destroyed after them, so the folder
    // outlives whatever has the database file open.
    QTemporaryDir m_workdir;
    BackendStub m_stub;
    std::unique_ptr<ScopedSecretStore> m_secrets;
    db::EnginePtr m_engine;
    std::unique_ptr<db::SessionFactory> m_factory;
    // The store is built on the factory and the factory on the engine. The reverse order of
    // destruction takes them down from the top.
    std::unique_ptr<ProjectModel> m_store;
    // Copies taken when the projects were created. Tests use their ids and numbers but do not
    // change them.
    Project m_a;
    Project m_b;
    // Raised by the replacement for the sign-in dialog, which init() resets to zero before each
    // case.
    int m_sign_in_opened = 0;

    // The copies go to the application data folder; the working directory
    // (m_workdir, made current) stays clean.
    QString debug_dir() const { return QDir(vy::get_app_data_dir()).filePath(QStringLiteral("parser_debug")); }
    // Hidden files are listed too, so a leftover under a dotted name would spoil the count. A
    // missing folder simply gives an empty list.
    QStringList debug_files() const { return QDir(debug_dir()).entryList(QDir::Files | QDir::Hidden); }

    void script_parser(CannedAnswer answer) { m_stub.script("POST", kParserPath, std::move(answer)); }

    // Presses "Заполнить" and waits until the request has ended.
    bool run_autofill(CreateProjectDialog &form)
    {
        // A click on a disabled button does nothing, and the wait below would then succeed at once
        // because no request is running. Returning false makes the test fail instead.
        if (!form.btn_autofill->isEnabled())
            return false;
        form.btn_autofill->click();
        // The wait keeps the event loop turning, so the answer can reach the form. True means only
        // that the request has ended, whether with success or with an error.
        return QTest::qWaitFor([&] { return !form.autofill_in_flight(); }, 30000);
    }

    QStringList event_types(qint64 project_id) const
    {
        // Opens a session of its own, so it reads what was really committed and not the state of a
        // model.
        db::Session s = m_factory->open();
        QStringList types;
        for (const ProjectEvent &e : project_events(s, project_id))
            types << e.event_type;
        return types;
    }

private Q_SLOTS:
    void initTestCase();
    void init();
    // Qt Test runs this after each case and each row, also after a failed one.
    void cleanup();

    void createModeDefaults_data();
    void createModeDefaults();
    void fieldsLockedUntilManual_data();
    void fieldsLockedUntilManual();
    void deadlineFollowsSubmissionEnd();
    void tenderDateRules_data();
    void tenderDateRules();
    void editModeLoadsWithoutInventing();
    void editModeKeepsTheInstant();
    void editRoundTripChangesNothing();
    void editKeepsUntouchedDateTimesAsStored();
    void wallTimeInALocalGapIsKept();
    void requiredFields();
    void duplicateNumbers_data();
    void duplicateNumbers();
    void failedLookupKeepsTheFormOpen();
    void withoutStoreTheCheckIsSkipped();

    void autofillFillsTheForm();
    void autofillLaterAnswersAndFailures();
    void autofillErrors_data();
    void autofillErrors();
    void autofillEmptyProject();
    void autofillTimeoutDropsTheLateAnswer();
    void autofillRefusals();
    void localEdition();
};

void TestCreateProjectDialog::initTestCase()
{
    // The later steps need the folder, so an unusable one ends the run here.
    QVERIFY(m_workdir.isValid());
    // Anything written under a relative path now lands in the temporary folder, where
    // autofillFillsTheForm checks that no parser_debug appears.
    QVERIFY(QDir::setCurrent(m_workdir.path()));
    // Must come before the configuration is written, as the base URL is taken from the running
    // stub.
    m_stub.start();
    vy::test::write_file(vy::get_config_path(), Json { { "api_base_url", m_stub.base_url() } }.dump().c_str());
    m_secrets = std::make_unique<ScopedSecretStore>(std::make_shared<vy::test::FakeSecretStore>());
    // A 401 would otherwise open a modal dialog and hold up the run. The replacement only counts
    // the calls.
    set_sign_in_dialog_opener([this](QWidget *) { ++m_sign_in_opened; });

    m_engine = db::Engine::sqlite(m_workdir.filePath(QStringLiteral("projects.db")));
    // Prepares the database before the factory and the store start to use it.
    vy::test::open_workspace(m_engine);
    m_factory = std::make_unique<db::SessionFactory>(m_engine);
    m_factory->set_vy_db_role(QStringLiteral("local"));
    m_store = std::make_unique<ProjectModel>(*m_factory);
    // This project and the next own the numbers ending in 101 and 102, which duplicateNumbers
    // relies on. Changing one here changes the meaning of its rows.
    const auto a = m_store->create_project(
        { { "number", "0373200000125000101" }, { "name", QStringLiteral("Проект А") }, { "tender_type", "Аукцион" } });
    const auto b = m_store->create_project(
        { { "number", "0373200000125000102" }, { "name", QStringLiteral("Проект Б") }, { "tender_type", "Аукцион" } });
    // Both results are optional, so they are checked before they are dereferenced.
    QVERIFY(a && b);
    m_a = *a;
    m_b = *b;
}

void TestCreateProjectDialog::init()
{
    m_stub.reset();
    // Several cases expect exactly one copy or none, so the copies of the previous case must be
    // gone.
    QDir(debug_dir()).removeRecursively();
    m_sign_in_opened = 0;
    // autofillRefusals switches to offline. If it fails halfway, its own switch back is never
    // reached, and the following cases would find the button disabled.
    if (get_edition() != Edition::SINGLE)
        get_connectivity_manager().mark_online();
}

void TestCreateProjectDialog::cleanup()
{
    // Nothing of one case may reach the next.
    QVERIFY(QTest::qWaitFor([] { return active_task_snapshot().isEmpty(); }, 30000));
    // Tasks that have ended may have left events in the queue. They are delivered now and not
    // during the next case.
    QCoreApplication::processEvents();
}

// The submission end is four calendar days after the start, and the deadline is the last working
// day before the submission end.
void TestCreateProjectDialog::createModeDefaults_data()
{
    QTest::addColumn<QDate>("start");
    QTest::addColumn<QDate>("submission");
    QTest::addColumn<QDate>("deadline");
    // 5 March plus four days is Sunday the 9th, so the deadline goes back over Saturday to Friday
    // the 7th.
    QTest::newRow("Wednesday") << QDate(2025, 3, 5) << QDate(2025, 3, 9) << QDate(2025, 3, 7);
    // 7 March plus four days is Tuesday the 11th, and the day before it is already a working day.
    // The submission end itself is counted without regard to the weekend in between.
    QTest::newRow("Friday") << QDate(2025, 3, 7) << QDate(2025, 3, 11) << QDate(2025, 3, 10);
    QTest::newRow("Monday") << QDate(2025, 3, 3) << QDate(2025, 3, 7) << QDate(2025, 3, 6);
}

void TestCreateProjectDialog::createModeDefaults()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    QFETCH(QDate, start);
    QFETCH(QDate, submission);
    QFETCH(QDate, deadline);
    // The third argument stands in for today, so the expected dates do not depend on when the test
    // runs.
    CreateProjectDialog form(nullptr, std::nullopt, start);
    QCOMPARE(form.windowTitle(), QStringLiteral("Создать проект"));
    QVERIFY(form.minimumWidth() >= 950 && form.width() >= 950);
    QCOMPARE(form._lbl_source->text(), QStringLiteral("Источник данных: —"));
    // A dash is how a date field shows that it has no value.
    QCOMPARE(form.dt_results->text(), QStringLiteral("-"));
    QCOMPARE(form.de_contract_deadline->text(), QStringLiteral("-")); // not today: nobody set it

    const QVariantMap data = form.get_data().value();
    QCOMPARE(data.value("start_date").toDate(), start);
    QCOMPARE(
        data.value("submission_end").toDateTime(), wall(submission.year(), submission.month(), submission.day(), 0, 0));
    // Comparing two QDateTime values compares instants, so the same moment under another offset
    // would pass the check above. The offset therefore gets a check of its own.
    QCOMPARE(data.value("submission_end").toDateTime().offsetFromUtc(), 3 * 3600);
    QCOMPARE(data.value("application_deadline").toDate(), deadline);
    // Published on the start day, so that the start the store derives from
    // the publication date is the day the form was opened for.
    QCOMPARE(data.value("publication_date").toDateTime(), wall(start.year(), start.month(), start.day(), 0, 0));
    // Unlike the other defaults, this one counts from the real current day and not from the start
    // day given to the form.
    QCOMPARE(data.value("tender_date").toDateTime().date(), next_workday(QDate::currentDate()).value());
    QCOMPARE(data.value("tender_type").toString(), QStringLiteral("Аукцион"));
    // The keys must be missing altogether. An empty value under the key would be something
    // different for whoever receives the map.
    for (const char *absent :
        { "results_datetime", "contract_deadline", "city", "nmck", "contract_security", "parser_used" })
        QVERIFY2(!data.contains(QLatin1String(absent)), absent);
    // Reads the same for a missing key and an empty text, so this does not fix which of the two
    // the form sends.
    QCOMPARE(data.value("number").toString(), QString());

    // Without a start day the form falls back on the current date, for the publication date too.
    CreateProjectDialog today_form;
    const QDate today = QDate::currentDate();
    QCOMPARE(today_form.de_start->date(), today);
    QCOMPARE(today_form.get_data().value().value("publication_date").toDateTime(),
        wall(today.year(), today.month(), today.day(), 0, 0));
}

void TestCreateProjectDialog::fieldsLockedUntilManual_data()
{
    QTest::addColumn<bool>("edit");
    QTest::newRow("create") << false;
    QTest::newRow("edit") << true;
}

void TestCreateProjectDialog::fieldsLockedUntilManual()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    QFETCH(bool, edit);
    // Locking has to be the same for a new project and an existing one, hence the two rows.
    CreateProjectDialog form(nullptr, edit ? std::optional(m_a) : std::nullopt);
    QVERIFY(form.le_number->isEnabled());
    // The object name is passed as the message, so a failure tells which of the many fields broke
    // the rule.
    for (QWidget *w : governed_fields(form))
        QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(form.btn_autofill->isEnabled());

    form.manual_checkbox->setChecked(true);
    for (QWidget *w : governed_fields(form))
        QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
    // The deadline is enabled but cannot be typed into, because it is derived from the submission
    // end.
    QVERIFY(form.de_deadline->isReadOnly());
    // Manual entry and autofill exclude each other, so the same switch that opens the fields turns
    // the button off.
    QVERIFY(!form.btn_autofill->isEnabled());
    QCOMPARE(form._lbl_source->text(), QStringLiteral("Источник данных: ввод вручную"));

    // Switching back has to restore the first state in full: fields locked, the source label at a
    // dash and the button usable again.
    form.manual_checkbox->setChecked(false);
    QVERIFY(!form.le_inn->isEnabled() && !form.cb_tender_type->isEnabled());
    QCOMPARE(form._lbl_source->text(), QStringLiteral("Источник данных: —"));
    QVERIFY(form.btn_autofill->isEnabled());
}

void TestCreateProjectDialog::deadlineFollowsSubmissionEnd()
{
    CreateProjectDialog form(nullptr, std::nullopt, QDate(2025, 3, 5));
    form.manual_checkbox->setChecked(true);
    CreateProjectDialog::set_date_or_default(form.dt_submission_end, wall(2025, 3, 17, 10, 0)); // a Monday
    // The 17th is a Monday, so the deadline is Friday the 14th.
    QCOMPARE(form.de_deadline->date(), QDate(2025, 3, 14));
    CreateProjectDialog::set_date_or_default(form.dt_submission_end, wall(2025, 3, 18, 10, 0));
    // The day before Tuesday the 18th is a Monday and is taken as it is. This also shows that the
    // deadline follows each change and not just the first.
    QCOMPARE(form.de_deadline->date(), QDate(2025, 3, 17));

    // Emptied: the deadline stays, the submission end is sent as absent.
    form.dt_submission_end->setDateTime(form.dt_submission_end->minimumDateTime());
    // The editor has no empty state of its own. Its minimum date stands for "no value" and is
    // shown as a dash.
    QCOMPARE(form.dt_submission_end->text(), QStringLiteral("-"));
    // Still the value derived from the 18th. Clearing the source must not clear or recompute the
    // deadline.
    QCOMPARE(form.de_deadline->date(), QDate(2025, 3, 17));
    const QVariantMap data = form.get_data().value();
    // The minimum date is only a marker and must not leave the form as if it were a real date.
    QVERIFY(!data.contains("submission_end"));
    QCOMPARE(data.value("application_deadline").toDate(), QDate(2025, 3, 17));
}

void TestCreateProjectDialog::tenderDateRules_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QDateTime>("shown");
    QTest::addColumn<QDateTime>("sent"); // invalid: not sent
    // 15 March 2025 is a Saturday, so the three values cover one weekend and the working day after
    // it.
    const QDateTime saturday = wall(2025, 3, 15, 10, 0);
    const QDateTime sunday = wall(2025, 3, 16, 10, 0);
    const QDateTime monday = wall(2025, 3, 17, 10, 0);
    // Only the day moves, the time stays: Saturday 10:00 is sent as Monday 10:00.
    QTest::newRow("Saturday") << QStringLiteral("Аукцион") << saturday << monday;
    QTest::newRow("Sunday") << QStringLiteral("Аукцион") << sunday << monday;
    QTest::newRow("weekday") << QStringLiteral("Конкурс") << wall(2025, 3, 12, 9, 30) << wall(2025, 3, 12, 9, 30);
    // With this type no tender date is sent, whatever the field shows. The invalid date in the
    // last column stands for that.
    QTest::newRow("request for quotations")
        << QStringLiteral("Запрос котировок в электронной форме") << saturday << QDateTime();
    // The type is recognised regardless of case. Monday is used so that the missing date cannot be
    // put down to the weekend.
    QTest::newRow("capitals") << QStringLiteral("ЗАПРОС КОТИРОВОК") << monday << QDateTime();
    // The word alone, without "Запрос", does not suppress the date, and the weekend rule applies
    // as usual.
    QTest::newRow("Котировка is sent") << QStringLiteral("Котировка") << saturday << monday;
}

void TestCreateProjectDialog::tenderDateRules()
{
    QFETCH(QString, type);
    QFETCH(QDateTime, shown);
    QFETCH(QDateTime, sent);
    CreateProjectDialog form;
    // The list is editable, so the type can be any text and need not be one of its entries.
    form.cb_tender_type->setEditText(type);
    CreateProjectDialog::set_date_or_default(form.dt_tender, shown);
    CreateProjectDialog::set_date_or_default(form.de_contract_deadline, QDate(2025, 12, 31));
    const QVariantMap data = form.get_data().value();
    // For a missing key value() gives an invalid date, which equals the invalid expected one, so
    // one comparison serves both kinds of row.
    QCOMPARE(data.value("tender_date").toDateTime(), sent);
    // Tells a key that is not there from one that is there with an empty date, which the
    // comparison above cannot do.
    QCOMPARE(data.contains("tender_date"), sent.isValid());
    // The contract deadline leaves the form as ISO text and not as a QDate, whereas start_date is
    // read above as a date.
    QCOMPARE(data.value("contract_deadline"), QVariant(QStringLiteral("2025-12-31")));
}

void TestCreateProjectDialog::editModeLoadsWithoutInventing()
{
    // The project has no dates and no tender type, and its address has stray blanks, so both
    // invented defaults and tidying would show.
    const auto stored
        = m_store->create_project({ { "number", "0373200000125000201" }, { "name", QStringLiteral("Поставка бумаги") },
            { "nmck", "1234567.8" }, { "customer_address", QStringLiteral("  г. Москва,   ул. Мира , д. 1 ") } });
    QVERIFY(stored);

    CreateProjectDialog form(nullptr, stored);
    QCOMPARE(form.windowTitle(), QStringLiteral("Редактирование проекта 0373200000125000201"));
    QCOMPARE(form.le_number->text(), QStringLiteral("0373200000125000201"));
    QCOMPARE(form.le_nmck->text(), QStringLiteral("1234567.8"));
    QCOMPARE(form.le_customer_address->text(), QStringLiteral("г. Москва, ул. Мира, д. 1"));
    QCOMPARE(form.le_city->text(), QStringLiteral("Москва")); // derived by the store from the address
    // Filled-in texts are shown from their beginning, not scrolled to their end.
    QCOMPARE(form.le_customer_address->cursorPosition(), 0);
    // In edit mode a missing date must stay a dash. The defaults a new project gets here would be
    // saved over the stored gap.
    for (QAbstractSpinBox *edit : std::initializer_list<QAbstractSpinBox *> { form.dt_publication, form.de_start,
             form.dt_submission_end, form.de_deadline, form.dt_tender, form.dt_results, form.de_contract_deadline })
        QCOMPARE(edit->text(), QStringLiteral("-"));
    // Empty, and not the "Аукцион" a new project starts with.
    QCOMPARE(form.cb_tender_type->currentText(), QString());

    const QVariantMap data = form.get_data().value();
    // What was not stored is not sent either, so saving the form unchanged cannot add dates to the
    // project.
    for (const char *absent : { "publication_date", "start_date", "submission_end", "application_deadline",
             "tender_date", "results_datetime", "contract_deadline", "tender_type" })
        QVERIFY2(!data.contains(QLatin1String(absent)), absent);

    // A start date given by the caller is used when the project has none.
    CreateProjectDialog with_default(nullptr, stored, QDate(2025, 4, 1));
    QCOMPARE(with_default.get_data().value().value("start_date").toDate(), QDate(2025, 4, 1));

    // Works on a copy, so the stored project keeps its number. Without one the title ends after
    // the word and has no trailing blank.
    Project unnamed = *stored;
    unnamed.number.clear();
    QCOMPARE(CreateProjectDialog(nullptr, unnamed).windowTitle(), QStringLiteral("Редактирование проекта"));
}

void TestCreateProjectDialog::editModeKeepsTheInstant()
{
    // 15:00 at UTC+5 is 10:00 UTC and so 13:00 at UTC+3, the time the form has to show.
    const QDateTime end_plus5(QDate(2025, 3, 10), QTime(15, 0), Qt::OffsetFromUTC, 5 * 3600);
    // Chosen so that the day changes: 23:30 UTC on the 20th is 02:30 at UTC+3 on the 21st.
    const QDateTime results_utc(QDate(2025, 3, 20), QTime(23, 30), Qt::UTC);
    const auto stored = m_store->create_project(
        { { "number", "0373200000125000202" }, { "tender_type", QStringLiteral("Электронный аукцион") },
            { "submission_end", end_plus5 }, { "publication_date", QStringLiteral("2025-03-01T10:00:00+03:00") },
            { "results_datetime", results_utc }, { "contract_deadline", QDate(2025, 12, 1) } });
    QVERIFY(stored);

    CreateProjectDialog form(nullptr, stored);
    QCOMPARE(form.dt_submission_end->text(), QStringLiteral("10.03.2025 13:00"));
    // 10 March 2025 is a Monday, so the deadline falls on the Friday before.
    QCOMPARE(form.de_deadline->date(), QDate(2025, 3, 7));
    QCOMPARE(form.dt_results->text(), QStringLiteral("21.03.2025 02:30"));
    QCOMPARE(form.dt_publication->text(), QStringLiteral("01.03.2025 10:00"));
    // No start date was given. It comes from the publication date.
    QCOMPARE(form.de_start->date(), QDate(2025, 3, 1));
    QCOMPARE(form.de_contract_deadline->date(), QDate(2025, 12, 1));
    QCOMPARE(form.cb_tender_type->currentText(), QStringLiteral("Электронный аукцион"));

    const QVariantMap data = form.get_data().value();
    QCOMPARE(data.value("submission_end").toDateTime(), wall(2025, 3, 10, 13, 0));
    const auto updated = m_store->update_project(stored->id, data);
    QVERIFY(updated);
    // Equality of QDateTime means the same moment, so this holds whichever offset the store
    // returns. The stored text itself is checked in editKeepsUntouchedDateTimesAsStored.
    QCOMPARE(updated->submission_end.toDateTime(), end_plus5); // the same instant
    QCOMPARE(updated->results_datetime.toDateTime(), results_utc);
    // The project never had a tender date, and opening and saving the form must not give it one.
    QVERIFY(updated->tender_date.isNull());
    QCOMPARE(updated->contract_deadline, std::optional(QDate(2025, 12, 1)));
}

void TestCreateProjectDialog::editRoundTripChangesNothing()
{
    // The texts contain double blanks, a hyphen, a stray blank before a comma and amounts with
    // decimal commas. They are stored in tidied form, and the second half checks that tidying them
    // again changes nothing.
    CreateProjectDialog create;
    create.manual_checkbox->setChecked(true);
    create.le_number->setText(QStringLiteral("0373200000125000203"));
    create.le_name->setText(QStringLiteral("Поставка  медико-биологических изделий"));
    create.le_nmck->setText(QStringLiteral("1 234,5"));
    create.le_contract_security->setText(QStringLiteral("1 000,50"));
    create.le_organizer_post_address->setText(QStringLiteral("г. Пермь ,  ул. Ленина"));
    CreateProjectDialog::set_date_or_default(create.dt_results, wall(2025, 3, 20, 11, 0));
    CreateProjectDialog::set_date_or_default(create.de_contract_deadline, QDate(2025, 11, 30));
    const auto created = m_store->create_project(create.get_data().value());
    QVERIFY(created);
    // The hyphen becomes a dash with blanks around it. A second pass over this result must leave
    // it as it is, or each save would alter the name.
    QCOMPARE(created->name, QStringLiteral("Поставка медико — биологических изделий"));
    // "1 234,5" loses its group blank and gets a decimal point. Likewise "1 000,50" below ends as
    // 1000.5, without the trailing zero.
    QCOMPARE(created->nmck, QStringLiteral("1234.5"));
    QCOMPARE(created->contract_security, QStringLiteral("1000.5"));
    QCOMPARE(created->organizer_post_address, QStringLiteral("г. Пермь, ул. Ленина"));
    QCOMPARE(created->status, QStringLiteral("Подать заявку"));

    // Opens the project just created and saves it untouched.
    CreateProjectDialog edit(nullptr, created);
    const auto updated = m_store->update_project(created->id, edit.get_data().value());
    QVERIFY(updated);
    // A real change would add "project_updated", so a single event proves that the form returned
    // every value as the store holds it.
    QCOMPARE(event_types(created->id), QStringList { QStringLiteral("project_created") });
}

void TestCreateProjectDialog::editKeepsUntouchedDateTimesAsStored()
{
    // Offsets of UTC+5 and a publication time with 30 seconds are things the form does not show.
    // If it rebuilt the values from its editors, both would be lost.
    const auto stored = m_store->create_project(
        { { "number", "0373200000125000204" }, { "tender_type", QStringLiteral("Электронный аукцион") },
            { "submission_end", QStringLiteral("2025-03-10T15:00:00+05:00") },
            { "publication_date", QStringLiteral("2025-03-01T10:00:30+05:00") },
            { "tender_date", QStringLiteral("2025-03-15T09:30:00+05:00") }, // a Saturday, as the registry gave it
            { "results_datetime", QStringLiteral("2025-03-20T11:00:00+05:00") } });
    QVERIFY(stored);
    // Reads the raw text columns, since comparing dates from the model would treat a rewritten
    // offset as equal. The tender date is stored in the column auction_date.
    const auto stored_texts = [this, id = stored->id] {
        db::Session s = m_factory->open();
        const auto row = s.fetch_one(QStringLiteral("SELECT submission_end, publication_date, auction_date, "
                                                    "results_datetime FROM projects WHERE id = ?"),
            { id });
        QStringList texts;
        for (const char *column : { "submission_end", "publication_date", "auction_date", "results_datetime" })
            texts << row->value(QLatin1String(column)).toString();
        return texts;
    };
    const QStringList before = stored_texts();
    // Makes sure the store keeps the offset as given. Otherwise the comparison after saving would
    // say nothing about the form.
    QCOMPARE(before.first(), QStringLiteral("2025-03-10T15:00:00+05:00"));

    {
        // The inner block closes this form before the next one is opened on the saved project.
        CreateProjectDialog form(nullptr, stored);
        QVERIFY(m_store->update_project(stored->id, form.get_data().value()));
    }
    QCOMPARE(stored_texts(), before);
    // No update event either, so the unchanged save was recognised as such.
    QCOMPARE(event_types(stored->id), QStringList { QStringLiteral("project_created") });

    // The one field the user changes is saved as its wall time at UTC+3; the
    // others stay as they were.
    CreateProjectDialog form(nullptr, m_store->get_project(stored->id));
    // Changes one field only. The other three must keep their UTC+5 texts in the same save.
    CreateProjectDialog::set_date_or_default(form.dt_results, wall(2025, 3, 21, 12, 0));
    QVERIFY(m_store->update_project(stored->id, form.get_data().value()));
    QStringList after = before;
    // Index 3 is results_datetime, the last column in the order stored_texts lists them.
    after[3] = QStringLiteral("2025-03-21T12:00:00+03:00");
    QCOMPARE(stored_texts(), after);
    QCOMPARE(event_types(stored->id),
        (QStringList { QStringLiteral("project_created"), QStringLiteral("project_updated") }));
}

void TestCreateProjectDialog::wallTimeInALocalGapIsKept()
{
    // 30.03.2025 02:30 does not exist in Berlin (clocks jump from 02:00 to
    // 03:00), but it is an ordinary time at UTC+3.
    const auto retz = qScopeGuard([] { tzset(); }); // after the guard below has put TZ back
    // Locals are destroyed in reverse order: this guard puts TZ back first, and only then does the
    // scope guard above call tzset. Swapping the two lines would leave the process on Berlin time.
    EnvGuard tz("TZ", QByteArray("Europe/Berlin"));
    // Changing the variable is not enough, as the C library keeps its time zone data until it is
    // told to read it again.
    tzset();
    CreateProjectDialog form;
    // Both times lie in the missing hour. A form that went through local time would shift them, as
    // Berlin clocks have no 02:30 that day.
    CreateProjectDialog::set_date_or_default(form.dt_submission_end, wall(2025, 3, 30, 2, 30));
    CreateProjectDialog::set_date_or_default(form.dt_results, wall(2025, 3, 30, 2, 15));
    const QVariantMap data = form.get_data().value();
    QCOMPARE(data.value("submission_end").toDateTime(), wall(2025, 3, 30, 2, 30));
    QCOMPARE(data.value("results_datetime").toDateTime(), wall(2025, 3, 30, 2, 15));

    // The same value also has to survive being saved and read back while the local zone still has
    // the gap.
    const auto created = m_store->create_project(
        { { "number", "0373200000125000205" }, { "submission_end", data.value("submission_end") } });
    QVERIFY(created);
    QCOMPARE(created->submission_end.toDateTime(), wall(2025, 3, 30, 2, 30));
}

void TestCreateProjectDialog::requiredFields()
{
    // Message boxes are modal and would block accept(). This helper closes them and notes each one
    // as "title|text".
    Boxes boxes;
    CreateProjectDialog form;
    // The signal carries the dialog's result, and a count of zero means that the form stayed open.
    QSignalSpy finished(&form, &QDialog::finished);
    form.accept();
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Ошибка|Введите номер закупки.") });
    // The field is marked as well, so the user sees where the number is missing.
    QCOMPARE(form.le_number->styleSheet(), QStringLiteral("border: 1px solid red;"));
    QCOMPARE(finished.count(), 0);
    form.le_number->setText(QStringLiteral("  "));
    // Blanks do not count as a number, so the mark stays until there is real text.
    QVERIFY(!form.le_number->styleSheet().isEmpty());
    form.le_number->setText(QStringLiteral("7"));
    QVERIFY(form.le_number->styleSheet().isEmpty());

    // An empty type, a dash and the words for "not chosen" all mean that no type was given. The
    // number is filled in by now, so the first check passes and the second is reached.
    for (const QString &type : { QString(), QStringLiteral("-"), QStringLiteral("Не выбран") }) {
        // The list keeps growing otherwise, and each round compares it with exactly one message.
        boxes.seen.clear();
        form.cb_tender_type->setEditText(type);
        form.accept();
        QCOMPARE(boxes.seen, QStringList { QStringLiteral("Ошибка|Укажите тип торгов.") });
        QCOMPARE(finished.count(), 0);
    }

    // On edit the tender type is not checked; no store: the duplicate check is skipped.
    Project project = m_a;
    // Cleared on a copy, because m_a is shared with other cases.
    project.tender_type.clear();
    CreateProjectDialog edit(nullptr, project);
    QSignalSpy edit_finished(&edit, &QDialog::finished);
    boxes.seen.clear();
    edit.accept();
    QVERIFY(boxes.seen.isEmpty());
    QCOMPARE(edit_finished.count(), 1);
    QCOMPARE(edit_finished.first().first().toInt(), int(QDialog::Accepted));
}

void TestCreateProjectDialog::duplicateNumbers_data()
{
    QTest::addColumn<bool>("edit");
    QTest::addColumn<QString>("number");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("question");
    // Rejected after a duplicate means that this form closes without creating anything, and the
    // existing project may be opened in its place.
    QTest::addColumn<int>("result"); // -1: the form stays open
    QTest::addColumn<bool>("handed_over");
    const QString exists
        = QStringLiteral("Проект уже существует|Проект с этим номером уже создан. Открыть для редактирования?");
    const QString taken = QStringLiteral(
        "Номер уже занят|Указанный номер принадлежит другому проекту. Открыть его для редактирования?");
    const QString a = QStringLiteral("0373200000125000101");
    QTest::newRow("create, new number") << false << QStringLiteral("0373200000125000999") << false << QString()
                                        << int(QDialog::Accepted) << false;
    // On creation a duplicate closes the form whichever answer is given. The answer only decides
    // whether the existing project is handed over.
    QTest::newRow("create, duplicate, no") << false << a << false << exists << int(QDialog::Rejected) << false;
    QTest::newRow("create, duplicate, yes") << false << a << true << exists << int(QDialog::Rejected) << true;
    // The number belongs to the project being edited, which must not be taken for its own
    // duplicate, so no question is asked.
    QTest::newRow("edit, own number") << true << QStringLiteral("0373200000125000102") << false << QString()
                                      << int(QDialog::Accepted) << false;
    // While editing, "no" keeps the form open so that the number can be corrected and the other
    // changes are not lost.
    QTest::newRow("edit, another's, no") << true << a << false << taken << -1 << false;
    QTest::newRow("edit, another's, yes") << true << a << true << taken << int(QDialog::Rejected) << true;
}

void TestCreateProjectDialog::duplicateNumbers()
{
    QFETCH(bool, edit);
    QFETCH(QString, number);
    QFETCH(bool, answer);
    QFETCH(QString, question);
    QFETCH(int, result);
    QFETCH(bool, handed_over);
    // The form below becomes a child of this widget while both live on the stack. The host must be
    // declared first so that the form is destroyed before it; otherwise the host would try to
    // delete a stack object.
    FakeHost host;
    host.store = m_store.get();
    Boxes boxes;
    // Set before accept(), since the question is asked and answered inside that call.
    boxes.answers << answer;
    CreateProjectDialog form(&host, edit ? std::optional(m_b) : std::nullopt);
    QSignalSpy finished(&form, &QDialog::finished);
    form.le_number->setText(number);
    form.accept();
    // An empty question in the row means that no box at all may appear.
    QCOMPARE(boxes.seen, question.isEmpty() ? QStringList() : QStringList { question });
    // -1 in the row stands for a form that is still open, so no finished signal is expected.
    QCOMPARE(finished.count(), result < 0 ? 0 : 1);
    if (result >= 0)
        QCOMPARE(finished.first().first().toInt(), result);
    QCOMPARE(host.edited.size(), handed_over ? 1 : 0);
    // The number ending in 101 belongs to m_a, so that project must be handed over and not the one
    // being edited.
    if (handed_over)
        QCOMPARE(host.edited.first().id, m_a.id);
}

void TestCreateProjectDialog::failedLookupKeepsTheFormOpen()
{
    QTemporaryDir tmp;
    // A plain file stands where the database path needs a folder, so the database cannot be
    // opened. Creating the engine and the model does not fail yet; the lookup in accept() does.
    const QString blocker = tmp.filePath(QStringLiteral("not-a-folder"));
    vy::test::write_file(blocker, "x");
    db::SessionFactory broken(db::Engine::sqlite(blocker + QStringLiteral("/projects.db")));
    ProjectModel store(broken);
    FakeHost host;
    host.store = &store;
    Boxes boxes;
    CreateProjectDialog form(&host);
    QSignalSpy finished(&form, &QDialog::finished);
    form.le_number->setText(QStringLiteral("0373200000125000301"));
    form.accept();
    // A failed lookup must not pass for "no duplicate found", as that would let a second project
    // with the same number through.
    QCOMPARE(boxes.seen,
        QStringList { QStringLiteral("Ошибка|Не удалось проверить наличие проекта. Повторите попытку позже.") });
    QCOMPARE(finished.count(), 0);
}

void TestCreateProjectDialog::withoutStoreTheCheckIsSkipped()
{
    Boxes boxes;
    // The form has no parent and so no host that could supply a store.
    CreateProjectDialog form;
    QSignalSpy finished(&form, &QDialog::finished);
    form.le_number->setText(QStringLiteral("0373200000125000101")); // exists, but nobody can tell
    form.accept();
    QVERIFY(boxes.seen.isEmpty());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
}

void TestCreateProjectDialog::autofillFillsTheForm()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    // The dates come as UTC, as day.month.year without an offset, and as a bare date with slashes.
    // The amounts come as text, as a number and as words, so each reading path is used once.
    const Json answer = Json::parse(R"({
        "parser_used": "SOAP",
        "project": {
            "number": "0373200000125000401", "name": "Поставка  медицинских изделий", "inn": "7701234567",
            "tender_type": "Электронный аукцион", "auction_date": "2025-02-12T07:00:00Z",
            "publication_date": "01.02.2025 09:30", "submission_end": "2025-02-10T09:00:00Z",
            "results_datetime": "2025/02/14", "customer_name": "ГБУЗ «Больница»",
            "customer_address": "г. Москва, ул. Мира, д. 1", "organizer_post_address": "г. Москва ,  ул. Льва Толстого",
            "platform_name": "РТС-тендер", "city": "Москва",
            "nmck": "1 234,5", "bid_security": 1500, "contract_security": "по запросу"
        },
        "warnings": ["w1"], "provider_errors": ["e1"], "debug": {"trace": "x"}
    })");
    script_parser(CannedAnswer::json(200, answer));
    Boxes boxes;
    CreateProjectDialog form;
    // The blanks are there on purpose. The request checked further down must carry the bare
    // number.
    form.le_number->setText(QStringLiteral("  0373200000125000401 "));
    QCOMPARE(form.btn_autofill->toolTip(), QStringLiteral("Автоматически заполнить проект по номеру закупки"));
    // Clicks directly instead of using run_autofill, because the next two checks need the state
    // while the request is under way.
    form.btn_autofill->click();
    // The button stays off until the answer is in, so a second request cannot be started on top of
    // the first.
    QVERIFY(!form.btn_autofill->isEnabled());
    QCOMPARE(form._lbl_source->text(), QStringLiteral("Источник данных: запрос к серверу…"));
    QVERIFY(QTest::qWaitFor([&] { return !form.autofill_in_flight(); }, 30000));

    QVERIFY(boxes.seen.isEmpty());
    // The answer says "SOAP" in capitals and is still recognised. get_data() later gives it in
    // small letters.
    QCOMPARE(form._lbl_source->text(), QStringLiteral("Источник данных: ЕИС (машиночитаемые данные, SOAP)"));
    QVERIFY(form.btn_autofill->isEnabled());
    QCOMPARE(form.le_name->text(), QStringLiteral("Поставка медицинских изделий"));
    QCOMPARE(form.cb_tender_type->currentText(), QStringLiteral("Электронный аукцион"));
    // 07:00 UTC is shown as 10:00 at UTC+3.
    QCOMPARE(form.dt_tender->text(), QStringLiteral("12.02.2025 10:00"));
    // This text has no offset and is taken as a time at UTC+3, so it appears unchanged.
    QCOMPARE(form.dt_publication->text(), QStringLiteral("01.02.2025 09:30"));
    QCOMPARE(form.dt_submission_end->text(), QStringLiteral("10.02.2025 12:00"));
    // Filling the submission end moves the deadline as typing would: 10 February 2025 is a Monday,
    // so it becomes Friday the 7th.
    QCOMPARE(form.de_deadline->date(), QDate(2025, 2, 7));
    // A bare date is read as midnight.
    QCOMPARE(form.dt_results->text(), QStringLiteral("14.02.2025 00:00"));
    // Amounts are shown with two decimals: "1 234,5" becomes 1234.50, and the number 1500 becomes
    // 1500.00.
    QCOMPARE(form.le_nmck->text(), QStringLiteral("1234.50"));
    QCOMPARE(form.le_bid_security->text(), QStringLiteral("1500.00"));
    // Words in place of an amount are shown as they came and do not turn into zero.
    QCOMPARE(form.le_contract_security->text(), QStringLiteral("по запросу"));
    QCOMPARE(form.le_platform->text(), QStringLiteral("РТС-тендер"));
    QCOMPARE(form.le_organizer_post_address->text(), QStringLiteral("г. Москва, ул. Льва Толстого"));
    QVERIFY(!form.le_name->isEnabled()); // still locked until "Ввести вручную"

    const auto requests = m_stub.requests_to(kParserPath);
    QCOMPARE(requests.size(), size_t(1));
    const Json body = requests.front().json();
    // The law is worked out from the purchase number. The shorter number in
    // autofillLaterAnswersAndFailures gives "223".
    QCOMPARE(body.value("law", ""), std::string("44"));
    QCOMPARE(body.value("purchase_number", ""), std::string("0373200000125000401"));
    QCOMPARE(body.value("strategy", ""), std::string("soap_first"));

    const QStringList files = debug_files();
    QCOMPARE(files.size(), 1);
    // The name holds the number and then a stamp of eight and six digits, so only its shape can be
    // compared.
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^payload_0373200000125000401_\d{8}_\d{6}\.json$)"))
                 .match(files.first())
                 .hasMatch(),
        qPrintable(files.first()));
    const QByteArray copy = vy::test::read_file(QDir(debug_dir()).filePath(files.first()));
    // Compared as JSON, so the layout of the file is free, but the warnings, provider errors and
    // debug part must be in it too.
    QVERIFY(Json::parse(copy.toStdString()) == answer);
    QVERIFY(!QFileInfo::exists(QDir::current().filePath(QStringLiteral("parser_debug"))));
    // The comparison above would also accept escaped letters. This one requires the Cyrillic text
    // to be readable in the file.
    QVERIFY(copy.contains(QStringLiteral("Больница").toUtf8()));

    QVariantMap data = form.get_data().value();
    QCOMPARE(data.value("parser_used").toString(), QStringLiteral("soap"));
    // The answer's project travels along as a whole, next to the values read from the fields.
    QCOMPARE(data.value("project").toMap().value("inn").toString(), QStringLiteral("7701234567"));
    QCOMPARE(data.value("nmck").toString(), QStringLiteral("1234.50"));
    // This date is a Wednesday, so the weekend rule leaves it alone.
    QCOMPARE(data.value("tender_date").toDateTime(), wall(2025, 2, 12, 10, 0));
    QCOMPARE(data.value("submission_end").toDateTime(), wall(2025, 2, 10, 12, 0));
    // Not an amount the field can read; the answer's text still travels (the store drops it).
    QCOMPARE(data.value("contract_security").toString(), QStringLiteral("по запросу"));

    // An emptied field still sends what the autofill brought.
    form.manual_checkbox->setChecked(true);
    form.le_customer_name->clear();
    data = form.get_data().value();
    // An empty field does not override the answer, so clearing a text after autofill does not
    // remove it from the data.
    QCOMPARE(data.value("customer_name").toString(), QStringLiteral("ГБУЗ «Больница»"));

    const auto created = m_store->create_project(data);
    QVERIFY(created);
    QCOMPARE(created->nmck, QStringLiteral("1234.5"));
    QCOMPARE(
        created->submission_end.toDateTime(), QDateTime(QDate(2025, 2, 10), QTime(12, 0), Qt::OffsetFromUTC, 3 * 3600));
    // The start date follows the publication day, 1 February.
    QCOMPARE(created->start_date, std::optional(QDate(2025, 2, 1)));
}

void TestCreateProjectDialog::autofillLaterAnswersAndFailures()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    Boxes boxes;
    CreateProjectDialog form;
    // Turned on to enter values by hand and off again below, because autofill is refused while it
    // is on.
    form.manual_checkbox->setChecked(true);
    form.le_customer_name->setText(QStringLiteral("Введено руками"));
    CreateProjectDialog::set_date_or_default(form.dt_publication, wall(2025, 1, 5, 8, 0));
    form.manual_checkbox->setChecked(false);
    form.le_number->setText(QStringLiteral("32514567890"));

    // The HTML parser, a request for quotations, few fields.
    script_parser(CannedAnswer::json(
        200, Json::parse(R"({"project": {"number": "32514567890", "tender_type": "Запрос котировок в электронной форме",
                        "auction_date": "2025-02-12T10:00:00+03:00", "name": "Услуги"}})")));
    QVERIFY(run_autofill(form));
    // Eleven digits instead of nineteen, and the request names the other law.
    QCOMPARE(m_stub.requests_to(kParserPath).front().json().value("law", ""), std::string("223"));
    // The answer has no parser_used, and the form then names the HTML parser as the source.
    QCOMPARE(form._lbl_source->text(), QStringLiteral("Источник данных: ЕИС (HTML, резервный парсер)"));
    QCOMPARE(form.le_customer_name->text(), QString()); // texts the answer lacks are emptied
    QCOMPARE(form.dt_publication->text(), QStringLiteral("05.01.2025 08:00")); // dates it lacks are kept
    // The answer gives 12 February, but for a request for quotations that date is ignored and the
    // field shows today. The next check confirms that no tender date is sent.
    QCOMPARE(form.dt_tender->dateTime().date(), QDate::currentDate());
    QVERIFY(!form.get_data().value().contains("tender_date"));

    // A failure afterwards shows the earlier source again.
    script_parser(CannedAnswer::text(500, "oops"));
    // True here although the server fails, because run_autofill reports only that the request has
    // ended.
    QVERIFY(run_autofill(form));
    QCOMPARE(boxes.seen, QStringList { QStringLiteral("Ошибка|Ошибка сервера. Попробуйте позже.") });
    // The fields still hold the earlier answer, so the label has to keep naming where they came
    // from. In autofillErrors, where nothing came before, it reports an error instead.
    QCOMPARE(form._lbl_source->text(), QStringLiteral("Источник данных: ЕИС (HTML, резервный парсер)"));
    QCOMPARE(form.le_name->text(), QStringLiteral("Услуги"));
    QVERIFY(form.btn_autofill->isEnabled());
    QCOMPARE(debug_files().size(), 1); // only answers are copied
}

void TestCreateProjectDialog::autofillErrors_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("sign_in");
    // The only row that opens the sign-in dialog, as signing in again is what helps here.
    QTest::newRow("401") << 401 << QByteArray(R"({"detail": "invalid token"})")
                         << QStringLiteral("Ошибка|Нужно войти заново") << 1;
    // The seconds are named only when the server gives them. The next row has none and gets the
    // shorter text.
    QTest::newRow("429 with wait") << 429 << QByteArray(R"({"retry_after": 30})")
                                   << QStringLiteral("Слишком часто|Слишком часто. Повторите через 30 сек.") << 0;
    QTest::newRow("429 without wait") << 429 << QByteArray("{}")
                                      << QStringLiteral("Слишком часто|Слишком часто. Повторите.") << 0;
    QTest::newRow("500") << 500 << QByteArray("{}") << QStringLiteral("Ошибка|Ошибка сервера. Попробуйте позже.") << 0;
    // A detail sent by the server replaces the general text that the 500 row gets.
    QTest::newRow("503 with detail") << 503 << QByteArray(R"({"detail": "ЕИС недоступна"})")
                                     << QStringLiteral("Ошибка|ЕИС недоступна") << 0;
    // The empty expected text means that only the box title is checked, because the rest of the
    // message is not fixed here.
    QTest::newRow("not JSON") << 200 << QByteArray("<html>") << QString() << 0;
}

void TestCreateProjectDialog::autofillErrors()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, shown);
    QFETCH(int, sign_in);
    script_parser(CannedAnswer::text(status, body.toStdString(), "application/json"));
    Boxes boxes;
    CreateProjectDialog form;
    form.le_number->setText(QStringLiteral("0373200000125000501"));
    QVERIFY(run_autofill(form));
    // Exactly one box, so a failure is not reported twice, even where the sign-in dialog opens as
    // well.
    QCOMPARE(boxes.seen.size(), 1);
    if (!shown.isEmpty())
        QCOMPARE(boxes.seen.first(), shown);
    else
        QVERIFY2(boxes.seen.first().startsWith(QStringLiteral("Ошибка|")), qPrintable(boxes.seen.first()));
    QCOMPARE(m_sign_in_opened, sign_in);
    QCOMPARE(form._lbl_source->text(), QStringLiteral("Источник данных: нет данных (ошибка)"));
    QCOMPARE(form.le_number->text(), QStringLiteral("0373200000125000501"));
    // After an error the user can try again at once, with the number still in place and the fields
    // still locked.
    QVERIFY(form.btn_autofill->isEnabled());
    QVERIFY(!form.le_name->isEnabled());
    QVERIFY(debug_files().isEmpty());
}

void TestCreateProjectDialog::autofillEmptyProject()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    // Well-formed but without any project data. It counts as "no data" and not as a failed
    // request, hence no message box.
    script_parser(CannedAnswer::json(200, Json::parse(R"({"parser_used": "soap", "project": {}})")));
    Boxes boxes;
    CreateProjectDialog form;
    form.le_number->setText(QStringLiteral("12/34 56"));
    // The field is locked for the user, but a program can still set its text. The text must
    // survive, unlike after an answer that has some data, which empties the texts it lacks.
    form.le_name->setText(QStringLiteral("Как было"));
    QVERIFY(run_autofill(form));
    QVERIFY(boxes.seen.isEmpty());
    QCOMPARE(form._lbl_source->text(), QStringLiteral("Источник данных: нет данных (ошибка)"));
    QCOMPARE(form.le_name->text(), QStringLiteral("Как было"));
    QCOMPARE(form.le_number->text(), QStringLiteral("12/34 56"));
    const QStringList files = debug_files();
    QCOMPARE(files.size(), 1);
    // The slash and the blank become underscores, so the number cannot make the file name point
    // into another folder.
    QVERIFY2(files.first().startsWith(QStringLiteral("payload_12_34_56_")), qPrintable(files.first()));
}

void TestCreateProjectDialog::autofillTimeoutDropsTheLateAnswer()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    CannedAnswer slow = CannedAnswer::json(
        200, Json::parse(R"({"parser_used": "soap", "project": {"number": "0373200000125000601", "name": "Поздно"}})"));
    // Far longer than the 300 ms the form waits, so the timeout comes first even on a slow
    // machine.
    slow.delay_ms = 2500;
    script_parser(slow);
    Boxes boxes;
    CreateProjectDialog form;
    form.set_autofill_timeout_ms(300);
    form.le_number->setText(QStringLiteral("0373200000125000601"));
    form.btn_autofill->click();
    // Checked right after the click, before the event loop has run, so the timeout cannot have
    // fired yet.
    QVERIFY(form.autofill_in_flight());
    // The label changes from the timer, so the event loop has to run until it does.
    QTRY_COMPARE_WITH_TIMEOUT(form._lbl_source->text(), QStringLiteral("Источник данных: нет данных (ошибка)"), 10000);
    QVERIFY(!form.autofill_in_flight());
    QVERIFY(form.btn_autofill->isEnabled());
    QVERIFY(boxes.seen.isEmpty());

    // The answer arrives after all and changes nothing.
    QVERIFY(QTest::qWaitFor([this] { return !m_stub.requests_to(kParserPath).empty(); }, 10000));
    // Waits until the background task has really ended. Without this the checks below would pass
    // simply because the answer had not come yet.
    QVERIFY(QTest::qWaitFor([] { return active_task_snapshot().isEmpty(); }, 30000));
    // Gives events posted by the ended task time to reach the form, which would be the moment for
    // a late answer to do harm.
    QTest::qWait(50);
    QCOMPARE(form.le_name->text(), QString());
    QCOMPARE(form._lbl_source->text(), QStringLiteral("Источник данных: нет данных (ошибка)"));
    // The late answer must not be kept anywhere: not as the last payload and not as a copy on
    // disk.
    QVERIFY(form.last_payload().isEmpty());
    QVERIFY(debug_files().isEmpty());
}

void TestCreateProjectDialog::autofillRefusals()
{
    if (get_edition() == Edition::SINGLE)
        QSKIP("server edition only");
    Boxes boxes;
    {
        CreateProjectDialog form;
        // The button is enabled without a number, so this check belongs to the handler and comes
        // before any request.
        form.btn_autofill->click(); // no number
        QCOMPARE(boxes.seen, QStringList { QStringLiteral("Ошибка|Введите номер закупки.") });
        QVERIFY(!form.autofill_in_flight());

        boxes.seen.clear();
        form.le_number->setText(QStringLiteral("0373200000125000701"));
        form.manual_checkbox->setChecked(true);
        QVERIFY(!form.btn_autofill->isEnabled());
        // The disabled button would swallow a click, so the handler is called directly to reach
        // its own check.
        form._on_autofill_clicked();
        QCOMPARE(boxes.seen, QStringList { QStringLiteral("Инфо|Для автозаполнения отключите \"Ввести вручную\".") });
    }

    boxes.seen.clear();
    // Set before the form is built, so this covers the state at opening and not a change while it
    // is open.
    get_connectivity_manager().mark_offline();
    CreateProjectDialog offline;
    offline.le_number->setText(QStringLiteral("0373200000125000702"));
    QVERIFY(!offline.btn_autofill->isEnabled());
    QCOMPARE(offline.btn_autofill->toolTip(),
        QStringLiteral("Нет соединения с сервером. Эта функция доступна только онлайн."));
    // Again called directly, as the button is off. The handler must refuse by itself and not rely
    // on the button.
    offline._on_autofill_clicked();
    QCOMPARE(
        boxes.seen, QStringList { QStringLiteral("Недоступно в офлайн-режиме|Функция недоступна в Single версии") });
    // Connectivity is shared by the whole process, so it is put back for the cases that follow.
    get_connectivity_manager().mark_online();
    // Covers all three refusals of this case: none of them may have reached the server.
    QVERIFY(m_stub.requests_to(kParserPath).empty());
}

// In the single edition the button is off for good and gives the same hint as when offline, while
// the rest of the form keeps working.
void TestCreateProjectDialog::localEdition()
{
    if (get_edition() != Edition::SINGLE)
        QSKIP("local edition only");
    Boxes boxes;
    CreateProjectDialog form;
    form.le_number->setText(QStringLiteral("0373200000125000801"));
    QVERIFY(!form.btn_autofill->isEnabled());
    QCOMPARE(
        form.btn_autofill->toolTip(), QStringLiteral("Нет соединения с сервером. Эта функция доступна только онлайн."));
    // Calling the handler directly must end in the refusal box, without a request being started.
    form._on_autofill_clicked();
    QCOMPARE(
        boxes.seen, QStringList { QStringLiteral("Недоступно в офлайн-режиме|Функция недоступна в Single версии") });
    QVERIFY(!form.autofill_in_flight());
    QVERIFY(m_stub.requests_to(kParserPath).empty());
    // The form itself works as usual.
    QCOMPARE(form.get_data().value().value("number").toString(), QStringLiteral("0373200000125000801"));
}

// The form needs a full QApplication, so this is the variant with a user interface. The moc output
// has to follow the class, because Q_OBJECT is used in a source file.
QTEST_MAIN(TestCreateProjectDialog)
#include "tst_create_project_dialog.moc"
