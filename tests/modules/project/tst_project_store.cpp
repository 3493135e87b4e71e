/*
 * Exercises the project store against real databases: creation, partial updates, status changes,
 * restore, deletion, cached lists and the contract that follows a project's status. A test builds
 * a Workspace, drives a ProjectModel on its session factory, then reads rows, events and contracts
 * back through sessions the Workspace opens itself, so it sees what was committed. Writes made
 * through the Workspace go round the model and play the part of another writer. Tests with a
 * dialect column run on both SQLite and PostgreSQL. The tables must be registered before the first
 * Workspace is built, which initTestCase does.
 */
#include "storage/base.h"
#include "storage/session.h"
#include "app/workspace_tables.h"
#include "log_capture.h"
#include "modules/contracts/contract_records.h"
#include "modules/contracts/contracts_model.h"
#include "modules/core/reload_cycle.h"
#include "modules/project/project_model.h"
#include "modules/project/project_status_service.h"
#include "pg_test_support.h"
#include "test_support.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

using namespace vy;

namespace {

// The number most forms share by default. Creating two projects from the default form in one
// workspace is therefore a duplicate; tests that need several projects pass other numbers.
const QString kAuctionNumber = QStringLiteral("0373200000125000001");

// A workspace of either dialect with every program table.
class Workspace {
public:
    // Leaves a database with the tables created and no projects in it, which the exact row counts
    // in the tests rely on. The role set here is the first word of the model's db_label().
    Workspace(const QString &dialect, const QString &folder)
        : m_db(dialect, folder)
        , m_factory(m_db.engine())
    {
        m_factory.set_vy_db_role(QStringLiteral("local"));
        db::Base::create_all(m_db.engine());
    }

    const db::SessionFactory &factory() const { return m_factory; }
    bool is_postgres() const { return m_db.is_postgres(); }

    // The table name and the condition are pasted into the SQL as text, so they must be fixed
    // strings from the test. Values go through the ? placeholders and params, in order.
    qint64 count(const QString &table, const QString &where = {}, const QVariantList &params = {}) const
    {
        db::Session s = m_factory.open();
        QString sql = QStringLiteral("SELECT COUNT(*) FROM ") + table;
        if (!where.isEmpty())
            sql += QStringLiteral(" WHERE ") + where;
        return s.fetch_value(sql, params).toLongLong();
    }

    // Returns the column as the database holds it, without the conversion a Project goes through.
    // That is how tests check the stored text of a date, offset included.
    QVariant value(const QString &sql, const QVariantList &params = {}) const
    {
        db::Session s = m_factory.open();
        return s.fetch_value(sql, params);
    }

    // Commits in a session of its own, so the model's next session sees the change. The model is
    // not told: no event is written and its cached lists are not emptied.
    void exec(const QString &sql, const QVariantList &params = {}) const
    {
        db::Session s = m_factory.open();
        s.exec(sql, params);
        s.commit();
    }

    // For tables whose key the database assigns; the returned id is then used to link child rows,
    // as the deletion test does with specification items.
    qint64 insert(const QString &sql, const QVariantList &params) const
    {
        db::Session s = m_factory.open();
        const qint64 id = s.insert_returning_id(sql, params);
        s.commit();
        return id;
    }

    // Oldest first.
    QList<ProjectEvent> events(qint64 project_id) const
    {
        db::Session s = m_factory.open();
        return project_events(s, project_id);
    }

    // Gives nothing when the project has no contract row. A hidden contract is still returned,
    // with is_active false, so tests can tell hidden from absent.
    std::optional<Contract> contract_of(qint64 project_id) const
    {
        db::Session s = m_factory.open();
        return read_contract_of_project(s, project_id);
    }

private:
    // Must be declared before m_factory: members are built in declaration order and the factory
    // takes this database's engine. Destruction runs the other way, so the factory goes first.
    test::TestDatabase m_db;
    db::SessionFactory m_factory;
};

// One call of the change notifier, kept so that a test can check both how many calls came and what
// they said.
struct Notification {
    QSet<QString> tables;
    QString source;
};

// Parses the JSON text of the event. Text that is not JSON gives an empty map, so a lookup in it
// yields an invalid value and the comparison fails instead of crashing.
QVariantMap meta_of(const ProjectEvent &e)
{
    return event_meta_map(e.meta);
}

QStringList types_of(const QList<ProjectEvent> &events)
{
    QStringList types;
    for (const ProjectEvent &e : events)
        types << e.event_type;
    return types;
}

// The smallest form the tests treat as a complete auction. It has no submission end, so no
// application deadline is derived from it, and its contract deadline is the one the project's
// contract later shows.
QVariantMap auction_form(const QString &number = kAuctionNumber)
{
    return {
        { QStringLiteral("number"), number },
        { QStringLiteral("name"), QStringLiteral("Поставка медицинских изделий") },
        { QStringLiteral("tender_type"), QStringLiteral("Электронный аукцион") },
        { QStringLiteral("city"), QStringLiteral("Москва") },
        { QStringLiteral("customer_name"), QStringLiteral("ГБУЗ «Городская поликлиника № 1»") },
        { QStringLiteral("contract_deadline"), QDate(2025, 12, 31) },
    };
}

// The insert replaces the auction type already in the form, so the type is the single difference
// between the forms.
QVariantMap form_of_type(const QString &tender_type, const QString &number)
{
    QVariantMap form = auction_form(number);
    form.insert(QStringLiteral("tender_type"), tender_type);
    return form;
}

} // namespace

// Has to be a macro: QSKIP returns from the function it stands in, and the workspace must live in
// the test's own scope. It also declares the local variable dialect, so the test needs a data
// column of that name and must not fetch it again. Without a PostgreSQL server the row is skipped
// and the SQLite row still runs.
#define OPEN_WORKSPACE(var)                                                                                            \
    QFETCH(QString, dialect);                                                                                          \
    if (dialect == QLatin1String("postgres") && !test::pg_server())                                                    \
        QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");                    \
    Workspace var(dialect, m_dir.path())

// Qt Test calls the private slots in order of declaration, with initTestCase first. The tests
// share only the folder and the environment guard; each builds its own workspace and model, so
// none depends on rows left by another.
class TestProjectStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Holds DADATA_TOKEN at no value for the life of the test object, so results do not depend on
    // a token in the developer's environment.
    test::EnvGuard m_token { "DADATA_TOKEN", std::nullopt };

private Q_SLOTS:
    // Runs once before the tests. Base::create_all can only create tables it knows, so the
    // registration has to come before any Workspace.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        register_workspace_tables();
    }

    // Adds the rows with the dialect column that OPEN_WORKSPACE fetches. The other tests with this
    // one-line form work the same way.
    void createWritesRowEventAndNotifies_data() { test::add_dialect_rows(); }

    // The form deliberately contains conflicting and badly formatted values, so the checks show
    // which field wins and how each text is normalised before it is stored.
    void createWritesRowEventAndNotifies()
    {
        OPEN_WORKSPACE(ws);
        ProjectModel model(ws.factory());
        QList<Notification> notes;
        model.set_change_notifier([&](const QSet<QString> &t, const QString &s) { notes.push_back({ t, s }); });

        QVariantMap form = form_of_type(QStringLiteral("Котировка"), kAuctionNumber);
        form.insert(QStringLiteral("publication_date"), QDateTime(QDate(2025, 3, 3), QTime(10, 0)));
        form.insert(QStringLiteral("start_date"), QDate(2025, 3, 5));
        form.insert(QStringLiteral("submission_end"), QDateTime(QDate(2025, 3, 10), QTime(9, 0))); // a Monday
        // A Sunday, and in conflict with the submission end above. The derived deadline must
        // replace it.
        form.insert(QStringLiteral("application_deadline"), QDate(2025, 3, 9));
        form.insert(QStringLiteral("results_datetime"), QStringLiteral("2025-03-12T12:00:00+03:00"));
        // An amount as a person would paste it: a no-break space and a plain space between the
        // thousands, a decimal comma and the currency.
        form.insert(QStringLiteral("nmck"), QStringLiteral("1\u00a0234 567,80 руб."));
        form.insert(QStringLiteral("status"), statuses::EXECUTING); // not a form field: the flow decides

        const std::optional<Project> p = model.create_project(form);
        QVERIFY(p);
        QVERIFY(p->id > 0);
        QCOMPARE(p->status, statuses::QUOTATION_NEW);
        // The publication date wins over the start date in the form: 3 March, not 5 March.
        QCOMPARE(p->start_date, std::optional(QDate(2025, 3, 3)));
        // The last working day before the submission end. The day before Monday 10 March is a
        // Sunday, so the date goes back to Friday 7 March.
        QCOMPARE(p->application_deadline, std::optional(QDate(2025, 3, 7)));
        QCOMPARE(p->result_date, std::optional(QDate(2025, 3, 12)));
        // Spaces and currency are gone, the comma has become a point and the trailing zero is
        // dropped: 1 234 567,80 gives 1234567.8.
        QCOMPARE(p->nmck, QStringLiteral("1234567.8"));
        QVERIFY(!p->archived);
        QVERIFY(!p->application_submitted);
        // Read straight from the table, because the Project holds a parsed value. The text must
        // carry the +03:00 offset on both dialects.
        QCOMPARE(ws.value(QStringLiteral("SELECT publication_date FROM projects WHERE id = ?"), { p->id }).toString(),
            QStringLiteral("2025-03-03T10:00:00+03:00"));

        QCOMPARE(ws.count(QStringLiteral("projects")), 1);
        const QList<ProjectEvent> events = ws.events(p->id);
        QCOMPARE(types_of(events), QStringList { event_types::PROJECT_CREATED });
        // Creation is not a move between statuses, so both columns stay NULL. The first status is
        // therefore not in the history, which is why a restore needs a fallback.
        QVERIFY(events[0].old_status.isNull());
        QVERIFY(events[0].new_status.isNull());
        const QVariantMap meta = meta_of(events[0]);
        QCOMPARE(meta.value(QStringLiteral("source")).toString(), QStringLiteral("ui.create_project"));
        QCOMPARE(meta.value(QStringLiteral("tender_type")).toString(), QStringLiteral("Котировка"));
        QVERIFY(events[0].meta.contains(QStringLiteral("Котировка"))); // stored readable, not escaped

        // The row and its event are reported in one notification that names both tables, not one
        // for each.
        QCOMPARE(notes.size(), 1);
        QCOMPARE(notes[0].tables, (QSet<QString> { QStringLiteral("projects"), QStringLiteral("project_events") }));
        QCOMPARE(notes[0].source, QStringLiteral("local.create_project"));

        // An auction, and a type-less project, start the auction flow.
        QCOMPARE(model.create_project(auction_form(QStringLiteral("2")))->status, statuses::NEW);
        QVariantMap untyped = auction_form(QStringLiteral("3"));
        untyped.remove(QStringLiteral("tender_type"));
        const auto plain = model.create_project(untyped);
        QCOMPARE(plain->status, statuses::NEW);
        // A missing type is recorded as null and not replaced by the auction type, although the
        // project follows the auction flow.
        QVERIFY(meta_of(ws.events(plain->id).first()).value(QStringLiteral("tender_type")).isNull());
    }

    void duplicateNumberNeverMakesASecondRow_data() { test::add_dialect_rows(); }

    // Covers both ways to reach a taken number, creating and renaming. In either case the call
    // returns nothing, the tables stay as they were and no event is left behind.
    void duplicateNumberNeverMakesASecondRow()
    {
        OPEN_WORKSPACE(ws);
        ProjectModel model(ws.factory());
        int notified = 0;
        model.set_change_notifier([&](const QSet<QString> &, const QString &) { ++notified; });

        const auto first = model.create_project(auction_form());
        QVERIFY(first);
        // Starts after the successful creation, so what it collects comes from the refused one.
        test::LogCapture log;
        QVERIFY(!model.create_project(auction_form()));
        bool logged = false;
        // Searches for the prefix alone, since the rest of the message is the database's own text
        // and differs between dialects.
        for (const auto &r : log.records(spdlog::level::critical))
            logged = logged || r.message.startsWith(QStringLiteral("Ошибка при создании проекта: "));
        QVERIFY(logged);
        QCOMPARE(ws.count(QStringLiteral("projects")), 1);
        QCOMPARE(ws.count(QStringLiteral("project_events")), 1);
        // The refused creation sent no notification; the one counted is from the first project.
        QCOMPARE(notified, 1);

        // A form without a number is refused the same way.
        QVariantMap nameless = auction_form();
        // Blanks count as no number at all, so the key being present in the form is not enough.
        nameless.insert(QStringLiteral("number"), QStringLiteral("  "));
        QVERIFY(!model.create_project(nameless));

        // Renaming another project onto a taken number fails and changes nothing.
        const auto second = model.create_project(auction_form(QStringLiteral("0373200000125000002")));
        QVERIFY(second);
        // The comparison below uses the stored number and the event list, so a rename that failed
        // but still logged an update would be caught.
        QVERIFY(!model.update_project(second->id, { { QStringLiteral("number"), kAuctionNumber } }));
        QCOMPARE(ws.count(QStringLiteral("projects"), QStringLiteral("number = ?"), { kAuctionNumber }), 1);
        QCOMPARE(model.get_project(second->id)->number, QStringLiteral("0373200000125000002"));
        QCOMPARE(types_of(ws.events(second->id)), QStringList { event_types::PROJECT_CREATED });
    }

    void updateIsPartialAndLogsChanges_data() { test::add_dialect_rows(); }

    // Follows one project through several updates. It checks which fields an update touches, which
    // of them reach the event's list of changes, and that an update with no real change leaves no
    // event.
    void updateIsPartialAndLogsChanges()
    {
        OPEN_WORKSPACE(ws);
        ProjectModel model(ws.factory());
        int notified = 0;
        model.set_change_notifier([&](const QSet<QString> &, const QString &) { ++notified; });
        QVariantMap form = auction_form();
        form.insert(QStringLiteral("submission_end"), QDateTime(QDate(2025, 3, 11), QTime(9, 0))); // Tuesday
        const auto p = model.create_project(form);
        // Tuesday 11 March gives Monday 10 March. This is the old value the first update event has
        // to report.
        QCOMPARE(p->application_deadline, std::optional(QDate(2025, 3, 10)));

        // No submission end in the update: the stored deadline stays even when one is given.
        auto u = model.update_project(p->id,
            { { QStringLiteral("city"), QStringLiteral("") }, { QStringLiteral("name"), QStringLiteral("Новое имя") },
                { QStringLiteral("application_deadline"), QDate(2025, 3, 1) } });
        QVERIFY(u);
        // An empty text means that the field was not filled in, so the stored city is kept. An
        // update cannot clear the city this way.
        QCOMPARE(u->city, QStringLiteral("Москва"));
        QCOMPARE(u->name, QStringLiteral("Новое имя"));
        // Without a submission end in the form nothing is derived, and the given date is stored as
        // it stands. 1 March is a Saturday and is not moved to a working day.
        QCOMPARE(u->application_deadline, std::optional(QDate(2025, 3, 1)));

        // With it, the deadline is derived again.
        u = model.update_project(
            p->id, { { QStringLiteral("submission_end"), QDateTime(QDate(2025, 3, 17), QTime(9, 0)) } }); // Monday
        QCOMPARE(u->application_deadline, std::optional(QDate(2025, 3, 14)));

        const QList<ProjectEvent> events = ws.events(p->id);
        QCOMPARE(types_of(events),
            (QStringList { event_types::PROJECT_CREATED, event_types::PROJECT_UPDATED, event_types::PROJECT_UPDATED }));
        const QVariantMap first = meta_of(events[1]).value(QStringLiteral("changes")).toMap();
        // QVariantMap returns its keys sorted, so the order does not depend on the form. The city
        // is missing because its value did not change.
        QCOMPARE(first.keys(), (QStringList { QStringLiteral("application_deadline"), QStringLiteral("name") }));
        QCOMPARE(first.value(QStringLiteral("application_deadline")).toMap().value(QStringLiteral("old")).toString(),
            QStringLiteral("2025-03-10"));
        QCOMPARE(first.value(QStringLiteral("name")).toMap().value(QStringLiteral("new")).toString(),
            QStringLiteral("Новое имя"));
        // The second event lists the submission end too, with the same offset as the stored text.
        const QVariantMap second = meta_of(events[2]).value(QStringLiteral("changes")).toMap();
        QCOMPARE(second.value(QStringLiteral("submission_end")).toMap().value(QStringLiteral("new")).toString(),
            QStringLiteral("2025-03-17T09:00:00+03:00"));

        // The same values again record nothing; an unknown id gives nothing.
        QVERIFY(model.update_project(p->id, { { QStringLiteral("name"), QStringLiteral("Новое имя") } }));
        QCOMPARE(ws.events(p->id).size(), 3);
        // The same moment written at another offset is no change either: the
        // stored text keeps its own offset.
        ws.exec(QStringLiteral("UPDATE projects SET submission_end = ? WHERE id = ?"),
            { QStringLiteral("2025-03-17T11:00:00+05:00"), p->id });
        // 11:00 at +05:00 and 09:00 at +03:00 are both 06:00 UTC. The comparison has to be made on
        // the moment; a comparison of texts would rewrite the column and add an event.
        QVERIFY(model.update_project(
            p->id, { { QStringLiteral("submission_end"), QDateTime(QDate(2025, 3, 17), QTime(9, 0)) } }));
        QCOMPARE(ws.value(QStringLiteral("SELECT submission_end FROM projects WHERE id = ?"), { p->id }).toString(),
            QStringLiteral("2025-03-17T11:00:00+05:00"));
        QCOMPARE(ws.events(p->id).size(), 3);
        QVERIFY(!model.update_project(p->id + 100, { { QStringLiteral("name"), QStringLiteral("x") } }));
        // Updates do not go through the notifier here, so the count is still one after several
        // successful updates.
        QCOMPARE(notified, 1); // only the creation
    }

    // What the application tick does to the status; a project past its
    // application keeps its status and its contract whatever the tick says.
    void applicationFlag_data()
    {
        QTest::addColumn<QString>("dialect");
        QTest::addColumn<QString>("tender_type");
        QTest::addColumn<QStringList>("path"); // statuses set before the update
        QTest::addColumn<bool>("flag");
        QTest::addColumn<QString>("expected");
        for (const QString &dialect : { QStringLiteral("sqlite"), QStringLiteral("postgres") }) {
            // Starts a row named after dialect and case, with the dialect already filled in. It
            // returns a reference so that the caller can stream the other columns in the order
            // they were declared.
            const auto row = [&](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(dialect + QLatin1Char(' ') + QLatin1String(name))) << dialect;
            };
            row("auction ticked") << QStringLiteral("Электронный аукцион") << QStringList {} << true
                                  << statuses::PREPARING_AUCTION;
            row("quotation ticked") << QStringLiteral("Запрос котировок в электронной форме") << QStringList {} << true
                                    << statuses::QUOTATION_SUBMITTED;
            // Neither flow contains this status. It is where the tick leads when the type is
            // neither an auction nor a quotation.
            row("other ticked") << QStringLiteral("Конкурс") << QStringList {} << true
                                << statuses::APPLICATION_SUBMITTED;
            row("auction unticked") << QStringLiteral("Аукцион") << QStringList { statuses::PREPARING_AUCTION } << false
                                    << statuses::NEW;
            row("quotation unticked") << QStringLiteral("Котировка") << QStringList { statuses::QUOTATION_SUBMITTED }
                                      << false << statuses::QUOTATION_NEW;
            // Jumping straight to WON_SIGNING leaves the flag off, because the flag is set on
            // reaching the flow's second status. That makes it possible to tick a project that has
            // already been won.
            row("won ticked") << QStringLiteral("Аукцион") << QStringList { statuses::WON_SIGNING } << true
                              << statuses::WON_SIGNING;
            // Passing through PREPARING_AUCTION first sets the flag, so there is a tick to remove.
            row("won unticked") << QStringLiteral("Аукцион")
                                << QStringList { statuses::PREPARING_AUCTION, statuses::WON_SIGNING } << false
                                << statuses::WON_SIGNING;
            row("executing unticked") << QStringLiteral("Аукцион")
                                      << QStringList { statuses::PREPARING_AUCTION, statuses::EXECUTING } << false
                                      << statuses::EXECUTING;
            row("executing ticked") << QStringLiteral("Аукцион") << QStringList { statuses::EXECUTING } << true
                                    << statuses::EXECUTING;
        }
    }

    // The data row gives the starting point and the expected status. The test then derives the
    // expected events from whether the status moves, so rows that move and rows that stay share
    // the same checks.
    void applicationFlag()
    {
        OPEN_WORKSPACE(ws);
        QFETCH(QString, tender_type);
        QFETCH(QStringList, path);
        QFETCH(bool, flag);
        QFETCH(QString, expected);
        ProjectModel model(ws.factory());
        const auto created = model.create_project(form_of_type(tender_type, kAuctionNumber));
        QVERIFY(created);
        const qint64 id = created->id;
        for (const QString &status : path)
            QVERIFY(model.set_status(id, status));
        const Project before = *model.get_project(id);
        // Checks the row itself: if the flag already had the wanted value, the update would change
        // nothing and the checks below would mean nothing.
        QVERIFY(before.application_submitted != flag);
        // Creation and the path have already written events. Their number is where the events of
        // the update begin.
        const qsizetype events_before = ws.events(id).size();
        const std::optional<Contract> contract_before = ws.contract_of(id);

        // The registry check's write-back sends the tick by its label.
        const auto u = model.update_project(
            id, { { QStringLiteral("Заявка подана"), flag ? QStringLiteral("да") : QStringLiteral("нет") } });
        QVERIFY(u);
        QCOMPARE(u->status, expected);
        QCOMPARE(u->application_submitted, flag);
        QCOMPARE(model.get_project(id)->status, expected);

        const QList<ProjectEvent> added = ws.events(id).mid(events_before);
        const bool moved = expected != before.status;
        // The order matters: the status change is written before the checkbox event, and the
        // general update event comes last. Without a move the first of the three is absent.
        QStringList types;
        if (moved)
            types << event_types::STATUS_CHANGED;
        types << event_types::APPLICATION_CHECKBOX_CHANGED << event_types::PROJECT_UPDATED;
        QCOMPARE(types_of(added), types);
        if (moved) {
            const QVariantMap meta = meta_of(added[0]);
            // The reason tells a move caused by the tick from one made with set_status, and also
            // tells ticking from unticking.
            QCOMPARE(meta.value(QStringLiteral("reason")).toString(),
                flag ? QStringLiteral("application_submitted_from_ui")
                     : QStringLiteral("application_unchecked_from_ui"));
            QCOMPARE(meta.value(QStringLiteral("actor")).toString(), QStringLiteral("local"));
            QCOMPARE(added[0].old_status, before.status);
            QCOMPARE(added[0].new_status, expected);
        }
        // The checkbox event is second when the status moved and first when it did not.
        const QVariantMap checkbox = meta_of(added[moved ? 1 : 0]);
        QCOMPARE(checkbox.value(QStringLiteral("old")).toBool(), !flag);
        QCOMPARE(checkbox.value(QStringLiteral("new")).toBool(), flag);
        QCOMPARE(checkbox.value(QStringLiteral("source")).toString(), QStringLiteral("ui.project_dialog"));
        // Holds the status from before the tick, although the event is written after the status
        // has changed.
        QCOMPARE(checkbox.value(QStringLiteral("status_before")).toString(), before.status);
        const QVariantMap changes = meta_of(added.last()).value(QStringLiteral("changes")).toMap();
        QVERIFY(changes.contains(QStringLiteral("application_submitted")));

        // The contract is left exactly as it was.
        const std::optional<Contract> contract_after = ws.contract_of(id);
        // Only the rows whose path enters EXECUTING have a contract here; for the others both
        // sides are empty. An unchanged updated_at shows that the row was not even saved again.
        QCOMPARE(contract_after.has_value(), contract_before.has_value());
        if (contract_after) {
            QVERIFY(contract_after->is_active);
            QCOMPARE(contract_after->updated_at, contract_before->updated_at);
        }
    }

    void statusFlows_data()
    {
        QTest::addColumn<QString>("dialect");
        QTest::addColumn<QString>("tender_type");
        for (const QString &dialect : { QStringLiteral("sqlite"), QStringLiteral("postgres") }) {
            QTest::newRow(qPrintable(dialect + QStringLiteral(" auction"))) << dialect << QStringLiteral("Аукцион");
            QTest::newRow(qPrintable(dialect + QStringLiteral(" quotation"))) << dialect << QStringLiteral("Котировка");
        }
    }

    // Along a whole flow: one status event per step, the flags in step, the
    // contract created on entering execution and hidden on leaving it; then
    // restore brings back the last status and shows the same contract again.
    void statusFlows()
    {
        OPEN_WORKSPACE(ws);
        QFETCH(QString, tender_type);
        ProjectModel model(ws.factory());
        const auto created = model.create_project(form_of_type(tender_type, kAuctionNumber));
        const qint64 id = created->id;
        const QStringList flow = get_available_statuses(*created);
        QCOMPARE(created->status, flow.first());

        QString previous = flow.first();
        qint64 contract_id = 0;
        // Starts at the second status because creation has already put the project at the first.
        for (const QString &status : flow.mid(1)) {
            // An actor is passed for a single step, so the loop checks both an explicit name and
            // the default "local".
            const auto p = model.set_status(id, status,
                status == statuses::EXECUTING ? std::optional(QStringLiteral("anna@example.ru")) : std::nullopt);
            QVERIFY2(p, qPrintable(status));
            QCOMPARE(p->status, status);
            QCOMPARE(p->archived, status == statuses::ARCHIVED);
            QVERIFY(p->application_submitted); // set at the second step, left alone after it
            const ProjectEvent e = ws.events(id).last();
            QCOMPARE(e.event_type, event_types::STATUS_CHANGED);
            QCOMPARE(e.old_status, previous);
            QCOMPARE(e.new_status, status);
            const QVariantMap meta = meta_of(e);
            QCOMPARE(meta.value(QStringLiteral("old_status")).toString(), previous);
            QCOMPARE(meta.value(QStringLiteral("new_status")).toString(), status);
            QCOMPARE(meta.value(QStringLiteral("actor")).toString(),
                status == statuses::EXECUTING ? QStringLiteral("anna@example.ru") : QStringLiteral("local"));

            const std::optional<Contract> c = ws.contract_of(id);
            // Execution is the last status before the archive in both flows. Before it there must
            // be no contract at all, and after it the contract is hidden but kept.
            if (status == statuses::EXECUTING) {
                QVERIFY(c);
                QVERIFY(c->is_active);
                QCOMPARE(c->contract_number, kAuctionNumber);
                QCOMPARE(c->status, std::optional(statuses::EXECUTING));
                // Taken from the contract deadline in the project's form, which shows that the new
                // contract is filled from the project.
                QCOMPARE(c->deadline, std::optional(QDate(2025, 12, 31)));
                contract_id = c->id;
            } else if (status == statuses::ARCHIVED) {
                QVERIFY(c);
                QVERIFY(!c->is_active);
            } else {
                QVERIFY(!c);
            }
            previous = status;
        }
        // Seven statuses make six steps; with the creation event that is seven events, the length
        // of the flow.
        QCOMPARE(ws.events(id).size(), flow.size()); // the creation, then one per step

        // The same status again writes nothing.
        QCOMPARE(model.set_status(id, statuses::ARCHIVED)->status, statuses::ARCHIVED);
        QCOMPARE(ws.events(id).size(), flow.size());
        QVERIFY(!model.set_status(std::nullopt, statuses::NEW));
        QVERIFY(!model.set_status(id + 100, statuses::NEW));

        // Restore: back to execution, the same contract shown again.
        ws.exec(QStringLiteral("UPDATE projects SET name = ? WHERE id = ?"), { QStringLiteral("Переименовано"), id });
        const auto restored = model.restore_from_archive(id);
        QVERIFY(restored);
        QCOMPARE(restored->status, statuses::EXECUTING);
        QVERIFY(!restored->archived);
        QVERIFY(restored->application_submitted);
        const ProjectEvent e = ws.events(id).last();
        QCOMPARE(e.event_type, event_types::RESTORED_FROM_ARCHIVE);
        QCOMPARE(e.old_status, statuses::ARCHIVED);
        QCOMPARE(e.new_status, statuses::EXECUTING);
        const QVariantMap meta = meta_of(e);
        QCOMPARE(meta.value(QStringLiteral("restored_status")).toString(), statuses::EXECUTING);
        // The key is written even when no actor is given, and its value is then null. This differs
        // from set_status, which puts "local" there.
        QVERIFY(meta.contains(QStringLiteral("actor")));
        QVERIFY(meta.value(QStringLiteral("actor")).isNull());
        const std::optional<Contract> c = ws.contract_of(id);
        // The same id and a count of one show that the contract was made visible again and not
        // created anew.
        QCOMPARE(c->id, contract_id);
        QVERIFY(c->is_active);
        QCOMPARE(c->project_name, std::optional(QStringLiteral("Переименовано")));
        QCOMPARE(ws.count(QStringLiteral("contracts")), 1);

        // From the archive back to the first status clears both flags.
        QVERIFY(model.set_status(id, statuses::ARCHIVED));
        // Leaving the archive with set_status is not a restore: a return to the first status takes
        // the application tick away, while the restore above kept it.
        const auto first = model.set_status(id, flow.first());
        QVERIFY(!first->archived);
        QVERIFY(!first->application_submitted);
    }

    void restoreChoosesTheLastStatus_data() { test::add_dialect_rows(); }

    // A restore looks back through the recorded statuses for the newest one that is not the
    // archive. The cases run from no history at all to an entry that has its status in the meta
    // alone.
    void restoreChoosesTheLastStatus()
    {
        OPEN_WORKSPACE(ws);
        ProjectModel model(ws.factory());
        // Without status events: the first status of the project's flow.
        const auto quotation = model.create_project(form_of_type(QStringLiteral("Котировка"), QStringLiteral("1")));
        // Archived with plain SQL, so there is no status event and the search finds nothing. The
        // quotation flow shows that the fallback depends on the type and is not fixed to the
        // auction's first status.
        ws.exec(QStringLiteral("UPDATE projects SET status = ?, archived = ? WHERE id = ?"),
            { statuses::ARCHIVED, true, quotation->id });
        const auto r1 = model.restore_from_archive(quotation->id, QStringLiteral("ivan@example.ru"));
        QCOMPARE(r1->status, statuses::QUOTATION_NEW);
        QVERIFY(!r1->archived);
        QCOMPARE(meta_of(ws.events(quotation->id).last()).value(QStringLiteral("actor")).toString(),
            QStringLiteral("ivan@example.ru"));

        // The newest recorded status that is not the archive, from the
        // column or, for an older row, from the meta alone.
        const auto p = model.create_project(auction_form(QStringLiteral("2")));
        QVERIFY(model.set_status(p->id, statuses::CONTRACT_SIGNING));
        QVERIFY(model.set_status(p->id, statuses::ARCHIVED));
        // The newest event is the move into the archive and has to be passed over; the one before
        // it gives CONTRACT_SIGNING.
        QCOMPARE(model.restore_from_archive(p->id)->status, statuses::CONTRACT_SIGNING);
        QVERIFY(model.set_status(p->id, statuses::ARCHIVED));
        // The far future timestamp makes this the newest event whatever the clock says. The
        // new_status column is left NULL, so the status can come only from the meta.
        ws.insert(
            QStringLiteral("INSERT INTO project_events (project_id, timestamp, event_type, meta) VALUES (?, ?, ?, ?)"),
            { p->id, QStringLiteral("2999-01-01 00:00:00"), QStringLiteral("status_changed"),
                QStringLiteral("{\"new_status\": \"Победа в закупке\"}") });
        QCOMPARE(model.restore_from_archive(p->id)->status, statuses::WON_SIGNING);

        // A project that is not archived is left alone; an unknown id gives nothing.
        const qsizetype n = ws.events(p->id).size();
        QCOMPARE(model.restore_from_archive(p->id)->status, statuses::WON_SIGNING);
        // An unchanged number of events shows that the call returned the project without writing.
        QCOMPARE(ws.events(p->id).size(), n);
        QVERIFY(!model.restore_from_archive(p->id + 100));
    }

    void deleteRemovesContractRows_data() { test::add_dialect_rows(); }

    // Fills the tables that hang on a contract and deletes the project above them. A second
    // project with its own contract shows that the deletion stays within one project.
    void deleteRemovesContractRows()
    {
        OPEN_WORKSPACE(ws);
        ProjectModel model(ws.factory());
        const auto p = model.create_project(auction_form());
        const auto other = model.create_project(auction_form(QStringLiteral("2")));
        // Entering execution is what creates the contracts, so both projects need this step.
        for (const qint64 id : { p->id, other->id })
            QVERIFY(model.set_status(id, statuses::EXECUTING));
        const qint64 contract_id = ws.contract_of(p->id)->id;
        // The item comes first because the shipment and the audit row below refer to its id as
        // well as to the contract.
        const qint64 item
            = ws.insert(QStringLiteral("INSERT INTO contract_spec_items (contract_id, line_no, name_original) "
                                       "VALUES (?, 1, 'Бинт')"),
                { contract_id });
        ws.insert(QStringLiteral(
                      "INSERT INTO contract_shipment_facts (contract_id, spec_item_id, shipped_qty) VALUES (?, ?, 2)"),
            { contract_id, item });
        ws.insert(QStringLiteral(
                      "INSERT INTO contract_spec_audit (contract_id, spec_item_id, field_name) VALUES (?, ?, 'qty')"),
            { contract_id, item });

        QCOMPARE(model.delete_project(p->id), std::optional(true));
        QCOMPARE(ws.count(QStringLiteral("projects")), 1);
        QCOMPARE(ws.count(QStringLiteral("project_events"), QStringLiteral("project_id = ?"), { p->id }), 0);
        QCOMPARE(ws.count(QStringLiteral("contracts")), 1);
        for (const QString &table : { QStringLiteral("contract_spec_items"), QStringLiteral("contract_shipment_facts"),
                 QStringLiteral("contract_spec_audit") })
            QCOMPARE(ws.count(table), 0);
        // The other project keeps its contract and its history; a deletion without the right
        // condition would empty these tables too.
        QVERIFY(ws.contract_of(other->id));
        QVERIFY(ws.count(QStringLiteral("project_events"), QStringLiteral("project_id = ?"), { other->id }) > 0);

        // Deleting the same id again is not an error: the answer is false, meaning that there was
        // no such project.
        QCOMPARE(model.delete_project(p->id), std::optional(false));
    }

    // A step allowed to fail alone runs under a savepoint: on PostgreSQL the
    // failed statement would otherwise abort the transaction and lose the
    // status change with it.
    void failingStepsLeaveTheChangeStanding_data() { test::add_dialect_rows(); }

    void failingStepsLeaveTheChangeStanding()
    {
        OPEN_WORKSPACE(ws);
        ProjectModel model(ws.factory());
        const auto p = model.create_project(auction_form());

        // With the table renamed, the contract step fails with a real database error while the
        // project and event tables still work.
        ws.exec(QStringLiteral("ALTER TABLE contracts RENAME TO contracts_away"));
        {
            test::LogCapture log;
            const auto moved = model.set_status(p->id, statuses::EXECUTING);
            QVERIFY(moved);
            // The failure has to be visible in the log, because the return value looks like a full
            // success.
            bool warned = false;
            for (const auto &r : log.records(spdlog::level::warn))
                warned = warned || r.message.startsWith(QStringLiteral("Не удалось синхронизировать контракт"));
            QVERIFY(warned);
        }
        QCOMPARE(model.get_project(p->id)->status, statuses::EXECUTING);
        QCOMPARE(ws.events(p->id).last().new_status, statuses::EXECUTING);
        // The name is put back before the count, which would otherwise fail itself. The count of
        // zero confirms that nothing was created meanwhile.
        ws.exec(QStringLiteral("ALTER TABLE contracts_away RENAME TO contracts"));
        QCOMPARE(ws.count(QStringLiteral("contracts")), 0);

        // The next entry into execution tries again.
        QVERIFY(model.set_status(p->id, statuses::SUPPLIER_SIGNED));
        QVERIFY(model.set_status(p->id, statuses::EXECUTING));
        QVERIFY(ws.contract_of(p->id));

        // An event that cannot be written does not stop the change either.
        ws.exec(QStringLiteral("ALTER TABLE project_events RENAME TO project_events_away"));
        const auto archived = model.set_status(p->id, statuses::ARCHIVED);
        // Restored before the checks, since reading the events needs the table.
        ws.exec(QStringLiteral("ALTER TABLE project_events_away RENAME TO project_events"));
        QVERIFY(archived);
        QCOMPARE(model.get_project(p->id)->status, statuses::ARCHIVED);
        QVERIFY(!ws.contract_of(p->id)->is_active);
        // The archiving left no event, so the newest one is still the entry into execution,
        // although the project is archived and its contract hidden.
        QCOMPARE(ws.events(p->id).last().new_status, statuses::EXECUTING);
    }

    // The lists come from one immutable snapshot per reload cycle or 0.5 s.
    void listsAreSharedSnapshots()
    {
        Workspace ws(QStringLiteral("sqlite"), m_dir.path());
        qint64 now = 1000;
        // The model takes its time from this function, in milliseconds, so the test moves the
        // clock by hand instead of sleeping.
        ProjectModel model(ws.factory(), [&now] { return now; });
        const auto a = model.create_project(auction_form(QStringLiteral("1")));
        const auto b = model.create_project(auction_form(QStringLiteral("2")));
        QVERIFY(model.set_status(a->id, statuses::ARCHIVED));

        const ProjectsSnapshot active = model.get_active_projects();
        QCOMPARE(active->size(), 1);
        QCOMPARE(active->first().id, b->id);
        // The argument true brings in the archived project, which the active list leaves out.
        const ProjectsSnapshot all = model.get_all_projects(true);
        QCOMPARE(all->size(), 2);
        QCOMPARE(all->first().id, a->id); // oldest first
        QCOMPARE(model.get_archived_projects().size(), 1);

        // Another writer's row is not seen while the snapshot is fresh.
        ws.exec(QStringLiteral("UPDATE projects SET name = 'чужая правка' WHERE id = ?"), { b->id });
        now += 200;
        // Compares the addresses and not the contents: the same object must be handed out again,
        // 200 ms after it was read.
        QCOMPARE(model.get_active_projects().get(), active.get());

        // A reader that annotates works on its copy; the snapshot stays as read.
        QList<Project> mine = *model.get_active_projects();
        mine.first().expiring_soon = true;
        QVERIFY(!model.get_active_projects()->first().expiring_soon.has_value());

        // Older than 0.5 s: read again; within one reload cycle: kept regardless.
        now += 400;
        const ProjectsSnapshot fresh = model.get_active_projects();
        QVERIFY(fresh.get() != active.get());
        QCOMPARE(fresh->first().name, QStringLiteral("чужая правка"));
        // Another 600 ms, so the cycle begins with an outdated snapshot and the next call has to
        // read again.
        now += 600;
        start_reload_cycle();
        const ProjectsSnapshot in_cycle = model.get_active_projects();
        // Ten seconds is far beyond the limit, but inside a cycle the age does not count. The
        // readers of one reload therefore see the same data.
        now += 10'000;
        QCOMPARE(model.get_active_projects().get(), in_cycle.get());
        const auto timings = finish_reload_cycle();
        // Two requests were made within the cycle and one read was timed. The active list is
        // counted under the name of the full list, which it comes from.
        QCOMPARE(timings.value(QStringLiteral("get_all_projects")).count, 1);

        // Any write of the store empties the cache.
        const ProjectsSnapshot before = model.get_active_projects();
        QVERIFY(model.update_project(b->id, { { QStringLiteral("name"), QStringLiteral("снова") } }));
        QVERIFY(model.get_active_projects().get() != before.get());
    }

    // A long active list is read in two parts at once, split at the middle
    // row of the read before; rows written in between, on either side of
    // that row and in a tie with it, come out as one read in one part gives
    // them: each once, in the order of creation time, then id.
    void activeListInTwoPartsIsTheWholeListInOrder_data() { test::add_dialect_rows(); }
    void activeListInTwoPartsIsTheWholeListInOrder()
    {
        OPEN_WORKSPACE(ws);
        const QDateTime base(QDate(2025, 1, 10), QTime(9, 0), Qt::UTC);
        // Inserts through insert_project and not through the model, because the test has to choose
        // the creation time and wants no events.
        const auto add = [&ws](db::Session &session, int n, const QDateTime &created, const QString &status) {
            Project p;
            p.number = QStringLiteral("R-%1").arg(n);
            p.status = status;
            p.created_at = created;
            return insert_project(session, p);
        };
        {
            // One session and one commit for the 2400 rows, so they arrive in a single
            // transaction.
            db::Session session = ws.factory().open();
            // Ten rows per creation time, so that the id breaks the ties;
            // every seventh archived.
            for (int i = 0; i < 2400; ++i)
                add(session, i, base.addSecs(i / 10), i % 7 == 0 ? statuses::ARCHIVED : statuses::NEW);
            session.commit();
        }
        // The reference result: the same condition and order in one plain query, with no cache and
        // no split.
        const auto read_in_one_part = [&ws] {
            db::Session session = ws.factory().open();
            return fetch_projects(session,
                QStringLiteral("SELECT * FROM projects WHERE status <> ? ORDER BY created_at, id"),
                { statuses::ARCHIVED });
        };
        const auto ids_of = [](const QList<Project> &projects) {
            QList<qint64> ids;
            for (const Project &p : projects)
                ids << p.id;
            return ids;
        };
        qint64 now = 1000;
        ProjectModel model(ws.factory(), [&now] { return now; });
        // A copy, so that middle, which refers into it below, stays valid after the model replaces
        // its snapshot.
        const QList<Project> first = *model.get_active_projects();
        QCOMPARE(ids_of(first), ids_of(read_in_one_part()));

        // Of 2400 rows 343 are archived, which leaves 2057, so the middle index is 1028. That is
        // R-1200, created 120 seconds after the base, and the other rows from R-1201 to R-1209
        // that are not archived share its time.
        const Project &middle = first.at(first.size() / 2);
        {
            db::Session session = ws.factory().open();
            add(session, 9001, middle.created_at, statuses::NEW); // tied with the split row, a later id
            add(session, 9002, base.addSecs(-60), statuses::NEW); // before every row
            add(session, 9003, base.addSecs(100'000), statuses::NEW); // after every row
            // Removes a row from the first half, so the old middle row no longer has the same
            // number of rows before it.
            session.exec(QStringLiteral("DELETE FROM projects WHERE id = ?"), { first.at(3).id });
            session.commit();
        }
        // Past the half second, because the rows above were written without the model and did not
        // empty its cache.
        now += 1000;
        const QList<Project> second = *model.get_active_projects();
        const QList<Project> expected = read_in_one_part();
        // Three rows added and one deleted.
        QCOMPARE(second.size(), first.size() + 2);
        QCOMPARE(ids_of(second), ids_of(expected));
        QCOMPARE(second.at(second.size() / 2).number, expected.at(expected.size() / 2).number);
    }

    // PostgreSQL schemas hold the flag columns as BOOLEAN (the declared types,
    // made by an earlier client or by hand) or as INTEGER (made by this
    // client so far); every store works on both.
    void flagsOnBothPostgresColumnKinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("boolean") << QStringLiteral("BOOLEAN");
        QTest::newRow("integer") << QStringLiteral("INTEGER");
    }

    // Converts the three flag columns to the kind under test, then takes one project through its
    // whole life: creation, tick, execution, archive and restore.
    void flagsOnBothPostgresColumnKinds()
    {
        QFETCH(QString, kind);
        VY_REQUIRE_PG(pg);
        Q_UNUSED(pg);
        Workspace ws(QStringLiteral("postgres"), m_dir.path());
        // The default is dropped first because PostgreSQL cannot cast a boolean default to integer
        // or back by itself, and USING covers the rows, not the default. Going through text
        // accepts either starting type: a flag reads as 1 or true. The comparison yields a
        // boolean, which the integer case casts once more.
        const auto retype = [&](const QString &table, const QString &column, bool fallback) {
            const bool to_boolean = kind == QLatin1String("BOOLEAN");
            const QString fallback_sql = to_boolean ? (fallback ? QStringLiteral("TRUE") : QStringLiteral("FALSE"))
                                                    : (fallback ? QStringLiteral("1") : QStringLiteral("0"));
            ws.exec(QStringLiteral("ALTER TABLE %1 ALTER COLUMN %2 DROP DEFAULT, ALTER COLUMN %2 TYPE %3 USING "
                                   "(%2::text IN ('1', 'true'))%4, ALTER COLUMN %2 SET DEFAULT %5")
                        .arg(table, column, kind, to_boolean ? QString() : QStringLiteral("::integer"), fallback_sql));
        };
        retype(QStringLiteral("projects"), QStringLiteral("archived"), false);
        retype(QStringLiteral("projects"), QStringLiteral("application_submitted"), false);
        // The one flag of the three that is on by default.
        retype(QStringLiteral("contracts"), QStringLiteral("is_active"), true);

        ProjectModel model(ws.factory());
        const std::optional<Project> created = model.create_project(auction_form());
        QVERIFY(created);
        QVERIFY(!created->archived);
        QVERIFY(!created->application_submitted);

        // Passed as a boolean for both column kinds, so the store has to fit it to the column.
        const auto ticked = model.update_project(created->id, { { QStringLiteral("application_submitted"), true } });
        QVERIFY(ticked);
        QVERIFY(ticked->application_submitted);
        QCOMPARE(ticked->status, statuses::PREPARING_AUCTION);

        // Entering contract execution makes the project's contract; the list shows it.
        QVERIFY(model.set_status(created->id, statuses::EXECUTING));
        const std::optional<Contract> contract = ws.contract_of(created->id);
        QVERIFY(contract);
        QVERIFY(contract->is_active);
        // Filters on the flag in SQL, where a mismatch between boolean and integer would be an
        // error on PostgreSQL.
        const QList<Contract> listed = ContractsModel(ws.factory()).get_active_contracts();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().id, contract->id);
        // A contract without a project. It stays in the list when the project is archived, which
        // is why the count later falls to one and not to zero.
        QVERIFY(ContractsModel(ws.factory())
                    .create_contract({ { QStringLiteral("contract_number"), QStringLiteral("K-2") } }));
        QCOMPARE(ContractsModel(ws.factory()).get_active_contracts().size(), 2);

        const auto archived = model.set_status(created->id, statuses::ARCHIVED);
        QVERIFY(archived);
        QVERIFY(archived->archived);
        QVERIFY(!ws.contract_of(created->id)->is_active);
        QCOMPARE(ContractsModel(ws.factory()).get_active_contracts().size(), 1);
        QCOMPARE(model.get_archived_projects().size(), 1);
        // PostgreSQL renders a true boolean as "true" and the integer as "1", so the text proves
        // that the column kept its kind after the writes.
        QCOMPARE(
            ws.value(QStringLiteral("SELECT archived::text FROM projects WHERE id = ?"), { created->id }).toString(),
            kind == QLatin1String("BOOLEAN") ? QStringLiteral("true") : QStringLiteral("1"));

        QVERIFY(model.restore_from_archive(created->id));
        QVERIFY(!model.get_project(created->id)->archived);
    }

    // Covers the pair that writes and reads event meta, without a database. What the first
    // produces the second must be able to take, even when it is not JSON.
    void eventMetaText()
    {
        QCOMPARE(event_meta_text({}), QString());
        const QString text = event_meta_text(
            { { QStringLiteral("reason"), QStringLiteral("Ёлка «ёж»") }, { QStringLiteral("at"), QDate(2025, 3, 7) } });
        QVERIFY(text.contains(QStringLiteral("Ёлка «ёж»")));
        // A date has no type of its own in JSON, so it comes back as ISO text.
        QCOMPARE(event_meta_map(text).value(QStringLiteral("at")).toString(), QStringLiteral("2025-03-07"));
        // A value JSON cannot hold gives a plain rendering with no keys for readers.
        const QString plain = event_meta_text({ { QStringLiteral("n"), std::nan("") } });
        QVERIFY(!plain.isEmpty());
        QVERIFY(event_meta_map(plain).isEmpty());
    }

    // The label identifies the database for a person: the role first, then the file for SQLite or
    // the connection details for PostgreSQL.
    void dbLabel()
    {
        Workspace ws(QStringLiteral("sqlite"), m_dir.path());
        ProjectModel model(ws.factory());
        QVERIFY(model.db_label().startsWith(QStringLiteral("local sqlite=") + m_dir.path()));
        const auto pg = test::pg_server();
        // A plain return and not a skip, since the SQLite half has already been checked and should
        // count as passed.
        if (!pg)
            return;
        test::PgSchema schema(*pg);
        // Another factory with the role "org", so the first word is shown to follow the role and
        // not the dialect.
        db::SessionFactory factory(schema.app_engine());
        factory.set_vy_db_role(QStringLiteral("org"));
        const QString label = ProjectModel(factory).db_label();
        QCOMPARE(label,
            QStringLiteral("org host=%1 port=%2 db=%3 user=%4")
                .arg(pg->host)
                .arg(pg->port)
                .arg(pg->database, pg->app_user));
        // The label is meant for display, so the password must not appear in it.
        QVERIFY(!label.contains(pg->app_password));
    }
};

// Builds a main function with a core application and no GUI, which is enough for the database work
// here.
QTEST_GUILESS_MAIN(TestProjectStore)
#include "tst_project_store.moc"
