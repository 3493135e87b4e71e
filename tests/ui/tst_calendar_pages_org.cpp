// The calendar and notes pages of the server window on the organisation
// database: signed in through the backend stand-in with the real page
// factory and bound to the test cluster, the pages show what the database
// holds, and a deletion while the database is down is refused and keeps the
// project.

#include "app/app_context.h"
#include "binding_test_support.h"
#include "box_answerer.h"
#include "database_outage.h"
#include "modules/calendar/view/calendar_module_widget.h"
#include "modules/calendar/view/calendar_project_list_widget.h"
#include "modules/calendar/note_model.h"
#include "modules/calendar/view/notes_list_page.h"
#include "modules/calendar/view/calendar_widget.h"
#include "pg_test_support.h"
#include "ui/workspace_reload.h"

#include <QStackedWidget>
#include <QTableView>

using vy::test::BackendSession;
using vy::test::WindowKind;
using Json = nlohmann::ordered_json;

namespace {

const QString kMember = QStringLiteral("member@example.ru");
const QString kPassword = QStringLiteral("Secret-Pass-1");
const QString kOrgId = QStringLiteral("1"); // the stand-in's first organisation
const QString kNumber = QStringLiteral("0200000000025000001");
const QDate kNoteDay(2025, 3, 10);
const QString kNoteText = QStringLiteral("заметка организации");

// A day with no project gives an empty list, since value() returns a default for a missing key, so
// an absent sticker shows up as a failed comparison of lists.
QStringList numbers_on(const vy::ProjectDateMap &map, const QDate &day)
{
    QStringList numbers;
    for (const vy::Project &p : map.value(day))
        numbers << p.number;
    return numbers;
}

// Reads the model behind the table and joins its first two columns, date and text, into one string
// per row. The seeded note comes out as "2025-03-10|заметка организации".
QStringList shown_notes(const vy::NotesListPage &page)
{
    QStringList rows;
    const QAbstractItemModel *model = page.table()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        rows << model->index(row, 0).data().toString() + QLatin1Char('|') + model->index(row, 1).data().toString();
    return rows;
}

} // namespace

class TestCalendarPagesOrg : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    // Members are constructed in this order and destroyed in reverse, so both variables are in
    // place before the backend session starts and outlast it.
    vy::test::EnvGuard m_allowLocal { "VY_ALLOW_LOCAL_BACKEND", QByteArray("1") };
    vy::test::EnvGuard m_buildMode { "VY_ENV", std::nullopt };
    BackendSession m_backend;

    // The cast is unchecked. It holds because the context is asked for with WindowKind::Server,
    // the kind that comes with an AppContext.
    vy::AppContext &context() { return static_cast<vy::AppContext &>(m_env.context(WindowKind::Server)); }

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void pagesShowAndGuardTheOrganisationDatabase();
};

void TestCalendarPagesOrg::initTestCase()
{
    m_backend.stub().add_user(kMember.toStdString(), kPassword.toStdString(), "Участник", "Рога и копыта");
}

void TestCalendarPagesOrg::cleanup()
{
    // Runs after the test function even when a check made it return early, so the session, the
    // binding, the cached password and the settings do not reach whatever runs next.
    BackendSession::sign_out();
    context().unbind_org_db();
    context().clear_org_password_cache();
    m_backend.stub().clear_scripts();
    vy::test::clear_settings();
}

void TestCalendarPagesOrg::pagesShowAndGuardTheOrganisationDatabase()
{
    VY_REQUIRE_PG(pg);
    vy::test::PgSchema schema(pg, QStringLiteral("calpages"));
    // Has to be set before the sign-in below binds the database, so that the bind looks in the
    // schema seeded here. Declared after the schema, it is also released before it.
    vy::test::EnvGuard schema_env("VY_ORG_SCHEMA", schema.name().toUtf8());
    {
        // Seeding uses an engine of its own, disposed before the window exists, so the pages must
        // read the rows through the binding made at sign-in.
        const vy::db::EnginePtr engine = schema.owner_engine();
        vy::test::seed_projects(engine, { kNumber });
        vy::NoteModel notes { vy::db::SessionFactory(engine) };
        QCOMPARE(notes.add_note(kNoteDay, kNoteText), vy::NoteWriteStatus::Done);
        engine->dispose();
    }
    // The storage served here has the host, port, database and owner that go with the seeded
    // schema. It carries no password; the cache filled below supplies that.
    m_backend.serve_storage(Json { { "host", pg.host.toStdString() }, { "port", pg.port },
        { "dbname", pg.database.toStdString() }, { "user", pg.owner_user.toStdString() },
        { "tender_share_path", "/srv/tenders" } });
    context().cache_org_password(kOrgId, pg.owner_password); // a cached password: no prompt

    auto window = m_env.window(WindowKind::Server);
    auto *page = qobject_cast<vy::CalendarModuleWidget *>(window->calendar_widget());
    QVERIFY2(page, "the real factory builds the calendar page");
    auto *notes_page = qobject_cast<vy::NotesListPage *>(window->notes_list_widget());
    QVERIFY2(notes_page, "the real factory builds the notes page");
    window->resize(1200, 760);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    QVERIFY(BackendSession::sign_in(kMember, kPassword));
    QVERIFY(context().is_org_connected());
    QCOMPARE(context().workspace_session_factory->vy_db_role(), QStringLiteral("org"));
    vy::WorkspaceReloadController &cycle = window->reload_controller();
    // All three conditions are needed: a first load done, none running, and no timer waiting to
    // start another, which could replace the rows in the middle of the checks.
    QTRY_VERIFY_WITH_TIMEOUT(cycle.workspace_loaded_once() && !cycle.reload_in_progress()
            && !cycle.reload_timer()->isActive(),
        20000);

    // The calendar page: the project's row in the list and its sticker on its start day.
    QTRY_COMPARE_WITH_TIMEOUT(page->_project_rows().size(), 1, 20000);
    const vy::Project shown = page->_project_rows().first();
    QCOMPARE(shown.number, kNumber);
    QCOMPARE(page->project_list()->model()->rowCount(), 1);
    page->calendar()->setCurrentPage(2025, 3);
    QCOMPARE(numbers_on(page->calendar()->proj_by_start(), QDate(2025, 3, 3)), QStringList { kNumber });

    // The notes page: the organisation's note.
    window->show_notes_page();
    QCOMPARE(window->stack()->currentWidget(), notes_page);
    // Compares pointers: the page must hold the very store the context has after the bind, not one
    // from before it.
    QCOMPARE(notes_page->model(), context().calendar);
    QTRY_COMPARE_WITH_TIMEOUT(
        shown_notes(*notes_page), QStringList { QStringLiteral("2025-03-10|") + kNoteText }, 20000);
    notes_page->back_button()->click();
    QCOMPARE(window->stack()->currentWidget(), window->calendar_widget());

    // Deleting while the organisation database is down: refused, the project stays.
    vy::test::DatabaseOutage outage(context().org_engine);
    outage.go_down();
    QTest::qWait(600); // past the stores' half-second caches
    {
        vy::test::BoxAnswerer boxes;
        // One answer is enough: the first box asks the question and takes the yes, the second only
        // reports the error.
        boxes.answers = { true };
        page->_delete_project(shown);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 2, 20000);
        QCOMPARE(boxes.seen.value(0), QStringLiteral("Удалить проект|Удалить проект «%1»?").arg(kNumber));
        QCOMPARE(boxes.seen.value(1), QStringLiteral("Ошибка|Не удалось удалить проект"));
        // The busy mark must be cleared after a refusal too, or the project would stay locked
        // against another attempt.
        QTRY_VERIFY(!page->is_busy(QStringLiteral("delete"), shown.id));
    }
    QCOMPARE(page->_project_rows().size(), 1);
    QCOMPARE(page->project_list()->model()->rowCount(), 1);
    QCOMPARE(numbers_on(page->calendar()->proj_by_start(), QDate(2025, 3, 3)), QStringList { kNumber });

    outage.come_back();
    // The checks above read what the page holds in memory. This one asks the database again once
    // it is back, which shows that the row itself survived.
    QVERIFY(context().projects->get_project(shown.id));
}

QTEST_MAIN(TestCalendarPagesOrg)
#include "tst_calendar_pages_org.moc"
