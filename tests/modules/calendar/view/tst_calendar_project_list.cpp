/*
 * Exercises the calendar's project list through its model data, its signals and grabbed pixels,
 * and the loader that fills it from a workspace database. Widget cases build projects by hand and
 * push them with set_projects. Loading cases write projects through a store, run
 * CalendarProjectLoader::load and hand the result to apply_load, which fills the list or leaves
 * the shown rows as they are. Saved settings steer both the row texts and the sort, so a case
 * writes them before the fill or load that reads them, and init clears them between cases.
 */
#include "storage/engine.h"
#include "storage/session.h"
#include "modules/core/local_settings.h"
#include "box_answerer.h"
#include "database_outage.h"
#include "log_capture.h"
#include "modules/calendar/view/calendar_project_list_widget.h"
#include "modules/calendar/calendar_project_loader.h"
#include "modules/calendar/view/calendar_project_table_model.h"
#include "modules/contracts/contract_rules.h"
#include "modules/contracts/contracts_model.h"
#include "modules/project/project_labels.h"
#include "modules/project/project_model.h"
#include "test_support.h"
#include "workspace_test_support.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QBrush>
#include <QFont>
#include <QImage>
#include <QLocale>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

using namespace vy;

namespace {

// Sets the id, the number and a fixed name and city; the marks, dates and amounts keep Project's
// defaults, so a case states just the fields it is about.
Project project(qint64 id, const QString &number)
{
    Project p;
    p.id = id;
    p.number = number;
    p.name = QStringLiteral("Поставка медицинских изделий");
    p.city = QStringLiteral("Тверь");
    return p;
}

// Reads the number role instead of the display text, because the display text is a label that
// settings can change while the number identifies the row.
QStringList shown_numbers(const CalendarProjectListWidget &list)
{
    QStringList out;
    for (int r = 0; r < list.model()->rowCount(); ++r)
        out << list.model()->index(r, 0).data(CalendarProjectTableModel::ProjectNumberRole).toString();
    return out;
}

QPoint row_centre(const CalendarProjectListWidget &list, int row)
{
    return list.visualRect(list.model()->index(row, 0)).center();
}

} // namespace

// The calendar's project list: its rows, colours and signals, and the page's
// own load into it from a real workspace file.
class TestCalendarProjectList : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    // Numbers the database files, ws1.db first, so that no two workspaces of one run share rows.
    int m_files = 0;

    struct Workspace {
        db::EnginePtr engine;
        std::shared_ptr<ProjectModel> projects;
        std::shared_ptr<ContractsModel> contracts;
    };

    Workspace workspace()
    {
        Workspace w;
        w.engine = db::Engine::sqlite(m_sandbox.file(QStringLiteral("ws%1.db").arg(++m_files)));
        test::open_workspace(w.engine);
        w.projects = std::make_shared<ProjectModel>(db::SessionFactory(w.engine));
        w.contracts = std::make_shared<ContractsModel>(db::SessionFactory(w.engine));
        return w;
    }

private Q_SLOTS:
    // Runs once before the tests. The default locale reaches only QLocale objects made after this
    // call, and the fixed font keeps row heights and text widths from following the desktop's
    // settings.
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    }

    // Qt Test calls this before each test function, so the display name or sort saved by one case
    // does not reach the next.
    void init() { test::clear_settings(); }

    void modelPassesTheItemModelTester()
    {
        CalendarProjectTableModel model;
        // Attached while the model is still empty: the tester follows the model's signals, so the
        // fill, the removal, the refill and the clear below are checked as they happen, and a
        // breach fails the test.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.set_projects({ project(1, "01"), project(2, "02"), project(3, "03") });
        QCOMPARE(model.remove_projects(2, QString()), 1);
        // The second list holds ready row texts, one per project, and the model shows them in
        // place of the text built from the project.
        model.set_projects({ project(4, "04") }, { QStringLiteral("готовый текст") });
        QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("готовый текст"));
        model.clear();
        QCOMPARE(model.rowCount(), 0);
    }

    // One line per row, the text of the project's labels under one set of
    // overrides, as text and as tool tip; the project id under the user role.
    void rowsShowTheProjectLabels()
    {
        // Saved before the fill, so the list's texts and the overrides loaded below come from the
        // same settings. It concerns number 02, the second row.
        set_project_display_name(QStringLiteral("02"), QStringLiteral("Больница"));
        CalendarProjectListWidget list;
        // Uniform sizes let the view measure one row and use that for the rest, which holds only
        // while no text wraps to a second line.
        QVERIFY(list.uniformItemSizes());
        QVERIFY(!list.wordWrap());
        const QList<Project> given { project(1, "01"), project(2, "02"), Project() };
        list.set_projects(given);
        const LabelOverrides overrides = LabelOverrides::load();
        for (int r = 0; r < given.size(); ++r) {
            const QModelIndex index = list.model()->index(r, 0);
            QCOMPARE(index.data().toString(), build_project_list_row(given.at(r), overrides));
            QCOMPARE(index.data(Qt::ToolTipRole).toString(), index.data().toString());
            QCOMPARE(index.data(Qt::UserRole).toLongLong(), given.at(r).id);
        }
        // The loop would accept whatever build_project_list_row returns; this fixes the answer for
        // a project with no data as an empty text.
        QCOMPARE(list.model()->index(2, 0).data().toString(), QString());
        QCOMPARE(list.projects().size(), 3);
    }

    // A push of the list already shown does nothing; an equal list of
    // other data is a new fill.
    void unchangedPushDoesNothing()
    {
        CalendarProjectListWidget list;
        const QList<Project> pushed { project(1, "01"), project(2, "02") };
        list.set_projects(pushed);
        QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
        // Copying a QList shares its data block, so this is the data already shown.
        const QList<Project> same = pushed;
        list.set_projects(same);
        QCOMPARE(resets.count(), 0);
        // The range constructor allocates a block of its own: equal projects, different data,
        // hence one reset.
        list.set_projects(QList<Project>(pushed.begin(), pushed.end()));
        QCOMPARE(resets.count(), 1);
    }

    // Shipped colours win over expiring ones; an unmarked row keeps the
    // list's own, on screen as in the model.
    void rowColoursFollowTheContractMarks()
    {
        Project shipped = project(1, "01");
        shipped.fully_shipped_contract = true;
        shipped.expiring_soon = true;
        Project expiring = project(2, "02");
        expiring.expiring_soon = true;
        // False here and unset in the plain project: neither state may bring up the shipped
        // colours.
        expiring.fully_shipped_contract = false;
        Project plain = project(3, "03");

        CalendarProjectListWidget list;
        list.resize(300, 200);
        // The first row takes the focus frame; the colours are read below it.
        list.set_projects({ project(9, "09"), shipped, expiring, plain });
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        const QAbstractItemModel *model = list.model();
        QCOMPARE(model->index(1, 0).data(Qt::BackgroundRole).value<QBrush>().color(), QColor(SHIPPED_ROW_BG));
        QCOMPARE(model->index(1, 0).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(SHIPPED_ROW_TEXT));
        QCOMPARE(model->index(2, 0).data(Qt::BackgroundRole).value<QBrush>().color(), QColor(EXPIRING_ROW_BG));
        QCOMPARE(model->index(2, 0).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(EXPIRING_ROW_TEXT));
        // An invalid value makes the delegate fall back to the palette, which is what the last
        // pixel check compares with.
        QVERIFY(!model->index(3, 0).data(Qt::BackgroundRole).isValid());
        QVERIFY(!model->index(3, 0).data(Qt::ForegroundRole).isValid());

        // Grabbing the viewport, not the list with its frame, keeps image coordinates equal to
        // those of visualRect.
        const QImage shot = list.viewport()->grab().toImage();
        const auto pixel_at_row_end = [&](int row) {
            const QRect rect = list.visualRect(model->index(row, 0));
            return shot.pixelColor(rect.right() - 2, rect.center().y());
        };
        QCOMPARE(pixel_at_row_end(1), QColor(SHIPPED_ROW_BG));
        QCOMPARE(pixel_at_row_end(2), QColor(EXPIRING_ROW_BG));
        QCOMPARE(pixel_at_row_end(3), list.palette().color(QPalette::Base));
    }

    // The current row hands its project's dates to the month view; no
    // current row hands an empty map. A double click opens the project.
    void currentRowLightsItsDates()
    {
        Project dated = project(7, "0007");
        dated.start_date = QDate(2026, 3, 2);
        dated.application_deadline = QDate(2026, 3, 4);
        dated.submission_end = QDateTime(QDate(2026, 3, 5), QTime(9, 0), Qt::OffsetFromUTC, 3 * 3600);
        dated.tender_date = QDateTime(QDate(2026, 3, 12), QTime(10, 0), Qt::OffsetFromUTC, 3 * 3600);
        dated.tender_type = QStringLiteral("Электронный аукцион");
        CalendarProjectListWidget list;
        list.resize(300, 200);
        list.set_projects({ project(1, "0001"), dated });
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QSignalSpy current(&list, &CalendarProjectListWidget::currentProjectChanged);

        list.setCurrentIndex(list.model()->index(1, 0));
        QCOMPARE(current.count(), 1);
        const QVariantMap fields = current.takeFirst().at(0).toMap();
        QCOMPARE(fields.value("id").toLongLong(), 7);
        QCOMPARE(fields.value("start_date").toDate(), QDate(2026, 3, 2));
        QCOMPARE(fields.value("application_deadline").toDate(), QDate(2026, 3, 4));
        QCOMPARE(fields.value("submission_end").toDateTime(), dated.submission_end.toDateTime());
        QCOMPARE(fields.value("tender_date").toDateTime(), dated.tender_date.toDateTime());
        QCOMPARE(fields.value("tender_type").toString(), QStringLiteral("Электронный аукцион"));
        QCOMPARE(fields.value("number").toString(), QStringLiteral("0007"));
        QCOMPARE(fields.value("name").toString(), dated.name);

        list.setCurrentIndex(QModelIndex());
        QCOMPARE(current.count(), 1);
        QVERIFY(current.takeFirst().at(0).toMap().isEmpty());

        // A refill takes the current row away: its dates go dark too.
        list.setCurrentIndex(list.model()->index(1, 0));
        // Drops the signal of the selection just made, leaving only what the refill sends.
        current.clear();
        list.set_projects({ dated });
        QCOMPARE(current.count(), 1);
        QVERIFY(current.takeFirst().at(0).toMap().isEmpty());
        list.setCurrentIndex(list.model()->index(0, 0));
        current.clear();
        list.clear_projects();
        QCOMPARE(list.model()->rowCount(), 0);
        QCOMPARE(current.count(), 1);
        // The refill leaves no row current, so the id 7 opened below has to come from the index
        // that was clicked.
        list.set_projects({ project(1, "0001"), dated });

        QSignalSpy opened(&list, &CalendarProjectListWidget::projectActivated);
        Q_EMIT list.doubleClicked(list.model()->index(1, 0));
        QCOMPARE(opened.count(), 1);
        QCOMPARE(qvariant_cast<Project>(opened.at(0).at(0)).id, 7);
    }

    // The row under the pointer is announced once per row; leaving clears it.
    void hoverAnnouncesEachRowOnce()
    {
        CalendarProjectListWidget list;
        list.resize(300, 200);
        list.set_projects({ project(1, "0001"), project(2, "0002") });
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        // Also forgets the row last announced, and does so before the spy exists. With the real
        // pointer resting on row 0, the first move below could count as a repeat and the total
        // would be 1 instead of 2.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(list.viewport(), &leave); // whatever the pointer was over at showing
        QSignalSpy hovered(&list, &CalendarProjectListWidget::hoveredProjectChanged);
        const auto move_to = [&](QPoint pos) {
            QMouseEvent move(
                QEvent::MouseMove, pos, list.viewport()->mapToGlobal(pos), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(list.viewport(), &move);
        };
        move_to(row_centre(list, 0));
        // Five pixels to the right is still row 0, so three moves make two announcements.
        move_to(row_centre(list, 0) + QPoint(5, 0));
        move_to(row_centre(list, 1));
        QCOMPARE(hovered.count(), 2);
        QCOMPARE(hovered.at(0).at(0).toMap().value("id").toLongLong(), 1);
        QCOMPARE(hovered.at(1).at(0).toMap().value("id").toLongLong(), 2);
        QApplication::sendEvent(list.viewport(), &leave);
        QCOMPARE(hovered.count(), 3);
        QVERIFY(hovered.at(2).at(0).toMap().isEmpty());
    }

    void selectedProjectsInRowOrder()
    {
        CalendarProjectListWidget list;
        list.set_projects({ project(1, "01"), project(2, "02"), project(3, "03") });
        QVERIFY(list.selected_projects().isEmpty());
        list.setCurrentIndex(list.model()->index(1, 0));
        // Row 1 is current, then rows 2 and 0 are added in that order; the expected 01, 02, 03 is
        // therefore row order and not order of picking. Selecting through the selection model
        // leaves the current row at 1.
        list.selectionModel()->select(list.model()->index(2, 0), QItemSelectionModel::Select);
        list.selectionModel()->select(list.model()->index(0, 0), QItemSelectionModel::Select);
        QStringList picked;
        for (const Project &p : list.selected_projects())
            picked << p.number;
        QCOMPARE(picked, QStringList({ "01", "02", "03" }));
        // Clearing the selection leaves the current index in place, and with nothing selected one
        // project is still returned.
        list.clearSelection();
        QCOMPARE(list.selected_projects().size(), 1);
        QCOMPARE(list.remove_projects(0, QStringLiteral("02")), 1);
        QCOMPARE(shown_numbers(list), QStringList({ "01", "03" }));
    }

    // The page's load: the saved sort, the marks on its own copy of the
    // store's shared snapshot, the maps of the sorted list.
    void loadMarksACopyAndSorts()
    {
        Workspace w = workspace();
        w.projects->create_project({ { "number", "0001" }, { "name", "Поставка" }, { "nmck", "500,00" } });
        w.projects->create_project(
            { { "number", "0002" }, { "name", "Поставка" }, { "nmck", "1\u00a0234\u00a0567,89" } });
        w.projects->create_project(
            { { "number", "0003" }, { "name", "Поставка" }, { "nmck", "90" }, { "start_date", QDate(2026, 3, 2) } });
        // The flag asks for descending order. By value the amounts run 1234567.89, 500, 90, giving
        // 0002, 0001, 0003; compared as text, 90 would come first, so the order also proves that
        // the comma and the no-break spaces are parsed.
        set_calendar_project_sort(QStringLiteral("nmck"), true);

        CalendarProjectLoader loader(w.projects, w.contracts);
        const CalendarLoad load = loader.load();
        QVERIFY(load.loaded());
        QStringList order;
        for (const Project &p : load.projects) {
            order << p.number;
            QVERIFY(p.fully_shipped_contract.has_value());
        }
        QCOMPARE(order, QStringList({ "0002", "0001", "0003" }));
        QCOMPARE(load.maps.by_start.value(QDate(2026, 3, 2)).size(), 1);
        // Read after the load: marks written into the shared snapshot instead of the loader's copy
        // would be visible here to other readers of the store.
        const ProjectsSnapshot active = w.projects->get_active_projects();
        for (const Project &p : *active)
            QVERIFY(!p.fully_shipped_contract.has_value());

        CalendarProjectListWidget list;
        QVERIFY(list.apply_load(load));
        QCOMPARE(shown_numbers(list), order);
    }

    // An unreachable database is logged once and shows nothing; the rows
    // stay. Any other failure tells the user each time; the rows stay too.
    void loadFailures()
    {
        Workspace w = workspace();
        w.projects->create_project({ { "number", "0001" }, { "name", "Поставка" } });
        CalendarProjectLoader loader(w.projects, w.contracts);
        CalendarProjectListWidget list;
        QVERIFY(list.apply_load(loader.load()));

        // Stands ready before the failing loads: it records the message boxes, and an unanswered
        // modal box would hold up the test.
        test::BoxAnswerer boxes;
        {
            test::DatabaseOutage outage(w.engine);
            outage.go_down();
            QTest::qWait(600); // past the store's cache
            test::LogCapture log;
            for (int i = 0; i < 2; ++i) {
                const CalendarLoad load = loader.load();
                QCOMPARE(load.outcome, CalendarLoadOutcome::DatabaseUnavailable);
                QVERIFY(!list.apply_load(load));
            }
            int warnings = 0;
            for (const auto &r : log.records(spdlog::level::warn))
                warnings += r.message.startsWith(QStringLiteral("Calendar load_projects skipped; DB unavailable: "));
            QCOMPARE(warnings, 1);
            QVERIFY(loader.db_error_logged());
            outage.come_back();
        }
        QApplication::processEvents();
        QVERIFY(boxes.seen.isEmpty());
        QCOMPARE(shown_numbers(list), QStringList({ "0001" }));

        {
            // With the table gone the connection still works but the query fails, which has to
            // come out as Failed and not as DatabaseUnavailable.
            db::Session s(w.engine);
            s.exec(QStringLiteral("DROP TABLE projects"));
            s.commit();
        }
        QTest::qWait(600); // past the store's cache
        for (int i = 0; i < 2; ++i) {
            const CalendarLoad load = loader.load();
            QCOMPARE(load.outcome, CalendarLoadOutcome::Failed);
            QVERIFY(!list.apply_load(load));
        }
        QCOMPARE(boxes.seen,
            QStringList(
                { "Ошибка|Не удалось загрузить список проектов.", "Ошибка|Не удалось загрузить список проектов." }));
        QCOMPARE(shown_numbers(list), QStringList({ "0001" }));

        CalendarProjectLoader storeless;
        QCOMPARE(storeless.load().outcome, CalendarLoadOutcome::Failed);
    }

    // A server that does not answer at all, through the real driver.
    void unreachableServerIsUnavailable()
    {
        db::PostgresOptions options;
        options.host = QStringLiteral("127.0.0.1");
        // Nothing is expected to listen on this loopback port, so the connection attempt fails
        // without leaving the machine.
        options.port = 1;
        options.database = options.user = options.password = QStringLiteral("vy");
        const db::EnginePtr engine = db::Engine::postgres(options);
        CalendarProjectLoader loader(std::make_shared<ProjectModel>(db::SessionFactory(engine)), nullptr);
        test::LogCapture log;
        QCOMPARE(loader.load().outcome, CalendarLoadOutcome::DatabaseUnavailable);
        QVERIFY(log.contains(spdlog::level::warn, QStringLiteral("Calendar load_projects skipped; DB unavailable: ")));
    }

    void tenThousandProjectsWithBadValues()
    {
        QList<Project> many;
        // Every third project, starting with the first, has no number; every fifth has no
        // submission end and the others carry text that is not a date. The amount cannot be parsed
        // in any of them.
        for (int i = 0; i < 10000; ++i) {
            Project p;
            p.id = i + 1;
            if (i % 3)
                p.number = QString::number(i);
            p.submission_end = i % 5 ? QVariant(QStringLiteral("не дата")) : QVariant();
            p.nmck = QStringLiteral("??");
            many << p;
        }
        CalendarProjectListWidget list;
        list.resize(300, 400);
        list.set_projects(many);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        list.scrollToBottom();
        QApplication::processEvents();
        QCOMPARE(list.model()->rowCount(), 10000);
        // 9998 leaves a remainder of 2 when divided by 3 and keeps its number; 9999 divides
        // evenly, so the last row has no number and an empty text.
        QCOMPARE(list.model()->index(9998, 0).data().toString(), QStringLiteral("9998"));
        QCOMPARE(list.model()->index(9999, 0).data().toString(), QString());
    }
};

// The macro supplies main and the application object. The moc include after it is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestCalendarProjectList)
#include "tst_calendar_project_list.moc"
