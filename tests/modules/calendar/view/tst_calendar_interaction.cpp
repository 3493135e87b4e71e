// The month view under the mouse: hover hit rules, the "Ещё N" popup, the two
// menus, turning the page, the double clicks, the per-date project actions and
// the popup's placement. Runs with the Russian locale and DejaVu Sans 10 pt
// set first; events go to the viewport at the areas the view records.

#include "month_view_test_support.h"
#include "paint_counter.h"
#include "storage/base.h"
#include "modules/core/local_settings.h"
#include "box_answerer.h"
#include "log/log.h"
#include "log_capture.h"
#include "modules/calendar/note_model.h"
#include "modules/calendar/view/calendar_widget.h"
#include "modules/calendar/view/date_projects_dialog.h"
#include "modules/calendar/view/projects_popup.h"
#include "modal_script.h"
#include "modules/project/view/project_info_dialog.h"
#include "modules/project/view/project_rename_dialog.h"
#include "test_support.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace vy;

using vy::test::PaintCounter;

namespace {

// The page the view is turned to. Tests take dates from it, so cell_rect finds them on screen.
const QDate kPage(2026, 3, 1);
const QDate kBusy(2026, 3, 11); // a Wednesday in the middle of the page

// The id is padded to six digits, so id 7 ends the number in 000007 and each id gives a different
// number. The start date is always kBusy, even for projects a test files under another day,
// because the view places them by map key.
Project make_project(qint64 id)
{
    Project p;
    p.id = id;
    p.number = QStringLiteral("0373200000126%1").arg(id, 6, 10, QLatin1Char('0'));
    p.city = QStringLiteral("Казань");
    p.customer_name = QStringLiteral("ГБУЗ Больница");
    p.name = QStringLiteral("Поставка изделий %1").arg(id);
    p.start_date = kBusy;
    return p;
}

// Ids run from first to first + count - 1, and a count of 0 gives an empty list. Tests use distant
// ranges, such as 1 and 100, to keep starts and deadlines apart.
QList<Project> make_projects(qint64 first, int count)
{
    QList<Project> out;
    for (int i = 0; i < count; ++i)
        out << make_project(first + i);
    return out;
}

// Top level only: a submenu appears as the text of its own action, and its items are not listed.
QStringList action_texts(const QMenu &menu)
{
    QStringList out;
    for (QAction *a : menu.actions())
        out << a->text();
    return out;
}

// A mouse move straight to the viewport, as the window delivers it.
void move_to(CalendarWidget &view, const QPoint &pos)
{
    // sendEvent delivers the move before it returns, so the hover state can be read on the next
    // line. No button is held, which makes it a hover and not a drag.
    QWidget *viewport = view.table_view()->viewport();
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), viewport->mapToGlobal(QPointF(pos)), Qt::NoButton, Qt::NoButton,
        Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
}

} // namespace

// The view opens its menus and dialogs through runners that make_view installs. They record what
// would have been opened and return at once, so no modal loop blocks a test. Positions come from
// the areas the view records while painting, which is why tests paint before they aim the mouse.
class TestCalendarInteraction : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    QTemporaryDir m_dir;
    // Counts the note databases made so far, so each note_store call gets a file of its own in
    // m_dir.
    int m_files = 0;

    // What the view ran instead of exec.
    QStringList m_menus; // object name and action texts of each menu
    // Runs parallel to m_menus: one entry of action texts for each recorded menu.
    QList<QStringList> m_menu_actions;
    QList<QString> m_dialogs; // class names
    // Acts in place of the user when a dialog opens, and its return value becomes the dialog's
    // result. make_view clears it, so set it after the view is made.
    std::function<int(QDialog &)> m_on_dialog;

    // Builds a shown view with a fixed size, page and today, so the geometry does not depend on
    // the day of the run. Without a note store the view gets a null one.
    std::unique_ptr<CalendarWidget> make_view(std::shared_ptr<NoteModel> notes = nullptr)
    {
        auto view = std::make_unique<CalendarWidget>(std::move(notes), nullptr, nullptr);
        view->resize(980, 700);
        view->setCurrentPage(kPage.year(), kPage.month());
        view->set_today(QDate(2026, 3, 18));
        // One test object serves all tests, so the records of the previous test are dropped here.
        m_menus.clear();
        m_menu_actions.clear();
        m_dialogs.clear();
        // The last handler may hold references to locals of a test that has ended, so it must not
        // be called again.
        m_on_dialog = nullptr;
        // Only records. Nothing is chosen from the menu, so tests that need an action triggered
        // install another runner.
        view->set_menu_runner([this](QMenu &menu, const QPoint &) {
            m_menus << menu.objectName();
            m_menu_actions << action_texts(menu);
        });
        view->set_dialog_runner([this](QDialog &dialog) {
            m_dialogs << QString::fromLatin1(dialog.metaObject()->className());
            // Without a handler the dialog counts as cancelled.
            return m_on_dialog ? m_on_dialog(dialog) : int(QDialog::Rejected);
        });
        view->show();
        // QVERIFY returns without a value on failure, so it cannot be used in a function that
        // returns the view. A warning is printed instead.
        if (!QTest::qWaitForWindowExposed(view.get()))
            qWarning("the month view was not exposed");
        return view;
    }

    static QWidget *viewport(CalendarWidget &view) { return view.table_view()->viewport(); }

    // repaint() paints at once, and that fills the sticker and mark areas. Call it after changing
    // projects and before reading those areas, or they describe the earlier state.
    static void paint(CalendarWidget &view)
    {
        viewport(view)->repaint();
        QApplication::processEvents();
    }

    // Paints first, then returns the rectangle of the day's first start sticker. A day without one
    // gives a null rectangle, which isValid() reports as false.
    static QRect first_start_sticker(CalendarWidget &view, const QDate &date)
    {
        paint(view);
        const auto areas = view.start_bar_areas().value(date);
        return areas.isEmpty() ? QRect() : areas.first().first;
    }

    std::shared_ptr<NoteModel> note_store() { return test::fresh_note_store(QDir(m_dir.path()), m_files); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Logs and application data go to the sandbox before the first view exists, so the run
        // does not touch the user's own files.
        log::init_logging(false, m_sandbox.file(QStringLiteral("logs")));
        set_data_directory(m_sandbox.file(QStringLiteral("data")));
        register_note_tables();
        // Sticker and mark positions depend on text widths, so the run stops here if another font
        // is in force.
        QCOMPARE(QApplication::font().family(), QStringLiteral("DejaVu Sans"));
    }

    // ------------------------------------------------------------ clicks

    void moreMarkOpensThePopupStartRowsThenDeadlineRows()
    {
        auto view = make_view();
        // Ids 100 to 102, apart from the starts 1 to 6, so no project is in both maps.
        QList<Project> deadlines = make_projects(100, 3);
        view->set_projects({ { kBusy, shared_projects(make_projects(1, 6)) } }, { { kBusy, shared_projects(deadlines) } });
        QStringList accents;
        // If the dialog is no ProjectsPopup, the cast gives null, the loop does not run, and the
        // empty list fails the comparison at the end.
        m_on_dialog = [&](QDialog &dialog) {
            auto *popup = qobject_cast<ProjectsPopup *>(&dialog);
            for (int i = 0; popup && i < popup->row_labels().size(); ++i)
                accents << popup->row_accent(i).name();
            return int(QDialog::Rejected);
        };
        paint(*view);
        QVERIFY(view->more_hit_areas().contains(kBusy));
        // The area is a pair: the mark's rectangle first, then the number of projects it stands
        // for.
        const QRect mark = view->more_hit_areas().value(kBusy).first;

        // A left click on a sticker opens nothing.
        const QRect sticker = view->start_bar_areas().value(kBusy).first().first;
        QTest::mouseClick(viewport(*view), Qt::LeftButton, {}, sticker.center());
        QVERIFY(m_dialogs.isEmpty());
        QVERIFY(m_menus.isEmpty());

        QTest::mouseClick(viewport(*view), Qt::LeftButton, {}, mark.center());
        QCOMPARE(m_dialogs, QList<QString>({ QStringLiteral("vy::ProjectsPopup") }));
        QStringList expected;
        for (int i = 0; i < 6; ++i)
            expected << QStringLiteral("#848be7");
        for (int i = 0; i < 3; ++i)
            expected << QStringLiteral("#e74c3c");
        // Nine rows in all: six with the start colour, then three with the deadline colour. The
        // fixed order shows that the two groups are not mixed.
        QCOMPARE(accents, expected);
    }

    void rightClicksOpenTheStickerMenuOrTheDayMenuButNoneOnTheWeekdayRow()
    {
        auto view = make_view();
        view->set_projects({ { kBusy, shared_projects(make_projects(1, 1)) } }, {});
        const QRect sticker = first_start_sticker(*view, kBusy);
        QVERIFY(sticker.isValid());

        // A press without a release is enough to open the sticker menu.
        QTest::mousePress(viewport(*view), Qt::RightButton, {}, sticker.center());
        QCOMPARE(m_menus, QStringList({ QStringLiteral("calendarStickerMenu") }));
        QCOMPARE(m_menu_actions.last(),
            QStringList({ QStringLiteral("Открыть"), QStringLiteral("Переименовать"), QStringLiteral("Редактировать"),
                QStringLiteral("Удалить") }));
        // Its context-menu event that follows opens no day menu on top.
        QContextMenuEvent on_sticker(
            QContextMenuEvent::Mouse, sticker.center(), viewport(*view)->mapToGlobal(sticker.center()));
        QApplication::sendEvent(viewport(*view), &on_sticker);
        // Still one menu. A real right click sends both the press and this event, and without the
        // suppression the user would get two menus.
        QCOMPARE(m_menus.size(), 1);

        // The same cell away from the stickers: the press passes, the request opens the day menu.
        const QRect cell = view->cell_rect(kBusy);
        // Just above the cell's lower edge. With a single project on the day, no sticker reaches
        // down there.
        const QPoint empty(cell.center().x(), cell.bottom() - 2);
        QTest::mousePress(viewport(*view), Qt::RightButton, {}, empty);
        // The press alone opens no day menu; that waits for the context-menu event sent next.
        QCOMPARE(m_menus.size(), 1);
        QContextMenuEvent on_day(QContextMenuEvent::Mouse, empty, viewport(*view)->mapToGlobal(empty));
        QApplication::sendEvent(viewport(*view), &on_day);
        QCOMPARE(m_menus.last(), QStringLiteral("calendarDayMenu"));
        // Just the two submenu titles. Their contents are checked in
        // dayMenuHoldsTheProjectAndNoteActions.
        QCOMPARE(m_menu_actions.last(), QStringList({ QStringLiteral("Проект"), QStringLiteral("Заметки") }));

        // The weekday row gives no date and no menu.
        const QModelIndex weekday = view->table_view()->model()->index(0, 2);
        const QPoint head = view->table_view()->visualRect(weekday).center();
        // The row of weekday names belongs to the same table as the days, so the view has to tell
        // its cells from real dates.
        QVERIFY(!view->date_at_viewport(head));
        QContextMenuEvent on_head(QContextMenuEvent::Mouse, head, viewport(*view)->mapToGlobal(head));
        QApplication::sendEvent(viewport(*view), &on_head);
        // The count stays at two: one sticker menu and one day menu.
        QCOMPARE(m_menus.size(), 2);
    }

    void dayMenuHoldsTheProjectAndNoteActions()
    {
        auto view = make_view();
        // The caller owns the menu, and the submenus read below live only as long as it does.
        std::unique_ptr<QMenu> menu = view->build_day_menu(kBusy);
        const QList<QAction *> top = menu->actions();
        QCOMPARE(top.size(), 2);
        QCOMPARE(action_texts(*top.at(0)->menu()),
            QStringList({ QStringLiteral("Создать проект"), QStringLiteral("Информация о проекте"),
                QStringLiteral("Редактировать проект"), QStringLiteral("Удалить проект") }));
        QCOMPARE(action_texts(*top.at(1)->menu()),
            QStringList({ QStringLiteral("Добавить заметку"), QStringLiteral("Редактировать заметку"),
                QStringLiteral("Удалить заметку") }));

        QString kind;
        QDate asked;
        CalendarWidget::PageHooks hooks;
        hooks.project_requested = [&](const QString &k, const QDate &d) {
            kind = k;
            asked = d;
        };
        // Set after the menu was built. The trigger below still reaches these hooks, so the
        // actions must look them up when they run and not when they are made.
        view->set_page_hooks(hooks);
        top.at(0)->menu()->actions().at(0)->trigger();
        QCOMPARE(kind, QStringLiteral("create"));
        // The action carries the date the menu was built for, not the date selected in the view.
        QCOMPARE(asked, kBusy);
    }

    void pressOnANeighbouringMonthsDayTurnsThePage()
    {
        auto view = make_view();
        const QDate april(2026, 4, 2);
        const QRect next = view->cell_rect(april);
        // Valid because the March page also shows the first days of April.
        QVERIFY(next.isValid());
        // A day of the shown month changes nothing.
        QTest::mousePress(viewport(*view), Qt::LeftButton, {}, view->cell_rect(kBusy).center());
        QCOMPARE(view->monthShown(), 3);
        // The rectangle was taken while March was shown. After this press the page is April, and
        // the old rectangle no longer belongs to that date.
        QTest::mousePress(viewport(*view), Qt::LeftButton, {}, next.center());
        QCOMPARE(view->monthShown(), 4);
        QCOMPARE(view->selectedDate(), april);
    }

    void doubleClicksOpenTheProjectTheDaysNotesOrANewNote()
    {
        auto notes = note_store();
        // The same note goes into the store here and into the view's own map below, so what is
        // painted agrees with what is stored.
        QCOMPARE(notes->add_note(kBusy, QStringLiteral("Позвонить заказчику")), NoteWriteStatus::Done);
        auto view = make_view(notes);
        view->set_projects({ { kBusy, shared_projects(make_projects(1, 1)) } }, {});
        view->set_notes({ { kBusy, { QStringLiteral("Позвонить заказчику") } } });
        const QRect sticker = first_start_sticker(*view, kBusy);
        QSignalSpy activated(view.get(), &CalendarWidget::projectStickerActivated);
        QTest::mouseDClick(viewport(*view), Qt::LeftButton, {}, sticker.center());
        QCOMPARE(activated.size(), 1);
        // The signal carries the whole project, and the id shows that it is the one under the
        // mouse.
        QCOMPARE(activated.first().first().value<Project>().id, 1);

        QStringList titles;
        test::BoxAnswerer answerer;
        // Stands in for the user at the real windows: it notes the title and closes the window,
        // since an open modal window would hold up the test.
        answerer.on_other_modal = [&](QWidget &modal) {
            titles << modal.windowTitle();
            modal.close();
        };
        const QRect cell = view->cell_rect(kBusy);
        // Three pixels into the corner lies in the badge area. The day has a note, so this opens
        // the list of its events.
        QTest::mouseDClick(viewport(*view), Qt::LeftButton, {}, cell.topLeft() + QPoint(3, 3));
        // Below the stickers and away from the badge a new note starts, even though the day
        // already has one.
        QTest::mouseDClick(viewport(*view), Qt::LeftButton, {}, QPoint(cell.center().x(), cell.bottom() - 2));
        // The badge area of a day without notes starts a new note too.
        const QRect empty = view->cell_rect(QDate(2026, 3, 12));
        QTest::mouseDClick(viewport(*view), Qt::LeftButton, {}, empty.topLeft() + QPoint(3, 3));
        QCOMPARE(titles,
            QStringList({ QStringLiteral("События на 2026-03-11"), QStringLiteral("Заметка — 11.03.2026"),
                QStringLiteral("Заметка — 12.03.2026") }));
        // Still the single activation from the sticker: none of the three later double clicks
        // counted as one.
        QCOMPARE(activated.size(), 1);
    }

    // ------------------------------------------------------------ hover

    void hoverReachesTwoPixelsBeyondASticker()
    {
        auto view = make_view();
        view->set_projects({ { kBusy, shared_projects(make_projects(1, 1)) } }, {});
        const QRect sticker = first_start_sticker(*view, kBusy);
        // Two pixels above the sticker still counts as hovering over it; the move to three pixels
        // further down in this test does not.
        move_to(*view, QPoint(sticker.center().x(), sticker.top() - 2));
        QVERIFY(view->project_hover_active());
        QCOMPARE(view->hovered_project()->id, 1);
        QCOMPARE(view->hovered_date(), std::optional<QDate>(kBusy));
        // Right there a right press is no sticker hit: no sticker menu.
        QTest::mousePress(viewport(*view), Qt::RightButton, {}, QPoint(sticker.center().x(), sticker.top() - 2));
        // Menus use the sticker's exact rectangle, without the two-pixel margin of the hover.
        QVERIFY(m_menus.isEmpty());
        move_to(*view, QPoint(sticker.center().x(), sticker.top() - 3));
        QVERIFY(!view->project_hover_active());
    }

    void aMoveInsideOneStickerPaintsNothing()
    {
        auto view = make_view();
        view->set_projects({ { kBusy, shared_projects(make_projects(1, 1)) } }, {});
        const QRect sticker = first_start_sticker(*view, kBusy);
        move_to(*view, sticker.center());
        // Entering the sticker asks for a repaint. It is used up here, before the counter starts,
        // or it would be counted against the second move.
        paint(*view);
        PaintCounter counter(viewport(*view));
        move_to(*view, sticker.center() + QPoint(5, 1));
        QApplication::processEvents();
        // Each paint redraws cells, so moves that change nothing must not cause one. The hover
        // itself has to stay on.
        QCOMPARE(counter.count, 0);
        QVERIFY(view->project_hover_active());
    }

    void leavingTheViewEndsTheCursorHover()
    {
        auto view = make_view();
        view->set_projects({ { kBusy, shared_projects(make_projects(1, 1)) } }, {});
        const QRect sticker = first_start_sticker(*view, kBusy);
        move_to(*view, sticker.center());
        QVERIFY(view->project_hover_active());
        QEvent leave(QEvent::Leave);
        // Sent to the view itself and not to its viewport, unlike the mouse moves.
        QApplication::sendEvent(view.get(), &leave);
        QVERIFY(!view->project_hover_active());
        // The date under the mouse is cleared together with the project.
        QVERIFY(!view->hovered_date());
    }

    void badgeHitTriangleIsLargerThanTheBadge()
    {
        auto view = make_view();
        const QRect cell = view->cell_rect(kBusy);
        // The hit area reaches 42% of the cell's shorter side, at least 12 pixels; the badge takes
        // 30%, at least 10. With a shorter side of 90 that is 37 against 27.
        const int reach = std::max(12, int(0.42 * std::min(cell.width(), cell.height())));
        QVERIFY(reach > std::max(10, int(0.3 * std::min(cell.width(), cell.height()))));
        // A point is inside while its x and y offsets add up to no more than reach. With a reach
        // of 37, (29, 8) gives 37 and hits, while (30, 8) gives 38 and misses.
        QVERIFY(view->_hit_badge_triangle(kBusy, cell.topLeft() + QPoint(reach - 8, 8)));
        QVERIFY(!view->_hit_badge_triangle(kBusy, cell.topLeft() + QPoint(reach - 7, 8)));

        // The hover reads the in-memory notes only: no notes, no badge hover.
        move_to(*view, cell.topLeft() + QPoint(reach - 8, 8));
        // The point is inside the triangle, but the day has no notes yet, so there is no badge to
        // hover over.
        QVERIFY(!view->hover_badge_date());
        view->set_notes({ { kBusy, { QStringLiteral("a"), QStringLiteral("b") } } });
        paint(*view);
        // One pixel nearer the corner than the move before, and again inside the triangle.
        move_to(*view, cell.topLeft() + QPoint(reach - 9, 8));
        QCOMPARE(view->hover_badge_date(), std::optional<QDate>(kBusy));
        move_to(*view, cell.center());
        QVERIFY(!view->hover_badge_date());
    }

    void badgeHoverReadsTheInMemoryNotesOnly()
    {
        // The store has a note the pushed map does not: asking the store on
        // every move would light the badge (and stall on a down database).
        auto notes = note_store();
        QCOMPARE(notes->add_note(kBusy, QStringLiteral("Позвонить")), NoteWriteStatus::Done);
        auto view = make_view(notes);
        // An empty map is pushed on purpose, so the store and the view disagree about this day.
        view->set_notes({});
        paint(*view);
        const QRect cell = view->cell_rect(kBusy);
        move_to(*view, cell.topLeft() + QPoint(4, 4));
        QVERIFY(!view->hover_badge_date());
    }

    void popupDeleteButtonAsksThePage()
    {
        auto view = make_view();
        view->set_projects({ { kBusy, shared_projects(make_projects(1, 6)) } }, {});
        QList<qint64> deleted;
        CalendarWidget::PageHooks hooks;
        hooks.delete_project = [&](const Project &p) { deleted << p.id; };
        view->set_page_hooks(hooks);
        m_on_dialog = [&](QDialog &dialog) {
            const auto buttons = dialog.findChildren<QPushButton *>(QStringLiteral("popupDeleteButton"));
            // The rows follow the order of the projects, so the second button belongs to id 2.
            buttons.value(1)->click();
            // Hands back whatever result the click left on the dialog, as a real exec() would.
            return dialog.result();
        };
        paint(*view);
        QVERIFY(view->more_hit_areas().contains(kBusy));
        QTest::mouseClick(viewport(*view), Qt::LeftButton, {}, view->more_hit_areas().value(kBusy).first.center());
        // The view deletes nothing itself here; it passes the project to the page's hook, once.
        QCOMPARE(deleted, QList<qint64>({ 2 }));
    }

    // A crowded day: painting and the popup hold every project, and the mark
    // counts what the stickers leave out.
    void aDayWithManyProjects_data()
    {
        QTest::addColumn<int>("starts");
        QTest::addColumn<int>("deadlines");
        QTest::newRow("500 starts") << 500 << 0;
        QTest::newRow("500 deadlines") << 0 << 500;
        QTest::newRow("300 starts, 200 deadlines") << 300 << 200;
    }

    void aDayWithManyProjects()
    {
        QFETCH(int, starts);
        QFETCH(int, deadlines);
        auto view = make_view();
        // Starts are numbered from 1 and deadlines from 10000, so even 500 of each kind would not
        // overlap.
        const QList<Project> deadline_rows = make_projects(10000, deadlines);
        ProjectDateMap start_map;
        ProjectDateMap deadline_map;
        if (starts)
            start_map.insert(kBusy, shared_projects(make_projects(1, starts)));
        if (deadlines)
            deadline_map.insert(kBusy, shared_projects(deadline_rows));
        view->set_projects(start_map, deadline_map);
        paint(*view);

        // Both kinds of sticker share the cell, so both are counted. How many fit depends on the
        // cell's height, so the test measures it and assumes no number.
        const int shown = int(view->start_bar_areas().value(kBusy).size() + view->deadline_bar_areas().value(kBusy).size());
        QVERIFY(shown > 0);
        QVERIFY(view->more_hit_areas().contains(kBusy));
        // The mark counts the projects left out: if 3 of 500 had stickers, it would say 497.
        QCOMPARE(view->more_hit_areas().value(kBusy).second, starts + deadlines - shown);

        // Stays -1 if the popup never opens, which cannot be mistaken for a popup without rows.
        int rows = -1;
        int deadline_accents = 0;
        m_on_dialog = [&](QDialog &dialog) {
            auto *popup = qobject_cast<ProjectsPopup *>(&dialog);
            if (!popup)
                return int(QDialog::Rejected);
            rows = int(popup->row_labels().size());
            for (int i = 0; i < rows; ++i)
                deadline_accents += popup->row_accent(i) == ProjectsPopup::DEADLINE_ACCENT ? 1 : 0;
            // The runner replaces exec(), so the popup is shown and drawn by hand here. This makes
            // it lay out and paint all its rows.
            popup->show();
            popup->grab();
            popup->close();
            return int(QDialog::Rejected);
        };
        QTest::mouseClick(viewport(*view), Qt::LeftButton, {}, view->more_hit_areas().value(kBusy).first.center());
        QCOMPARE(m_dialogs, QList<QString>({ QStringLiteral("vy::ProjectsPopup") }));
        QCOMPARE(rows, starts + deadlines);
        QCOMPARE(deadline_accents, deadlines);
        paint(*view);
        // Opening the popup and painting again leaves the mark's number as it was.
        QCOMPARE(view->more_hit_areas().value(kBusy).second, starts + deadlines - shown);
    }

    // The popup's "ℹ️" and the sticker menu's items reach the project's
    // windows (run modally by the shared project actions).
    void popupAndStickerMenuReachTheirWindows_data()
    {
        QTest::addColumn<QString>("entry"); // a popup button's object name or a sticker menu item
        QTest::addColumn<QString>("window"); // the modal window's class
        QTest::newRow("popup ℹ️") << "popupInfoButton" << "vy::ProjectInfoDialog";
        QTest::newRow("menu Открыть") << QStringLiteral("Открыть") << "vy::ProjectInfoDialog";
        QTest::newRow("menu Переименовать") << QStringLiteral("Переименовать") << "vy::ProjectRenameDialog";
    }

    void popupAndStickerMenuReachTheirWindows()
    {
        QFETCH(QString, entry);
        QFETCH(QString, window);
        auto view = make_view();
        QList<Project> six = make_projects(1, 6);
        for (Project &p : six)
            p.inn = QStringLiteral("7701000000");
        view->set_projects({ { kBusy, shared_projects(six) } }, {});
        // The popup branch clicks the second row's button and the menu branch uses the first
        // sticker, so the expected project differs. The reference points into six, which must not
        // change after this.
        const Project &target = entry.startsWith(QLatin1String("popup")) ? six.at(1) : six.at(0);
        const QString renamed = QStringLiteral("Больница на Волге");

        QStringList seen;
        qint64 shown_id = 0;
        test::ModalScript script;
        // Accepts whichever modal window comes up; the second function then records and closes it.
        // The script has to be in place before the click, because the window blocks inside it.
        script.then([](QWidget *) { return true; },
            [&](QWidget *w) {
                seen << QString::fromLatin1(w->metaObject()->className());
                if (auto *info = qobject_cast<ProjectInfoDialog *>(w)) {
                    shown_id = info->project().id;
                    info->reject();
                } else if (auto *rename = qobject_cast<ProjectRenameDialog *>(w)) {
                    rename->customer_edit()->setText(renamed);
                    rename->accept();
                } else {
                    // An unexpected window is closed so that the test goes on. Its class is
                    // already in seen, so the comparison below still fails.
                    w->close();
                }
            });

        paint(*view);
        if (entry.startsWith(QLatin1String("popup"))) {
            m_on_dialog = [&](QDialog &dialog) {
                const auto buttons = dialog.findChildren<QPushButton *>(entry);
                // With too few buttons nothing is clicked, no window opens, and the script's wait
                // reports it.
                if (buttons.size() > 1)
                    buttons.at(1)->click();
                return dialog.result();
            };
            QVERIFY(view->more_hit_areas().contains(kBusy));
            QTest::mouseClick(viewport(*view), Qt::LeftButton, {}, view->more_hit_areas().value(kBusy).first.center());
            QCOMPARE(m_dialogs.first(), QStringLiteral("vy::ProjectsPopup"));
        } else {
            const auto stickers = view->start_bar_areas().value(kBusy);
            QVERIFY(!stickers.isEmpty());
            // Makes sure that the sticker about to be pressed belongs to the expected project.
            QCOMPARE(stickers.first().second.id, target.id);
            // Replaces the recording runner from make_view: this one picks the item with the
            // wanted text, as a user would.
            view->set_menu_runner([&](QMenu &menu, const QPoint &) {
                for (QAction *a : menu.actions())
                    if (a->text() == entry)
                        a->trigger();
            });
            QTest::mousePress(viewport(*view), Qt::RightButton, {}, stickers.first().first.center());
        }
        // Placed before the checks, which read what the script has collected.
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(seen, QStringList({ window }));
        // The info window is checked by the project it showed. The rename is checked by its
        // effect: the name is read back by project number, and a missing name becomes an empty
        // string that cannot match.
        if (window == QLatin1String("vy::ProjectInfoDialog"))
            QCOMPARE(shown_id, target.id);
        else
            QCOMPARE(get_project_display_name(target.number).value_or(QString()), renamed);
    }

    // ------------------------------------------------------------ per-date actions

    void perDateActionsWithOneProjectAndWithThePicker()
    {
        auto view = make_view();
        const QList<Project> two = make_projects(1, 2);
        const QDate single(2026, 3, 20);
        Project lone = make_project(9);
        // The same project starts on 20 March and has its deadline on 25 March. The 25th thus has
        // a deadline sticker but no start.
        view->set_projects({ { kBusy, shared_projects(two) }, { single, { lone } } }, { { QDate(2026, 3, 25), { lone } } });
        QList<qint64> edited;
        int reloads = 0;
        CalendarWidget::PageHooks hooks;
        hooks.edit_project = [&](const Project &p) { edited << p.id; };
        hooks.load_projects = [&] { ++reloads; };
        view->set_page_hooks(hooks);

        view->_edit_project_at(single);
        QCOMPARE(edited, QList<qint64>({ 9 }));
        // With one project on the day there is nothing to choose, so the edit goes straight to the
        // hook.
        QVERIFY(m_dialogs.isEmpty());

        QString header;
        m_on_dialog = [&](QDialog &dialog) {
            auto *picker = qobject_cast<DateProjectsDialog *>(&dialog);
            if (!picker)
                return int(QDialog::Rejected);
            header = picker->windowTitle() + QLatin1Char('|') + picker->table()->horizontalHeaderItem(2)->text();
            // Column 2 holds the buttons and row 1 is the second project, so id 2 must reach the
            // hook.
            qobject_cast<QPushButton *>(picker->table()->cellWidget(1, 2))->click();
            return picker->result();
        };
        view->_edit_project_at(kBusy);
        QCOMPARE(header, QStringLiteral("Проекты на 2026-03-11|Редактировать"));
        QCOMPARE(edited, QList<qint64>({ 9, 2 }));

        // Deadline stickers are not offered: only a warning.
        test::LogCapture log;
        view->_info_project_at(QDate(2026, 3, 25));
        QVERIFY(log.contains(spdlog::level::warn, QStringLiteral("Проектов на эту дату нет")));
        // The one dialog is the picker from the edit above; the warning opened none.
        QCOMPARE(m_dialogs.size(), 1);

        // One project, the question answered No: the page still reloads.
        test::BoxAnswerer answerer;
        // One answer, No, for the one question expected.
        answerer.answers = { false };
        view->_delete_project_at(single);
        // The answerer records title and text joined by a bar. The text names the project by its
        // number.
        QCOMPARE(answerer.seen, QStringList({ QStringLiteral("Удалить проект|Удалить проект ") + lone.number + "?" }));
        QCOMPARE(reloads, 1);

        // The picker's button is the confirmation: no question follows.
        m_on_dialog = [&](QDialog &dialog) {
            auto *picker = qobject_cast<DateProjectsDialog *>(&dialog);
            header = picker->table()->horizontalHeaderItem(2)->text();
            // Leaves the picker without pressing a button, so no project is chosen for deletion.
            return int(QDialog::Rejected);
        };
        view->_delete_project_at(kBusy);
        QCOMPARE(header, QStringLiteral("Удалить"));
        QCOMPARE(answerer.seen.size(), 1);
        // Cancelling the picker reloads the page as well, just as the answer No did.
        QCOMPARE(reloads, 2);
    }

    // ------------------------------------------------------------ placement

    void popupPlacement_data()
    {
        QTest::addColumn<QRect>("cell");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("expected");
        const QRect bounds(0, 0, 1000, 800);
        Q_UNUSED(bounds);
        // The popup starts where the cell ends: 100 + 70 = 170, with its left edge on the cell's.
        QTest::newRow("below, left-aligned") << QRect(100, 100, 90, 70) << QSize(300, 200) << QPoint(100, 170);
        // Below the cell it would run from 770 to 970, past the limit of 800. It goes above
        // instead: 700 - 200 = 500.
        QTest::newRow("bottom row opens above") << QRect(100, 700, 90, 70) << QSize(300, 200) << QPoint(100, 500);
        // From 850 it would reach 1150, past 1000. Its right edge moves to the cell's right edge:
        // 850 + 90 - 300 = 640.
        QTest::newRow("right edge right-aligns") << QRect(850, 100, 90, 70) << QSize(300, 200) << QPoint(640, 170);
        // Neither below nor above nor to a side does it fit, so it falls back to the top-left
        // corner of the bounds.
        QTest::newRow("larger than the bounds") << QRect(400, 300, 90, 70) << QSize(1200, 900) << QPoint(0, 0);
    }

    void popupPlacement()
    {
        QFETCH(QRect, cell);
        QFETCH(QSize, size);
        QFETCH(QPoint, expected);
        // The anchor is the cell's bottom-left corner, one pixel below the cell.
        const QPoint anchor(cell.left(), cell.top() + cell.height());
        // A static function of plain rectangles, so these rows need neither a view nor a screen.
        // The bounds are 1000 by 800 from the origin for all rows.
        QCOMPARE(CalendarWidget::popup_position(cell, anchor, size, QRect(0, 0, 1000, 800)), expected);
    }

    void popupBoundsStayInsideTheWindow()
    {
        auto view = make_view();
        // The bounds are asked for in screen coordinates, the same ones frameGeometry() uses for a
        // top-level window.
        const QPoint inside = view->mapToGlobal(view->rect().center());
        const QRect bounds = view->popup_bounds(inside);
        QVERIFY(view->window()->frameGeometry().contains(bounds));
        // Bounds without any area would leave the popup no room, so lying inside the window is not
        // enough.
        QVERIFY(!bounds.isEmpty());
    }
};

// This main() creates a full QApplication with the fixed locale and font, because the tests show
// real widgets.
VY_MONTH_VIEW_TEST_MAIN(TestCalendarInteraction)

#include "tst_calendar_interaction.moc"
