// The month view: where its maps come from, when it repaints, and what its
// day cells look like on pixels. Runs with the Russian locale and DejaVu Sans
// 10 pt set before the application starts; geometry comes from QFontMetrics.

#include "month_view_test_support.h"
#include "paint_counter.h"
#include "app/app_context_local.h"
#include "storage/base.h"
#include "storage/session.h"
#include "modules/core/local_settings.h"
#include "database_outage.h"
#include "log/log.h"
#include "log_capture.h"
#include "modules/calendar/note_model.h"
#include "modules/calendar/view/calendar_widget.h"
#include "modules/project/project_model.h"
#include "test_support.h"
#include "workspace_test_support.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLocale>
#include <QTableView>
#include <QTest>
#include <memory>

using namespace vy;

using vy::test::PaintCounter;

namespace {

// In a grid that starts its weeks on Monday the six rows run from 23 February to 5 April, so the
// page also shows days of both neighbouring months.
const QDate kPage(2026, 3, 1); // March 2026 starts on a Sunday

// The id is padded with zeros to six digits behind a fixed prefix, so id 7 gives
// 0373200000126000007 and different ids give numbers that differ in their tail.
Project make_project(qint64 id, const QString &city = QStringLiteral("Казань"))
{
    Project p;
    p.id = id;
    p.number = QStringLiteral("0373200000126%1").arg(id, 6, 10, QLatin1Char('0'));
    // Without a city the project has no label base: its sticker shows only
    // the short tail of the number, leaving the sticker's right part bare.
    if (city.isEmpty())
        return p;
    p.city = city;
    p.customer_name = QStringLiteral("ГБУЗ Больница");
    p.name = QStringLiteral("Поставка изделий");
    return p;
}

QDateTime msk(const QDate &d, int hour)
{
    return QDateTime(d, QTime(hour, 0), Qt::OffsetFromUTC, 3 * 3600);
}

// Compares red, green and blue separately and ignores alpha. The default of 3 absorbs rounding in
// painted colours, wider values allow for antialiased edges, and 0 asks for the exact colour.
bool close_to(const QColor &a, const QColor &b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// Computes what a translucent colour leaves on an opaque one: each channel is under × (1 − a) +
// over × a, rounded, and the result is opaque. With alpha 140, a is about 0.549, so 255 under 100
// gives 115.0 + 54.9, that is 170. Layers have to be applied in the order they are painted.
QColor blend(const QColor &under, const QColor &over)
{
    const double a = over.alphaF();
    return QColor(int(std::lround(under.red() * (1 - a) + over.red() * a)),
        int(std::lround(under.green() * (1 - a) + over.green() * a)),
        int(std::lround(under.blue() * (1 - a) + over.blue() * a)));
}

// Height of the day number's line: the application's font family at 10 points. Both geometry
// helpers below start from it, so if the cell painter uses another size for the number, each
// sticker position computed here moves off the painted one.
int day_number_height()
{
    QFont f(QApplication::font().family());
    f.setPointSize(10);
    return QFontMetrics(f).height();
}

// Counts the rows of 16 px with 2 px between them that fit under the day number, leaving 4 px at
// the bottom. The last row needs no gap after it, hence the 2 added before dividing by 18. With a
// number height of 16 a cell of 100 has 100 − 24 − 4 = 72 left, and 74 / 18 gives 4 rows. A cell
// too low for the number gives 0, since 2 / 18 is 0.
int rows_for(const QRect &cell)
{
    const int h = day_number_height();
    return (std::max(0, cell.height() - (h + 8) - 4) + 2) / 18;
}

// Where the painter is expected to put a given row: 2 px in from both sides, 16 px high, 18 px
// from one row to the next. With a number height of 16, row 0 starts 24 px and row 1 starts 42 px
// below the cell's top. The row is not checked against rows_for; the low-cell test uses that to
// get the place of a mark beyond the cell.
QRect sticker_rect(const QRect &cell, int row)
{
    return QRect(cell.left() + 2, cell.top() + day_number_height() + 8 + 18 * row, cell.width() - 4, 16);
}

} // namespace

// A test typically makes a view, pushes maps or lets the view read a store, then compares the maps
// in force, the hit areas or single pixels. Cell rectangles come from the view; sticker places
// inside them are worked out by the helpers above, independently of the widget.
class TestCalendarWidget : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    QTemporaryDir m_dir;
    // Goes into the database file names, so that engines opened by different tests do not share a
    // file.
    int m_files = 0;

    // Page and today are set before show, so the first paint already has the fixed month and no
    // test depends on the real date. 18 March is a Wednesday that none of the pixel tests looks
    // at.
    std::unique_ptr<CalendarWidget> make_view(
        std::shared_ptr<NoteModel> notes = nullptr, AppContextBase *context = nullptr, QSize size = QSize(980, 700))
    {
        auto view = std::make_unique<CalendarWidget>(std::move(notes), nullptr, context);
        view->resize(size);
        view->setCurrentPage(kPage.year(), kPage.month());
        view->set_today(QDate(2026, 3, 18));
        view->show();
        // A view that was not exposed gives only a warning here, because QVERIFY returns without a
        // value and cannot be used in a function that returns one.
        if (!QTest::qWaitForWindowExposed(view.get()))
            qWarning("the month view was not exposed");
        return view;
    }

    // Pending events are handled first, so a resize or a push made just before is laid out in the
    // picture. The viewport is grabbed because cell_rect and the hit areas use its coordinates.
    QImage grab_cells(CalendarWidget &view)
    {
        QApplication::processEvents();
        return view.table_view()->viewport()->grab().toImage();
    }

    std::shared_ptr<NoteModel> note_store() { return test::fresh_note_store(QDir(m_dir.path()), m_files); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        log::init_logging(false, m_sandbox.file(QStringLiteral("logs")));
        set_data_directory(m_sandbox.file(QStringLiteral("data")));
        register_note_tables();
        // The expected positions and widths come from this font's metrics. If it is missing, a
        // failure here stops the run, since Qt Test skips the test functions when initTestCase
        // fails.
        QCOMPARE(QApplication::font().family(), QStringLiteral("DejaVu Sans"));
    }

    // ------------------------------------------------------------ data in

    void pushedMapsReadNothingSelfReadReadsTheStore()
    {
        AppContextLocal context;
        QVERIFY(context.projects);
        const auto created
            = context.projects->create_project({ { QStringLiteral("number"), QStringLiteral("0373200000126000077") },
                { QStringLiteral("start_date"), QDate(2026, 3, 4) },
                { QStringLiteral("tender_type"), QStringLiteral("Аукцион") } });
        QVERIFY(created);
        auto view = make_view(nullptr, &context);
        QVERIFY(view->proj_by_start().contains(QDate(2026, 3, 4)));

        // Pushed maps, even empty ones, replace the store's projects.
        view->set_projects({}, {}, {});
        QVERIFY(view->proj_by_start().isEmpty());
        // clear_highlights returns to reading the store.
        view->clear_highlights();
        view->refresh_highlights();
        QVERIFY(view->proj_by_start().contains(QDate(2026, 3, 4)));

        // Only a deadline map: the start map is empty, the submission-end map
        // comes from the deadline map's projects.
        Project p = make_project(5);
        // The submission end is on the 10th while the deadline map files the project under the
        // 9th; it has to turn up under its own date, not under the key.
        p.submission_end = msk(QDate(2026, 3, 10), 10);
        view->set_projects({}, { { QDate(2026, 3, 9), { p } } }, {});
        QVERIFY(view->proj_by_start().isEmpty());
        QCOMPARE(view->proj_by_submission_end().value(QDate(2026, 3, 10)).size(), 1);
        // A pushed submission-end map replaces dates, keeps the others.
        Project other = make_project(6);
        // The pushed map has just the 20th. The 10th stays from the push before, the 20th is
        // added.
        view->set_tender_dates({ { QDate(2026, 3, 20), { other } } }, {}, {});
        QCOMPARE(view->proj_by_submission_end().value(QDate(2026, 3, 10)).size(), 1);
        QCOMPARE(view->proj_by_submission_end().value(QDate(2026, 3, 20)).first()->id, 6);
    }

    // The five maps of one build, pushed at once, are in force as the two
    // pushes would put them, the submission-end map included: projects with
    // and without a start, a text submission end, one with none.
    void mapsOfOneBuildAsTheTwoPushes()
    {
        Project started = make_project(1);
        started.start_date = QDate(2026, 3, 2);
        started.submission_end = msk(QDate(2026, 3, 10), 10);
        Project unstarted = make_project(2);
        unstarted.start_date = std::nullopt;
        // The same day as the first project but eight hours later: both belong under 10 March,
        // which the last line of this test counts as 2.
        unstarted.submission_end = msk(QDate(2026, 3, 10), 18);
        unstarted.result_date = QDate(2026, 3, 16);
        Project as_text = make_project(3);
        as_text.submission_end = QStringLiteral("2026-03-12T09:00:00+03:00");
        Project undated = make_project(4);
        undated.start_date = std::nullopt;
        undated.submission_end = QVariant();
        undated.application_deadline = QDate(2026, 3, 20);
        const CalendarProjectMaps maps = build_proj_caches({ started, unstarted, as_text, undated });

        auto two_steps = make_view();
        two_steps->set_projects(maps.by_start, maps.by_deadline, maps.by_submission_end);
        two_steps->set_tender_dates(maps.by_submission_end, maps.by_auction, maps.by_result);
        auto at_once = make_view();
        at_once->set_project_maps(
            maps.by_start, maps.by_deadline, maps.by_submission_end, maps.by_auction, maps.by_result);
        // Reduces a map to the ids under each day, so the views are compared by project and by
        // order within a day.
        const auto ids_by_day = [](const ProjectDateMap &map) {
            QMap<QDate, QList<qint64>> out;
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                for (const Project &p : it.value())
                    out[it.key()] << p.id;
            return out;
        };
        QVERIFY(!at_once->proj_by_submission_end().isEmpty());
        QCOMPARE(ids_by_day(at_once->proj_by_submission_end()), ids_by_day(two_steps->proj_by_submission_end()));
        QCOMPARE(ids_by_day(at_once->proj_by_start()), ids_by_day(two_steps->proj_by_start()));
        QCOMPARE(ids_by_day(at_once->proj_by_deadline()), ids_by_day(two_steps->proj_by_deadline()));
        QCOMPARE(ids_by_day(at_once->proj_by_tender_date()), ids_by_day(two_steps->proj_by_tender_date()));
        QCOMPARE(ids_by_day(at_once->proj_by_result_date()), ids_by_day(two_steps->proj_by_result_date()));
        QCOMPARE(at_once->dateTextFormat(), two_steps->dateTextFormat());

        // A later push of one map still builds from what is in force.
        Project other = make_project(6);
        // The new day joins the days already in force; a view that had only stored the last push
        // would lose the two projects of the 10th.
        at_once->set_tender_dates({ { QDate(2026, 3, 25), { other } } }, {}, {});
        QCOMPARE(at_once->proj_by_submission_end().value(QDate(2026, 3, 25)).first()->id, 6);
        QCOMPARE(at_once->proj_by_submission_end().value(QDate(2026, 3, 10)).size(), 2);
    }

    // A reload bringing projects and notes pushes both at once: the view,
    // which read its notes from the store so far, reads none for the
    // projects' half and shows the pushed notes with the pushed projects.
    void projectsWithNotesReadNoNotesFromTheStore()
    {
        auto store = note_store();
        // Different days for the stored and the pushed note, so the map tells which source it came
        // from.
        const QDate stored(2026, 3, 5), pushed(2026, 3, 9);
        QCOMPARE(store->add_note(stored, QStringLiteral("из базы")), NoteWriteStatus::Done);
        auto view = make_view(store);
        QCOMPARE(view->notes_by_date().value(stored), QStringList { QStringLiteral("из базы") });

        Project p = make_project(7);
        p.start_date = QDate(2026, 3, 4);
        const CalendarProjectMaps maps = build_proj_caches({ p });
        const NoteDateMap notes { { pushed, { QStringLiteral("из загрузки") } } };
        // Without this a read could be answered from the store's cache and leave no trace in the
        // log, and the loop below would pass for the wrong reason.
        store->_invalidate_notes_cache();
        test::LogCapture log;
        view->set_project_maps_and_notes(
            maps.by_start, maps.by_deadline, maps.by_submission_end, maps.by_auction, maps.by_result, notes);
        // The text looked for is taken as the sign that the store read its notes; the capture
        // starts after the view's own first read.
        for (const auto &r : log.records())
            QVERIFY2(!r.message.contains(QStringLiteral("Получение всех заметок")), qPrintable(r.message));
        QCOMPARE(view->notes_by_date(), notes);
        QCOMPARE(view->proj_by_start().value(QDate(2026, 3, 4)).size(), 1);

        // The same notes pushed again by the notes' own step change nothing.
        view->set_notes(notes);
        QCOMPARE(view->notes_by_date(), notes);
    }

    void noContextWarnsAndShowsNoProjects()
    {
        // Made before the view, because the warning is logged while the view is being set up and
        // shown.
        test::LogCapture log;
        auto view = make_view();
        bool warned = false;
        for (const auto &r : log.records(spdlog::level::warn))
            warned |= r.message.contains(QStringLiteral("Контекст приложения не задан — проекты не загружены"));
        QVERIFY(warned);
        QVERIFY(view->proj_by_start().isEmpty());
    }

    void failedReadBacksOffThirtySeconds()
    {
        AppContextLocal context;
        const auto engine = db::Engine::sqlite(m_dir.filePath(QStringLiteral("projects_%1.db").arg(++m_files)));
        test::open_workspace(engine);
        test::DatabaseOutage outage(engine);
        // The outage is tied to this engine, so the context's store is replaced by one built on
        // it; the project is written while the database is still up.
        context.projects = std::make_shared<ProjectModel>(db::SessionFactory(engine));
        QVERIFY(context.projects->create_project({ { QStringLiteral("number"), QStringLiteral("0373200000126000088") },
            { QStringLiteral("start_date"), QDate(2026, 3, 5) },
            { QStringLiteral("tender_type"), QStringLiteral("Аукцион") } }));

        // Drives only the view's back-off; the store's cache runs on real time, hence the separate
        // waits. The failed read falls at 1,001,000 ms. The second refresh comes at 1,030,000, 29
        // s later, and is held back; the third comes at 1,031,500, 30.5 s later, and reads again.
        test::ManualClock clock(1'000'000);
        auto view = make_view(nullptr, &context);
        view->set_clock([&clock] { return clock.nowMs(); });
        QVERIFY(view->proj_by_start().contains(QDate(2026, 3, 5)));

        outage.go_down();
        const auto failures = [](const test::LogCapture &log) {
            int n = 0;
            for (const auto &r : log.records(spdlog::level::err))
                n += r.message.contains(QStringLiteral("Не удалось загрузить проекты из контекста")) ? 1 : 0;
            return n;
        };
        test::LogCapture log;
        clock.advanceMs(1000);
        QTest::qWait(600); // past the store's own 0.5 s cache
        view->refresh_highlights();
        QCOMPARE(failures(log), 1);
        QVERIFY(view->proj_by_start().contains(QDate(2026, 3, 5))); // the maps in force stay

        clock.advanceMs(29'000);
        // Waits out the cache again, so that the unchanged count is due to the back-off and not to
        // a cached answer.
        QTest::qWait(600);
        view->refresh_highlights();
        QCOMPARE(failures(log), 1); // within 30 s: no read

        clock.advanceMs(1'500);
        view->refresh_highlights();
        QCOMPARE(failures(log), 2); // the first refresh after 30 s reads again
        QVERIFY(view->proj_by_start().contains(QDate(2026, 3, 5)));
    }

    void signatureKeysOnIdentityOfTheData()
    {
        auto view = make_view();
        PaintCounter paints(view->table_view()->viewport());
        // Kept in variables so that the second push hands over the very same data and not an equal
        // copy.
        ProjectDateMap starts { { QDate(2026, 3, 4), { make_project(1), make_project(2) } } };
        NoteDateMap notes { { QDate(2026, 3, 4), { QStringLiteral("a") } } };
        view->set_projects(starts, {}, {});
        view->set_tender_dates({}, {}, {});
        view->set_notes(notes);
        QTest::qWait(50);
        const int after_first = paints.count;
        QVERIFY(after_first > 0);

        // The same maps again (a reload cycle's unchanged push): nothing painted.
        view->set_projects(starts, {}, {});
        view->set_tender_dates({}, {}, {});
        view->set_notes(notes);
        view->update_more_buttons();
        QTest::qWait(50);
        QCOMPARE(paints.count, after_first);

        // Equal data in new objects is new data.
        ProjectDateMap rebuilt { { QDate(2026, 3, 4), { make_project(1), make_project(2) } } };
        view->set_projects(rebuilt, {}, {});
        QTest::qWait(50);
        QVERIFY(paints.count > after_first);
    }

    void setNotesMergesOneDaysKeys()
    {
        auto view = make_view();
        const QDate day(2026, 3, 6);
        // A QDate and a QDateTime of the same day end up under one key, with their notes in the
        // order given: 1 + 2 = 3 notes. The third key is text; it is left out even though it
        // spells the same date.
        view->set_notes_entries({ { QVariant(day), { QStringLiteral("первая") } },
            { QVariant(QDateTime(day, QTime(15, 0))), { QStringLiteral("вторая"), QStringLiteral("третья") } },
            { QVariant(QStringLiteral("2026-03-06")), { QStringLiteral("текст не дата") } } });
        QCOMPARE(view->notes_by_date().size(), 1);
        QCOMPARE(view->notes_by_date().value(day),
            QStringList({ QStringLiteral("первая"), QStringLiteral("вторая"), QStringLiteral("третья") }));
    }

    void notesChangedDropsEmptiedDays()
    {
        auto store = note_store();
        const QDate a(2026, 3, 2), b(2026, 3, 3);
        QCOMPARE(store->add_note(a, QStringLiteral("x")), NoteWriteStatus::Done);
        QCOMPARE(store->add_note(b, QStringLiteral("y")), NoteWriteStatus::Done);
        auto view = make_view(store);
        QCOMPARE(view->notes_by_date().size(), 2);

        // Pushed notes give way to the store on every notesChanged.
        view->set_notes({ { a, { QStringLiteral("pushed") } } });
        QCOMPARE(store->delete_note(a, QStringLiteral("x")), NoteWriteStatus::Done);
        // Only day a is named, yet day b, absent from the pushed map, is expected back, so the
        // view must not limit itself to patching the named day.
        Q_EMIT view->notesChanged(QSet<QDate> { a });
        QVERIFY(!view->notes_by_date().contains(a));
        QCOMPARE(view->notes_by_date().value(b), QStringList { QStringLiteral("y") });

        // An empty set counts as "any date".
        QCOMPARE(store->add_note(a, QStringLiteral("z")), NoteWriteStatus::Done);
        QTest::qWait(600);
        Q_EMIT view->notesChanged(QSet<QDate> {});
        QCOMPARE(view->notes_by_date().value(a), QStringList { QStringLiteral("z") });
    }

    void jumpShowsTheMonthAndHighlights()
    {
        auto view = make_view();
        Project p = make_project(9);
        // With no start date the jump falls to the submission end: it selects 12 May, not 11 May,
        // under which the deadline map files the project.
        p.start_date.reset();
        p.submission_end = msk(QDate(2026, 5, 12), 9);
        view->set_projects({}, { { QDate(2026, 5, 11), { p } } }, {});
        view->jump_to_project_date(p);
        QCOMPARE(view->monthShown(), 5);
        QCOMPARE(view->page_month(), 5);
        QCOMPARE(view->selectedDate(), QDate(2026, 5, 12));
        QVERIFY(view->highlight_active());
        // Brackets the default duration: the highlight is still on after 1.2 s and has to be off
        // within a further second.
        QTest::qWait(1200);
        QVERIFY(view->highlight_active());
        QTRY_VERIFY_WITH_TIMEOUT(!view->highlight_active(), 1000);

        // No usable date: only a log line.
        test::LogCapture log;
        Project none = make_project(10);
        none.start_date.reset();
        view->jump_to_project_date(none);
        QCOMPARE(view->monthShown(), 5);
        QVERIFY(!view->highlight_active());
        bool logged = false;
        for (const auto &r : log.records(spdlog::level::info))
            logged |= r.message == QStringLiteral("jump_to_project_date — нет валидной даты для перехода");
        QVERIFY(logged);

        // A negative duration highlights for 0 ms.
        view->set_temporary_highlight(p, -5);
        QTRY_VERIFY_WITH_TIMEOUT(!view->highlight_active(), 200);
    }

    void databaseChangeKeepsTheMonth()
    {
        auto view = make_view(note_store());
        view->setCurrentPage(2025, 11);
        view->set_projects({ { QDate(2025, 11, 3), { make_project(1) } } }, {}, {});
        const auto engine = db::Engine::sqlite(m_dir.filePath(QStringLiteral("other_%1.db").arg(++m_files)));
        db::Base::create_all(engine);
        const auto old_store = view->note_model();
        view->on_database_changed(db::SessionFactory(engine));
        QCOMPARE(view->yearShown(), 2025);
        QCOMPARE(view->monthShown(), 11);
        QCOMPARE(view->page_year(), 2025);
        QCOMPARE(view->page_month(), 11);
        QVERIFY(view->note_model() && view->note_model() != old_store);
        QVERIFY(view->proj_by_start().isEmpty()); // pushed maps are dropped

        // This month's numbers in the normal colour, the neighbours' muted.
        const QImage img = grab_cells(*view);
        // Looks through the strip of the day number for one pixel near the given colour.
        // Antialiased digits have few pixels of the pure colour, so a single hit within 8 is
        // enough.
        const auto has_colour = [&](const QRect &cell, const QColor &c) {
            const QRect box(cell.left(), cell.top() + 2, cell.width(), day_number_height());
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    if (close_to(img.pixelColor(x, y), c, 8))
                        return true;
            return false;
        };
        QVERIFY(has_colour(view->cell_rect(QDate(2025, 11, 12)), CalendarWidget::TEXT_MAIN));
        // November 2025 begins on a Saturday, so the first row starts with 27 October, a
        // neighbour's day. The negative check after it shows that the muted number has no pixels
        // in the normal colour.
        QVERIFY(has_colour(view->cell_rect(QDate(2025, 10, 27)), CalendarWidget::TEXT_MUTED));
        QVERIFY(!has_colour(view->cell_rect(QDate(2025, 10, 27)), CalendarWidget::TEXT_MAIN));
    }

    // ------------------------------------------------------------ painting

    void rowsFromTheFontHeight_data()
    {
        QTest::addColumn<int>("extra");
        QTest::newRow("as many items as rows") << 0;
        QTest::newRow("one more than fits") << 1;
    }

    void rowsFromTheFontHeight()
    {
        QFETCH(int, extra);
        auto view = make_view();
        const QDate day(2026, 3, 11);
        const QRect cell = view->cell_rect(day);
        QVERIFY(cell.isValid());
        const int rows = rows_for(cell);
        QVERIFY2(rows >= 2, "the 980 x 700 view has room for at least two rows");
        QList<Project> starts;
        for (int i = 0; i < rows + extra; ++i)
            starts << make_project(100 + i, QString());
        view->set_projects({ { day, shared_projects(starts) } }, {}, {});
        const QImage img = grab_cells(*view);
        // When one item is too many, the mark takes the last row and stands for the item displaced
        // as well. With 3 rows and 4 items, 2 stickers are shown and the mark counts 4 − 2 = 2.
        const int shown = extra ? rows - 1 : rows;
        QCOMPARE(view->start_bar_areas().value(day).size(), shown);
        for (int i = 0; i < shown; ++i) {
            const QRect s = sticker_rect(cell, i);
            QCOMPARE(view->start_bar_areas().value(day).at(i).first, s);
            // Without a city the label is short, so this spot near the right end shows the
            // sticker's plain fill; the next check reads the border at the left.
            QVERIFY(close_to(img.pixelColor(s.right() - 4, s.center().y()), CalendarWidget::START_BG));
            QVERIFY(close_to(img.pixelColor(s.left() + 1, s.center().y()), CalendarWidget::START_BORDER, 20));
        }
        if (extra) {
            const QRect mark = sticker_rect(cell, rows - 1);
            QCOMPARE(view->more_hit_areas().value(day), qMakePair(mark, 2));
            QVERIFY(close_to(img.pixelColor(mark.right() - 4, mark.center().y()), CalendarWidget::PROJ_PRIMARY_LIGHT));
        } else {
            QVERIFY(!view->more_hit_areas().contains(day));
        }
    }

    void moreMarkAloneInALowCell_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("items");
        QTest::newRow("one row, two items: the mark alone") << 1 << 2;
        QTest::newRow("no row, one item: the mark past the cell") << 0 << 1;
    }

    void moreMarkAloneInALowCell()
    {
        QFETCH(int, rows);
        QFETCH(int, items);
        // Find a height whose cells hold exactly that many rows.
        auto view = make_view();
        const QDate day(2026, 3, 11);
        int found = -1;
        // The height that gives the wanted row count depends on the font, so it is searched for.
        // Steps of 2 px are shared by the grid's rows and change a cell by less than the 18 px of
        // one sticker row, so no count is jumped over.
        for (int h = 700; h >= 120; h -= 2) {
            view->resize(980, h);
            QApplication::processEvents();
            found = rows_for(view->cell_rect(day));
            if (found == rows)
                break;
        }
        QCOMPARE(found, rows);
        ProjectDateMap starts, deadlines;
        starts[day] = { make_project(1) };
        if (items > 1)
            deadlines[day] = { make_project(2) };
        view->set_projects(starts, deadlines, {});
        const QImage img = grab_cells(*view);
        const QRect cell = view->cell_rect(day);
        QVERIFY(view->start_bar_areas().value(day).isEmpty());
        QVERIFY(view->deadline_bar_areas().value(day).isEmpty());
        const QRect mark = sticker_rect(cell, 0);
        // The mark counts the items it stands for: with no sticker drawn that is both items in the
        // first case and the single one in the second.
        QCOMPARE(view->more_hit_areas().value(day), qMakePair(mark, items));
        // With no row free the mark starts where row 0 would be and may reach below the picture.
        // Its colour is read only when the picture holds it; otherwise its position past the cell
        // is checked.
        if (mark.bottom() < img.height())
            QVERIFY(close_to(img.pixelColor(mark.right() - 3, mark.top() + 3), CalendarWidget::PROJ_PRIMARY_LIGHT));
        else
            QVERIFY(mark.bottom() > cell.bottom());
    }

    void hoverMovesInsideOneStickerPaintNothing()
    {
        auto view = make_view();
        const QDate day(2026, 3, 11);
        const Project a = make_project(1), b = make_project(2);
        view->set_projects({ { day, { a, b } } }, {}, {});
        QTest::qWait(50);
        PaintCounter paints(view->table_view()->viewport());
        view->_apply_hover(a, true);
        QTest::qWait(50);
        const int after_first = paints.count;
        QVERIFY(after_first > 0);
        for (int i = 0; i < 5; ++i)
            view->_apply_hover(a, true);
        QTest::qWait(50);
        QCOMPARE(paints.count, after_first);
        view->_apply_hover(b, true);
        QTest::qWait(50);
        QVERIFY(paints.count > after_first);
        QVERIFY(!view->hover_from_outside());
        // A hover from the list is not ended by the cursor's own end of hover
        // (the interaction layer checks hover_from_outside()), but a sticker
        // under the cursor replaces it.
        view->set_hover_from_project_dict(a);
        QVERIFY(view->hover_from_outside());
        view->_apply_hover(b, true);
        QVERIFY(!view->hover_from_outside());
    }

    void startsThenDeadlines()
    {
        auto view = make_view();
        const QDate day(2026, 3, 12);
        // Three projects for one day, none with a city, so that the pixel near the right end shows
        // each sticker's fill. The deadline has to follow both starts, in row 2.
        view->set_projects({ { day, { make_project(1, QString()), make_project(2, QString()) } } },
            { { day, { make_project(3, QString()) } } }, {});
        const QImage img = grab_cells(*view);
        const QRect cell = view->cell_rect(day);
        const QColor expected[] = { CalendarWidget::START_BG, CalendarWidget::START_BG, CalendarWidget::DEADLINE_BG };
        for (int i = 0; i < 3; ++i) {
            const QRect s = sticker_rect(cell, i);
            QVERIFY2(
                close_to(img.pixelColor(s.right() - 4, s.center().y()), expected[i]), qPrintable(QString::number(i)));
        }
    }

    void weekendTintsExceptOnStartAndDeadlineDays_data()
    {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("plain Saturday") << QDate(2026, 3, 7) << QString() << CalendarWidget::SATURDAY_BG;
        QTest::newRow("plain Sunday") << QDate(2026, 3, 8) << QString() << CalendarWidget::SUNDAY_BG;
        QTest::newRow("Saturday with a start") << QDate(2026, 3, 14) << "start" << CalendarWidget::DAY_BG;
        QTest::newRow("Sunday with a deadline") << QDate(2026, 3, 15) << "deadline" << CalendarWidget::DAY_BG;
        QTest::newRow("weekday") << QDate(2026, 3, 10) << QString() << CalendarWidget::DAY_BG;
    }

    void weekendTintsExceptOnStartAndDeadlineDays()
    {
        QFETCH(QDate, day);
        QFETCH(QString, entry);
        QFETCH(QColor, expected);
        auto view = make_view();
        ProjectDateMap starts, deadlines;
        if (entry == QLatin1String("start"))
            starts[day] = { make_project(1) };
        if (entry == QLatin1String("deadline"))
            deadlines[day] = { make_project(1) };
        view->set_projects(starts, deadlines, {});
        const QImage img = grab_cells(*view);
        const QRect cell = view->cell_rect(day);
        // Read in the bottom right corner, below the only sticker, and with tolerance 0 because
        // the tints may be close to the plain background.
        QVERIFY(close_to(img.pixelColor(cell.right() - 3, cell.bottom() - 3), expected, 0));
    }

    void labelFitting_data()
    {
        // Widths are measured with the sticker font, the application's family at 9 points, so each
        // row lands in its intended branch; labelFitting has to use the same font.
        QFont f(QApplication::font().family());
        f.setPointSize(9);
        const QFontMetrics fm(f);
        const QString base = QStringLiteral("Больница Казань");
        const QString tail = QStringLiteral("1234");
        const int full = fm.horizontalAdvance(base + QStringLiteral("_") + tail);
        const int suffix = fm.horizontalAdvance(QStringLiteral("_") + tail);
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("tail");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("expected");
        QTest::newRow("whole label fits") << base << tail << full << base + QStringLiteral("_1234");
        // Room for the suffix, for five letters with an ellipsis, and one pixel to spare. The base
        // gets narrow − suffix pixels, the tail stays whole.
        const int narrow = suffix + fm.horizontalAdvance(QStringLiteral("Больн…")) + 1;
        QTest::newRow("base shortened, tail whole")
            << base << tail << narrow
            << fm.elidedText(base, Qt::ElideRight, narrow - suffix).trimmed() + QStringLiteral("_1234");
        // One pixel less than the underscore and tail need: the base and the underscore go, and
        // eliding on the left keeps the last digits.
        QTest::newRow("tail alone, elided left")
            << base << tail << suffix - 1 << fm.elidedText(tail, Qt::ElideLeft, suffix - 1);
        QTest::newRow("no tail: base elided right")
            << base << QString() << 40 << fm.elidedText(base, Qt::ElideRight, 40);
        QTest::newRow("no base: tail") << QStringLiteral("  ") << tail << 200 << tail;
        // A single pixel is left for the base, too little for an ellipsis; three plain dots then
        // stand in for it.
        QTest::newRow("base shortened to nothing") << base << tail << suffix + 1 << QStringLiteral("..._1234");
        QTest::newRow("no width") << base << tail << 0 << QString();
    }

    void labelFitting()
    {
        QFETCH(QString, base);
        QFETCH(QString, tail);
        QFETCH(int, width);
        QFETCH(QString, expected);
        QFont f(QApplication::font().family());
        f.setPointSize(9);
        QCOMPARE(_fit_sticker_label(base, tail, QFontMetrics(f), width), expected);
    }

    void notesBadgeSizeAndCount()
    {
        auto view = make_view();
        const QDate day(2026, 3, 10);
        view->set_notes({ { day, { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") } } });
        QImage img = grab_cells(*view);
        const QRect cell = view->cell_rect(day);
        const int side = std::min(cell.width(), cell.height());
        // The badge takes 0.3 of the shorter cell side, but at least 10 px, and its count sits in
        // a box of 0.75 of that. A side of 100 gives a badge of 30 and a box of 22; under hover
        // the factor is 0.4, which makes 40.
        const int s = std::max(10, int(0.3 * side));
        QVERIFY(close_to(img.pixelColor(cell.left() + s - 3, cell.top() + 1), CalendarWidget::BADGE_BG, 10));
        QVERIFY(!close_to(img.pixelColor(cell.left() + s + 2, cell.top() + 1), CalendarWidget::BADGE_BG, 40));
        // The count in white in its box.
        int white = 0;
        const int box = int(s * 0.75);
        for (int y = cell.top() + 1; y < cell.top() + 1 + box; ++y)
            for (int x = cell.left() + 2; x < cell.left() + 2 + box; ++x)
                white += close_to(img.pixelColor(x, y), Qt::white, 30) ? 1 : 0;
        // Antialiasing leaves few near-white pixels in a digit, so a handful is taken as proof
        // that the count is drawn.
        QVERIFY(white > 3);

        view->set_hover_badge_date(day);
        img = grab_cells(*view);
        const int hs = std::max(10, int(0.4 * side));
        QVERIFY(close_to(img.pixelColor(cell.left() + hs - 4, cell.top() + 2), CalendarWidget::BADGE_HOVER_BG, 10));
        // In a very small cell, say with a side of 20, both sizes would be the floor of 10 and the
        // hover check would show nothing; this makes sure they differ.
        QVERIFY(hs > s + 2);
    }

    void todayInANeighbouringMonth()
    {
        auto view = make_view();
        const QDate today(2026, 4, 2); // shown in the last row of March 2026
        view->set_today(today);
        const QImage img = grab_cells(*view);
        const QRect cell = view->cell_rect(today);
        QVERIFY(cell.isValid());
        QVERIFY(close_to(img.pixelColor(cell.left() + 1, cell.center().y()), CalendarWidget::TODAY_BORDER, 10));
        QVERIFY(close_to(img.pixelColor(cell.center().x(), cell.bottom() - 1), CalendarWidget::TODAY_BORDER, 10));
        bool muted = false, blue_number = false;
        // Leaves out the outer pixels of the cell, because the frame has the very colour that the
        // number must not have.
        for (int y = cell.top() + 3; y < cell.top() + 2 + day_number_height(); ++y)
            for (int x = cell.left() + 4; x < cell.right() - 4; ++x) {
                muted |= close_to(img.pixelColor(x, y), CalendarWidget::TEXT_MUTED, 6);
                blue_number |= close_to(img.pixelColor(x, y), CalendarWidget::TODAY_BORDER, 10);
            }
        QVERIFY(muted);
        QVERIFY(!blue_number);
    }

    void hoveredTimeline()
    {
        auto view = make_view();
        Project p = make_project(42);
        // Gives the kinds of date a day each: start on the 3rd, deadline on the 9th, submission
        // end on the 10th, procedure on the 12th, result on the 17th. The pixels read below can
        // then be told apart by what is painted on that day.
        p.start_date = QDate(2026, 3, 3);
        p.submission_end = msk(QDate(2026, 3, 10), 10); // deadline Monday the 9th
        p.tender_date = msk(QDate(2026, 3, 12), 11);
        p.result_date = QDate(2026, 3, 17);
        p.contract_security = QStringLiteral("1500000");
        const CalendarProjectMaps maps = build_proj_caches({ p });
        view->set_projects(maps.by_start, maps.by_deadline, maps.by_submission_end);
        view->set_tender_dates(maps.by_submission_end, maps.by_auction, maps.by_result);
        // Another project's sticker on the result day, covered by the overlay.
        QCOMPARE(view->_tender_overlay_payload(p),
            QStringList({ QStringLiteral("Проведение процедуры"), build_project_sticker_caption(p, LabelOverrides()),
                QStringLiteral("12.03.2026 • 11:00") }));
        QCOMPARE(view->_result_overlay_lines(p),
            QStringList({ QStringLiteral("Подведение итогов"), QStringLiteral("Поставка изделий"),
                QStringLiteral("17.03.2026"), QStringLiteral("1 500 000") }));
        QCOMPARE(view->_submission_end_lines(p).first(), QStringLiteral("Окончание подачи заявок"));
        QCOMPARE(view->_submission_end_lines(p).last(), QStringLiteral("10.03.2026 10:00"));

        view->_apply_hover(p, true);
        QImage img = grab_cells(*view);
        const auto at_corner = [&](const QDate &d) {
            const QRect c = view->cell_rect(d);
            return img.pixelColor(c.right() - 4, c.bottom() - 8);
        };
        const QColor veil = blend(CalendarWidget::DAY_BG, CalendarWidget::VEIL);
        QColor range = CalendarWidget::PROJ_PRIMARY_LIGHT;
        range.setAlpha(140);
        // Procedure day: its frame, no veil.
        const QRect tender = view->cell_rect(QDate(2026, 3, 12));
        QVERIFY(close_to(img.pixelColor(tender.left() + 1, tender.center().y()), CalendarWidget::PROJ_PRIMARY, 10));
        QVERIFY(view->tender_bar_areas().contains(QDate(2026, 3, 12)));
        // Start day unveiled (with its green frame), a day in range veiled over the range fill.
        QVERIFY(close_to(at_corner(QDate(2026, 3, 3)), CalendarWidget::DAY_BG, 0));
        const QRect start = view->cell_rect(QDate(2026, 3, 3));
        QVERIFY(close_to(img.pixelColor(start.left() + 1, start.bottom() - 8), CalendarWidget::START_BORDER, 10));
        // The order of layers matters: the range fill goes on the background first, the veil on
        // top of both.
        QVERIFY(
            close_to(at_corner(QDate(2026, 3, 5)), blend(blend(CalendarWidget::DAY_BG, range), CalendarWidget::VEIL)));
        QVERIFY(close_to(at_corner(QDate(2026, 3, 20)), veil));
        // Result day: the purple overlay, unveiled.
        QVERIFY(close_to(at_corner(QDate(2026, 3, 17)), CalendarWidget::RESULT_OVERLAY_BG));
        // Submission end on the 10th, an empty day: the light-blue box under the veil.
        const QRect box = view->cell_rect(QDate(2026, 3, 10));
        QVERIFY(close_to(img.pixelColor(box.right() - 6, box.bottom() - 8),
            blend(CalendarWidget::PROJ_PRIMARY_LIGHT, CalendarWidget::VEIL)));
        bool box_text = false;
        // Starts below the day number, so that its dark pixels are not mistaken for the box's
        // text.
        for (int y = box.top() + day_number_height() + 4; y < box.bottom() - 6; ++y)
            for (int x = box.left() + 4; x < box.right() - 4; ++x)
                box_text |= img.pixelColor(x, y).lightness() < 120;
        QVERIFY(box_text);

        // The same hover from the project list: no veil anywhere.
        view->_apply_hover(std::nullopt, true);
        view->set_hover_from_project_dict(p);
        img = grab_cells(*view);
        // 20 March lies outside the timeline and showed the veil before; now it has to be the
        // exact background, while the result day keeps its overlay.
        QVERIFY(close_to(at_corner(QDate(2026, 3, 20)), CalendarWidget::DAY_BG, 0));
        QVERIFY(close_to(at_corner(QDate(2026, 3, 17)), CalendarWidget::RESULT_OVERLAY_BG));
        view->set_hover_from_project_dict(std::nullopt);
        img = grab_cells(*view);
        QVERIFY(close_to(at_corner(QDate(2026, 3, 20)), CalendarWidget::DAY_BG, 0));
        QVERIFY(!view->project_hover_active());
    }

    void highlightGlow()
    {
        auto view = make_view();
        const QDate day(2026, 3, 11);
        Project p = make_project(7, QString());
        view->set_projects({ { day, { p } } }, {}, {});
        const QRect s = sticker_rect(view->cell_rect(day), 0);
        QImage img = grab_cells(*view);
        QVERIFY(close_to(img.pixelColor(s.right() - 4, s.center().y()), CalendarWidget::START_BG, 2));
        // A pixel just above the sticker, taken before the highlight, to show afterwards that the
        // glow reaches outside the sticker and leaves nothing behind.
        const QColor outside = img.pixelColor(s.center().x(), s.top() - 1);

        // The picture has to be taken while the 300 ms are running, so the grab follows at once.
        view->set_temporary_highlight(p, 300);
        img = grab_cells(*view);
        QVERIFY(close_to(img.pixelColor(s.right() - 4, s.center().y()), CalendarWidget::START_BG.lighter(120), 1));
        QVERIFY(!close_to(img.pixelColor(s.center().x(), s.top() - 1), outside, 10));

        QTRY_VERIFY_WITH_TIMEOUT(!view->highlight_active(), 2000);
        img = grab_cells(*view);
        QVERIFY(close_to(img.pixelColor(s.right() - 4, s.center().y()), CalendarWidget::START_BG, 2));
        QVERIFY(close_to(img.pixelColor(s.center().x(), s.top() - 1), outside, 0));
    }
};

VY_MONTH_VIEW_TEST_MAIN(TestCalendarWidget)

#include "tst_calendar_widget.moc"
