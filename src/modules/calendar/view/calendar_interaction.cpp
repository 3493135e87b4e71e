// The month view's mouse handling, its two menus, the day popup and the
// project actions per date (the rest of CalendarWidget is in calendar_widget.cpp).

#include "app/workspace_token.h"
#include "log/log.h"
#include "modules/calendar/view/note_dialog.h"
#include "modules/calendar/view/calendar_widget.h"
#include "modules/calendar/view/date_projects_dialog.h"
#include "modules/calendar/view/projects_popup.h"
#include "modules/ui/ui.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/view/project_form_host.h"
#include "modules/project/view/project_info_dialog.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QTableView>
#include <algorithm>

namespace vy {

namespace {

// Slack in pixels around a sticker for hovering only; clicks and menus pass 0 and need an exact
// hit.
constexpr int kHoverMargin = 2;

// Returns a pointer into the map to avoid copying the list. It is valid only until the map
// changes, so use it at once and do not keep it.
const CalendarWidget::StickerAreas *areas_of(const QHash<QDate, CalendarWidget::StickerAreas> &map, const QDate &date)
{
    const auto it = map.constFind(date);
    return it == map.cend() ? nullptr : &it.value();
}

} // namespace

// ---------------------------------------------------------------- hit tests

std::optional<Project> CalendarWidget::sticker_at(const QDate &date, const QPoint &pos, int margin) const
{
    // The order decides overlaps: a start bar wins over a deadline bar, and that over a tender
    // bar. The margin widens each rectangle on all four sides, so with 2 a bar starting at x = 10
    // is hit from x = 8. The project is returned as a copy, independent of later changes to the
    // maps.
    for (const auto *map : { &_start_bar_areas, &_deadline_bar_areas, &_tender_bar_areas }) {
        if (const StickerAreas *areas = areas_of(*map, date)) {
            for (const auto &[rect, project] : *areas) {
                if (rect.adjusted(-margin, -margin, margin, margin).contains(pos))
                    return project;
            }
        }
    }
    return std::nullopt;
}

bool CalendarWidget::_hit_badge_triangle(const QDate &date, const QPoint &pos) const
{
    const QRect cell = cell_rect(date);
    if (!cell.isValid())
        return false;
    const int x = pos.x() - cell.left();
    const int y = pos.y() - cell.top();
    // The badge is the cell's top-left corner, cut off by a diagonal. In a 100 x 80 cell the reach
    // is int(0.42 * 80) = 33, so the offset (20, 13) hits and (20, 14) misses. The minimum of 12
    // keeps the corner usable in tiny cells: one 20 pixels high would otherwise get 8.
    const int reach = std::max(12, int(0.42 * std::min(cell.width(), cell.height())));
    return x >= 0 && y >= 0 && x + y <= reach;
}

// ---------------------------------------------------------------- events

bool CalendarWidget::eventFilter(QObject *watched, QEvent *event)
{
    // Only the table's viewport is handled here. Its mouse positions are in viewport coordinates,
    // the same ones the hit tests work in.
    if (!m_table_view || watched != m_table_view->viewport())
        return QCalendarWidget::eventFilter(watched, event);
    return VY_UI_GUARD_BOOL(CalendarWidget, [&] { return _viewport_event(event); });
}

// Returns true to swallow the event and false to let the table view process it as usual. Each
// branch that opens something or turns the page returns true, so the table does not act on the
// same click again.
bool CalendarWidget::_viewport_event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        const QPoint pos = mouse->position().toPoint();
        const auto date = date_at_viewport(pos);
        if (!date)
            return false;
        // Only a release inside the day's "more" area opens the popup; any other release goes on
        // to the table.
        const auto more = _more_hit_areas.constFind(*date);
        if (more == _more_hit_areas.cend() || !more->first.contains(pos))
            return false;
        // Each row carries its kind, which later picks the row's palette. A project that starts
        // and ends on this day is listed twice, once under each kind.
        QList<QPair<QString, Project>> rows;
        for (const Project &p : _proj_by_start.value(*date))
            rows.append({ QStringLiteral("start"), p });
        for (const Project &p : _proj_by_deadline.value(*date))
            rows.append({ QStringLiteral("deadline"), p });
        show_projects_popup(*date, nullptr, rows);
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QPoint pos = mouse->position().toPoint();
        const auto date = date_at_viewport(pos);
        if (!date)
            return false;
        // A right press off the stickers returns false, which leaves the day menu to the context
        // menu handling.
        if (mouse->button() == Qt::RightButton) {
            const auto project = sticker_at(*date, pos, 0);
            if (!project)
                return false;
            hide_tooltip();
            // The menu is destroyed when this block ends, so _run_menu must not return before the
            // user is done with it.
            std::unique_ptr<QMenu> menu = build_sticker_menu(*project);
            _run_menu(*menu, mouse->globalPosition().toPoint());
            return true;
        }
        // A day of a neighbouring month turns the page and is then selected: with March shown,
        // pressing 2 April shows April with the 2nd selected. The press is swallowed because the
        // cell under the cursor may stand for another date once the page has turned.
        if (mouse->button() == Qt::LeftButton && (date->year() != yearShown() || date->month() != monthShown())) {
            setCurrentPage(date->year(), date->month());
            setSelectedDate(*date);
            return true;
        }
        return false;
    }
    case QEvent::ContextMenu: {
        // The sticker menu already answered the right press on a sticker.
        auto *menu_event = static_cast<QContextMenuEvent *>(event);
        // Swallowed only for a request made with the mouse on a sticker, where the day menu would
        // otherwise open as a second menu. A request from the keyboard had no right press before
        // it and is let through.
        const auto date = date_at_viewport(menu_event->pos());
        return date && menu_event->reason() == QContextMenuEvent::Mouse
            && sticker_at(*date, menu_event->pos(), 0).has_value();
    }
    // Moves are only observed; the table still gets them.
    case QEvent::MouseMove:
        _on_mouse_move(static_cast<QMouseEvent *>(event)->position().toPoint());
        return false;
    case QEvent::MouseButtonDblClick: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        const QPoint pos = mouse->position().toPoint();
        const auto date = date_at_viewport(pos);
        if (!date)
            return false;
        // A sticker takes precedence over the badge and the day beneath it.
        if (const auto project = sticker_at(*date, pos, 0)) {
            Q_EMIT projectStickerActivated(*project);
            return true;
        }
        // The badge shows the day's notes only when the in-memory map has
        // them; asking the store here would stall on a down database.
        const bool has_notes = !_notes_by_date.value(*date).isEmpty();
        // The dialog opens in its edit form only if the day has notes and the click hit the badge;
        // elsewhere on the day it opens for adding. With the gate shut nothing opens, yet the
        // double click is still consumed.
        if (_notes_writable())
            open_note_dialog(*this, *date, has_notes && _hit_badge_triangle(*date, pos));
        return true;
    }
    case QEvent::Leave: {
        // The pointer can leave the viewport and still be over the calendar, for instance on the
        // navigation bar. The hover then stays, and leaveEvent ends it when the pointer leaves the
        // widget.
        const QPoint here = mapFromGlobal(QCursor::pos());
        if (!rect().contains(here))
            _end_cursor_hover();
        return false;
    }
    default:
        return false;
    }
}

void CalendarWidget::leaveEvent(QEvent *event)
{
    VY_UI_GUARD(CalendarWidget, [&] { _end_cursor_hover(); });
    QCalendarWidget::leaveEvent(event);
}

void CalendarWidget::_on_mouse_move(const QPoint &pos)
{
    const auto date = date_at_viewport(pos);
    if (!date) {
        _end_cursor_hover();
        return;
    }
    // Formats change only when the pointer crosses into another day, not on each move. Both sides
    // are optionals, so having no hovered day yet also counts as a difference.
    if (date != m_hovered_date) {
        if (m_hovered_date) {
            // A day may have been selected after it got the hover format, so the selected day is
            // given an empty format to clear it. Other days get their regular look back through
            // _reset_format.
            if (*m_hovered_date == selectedDate())
                setDateTextFormat(*m_hovered_date, QTextCharFormat());
            else
                _reset_format(*m_hovered_date);
        }
        m_hovered_date = date;
        // The selected day is not given the hover format, though it is still remembered as
        // hovered.
        if (*date != selectedDate())
            setDateTextFormat(*date, hover_fmt);
    }

    // A sticker under the pointer always takes the highlight. Empty space clears it only if the
    // highlight was not set from outside the calendar; otherwise each mouse move would wipe that
    // one out.
    if (const auto project = sticker_at(*date, pos, kHoverMargin))
        _apply_hover(project, true);
    else if (!_external_hover_active)
        _apply_hover(std::nullopt, true);

    // Only the in-memory notes count: a per-move store query would wait out
    // the connect timeout of a down organisation database on every move.
    const bool has_notes = !_notes_by_date.value(*date).isEmpty();
    if (has_notes && _hit_badge_triangle(*date, pos))
        set_hover_badge_date(*date);
    else
        set_hover_badge_date(std::nullopt);
}

// Undoes what _on_mouse_move set up: day format, badge and project highlight. Calling it again
// with nothing hovered is harmless, which matters because both Leave and leaveEvent may lead here.
void CalendarWidget::_end_cursor_hover()
{
    if (m_hovered_date) {
        if (*m_hovered_date == selectedDate())
            setDateTextFormat(*m_hovered_date, QTextCharFormat());
        else
            _reset_format(*m_hovered_date);
        // Forgetting the day makes a return to the same cell count as a new one, so its hover
        // format is applied again.
        m_hovered_date.reset();
    }
    set_hover_badge_date(std::nullopt);
    // Skipped while an outside highlight is active or when no project is highlighted.
    if (!_external_hover_active && (_hover_proj_hovered || _hover_proj_obj))
        _apply_hover(std::nullopt, true);
}

// ---------------------------------------------------------------- menus

void CalendarWidget::_run_menu(QMenu &menu, const QPoint &global)
{
    // A runner, when set, replaces exec(). Like exec() it has to finish before returning, since
    // the callers destroy the menu right afterwards.
    if (m_menu_runner)
        m_menu_runner(menu, global);
    else
        menu.exec(global);
}

int CalendarWidget::_run_dialog(QDialog &dialog)
{
    // A runner must return a QDialog result code, because _pick_project compares it with Accepted.
    return m_dialog_runner ? m_dialog_runner(dialog) : dialog.exec();
}

// The actions capture the project by value, so they act on the one that was clicked even if the
// day maps are reloaded while the menu is open.
std::unique_ptr<QMenu> CalendarWidget::build_sticker_menu(const Project &project)
{
    auto menu = std::make_unique<QMenu>(this);
    menu->setObjectName(QStringLiteral("calendarStickerMenu"));
    connect(menu->addAction(QStringLiteral("Открыть")), &QAction::triggered, this,
        [this, project] { VY_UI_GUARD(CalendarWidget, [&] { _open_project_info_dialog(project); }); });
    connect(menu->addAction(QStringLiteral("Переименовать")), &QAction::triggered, this, [this, project] {
        QWidget *widget = parentWidget() ? parentWidget() : this;
        project_actions::rename_compact_label(widget, project);
    });
    // Edit and delete need no guard here, as the methods they call set up their own.
    connect(menu->addAction(QStringLiteral("Редактировать")), &QAction::triggered, this,
        [this, project] { _edit_project_direct(project); });
    connect(menu->addAction(QStringLiteral("Удалить")), &QAction::triggered, this,
        [this, project] { _delete_project_direct(project); });
    return menu;
}

// The project entries capture only the date and look up its projects when clicked, so they work on
// the maps as they are then. The menu owns its submenus, and they go away with it.
std::unique_ptr<QMenu> CalendarWidget::build_day_menu(const QDate &date)
{
    auto menu = std::make_unique<QMenu>(this);
    menu->setObjectName(QStringLiteral("calendarDayMenu"));
    QMenu *projects = menu->addMenu(QStringLiteral("Проект"));
    connect(projects->addAction(QStringLiteral("Создать проект")), &QAction::triggered, this, [this, date] {
        VY_UI_GUARD(CalendarWidget, [&] {
            // Creating a project exists only as a hook; without one, the entry just logs a
            // warning.
            if (m_hooks.project_requested)
                m_hooks.project_requested(QStringLiteral("create"), date);
            else
                VY_LOG_WARNING("CalendarWidget: создание проекта недоступно без страницы календаря");
        });
    });
    connect(projects->addAction(QStringLiteral("Информация о проекте")), &QAction::triggered, this,
        [this, date] { _info_project_at(date); });
    connect(projects->addAction(QStringLiteral("Редактировать проект")), &QAction::triggered, this,
        [this, date] { _edit_project_at(date); });
    connect(projects->addAction(QStringLiteral("Удалить проект")), &QAction::triggered, this,
        [this, date] { _delete_project_at(date); });
    QMenu *notes = menu->addMenu(QStringLiteral("Заметки"));
    // The note flows write through the note store: each asks the window's gate first.
    const auto note_entry = [this, notes](const QString &text, std::function<void()> flow) {
        connect(notes->addAction(text), &QAction::triggered, this, [this, flow = std::move(flow)] {
            VY_UI_GUARD(CalendarWidget, [&] {
                if (_notes_writable())
                    flow();
            });
        });
    };
    // The last argument picks the dialog's form: false to add, true to edit existing notes.
    note_entry(QStringLiteral("Добавить заметку"), [this, date] { open_note_dialog(*this, date, false); });
    note_entry(QStringLiteral("Редактировать заметку"), [this, date] { open_note_dialog(*this, date, true); });
    note_entry(QStringLiteral("Удалить заметку"), [this, date] { delete_note_at(*this, date); });
    return menu;
}

void CalendarWidget::_on_context_menu(const QPoint &pos)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        if (!m_table_view)
            return;
        // Three coordinate systems meet here: pos belongs to the calendar, the date lookup needs
        // viewport coordinates, and the menu opens at a global point.
        const QPoint at = m_table_view->viewport()->mapFrom(this, pos);
        const auto date = date_at_viewport(at);
        if (!date)
            return; // the weekday row and the navigation bar have no menu
        hide_tooltip();
        std::unique_ptr<QMenu> menu = build_day_menu(*date);
        _run_menu(*menu, mapToGlobal(pos));
    });
}

// ---------------------------------------------------------------- popup

QRect CalendarWidget::popup_bounds(const QPoint &anchor) const
{
    // An anchor that lies on no screen falls back to the primary one. If there is no screen
    // either, the result is an empty rectangle.
    QScreen *screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    const QRect frame = window() ? window()->frameGeometry() : QRect();
    if (!frame.isValid())
        return available;
    // Limits the popup to the part of the window that is on the screen. With a screen 1920 wide
    // and a window 800 wide at x = 1500, only 1500 to 1920 remains. A window wholly off that
    // screen leaves the full screen area.
    const QRect both = available.intersected(frame);
    return both.isEmpty() ? available : both;
}

// Places the popup at the anchor, flips it to the other side where it would overflow, then clamps
// it. Take bounds 1000 x 700 at the origin, a 100 x 80 cell at (900, 500), its anchor (900, 579)
// and a 300 x 200 popup. Since 1200 > 1000, x becomes 900 + 100 - 300 = 700; since 779 > 700, y
// becomes 500 - 200 = 300.
QPoint CalendarWidget::popup_position(
    const QRect &anchor_rect, const QPoint &anchor, const QSize &size, const QRect &bounds)
{
    int x = anchor.x();
    int y = anchor.y();
    const int w = size.width();
    const int h = size.height();
    // Computed from position and width because QRect::right() and bottom() lie one pixel short of
    // the true edge.
    const int right = bounds.x() + bounds.width();
    const int bottom = bounds.y() + bounds.height();
    if (anchor_rect.isValid()) {
        if (x + w > right)
            x = std::max(bounds.left(), anchor_rect.x() + anchor_rect.width() - w);
        if (y + h > bottom)
            y = std::max(bounds.top(), anchor_rect.top() - h);
    }
    // The outer max makes the top-left corner win when the popup is larger than the bounds: at
    // width 1200 in bounds of 1000, x is 0 rather than -200, and the right side is cut off.
    x = std::max(std::min(x, right - w), bounds.left());
    y = std::max(std::min(y, bottom - h), bounds.top());
    return { x, y };
}

void CalendarWidget::show_projects_popup(
    const QDate &date, QWidget *button, const QList<QPair<QString, Project>> &pairs, const QString &palette)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        QList<Project> projects;
        QStringList palettes;
        // Explicit pairs decide both the rows and their palettes, with the two lists matching
        // index by index. Without pairs, the palette name selects the day's start or deadline list
        // and the row palettes stay empty.
        if (!pairs.isEmpty()) {
            for (const auto &[kind, project] : pairs) {
                projects << project;
                palettes << (kind == QLatin1String("deadline") ? QStringLiteral("deadline") : QStringLiteral("start"));
            }
        } else {
            projects = plain_projects(
                palette == QLatin1String("deadline") ? _proj_by_deadline.value(date) : _proj_by_start.value(date));
        }

        // The popup is modal; its rows name projects of the workspace it opened on.
        const WorkspaceToken workspace = WorkspaceToken::of_context(m_context);
        // Checked again at the click, because the workspace may have changed while the popup was
        // open. Without a context there is nothing to compare, and the action goes ahead.
        auto same_workspace = [this, workspace] {
            return !m_context || project_actions::still_on_workspace(this, workspace, QStringLiteral("Ничего не изменено."));
        };
        ProjectsPopup::Actions actions;
        actions.info = [this](const Project &p) { _open_project_info_dialog(p); };
        actions.edit = [this, same_workspace](const Project &p) {
            if (same_workspace())
                _edit_on_page(p);
        };
        actions.remove = [this, same_workspace](const Project &p) {
            if (!same_workspace())
                return;
            // A delete hook takes over the whole job; the fallback also refreshes the calendar
            // after deleting.
            if (m_hooks.delete_project)
                m_hooks.delete_project(p);
            else
                _delete_project_direct(p);
        };
        ProjectsPopup popup(date, projects, this, std::move(actions), palette, palettes);

        QRect anchor_rect;
        QPoint anchor;
        // The day's cell is the preferred anchor, then the button, then the centre of the calendar
        // as a rectangle of one pixel. All are converted to global coordinates, which popup_bounds
        // and popup_position expect.
        const QRect cell = m_table_view ? cell_rect(date) : QRect();
        if (cell.isValid()) {
            QWidget *viewport = m_table_view->viewport();
            anchor_rect = QRect(viewport->mapToGlobal(cell.topLeft()), cell.size());
            anchor = anchor_rect.bottomLeft();
        } else if (button) {
            anchor = button->mapToGlobal(button->rect().bottomLeft());
            anchor_rect = QRect(anchor, button->size());
        } else {
            anchor = mapToGlobal(rect().center());
            anchor_rect = QRect(anchor, QSize(1, 1));
        }
        // The size must be settled before the position is computed, since both the flip and the
        // clamp depend on it.
        popup.adjustSize();
        popup.move(popup_position(anchor_rect, anchor, popup.size(), popup_bounds(anchor)));
        _run_dialog(popup);
    });
}

// ---------------------------------------------------------------- actions

void CalendarWidget::_open_project_info_dialog(const Project &project)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        hide_tooltip();
        open_project_info_dialog(this, project, m_context);
        // Runs once the dialog call has returned, so changes made meanwhile show up in the
        // highlights and the "more" buttons. Unlike _after_date_action, it does not ask the page
        // to reload its projects.
        refresh_highlights();
        update_more_buttons();
    });
}

void CalendarWidget::_edit_project_direct(const Project &project)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        VY_LOG_INFO("CalendarWidget._edit_project_direct — прямой вызов редактирования");
        _edit_on_page(project);
    });
}

// Finds the place to edit in a fixed order: the hook, then the nearest ancestor that is a
// ProjectFormHost, then project_actions::edit. It sets up no guard, so callers run it inside
// theirs.
void CalendarWidget::_edit_on_page(const Project &project)
{
    hide_tooltip();
    if (m_hooks.edit_project) {
        m_hooks.edit_project(project);
        return;
    }
    // The search starts at the parent and stops at the first host, so an inner page wins over an
    // outer one.
    for (QObject *o = parent(); o; o = o->parent()) {
        if (auto *host = dynamic_cast<ProjectFormHost *>(o)) {
            host->_edit_project(project);
            return;
        }
    }
    project_actions::edit(this, project);
}

void CalendarWidget::_delete_project_direct(const Project &project)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        VY_LOG_INFO("CalendarWidget._delete_project_direct — удаление проекта (быстрое)");
        hide_tooltip();
        project_actions::delete_project(this, project);
        // Follows whatever the outcome of the deletion, which is not looked at here.
        _after_date_action();
    });
}

// Shared ending of the delete paths: the calendar updates its own display first, then the page is
// asked to reload if it has set that hook.
void CalendarWidget::_after_date_action()
{
    refresh_highlights();
    update_more_buttons();
    if (m_hooks.load_projects)
        m_hooks.load_projects();
}

std::optional<Project> CalendarWidget::_pick_project(
    const QDate &date, const QList<Project> &projects, const QString &mode)
{
    // The picker is modal: a project picked after the workspace switched
    // under it belongs to another database.
    const WorkspaceToken workspace = WorkspaceToken::of_context(m_context);
    DateProjectsDialog dialog(date, projects, mode, this);
    // An empty result means cancelled or workspace changed; callers treat both as "do nothing".
    if (_run_dialog(dialog) != QDialog::Accepted)
        return std::nullopt;
    // The check comes after the dialog closes, comparing with the token taken before it opened.
    // Swapping these steps would miss a switch made while the picker was up.
    if (m_context && !project_actions::still_on_workspace(this, workspace, QStringLiteral("Ничего не изменено.")))
        return std::nullopt;
    return dialog.selected_project();
}

// Offers only projects that start on the date; one that merely has its deadline there is not
// found. An empty list is logged with the caller's text, and the callers then stop.
QList<Project> CalendarWidget::_projects_for_date_action(const QDate &date, const char *none_text)
{
    hide_tooltip();
    const QList<Project> projects = plain_projects(_proj_by_start.value(date));
    if (projects.isEmpty())
        VY_LOG_WARNING("{}", none_text);
    return projects;
}

void CalendarWidget::_info_project_at(const QDate &date)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        VY_LOG_INFO("CalendarWidget._info_project_at — информация о проекте ({})", date.toString(Qt::ISODate));
        const QList<Project> projects = _projects_for_date_action(date, "Проектов на эту дату нет");
        if (projects.isEmpty())
            return;
        // A single project needs no picker and opens directly.
        if (projects.size() == 1) {
            _open_project_info_dialog(projects.first());
            return;
        }
        if (const auto chosen = _pick_project(date, projects, QStringLiteral("info")))
            _open_project_info_dialog(*chosen);
    });
}

void CalendarWidget::_edit_project_at(const QDate &date)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        VY_LOG_INFO("CalendarWidget._edit_project_at — редактирование проекта на {}", date.toString(Qt::ISODate));
        const QList<Project> projects = _projects_for_date_action(date, "Проектов на выбранную дату нет");
        if (projects.isEmpty())
            return;
        // The lone project is wrapped in an optional so that both ways end in the same check; a
        // cancelled picker leaves it empty.
        const auto chosen = projects.size() == 1 ? std::optional<Project>(projects.first())
                                                 : _pick_project(date, projects, QStringLiteral("edit"));
        if (chosen)
            _edit_on_page(*chosen);
    });
}

void CalendarWidget::_delete_project_at(const QDate &date)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        VY_LOG_INFO("CalendarWidget._delete_project_at — удалить проект на {}", date.toString(Qt::ISODate));
        const QList<Project> projects = _projects_for_date_action(date, "Проекты на эту дату не найдены");
        if (projects.isEmpty())
            return;
        // The two ways call different functions: a lone project goes to delete_project, one
        // accepted in the picker to delete_project_unasked with its own log text.
        if (projects.size() == 1) {
            project_actions::delete_project(this, projects.first());
        } else if (const auto chosen = _pick_project(date, projects, QStringLiteral("delete"))) {
            project_actions::delete_project_unasked(this, *chosen, QStringLiteral("Проект удалён из окна выбора"));
        }
        // Reached after a cancelled picker too, which costs only a refresh. A day without projects
        // has already returned above.
        _after_date_action();
    });
}

} // namespace vy
