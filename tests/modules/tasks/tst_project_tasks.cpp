// Tasks derived from the stored projects, on both dialects, and the window's
// task provider.

#include "storage/session.h"
#include "database_outage.h"
#include "log_capture.h"
#include "modules/project/project_indicators.h"
#include "modules/project/project_records.h"
#include "modules/project/project_statuses.h"
#include "modules/tasks/project_tasks.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "pg_test_support.h"

#include <QSignalSpy>
#include <stdexcept>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>

using namespace vy;

// Makes the enum a Qt metatype, so that the columns of a data table and QFETCH can hold it in a
// QVariant. The macro specialises a global template and therefore stays outside every namespace.
Q_DECLARE_METATYPE(vy::TaskType)

namespace {

// The offset is given in whole hours and turned into seconds: 3 becomes 10800 and -5 becomes
// -18000. The result keeps that offset, so its date() is the day on the clock of that place. For
// example 2 March 01:30 at +3 is 22:30 UTC on 1 March, yet date() says 2 March.
QDateTime at_offset(int y, int mo, int d, int h, int mi, int offset_hours)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::OffsetFromUTC, offset_hours * 3600);
}

using Fields = QVariantMap;

// Starts from a fixed number and name and lays the given fields over them by column name, so a
// test states only what matters to it. Projects made without a "number" field share one number;
// tests that store several set their own.
Project project_of(const Fields &fields)
{
    Project p;
    p.number = QStringLiteral("0373200000126000001");
    p.name = QStringLiteral("Поставка бумаги");
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        // An unknown key ends the whole run. A mistyped field name would otherwise leave the field
        // unset, and a test that expects "no date" could pass for the wrong reason.
        if (!p.set(it.key(), it.value()))
            qFatal("unknown project field %s", qPrintable(it.key()));
    }
    return p;
}

// The project is taken by value, so anything insert_project writes into its argument stays in this
// copy. Nothing is committed here: the caller commits once it has stored all its rows.
qint64 store(db::Session &s, Project p)
{
    const qint64 id = insert_project(s, p);
    return id;
}

// Counts the connections an engine opens from now on.
std::shared_ptr<std::atomic<int>> count_connections(const db::EnginePtr &engine)
{
    // Drops the connections left over from setting up the data. Without this the next read could
    // reuse one of them, no new connection would be opened, and the count would stay at zero
    // although the database was read.
    engine->dispose();
    // The hook stays with the engine after this function returns, so it holds the counter by
    // shared pointer together with the caller.
    auto count = std::make_shared<std::atomic<int>>(0);
    engine->add_connect_hook([count](QSqlDatabase &) { ++*count; });
    return count;
}

// Takes the first argument of the i-th recorded signal out of its QVariant. The list type has to
// be registered first, which initTestCase does, and i must be below spy.size().
QList<ProjectTask> tasks_of(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<QList<ProjectTask>>();
}

// Only the beginning of an error-level message is compared, so details that follow the fixed text
// do not matter.
bool logged_failure(const test::LogCapture &log)
{
    for (const auto &r : log.records(spdlog::level::err))
        if (r.message.startsWith(TASKS_LOAD_FAILED_TEXT))
            return true;
    return false;
}

} // namespace

// Declares the database under the given name in the scope of the test itself, so it lives until
// the test function ends. The tests that use it have a data function with rows for each dialect.
#define OPEN_DATABASE(var) VY_OPEN_TEST_DATABASE(var, m_dir.path())

// Qt Test runs the private slots in the order they are declared, and calls a slot named X_data
// first to fill the table of rows for X. The pure functions are tested without a database; tests
// of stored rows open one for each data row; the provider is watched through a spy on
// tasksChanged, its one signal used here.
class TestProjectTasks : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    // Runs once before the other slots. The tables have to be registered before a test opens a
    // database, and the list type before a spy records tasksChanged.
    void initTestCase()
    {
        register_project_tables();
        qRegisterMetaType<QList<ProjectTask>>();
    }

    // The value is the machine-readable name and the label is the text for the user. The rows are
    // written by hand, so a new task type needs its own row here.
    void taskTypeTexts_data()
    {
        QTest::addColumn<TaskType>("type");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("label");
        QTest::newRow("submit") << TaskType::SUBMIT_APPLICATION << "submit_application" << "Подать заявку";
        QTest::newRow("prepare") << TaskType::PREPARE_FOR_AUCTION << "prepare_for_auction" << "Подготовка к торгам";
        QTest::newRow("quotation") << TaskType::QUOTATION_SUBMITTED << "quotation_submitted" << "Котировка подана";
        QTest::newRow("applied") << TaskType::APPLICATION_SUBMITTED << "application_submitted" << "Заявка подана";
        QTest::newRow("procedure") << TaskType::WAIT_FOR_PROCEDURE << "wait_for_procedure" << "Ожидание процедуры";
        QTest::newRow("results") << TaskType::WAIT_FOR_RESULTS << "wait_for_results" << "Ожидание результатов";
        QTest::newRow("check") << TaskType::CHECK_RESULTS << "check_results" << "Проверить итоги";
        QTest::newRow("sign") << TaskType::SIGN_CONTRACT << "sign_contract" << "Подписать контракт";
        QTest::newRow("execute") << TaskType::EXECUTE_CONTRACT << "execute_contract" << "Исполнить контракт";
    }

    // Checks the value in both directions: SUBMIT_APPLICATION gives "submit_application", and that
    // text gives SUBMIT_APPLICATION again. The way back returns an optional, hence the wrapped
    // expected value.
    void taskTypeTexts()
    {
        QFETCH(TaskType, type);
        QFETCH(QString, value);
        QFETCH(QString, label);
        QCOMPARE(task_type_value(type), value);
        QCOMPARE(task_type_label(type), label);
        QCOMPARE(task_type_from_value(value), std::optional<TaskType>(type));
    }

    // One stored project per row, read back through build_all_tasks.
    void derivedTask_data()
    {
        QTest::addColumn<QString>("dialect");
        QTest::addColumn<Fields>("fields");
        // Null means that the column is left as the insert wrote it; an empty but non-null string
        // would be written.
        QTest::addColumn<QString>("raw_submission_end"); // stored as text when not null
        QTest::addColumn<TaskType>("type");
        // In this column and the next an invalid QDate means that the task should have no such
        // date.
        QTest::addColumn<QDate>("due");
        QTest::addColumn<QDate>("deadline");

        const QString NEW = statuses::NEW;
        // A default-constructed QDate is invalid; derivedTask turns it into std::nullopt before
        // comparing.
        const QDate none;
        // Each case is written once and combined with both dialects below. An empty {} for raw
        // gives a null QString, which leaves the stored column alone.
        struct Row {
            const char *name;
            Fields fields;
            QString raw;
            TaskType type;
            QDate due, deadline;
        };
        // The due day of an application comes from submission_end, then application_deadline; the
        // project deadline asks the same two the other way round. With 10 May and 8 May the task
        // is due on the 10th and its project deadline is the 8th. An auction in preparation asks
        // tender_date first, a submitted quotation result_date and then results_datetime. A
        // signing task counts from the result: 2 March plus 15 days is 17 March for an auction,
        // plus 5 is 7 March otherwise. Statuses without a rule of their own end as
        // SUBMIT_APPLICATION.
        const QList<Row> rows {
            { "new: submission end before application deadline",
                { { "status", NEW }, { "submission_end", at_offset(2026, 5, 10, 9, 0, 3) },
                    { "application_deadline", QDate(2026, 5, 8) } },
                {}, TaskType::SUBMIT_APPLICATION, QDate(2026, 5, 10), QDate(2026, 5, 8) },
            { "new: application deadline only", { { "status", NEW }, { "application_deadline", QDate(2026, 5, 8) } },
                {}, TaskType::SUBMIT_APPLICATION, QDate(2026, 5, 8), QDate(2026, 5, 8) },
            { "new: no dates", { { "status", NEW } }, {}, TaskType::SUBMIT_APPLICATION, none, none },
            // 01:30 at +03:00 is still 1 March in UTC.
            { "quotation new: the day in its own offset",
                { { "status", statuses::QUOTATION_NEW }, { "submission_end", at_offset(2026, 3, 2, 1, 30, 3) } }, {},
                TaskType::SUBMIT_APPLICATION, QDate(2026, 3, 2), QDate(2026, 3, 2) },
            // 23:30 at -05:00 is already 21 March in UTC.
            { "preparing: tender date in a western offset",
                { { "status", statuses::PREPARING_AUCTION }, { "tender_date", at_offset(2026, 3, 20, 23, 30, -5) },
                    { "submission_end", at_offset(2026, 3, 16, 10, 0, 3) } },
                {}, TaskType::PREPARE_FOR_AUCTION, QDate(2026, 3, 20), QDate(2026, 3, 16) },
            { "preparing: submission end without tender date",
                { { "status", statuses::PREPARING_AUCTION }, { "submission_end", at_offset(2026, 3, 16, 10, 0, 7) } },
                {}, TaskType::PREPARE_FOR_AUCTION, QDate(2026, 3, 16), QDate(2026, 3, 16) },
            { "preparing: application deadline without tender date",
                { { "status", statuses::PREPARING_AUCTION }, { "application_deadline", QDate(2026, 3, 13) } }, {},
                TaskType::PREPARE_FOR_AUCTION, QDate(2026, 3, 13), QDate(2026, 3, 13) },
            { "preparing: no dates", { { "status", statuses::PREPARING_AUCTION } }, {},
                TaskType::PREPARE_FOR_AUCTION, none, none },
            { "quotation submitted: result date",
                { { "status", statuses::QUOTATION_SUBMITTED }, { "result_date", QDate(2026, 3, 2) },
                    { "submission_end", at_offset(2026, 2, 26, 10, 0, 3) } },
                {}, TaskType::QUOTATION_SUBMITTED, QDate(2026, 3, 2), QDate(2026, 2, 26) },
            { "quotation submitted: results date-time",
                { { "status", statuses::QUOTATION_SUBMITTED }, { "results_datetime", at_offset(2026, 3, 2, 10, 0, 3) },
                    { "submission_end", at_offset(2026, 2, 26, 10, 0, 3) } },
                {}, TaskType::QUOTATION_SUBMITTED, QDate(2026, 3, 2), QDate(2026, 2, 26) },
            { "quotation submitted: submission end only",
                { { "status", statuses::QUOTATION_SUBMITTED }, { "submission_end", at_offset(2026, 2, 26, 0, 15, 3) } },
                {}, TaskType::QUOTATION_SUBMITTED, QDate(2026, 2, 26), QDate(2026, 2, 26) },
            { "won: auction signs in 15 days",
                { { "status", statuses::WON_SIGNING }, { "tender_type", QStringLiteral("Электронный аукцион") },
                    { "result_date", QDate(2026, 3, 2) } },
                {}, TaskType::SIGN_CONTRACT, QDate(2026, 3, 17), none },
            { "won: quotation signs in 5 days",
                { { "status", statuses::WON_SIGNING }, { "tender_type", QStringLiteral("Запрос котировок") },
                    { "result_date", QDate(2026, 3, 2) } },
                {}, TaskType::SIGN_CONTRACT, QDate(2026, 3, 7), none },
            { "won: no procedure signs in 5 days", { { "status", statuses::WON_SIGNING }, { "result_date", QDate(2026, 3, 2) } },
                {}, TaskType::SIGN_CONTRACT, QDate(2026, 3, 7), none },
            { "won: no result date, no due date",
                { { "status", statuses::WON_SIGNING }, { "application_deadline", QDate(2026, 2, 20) } }, {},
                TaskType::SIGN_CONTRACT, none, QDate(2026, 2, 20) },
            { "signing: result date before results date-time",
                { { "status", statuses::CONTRACT_SIGNING }, { "result_date", QDate(2026, 3, 2) },
                    { "results_datetime", at_offset(2026, 3, 5, 10, 0, 3) } },
                {}, TaskType::SIGN_CONTRACT, QDate(2026, 3, 7), none },
            { "signing: results date-time late at night",
                { { "status", statuses::CONTRACT_SIGNING }, { "tender_type", QStringLiteral("Аукцион в электронной форме") },
                    { "results_datetime", at_offset(2026, 3, 2, 23, 50, 3) } },
                {}, TaskType::SIGN_CONTRACT, QDate(2026, 3, 17), none },
            { "supplier signed: contract end",
                { { "status", statuses::SUPPLIER_SIGNED }, { "contract_deadline", QDate(2026, 12, 31) } }, {},
                TaskType::EXECUTE_CONTRACT, QDate(2026, 12, 31), none },
            { "executing: no contract end", { { "status", statuses::EXECUTING } }, {}, TaskType::EXECUTE_CONTRACT,
                none, none },
            { "application submitted",
                { { "status", statuses::APPLICATION_SUBMITTED }, { "submission_end", at_offset(2026, 4, 1, 12, 0, 0) },
                    { "application_deadline", QDate(2026, 3, 31) } },
                {}, TaskType::SUBMIT_APPLICATION, QDate(2026, 4, 1), QDate(2026, 3, 31) },
            { "waiting for the protocol",
                { { "status", statuses::WAITING_RESULTS }, { "application_deadline", QDate(2026, 3, 31) } }, {},
                TaskType::SUBMIT_APPLICATION, QDate(2026, 3, 31), QDate(2026, 3, 31) },
            { "status of another program",
                { { "status", QStringLiteral("Статус другой программы") },
                    { "submission_end", at_offset(2026, 4, 1, 12, 0, 5) } },
                {}, TaskType::SUBMIT_APPLICATION, QDate(2026, 4, 1), QDate(2026, 4, 1) },
            { "unreadable submission end falls back",
                { { "status", NEW }, { "application_deadline", QDate(2026, 4, 3) } }, QStringLiteral("до пятницы"),
                TaskType::SUBMIT_APPLICATION, QDate(2026, 4, 3), QDate(2026, 4, 3) },
            { "unreadable submission end alone", { { "status", NEW } }, QStringLiteral("2026-13-45T10:00:00+03:00"),
                TaskType::SUBMIT_APPLICATION, none, none },
            { "submission end stored as text with its offset", { { "status", NEW } },
                QStringLiteral("2026-03-02T01:30:00+03:00"), TaskType::SUBMIT_APPLICATION, QDate(2026, 3, 2),
                QDate(2026, 3, 2) },
        };
        // Every case runs on both dialects, because dates and their offsets are stored and read
        // back by different drivers. The 25 cases give 50 test rows.
        for (const char *dialect : { "sqlite", "postgres" }) {
            for (const Row &r : rows) {
                // The dialect is part of the row name, which keeps the names distinct and shows in
                // a failure which database was in use.
                QTest::addRow("%s: %s", dialect, r.name)
                    << QString::fromLatin1(dialect) << r.fields << r.raw << r.type << r.due << r.deadline;
            }
        }
    }

    // Stores one project, optionally overwrites its submission end with plain text, and derives
    // the tasks from what the database gives back. The comparison therefore covers the round trip
    // through storage as well as the rules for the dates.
    void derivedTask()
    {
        OPEN_DATABASE(database);
        QFETCH(Fields, fields);
        QFETCH(QString, raw_submission_end);
        QFETCH(TaskType, type);
        QFETCH(QDate, due);
        QFETCH(QDate, deadline);

        db::Session s(database.engine());
        const qint64 id = store(s, project_of(fields));
        // Written with plain SQL because a QDateTime field cannot carry such text:
        // "2026-13-45T10:00:00+03:00" has no valid month or day. The check is isNull, since null
        // is the mark for "no raw text".
        if (!raw_submission_end.isNull())
            s.exec(QStringLiteral("UPDATE projects SET submission_end = ? WHERE id = ?"), { raw_submission_end, id });
        s.commit();

        const QList<ProjectTask> tasks = build_all_tasks(s);
        // A failed QCOMPARE returns from the test, so this also guards front() below, which must
        // not be called on an empty list.
        QCOMPARE(tasks.size(), 1);
        const ProjectTask &t = tasks.front();
        QCOMPARE(t.project_id, id);
        QCOMPARE(t.task_type, type);
        // The conversion matters: an optional that holds an invalid QDate is not equal to
        // std::nullopt, so the rows without a date would fail if the date were simply wrapped.
        QCOMPARE(t.due_date, due.isValid() ? std::optional<QDate>(due) : std::nullopt);
        QCOMPARE(t.project_deadline, deadline.isValid() ? std::optional<QDate>(deadline) : std::nullopt);
        QCOMPARE(t.status, std::optional<QString>(fields.value(QStringLiteral("status")).toString()));
        // The label repeats the status text for every status in the table, including one this
        // program does not know.
        QCOMPARE(t.status_label, fields.value(QStringLiteral("status")).toString());
    }

    void recordFields_data() { test::add_dialect_rows(); }

    // The three projects have their deadlines on 5, 6 and 7 March. The tasks come back sorted by
    // date, so tasks[0], [1] and [2] are the full, the bare and the blank project.
    void recordFields()
    {
        OPEN_DATABASE(database);
        db::Session s(database.engine());
        // The city is deliberately an empty string and not left out: the expected extra map below
        // still contains its key.
        Project full = project_of({ { "tender_type", QStringLiteral("Электронный аукцион") },
            { "customer_name", QStringLiteral("ГБУЗ «Городская больница № 1»") }, { "city", QString("") },
            { "platform", QStringLiteral("РТС-тендер") }, { "application_deadline", QDate(2026, 3, 5) } });
        // A name of 300 characters has to arrive whole in the title; any shortening is left to
        // whoever displays it.
        full.name = QString(300, QChar(u'Ж'));
        const qint64 full_id = store(s, full);

        // Has no name and no tender type. The title falls back to the number, and extra stays
        // empty because none of the fields it is built from is set.
        Project bare = project_of({ { "application_deadline", QDate(2026, 3, 6) } });
        bare.number = QStringLiteral("0373200000126000002");
        bare.name = QString();
        const qint64 bare_id = store(s, bare);

        Project blank = project_of({ { "application_deadline", QDate(2026, 3, 7) } });
        // The number is empty and the name only spaces. The title comes out empty, so a name of
        // blanks counts as no name and the spaces are not shown.
        blank.number = QString("");
        blank.name = QStringLiteral("   ");
        store(s, blank);
        s.commit();

        const QList<ProjectTask> tasks = build_all_tasks(s);
        QCOMPARE(tasks.size(), 3);

        const ProjectTask &a = tasks[0];
        QCOMPARE(a.project_id, full_id);
        QCOMPARE(a.project_number, QStringLiteral("0373200000126000001"));
        QCOMPARE(a.title, QString(300, QChar(u'Ж')));
        // With neither regime nor mode set, the text of law_regime is the tender type.
        QCOMPARE(a.law_regime, QStringLiteral("Электронный аукцион"));
        QCOMPARE(a.tender_type, std::optional<QString>(QStringLiteral("Электронный аукцион")));
        QCOMPARE(a.regime, std::nullopt);
        QCOMPARE(a.mode, std::nullopt);
        // An empty city is present; a null one would not be.
        QCOMPARE(a.extra,
            (QVariantMap { { "customer_name", QStringLiteral("ГБУЗ «Городская больница № 1»") },
                { "city", QString("") }, { "platform", QStringLiteral("РТС-тендер") } }));

        const ProjectTask &b = tasks[1];
        QCOMPARE(b.project_id, bare_id);
        QCOMPARE(b.title, QStringLiteral("0373200000126000002"));
        // The text field is empty here while the optional tender_type is absent. QCOMPARE treats a
        // null and an empty QString as equal, so this line does not tell them apart.
        QCOMPARE(b.law_regime, QString(""));
        QCOMPARE(b.tender_type, std::nullopt);
        QVERIFY(b.extra.isEmpty());

        // Neither a name nor a number: an empty title, no failure.
        QCOMPARE(tasks[2].title, QString(""));
        QCOMPARE(tasks[2].project_number, QString(""));
    }

    // Finished and archived projects by status (never by the flag); dated
    // tasks ascending, undated last, equal dates in the order of the rows.
    void openProjectsInOrder_data() { test::add_dialect_rows(); }

    // The rows are stored out of order on purpose, so that the order of insertion cannot pass for
    // the sorted one.
    void openProjectsInOrder()
    {
        OPEN_DATABASE(database);
        db::Session s(database.engine());
        // The number serves as a readable name for the row, by which the order is checked at the
        // end. Status and archived flag are set separately, because only the status decides
        // whether a project is left out.
        auto add = [&](const QString &number, const QString &status, std::optional<QDate> deadline, bool archived) {
            Project p = project_of({ { "status", status } });
            p.number = number;
            p.application_deadline = deadline;
            p.archived = archived;
            store(s, p);
        };
        add("undated-1", statuses::NEW, std::nullopt, false);
        add("late", statuses::NEW, QDate(2026, 4, 10), false);
        // The two closed projects have the earliest dates, 1 and 2 January. If either slipped
        // through, it would stand at the head of the list.
        add("done", statuses::COMPLETED, QDate(2026, 1, 1), false);
        add("tie-1", statuses::NEW, QDate(2026, 3, 5), false);
        add("archived-status", statuses::ARCHIVED, QDate(2026, 1, 2), false);
        add("tie-2", statuses::QUOTATION_NEW, QDate(2026, 3, 5), true); // the flag alone does not hide it
        add("early", statuses::NEW, QDate(2026, 2, 1), false);
        add("undated-2", statuses::EXECUTING, std::nullopt, false);
        s.commit();

        QStringList order;
        const QList<ProjectTask> read = build_all_tasks(s);
        for (const ProjectTask &t : read)
            order << t.project_number;
        // 1 February, twice 5 March, 10 April, then the two without a date. "tie-1" stays before
        // "tie-2" and "undated-1" before "undated-2" because they were stored in that order, so
        // sorting must not swap equal dates.
        QCOMPARE(order, (QStringList { "early", "tie-1", "tie-2", "late", "undated-1", "undated-2" }));

        // The reload derives the same list from every row it read, in the
        // store's order.
        const QList<Project> rows
            = fetch_projects(s, QStringLiteral("SELECT * FROM projects ORDER BY created_at, id"), {});
        // All eight rows go in, closed ones included, and the same six tasks must come out:
        // build_open_tasks leaves out the closed projects itself. The id in ORDER BY settles rows
        // created at the same moment, which keeps the order of equal dates the same on both ways.
        QCOMPARE(build_open_tasks(rows), read);
    }

    // A list the reload derived serves every refresh, reading nothing, until
    // a change is heard or the database is another one.
    void publishedListUntilStale_data() { test::add_dialect_rows(); }

    void publishedListUntilStale()
    {
        OPEN_DATABASE(database);
        // Each row gets its own session, committed and closed before the provider is asked, so a
        // read by the provider can see it.
        const auto add = [&](const QString &number) {
            db::Session s(database.engine());
            Project p = project_of({ { "application_deadline", QDate(2026, 3, 5) } });
            p.number = number;
            store(s, p);
            s.commit();
        };
        add(QStringLiteral("first"));
        TasksDataProvider provider(db::SessionFactory(database.engine()));
        QSignalSpy changed(&provider, &TasksDataProvider::tasksChanged);
        // Derived from a project that is not stored, and one task long. Later the database holds
        // two projects, so the size alone tells whether a refresh served this list (1) or read the
        // table (2).
        const QList<ProjectTask> published = build_tasks_for_project(project_of({}));
        provider.publish_tasks(published);
        QVERIFY(provider.is_current());
        // Publishing tells the listeners once by itself; no refresh is needed for that.
        QCOMPARE(changed.size(), 1);

        // Unheard of, the new row stays unread; the same list comes again.
        add(QStringLiteral("second"));
        // Counting starts after the second row is stored, as storing it uses connections too.
        const auto connections = count_connections(database.engine());
        const QList<ProjectTask> again = provider.refresh_tasks();
        QCOMPARE(again, published);
        // Equal contents would also pass for a copy. isSharedWith shows that the returned list and
        // the provider's list are the same storage.
        QVERIFY(again.isSharedWith(provider.tasks()));
        // A refresh that reads nothing still emits the signal, so a page that asked for a refresh
        // gets its list in either case.
        QCOMPARE(changed.size(), 2);
        QVERIFY(tasks_of(changed, 1).isSharedWith(again));
        QCOMPARE(connections->load(), 0);

        provider.mark_stale();
        QVERIFY(!provider.is_current());
        // Both stored projects appear now, which shows that the table was read.
        QCOMPARE(provider.refresh_tasks().size(), 2);
        QVERIFY(!provider.is_current()); // a read of its own is never taken as current

        provider.publish_tasks(published);
        // The factory is for the same engine, yet setting it ends the use of the published list:
        // the next refresh gives two tasks instead of one.
        provider.set_session_factory(db::SessionFactory(database.engine()));
        QCOMPARE(provider.refresh_tasks().size(), 2);
        provider.publish_tasks(published);
        // Clearing has the same effect. The cleared list is not kept as a current empty one, so
        // the next refresh reads the table.
        provider.clear_tasks();
        QVERIFY(!provider.is_current());
        QCOMPARE(provider.refresh_tasks().size(), 2);
    }

    // What a piece of work stores is told once, at its end, however often it
    // stored; work that stores nothing tells nothing.
    void oneAnnouncementForAPieceOfWork()
    {
        // Needs no session factory: the published list is current inside the work, so
        // refresh_tasks returns it without a read.
        TasksDataProvider provider;
        QSignalSpy changed(&provider, &TasksDataProvider::tasksChanged);
        const QList<ProjectTask> published = build_tasks_for_project(project_of({}));
        provider.announce_once([] {});
        QCOMPARE(changed.size(), 0);
        // The list is stored by publish_tasks, then twice more by refreshes, the last one inside a
        // nested call. The end of the nested call must stay silent; only the outermost one emits,
        // hence 0 signals inside and 1 after it.
        provider.announce_once([&] {
            provider.publish_tasks(published);
            QCOMPARE(provider.refresh_tasks(), published);
            provider.announce_once([&] { provider.refresh_tasks(); });
            QCOMPARE(changed.size(), 0);
        });
        QCOMPARE(changed.size(), 1);
        // The one signal carries the list as it stands at the end of the work.
        QVERIFY(tasks_of(changed, 0).isSharedWith(provider.tasks()));

        // Work that fails still tells what it stored.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, provider.announce_once([&] {
            // The list is cleared before the exception leaves the work. The caller still receives
            // the exception, and the listeners receive the empty list as the second signal.
            provider.clear_tasks();
            throw std::runtime_error("broke");
        }));
        QCOMPARE(changed.size(), 2);
        QVERIFY(tasks_of(changed, 1).isEmpty());
    }

    void onlyClosedProjects_data() { test::add_dialect_rows(); }

    // A table that holds only closed projects is a successful read with an empty result. It is
    // announced like any other list, and last_read_failed keeps it apart from a database that
    // could not be read.
    void onlyClosedProjects()
    {
        OPEN_DATABASE(database);
        {
            db::Session s(database.engine());
            for (const QString &status : { statuses::COMPLETED, statuses::ARCHIVED }) {
                Project p = project_of({ { "status", status } });
                // The status doubles as the number, which gives the two rows different numbers.
                p.number = status;
                store(s, p);
            }
            s.commit();
        }
        TasksDataProvider provider(db::SessionFactory(database.engine()));
        QSignalSpy changed(&provider, &TasksDataProvider::tasksChanged);
        QVERIFY(provider.refresh_tasks().isEmpty());
        QCOMPARE(changed.size(), 1);
        QVERIFY(tasks_of(changed, 0).isEmpty());
        QVERIFY(!provider.last_read_failed());
    }

    // Closed projects are left out where whole lists are built, not here. For a single project
    // build_tasks_for_project makes a task whatever its status, and a closed status is treated
    // like an unknown one: SUBMIT_APPLICATION, due on the day of the submission end.
    void closedProjectHandedInDirectly()
    {
        for (const QString &status : { statuses::COMPLETED, statuses::ARCHIVED }) {
            const QList<ProjectTask> tasks = build_tasks_for_project(project_of(
                { { "status", status }, { "submission_end", at_offset(2026, 3, 2, 10, 0, 3) } }));
            QCOMPARE(tasks.size(), 1);
            QCOMPARE(tasks.front().task_type, TaskType::SUBMIT_APPLICATION);
            QCOMPARE(tasks.front().due_date, std::optional<QDate>(QDate(2026, 3, 2)));
        }
    }

    void signDeadline_data()
    {
        QTest::addColumn<Fields>("fields");
        QTest::addColumn<QDate>("expected");
        QTest::newRow("auction") << Fields { { "tender_type", QStringLiteral("Электронный аукцион") },
            { "result_date", QDate(2026, 3, 2) } } << QDate(2026, 3, 17);
        // The word is found regardless of case, for Cyrillic letters too; a case-sensitive search
        // would give 5 days and 7 March.
        QTest::newRow("auction, upper case") << Fields { { "tender_type", QStringLiteral("АУКЦИОН") },
            { "result_date", QDate(2026, 3, 2) } } << QDate(2026, 3, 17);
        QTest::newRow("quotation") << Fields { { "tender_type", QStringLiteral("Запрос котировок") },
            { "result_date", QDate(2026, 3, 2) } } << QDate(2026, 3, 7);
        // Calendar days are counted: 6 March is a Friday, and five days later is Wednesday 11
        // March. Five working days would end on 13 March.
        QTest::newRow("other procedure over a weekend")
            << Fields { { "tender_type", QStringLiteral("Конкурс") }, { "result_date", QDate(2026, 3, 6) } }
            << QDate(2026, 3, 11);
        // 00:30 at +3 on 27 February is still the 26th in UTC. The day is taken in its own offset,
        // so 27 February plus 5 gives 4 March and not 3 March.
        QTest::newRow("results date-time only")
            << Fields { { "results_datetime", at_offset(2026, 2, 27, 0, 30, 3) } } << QDate(2026, 3, 4);
        // The procedure alone gives no date, as there is no result to count from.
        QTest::newRow("no result") << Fields { { "tender_type", QStringLiteral("Электронный аукцион") } } << QDate();
    }

    // Works on a project in memory. The same periods appear as due dates of the signing tasks in
    // derivedTask_data.
    void signDeadline()
    {
        QFETCH(Fields, fields);
        QFETCH(QDate, expected);
        QCOMPARE(compute_contract_sign_deadline(project_of(fields)),
            expected.isValid() ? std::optional<QDate>(expected) : std::nullopt);
    }

    // The indicator sees only status and project deadline on a task: a
    // submission end a day later than the deadline changes nothing.
    void indicatorReadsTheTask()
    {
        // The due date is 12 March and the project deadline 10 March. On 9 March the deadline is
        // one working day away but the due date three, so a warning on that day can only come from
        // the deadline.
        const ProjectTask task = build_tasks_for_project(project_of({ { "status", statuses::NEW },
            { "submission_end", at_offset(2026, 3, 12, 10, 0, 3) },
            { "application_deadline", QDate(2026, 3, 10) } }))
                                     .front();
        QCOMPARE(task.due_date, std::optional<QDate>(QDate(2026, 3, 12)));
        // Monday 9 March is the working day before the deadline.
        QVERIFY(compute_project_indicator(task, QDate(2026, 3, 9)).is_warning);
        // On 11 March the deadline has passed, which is a warning for a new project.
        QVERIFY(compute_project_indicator(task, QDate(2026, 3, 11)).is_warning);
        // The day of the deadline itself lies between the two cases and gives no warning.
        QVERIFY(!compute_project_indicator(task, QDate(2026, 3, 10)).is_warning);
    }

    // --- provider -----------------------------------------------------------

    void providerRefreshAndClear_data() { test::add_dialect_rows(); }

    void providerRefreshAndClear()
    {
        OPEN_DATABASE(database);
        {
            db::Session s(database.engine());
            store(s, project_of({ { "application_deadline", QDate(2026, 3, 5) } }));
            s.commit();
        }
        const auto connections = count_connections(database.engine());
        // Declared before the provider, so the provider is destroyed first and takes itself off
        // its parent's list. In the other order the owner would delete an object that lives on the
        // stack.
        QObject owner;
        TasksDataProvider provider(std::nullopt, &owner);
        QCOMPARE(provider.parent(), &owner);
        QSignalSpy changed(&provider, &TasksDataProvider::tasksChanged);

        // Setting the factory only stores it: no connection is opened, no signal is sent and the
        // list stays empty until refresh_tasks.
        provider.set_session_factory(db::SessionFactory(database.engine()), nullptr);
        QCOMPARE(connections->load(), 0);
        QCOMPARE(changed.size(), 0);
        QVERIFY(provider.tasks().isEmpty());

        // The consumer hears of the list before refresh_tasks returns.
        QList<ProjectTask> heard;
        // The connection is direct, within one thread, so the lambda runs while refresh_tasks is
        // still at work and `heard` is filled by the time it returns.
        connect(&provider, &TasksDataProvider::tasksChanged, this, [&](const QList<ProjectTask> &t) { heard = t; });
        const QList<ProjectTask> returned = provider.refresh_tasks();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(returned.size(), 1);
        QCOMPARE(heard, returned);
        QCOMPARE(provider.tasks(), returned);
        QCOMPARE(connections->load(), 1);

        const int before = connections->load();
        // With no open connection left to reuse, a read made by clear_tasks would have to open one
        // and so raise the count.
        database.engine()->dispose();
        provider.clear_tasks();
        QCOMPARE(connections->load(), before);
        QCOMPARE(changed.size(), 2);
        QVERIFY(tasks_of(changed, 1).isEmpty());
        QVERIFY(provider.tasks().isEmpty());
    }

    // A provider without a session factory treats a refresh as a failed read: it returns and
    // announces an empty list, logs the error and sets the flag. The log capture is created first
    // so that it is in place when the message is written.
    void providerWithoutFactory()
    {
        test::LogCapture log;
        TasksDataProvider provider;
        QSignalSpy changed(&provider, &TasksDataProvider::tasksChanged);
        QVERIFY(provider.refresh_tasks().isEmpty());
        QCOMPARE(changed.size(), 1);
        QVERIFY(tasks_of(changed, 0).isEmpty());
        QVERIFY(logged_failure(log));
        QVERIFY(provider.last_read_failed());
    }

    // A read that fails is told apart from an empty workspace until the next
    // successful refresh; the database may vanish between two refreshes.
    void providerReadFailure_data() { test::add_dialect_rows(); }

    void providerReadFailure()
    {
        OPEN_DATABASE(database);
        {
            db::Session s(database.engine());
            store(s, project_of({ { "application_deadline", QDate(2026, 3, 5) } }));
            s.commit();
        }
        test::DatabaseOutage outage(database.engine());
        TasksDataProvider provider(db::SessionFactory(database.engine()));
        QSignalSpy changed(&provider, &TasksDataProvider::tasksChanged);
        // Empty until the first signal, which keeps "not heard" apart from "heard, and the read
        // had not failed".
        std::optional<bool> failed_when_heard;
        // Asks the provider from inside the signal. The provider therefore has to set its flag
        // before it emits, or a listener would see the result of the refresh before.
        connect(&provider, &TasksDataProvider::tasksChanged, this,
            [&] { failed_when_heard = provider.last_read_failed(); });

        QCOMPARE(provider.refresh_tasks().size(), 1);
        QCOMPARE(failed_when_heard, std::optional<bool>(false));

        outage.go_down();
        {
            // Each failing refresh has its own capture, so an error logged by an earlier one
            // cannot satisfy the check.
            test::LogCapture log;
            QVERIFY(provider.refresh_tasks().isEmpty());
            QVERIFY(logged_failure(log));
        }
        // One signal for the good read and one for the failed one. The failure replaces the task
        // shown before with an empty list.
        QCOMPARE(changed.size(), 2);
        QVERIFY(tasks_of(changed, 1).isEmpty());
        QCOMPARE(failed_when_heard, std::optional<bool>(true));
        QVERIFY(provider.last_read_failed());

        outage.come_back();
        QCOMPARE(provider.refresh_tasks().size(), 1);
        QVERIFY(!provider.last_read_failed());

        // A broken table is a failed read too, and clearing is not one.
        {
            db::Session s(database.engine());
            // The connection still works after this, but the query on the table fails. It reaches
            // the failure by another way than the outage above.
            s.exec(QStringLiteral("ALTER TABLE projects RENAME TO projects_gone"));
            s.commit();
        }
        {
            test::LogCapture log;
            QVERIFY(provider.refresh_tasks().isEmpty());
            QVERIFY(logged_failure(log));
        }
        QVERIFY(provider.last_read_failed());
        // Clearing makes the list empty on purpose, so it also takes back the mark of the failed
        // read.
        provider.clear_tasks();
        QVERIFY(!provider.last_read_failed());
    }
};

// Runs the slots under a QCoreApplication, since no widget is used here. The include after it
// brings in the moc output, which a Q_OBJECT class defined in a .cpp file needs.
QTEST_GUILESS_MAIN(TestProjectTasks)
#include "tst_project_tasks.moc"
