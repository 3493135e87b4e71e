#pragma once

// The calendar page's month view: a QCalendarWidget whose day cells are
// painted here. Each cell shows the projects that start (green) or whose
// application deadline falls (orange) on the day, a "Ещё N" mark for those
// that do not fit, a corner badge counting the day's notes and, while a
// project is hovered, that project's whole timeline.
//
// The view shows either the maps a caller pushed (the calendar page, the
// workspace reload) or, when none were pushed, the active projects and notes
// it reads itself. A refresh compares the identity of the data handed in (the
// pushed maps, the store's snapshot, the note list) with what is shown, so an
// unchanged push does no per-project work and paints nothing.
//
// Painting reads only the in-memory maps; the mouse handling hit-tests the
// rectangles painting records (start_bar_areas() and the others).

#include "storage/session.h"
#include "modules/calendar/calendar_projects.h"
#include "modules/calendar/view/note_host.h"
#include "modules/calendar/note_model.h"
#include "modules/project/view/project_edit_host.h"
#include "modules/project/project_labels.h"
#include "modules/project/project_model.h"
#include "modules/project/project_records.h"
#include "modules/ui/page_interfaces.h"

#include <QCalendarWidget>
#include <QColor>
#include <QDate>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPixmap>
#include <QRect>
#include <QSet>
#include <QStaticText>
#include <QStringList>
#include <QTextCharFormat>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QDialog;
class QFontMetrics;
class QMenu;
class QTableView;
class QTimer;

namespace vy {

class AppContextBase;
// The dates whose notes changed; nothing: any date may have.
using ChangedNoteDates = std::optional<QSet<QDate>>;

// What hover and highlight compare projects by: the id when stored, else the
// purchase number, else the record's address in the list it is painted from.
struct ProjectIdentity {
    qint64 id = 0;
    QString number;
    const void *address = nullptr;

    bool is_null() const { return id == 0 && number.isEmpty() && !address; }
    bool operator==(const ProjectIdentity &) const = default;
};
ProjectIdentity _project_identity(const Project &project);

// The sticker label: base and tail joined by "_" within max_width, the tail
// (the last digits of the purchase number) kept whole whenever it fits.
QString _fit_sticker_label(const QString &base, const QString &tail, const QFontMetrics &metrics, int max_width);

class CalendarWidget : public QCalendarWidget, public MonthView, public NoteFlowHost, public TooltipHider {
    Q_OBJECT

public:
    // Palette (the home page's mini calendar uses some of them too).
    static inline const QColor CAL_BG { 0xFA, 0xFA, 0xFA };
    static inline const QColor DAY_BG { 0xFF, 0xFF, 0xFF };
    static inline const QColor SATURDAY_BG { 0xFF, 0xF7, 0xF0 };
    static inline const QColor SUNDAY_BG { 0xFF, 0xF3, 0xF3 };
    static inline const QColor TEXT_MAIN { 0x33, 0x33, 0x33 };
    static inline const QColor TEXT_SECOND { 0x77, 0x77, 0x77 };
    static inline const QColor TEXT_MUTED { 0xAA, 0xAA, 0xAA };
    static inline const QColor TODAY_BORDER { 0x4C, 0x82, 0xF7 };
    static inline const QColor TODAY_BG = DAY_BG;
    static inline const QColor PROJ_PRIMARY { 0x4C, 0x82, 0xF7 };
    static inline const QColor PROJ_PRIMARY_LIGHT { 0xE5, 0xEE, 0xFF };
    static inline const QColor PROJ_TEXT = TEXT_MAIN;
    static inline const QColor START_BG { 0xE8, 0xF5, 0xE9 };
    static inline const QColor START_BORDER { 0x43, 0xA0, 0x47 };
    static inline const QColor DEADLINE_BG { 0xFF, 0xF3, 0xE0 };
    static inline const QColor DEADLINE_BORDER { 0xFB, 0x8C, 0x00 };
    static inline const QColor PROJ_SECONDARY { 0x41, 0xB8, 0x83 };
    static inline const QColor PROJ_SECONDARY_LIGHT { 0xE4, 0xF7, 0xEF };
    static inline const QColor RESULT_BG { 0xF4, 0xF1, 0xFF };
    static inline const QColor RESULT_BORDER { 0x8B, 0x5C, 0xF6 };
    static inline const QColor HOVER_DEADLINE_BG { 0xE5, 0xEE, 0xFF };
    static inline const QColor OVERLAY_BG { 0xFF, 0xFF, 0xFF };
    static inline const QColor OVERLAY_BORDER { 0x4C, 0x82, 0xF7 };
    static inline const QColor OVERLAY_TEXT = TEXT_MAIN;
    static inline const QColor RESULT_OVERLAY_BG { 0xF4, 0xF1, 0xFF };
    static inline const QColor RESULT_OVERLAY_BORDER { 0x8B, 0x5C, 0xF6 };
    static inline const QColor BADGE_BG { 0x1F, 0x6F, 0xEB };
    static inline const QColor BADGE_HOVER_BG { 0x2B, 0x7B, 0xFF };
    static inline const QColor VEIL { 15, 23, 42, 78 };

    // Cell geometry.
    static constexpr int STICKER_HEIGHT = 16;
    static constexpr int ROW_PITCH = 18;
    static constexpr int HIGHLIGHT_MS = 1500;
    static constexpr double FETCH_BACKOFF_S = 30.0;

    // Monotonic milliseconds, for the back-off after a failed read.
    using Clock = std::function<qint64()>;

    // With defer_initial_load the view reads nothing until it is refreshed
    // or handed its maps (the window's first reload does that).
    explicit CalendarWidget(std::shared_ptr<NoteModel> model, QWidget *parent = nullptr,
        AppContextBase *app_context = nullptr, bool defer_initial_load = false);
    ~CalendarWidget() override;

    // --- MonthView ---
    // Pushes the start and deadline maps; the third map is accepted and not
    // used (the submission-end map is built from the projects shown).
    void set_projects(const ProjectDateMap &by_start, const ProjectDateMap &by_deadline,
        const ProjectDateMap &by_submission_end = {}) override;
    void set_tender_dates(const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction,
        const ProjectDateMap &by_result) override;
    void set_notes(const NoteDateMap &notes_by_date) override;
    // Takes the five maps and their submission-end map as it is (the map the
    // build from the start and deadline maps would give), refreshing once.
    void set_project_maps(const ProjectDateMap &by_start, const ProjectDateMap &by_deadline,
        const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction,
        const ProjectDateMap &by_result) override;
    // Both pushes with one refresh: the half not yet pushed is not read from
    // the stores in between.
    void set_project_maps_and_notes(const ProjectDateMap &by_start, const ProjectDateMap &by_deadline,
        const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction, const ProjectDateMap &by_result,
        const NoteDateMap &notes_by_date) override;
    // Schedules a repaint when the shown data changed since the last paint.
    void update_more_buttons() override;
    void refresh_highlights() override;

    // Notes keyed by a QDate or a QDateTime (which counts by its own date);
    // the texts of keys that fall on one day are joined in the order given.
    void set_notes_entries(const QList<QPair<QVariant, QStringList>> &entries);
    // Drops every pushed map, the formats and the highlight; the view reads
    // the database on its own again.
    void clear_highlights();
    // A new workspace database: the state starts over (the page shown stays).
    void on_database_changed(
        const std::optional<db::SessionFactory> &factory, std::shared_ptr<NoteModel> note_model = nullptr);

    // Shows the month of the project's focus date, selects that day and
    // highlights the project's stickers for duration_ms.
    void jump_to_project_date(const Project &project, int duration_ms = HIGHLIGHT_MS);
    void set_temporary_highlight(const Project &project, int duration_ms = HIGHLIGHT_MS);

    // Hover of a project from outside the grid (the page's project list);
    // nothing ends it.
    void set_hover_from_project_dict(const std::optional<Project> &project);
    void set_hover_from_project_dict(const QVariantMap &fields);
    // The hover the interaction layer sets from the cursor on a sticker
    // (from_cursor true) or ends with nothing.
    void _apply_hover(const std::optional<Project> &project, bool from_cursor);
    void set_hover_highlight(const std::optional<QDate> &start, const std::optional<QDate> &deadline);
    void clear_hover_highlight();
    void set_hover_range(const std::optional<QDate> &start, const std::optional<QDate> &end);
    void clear_hover_range();
    // The notes badge under the cursor (drawn larger); nothing ends it.
    void set_hover_badge_date(const std::optional<QDate> &date);
    // The resting text format of a day: today's, a start's, a deadline's or none.
    void _reset_format(const QDate &date);

    // Today as painting sees it; fixed by tests and screenshots.
    void set_today(const std::optional<QDate> &today);
    QDate today() const;
    void set_clock(Clock clock);

    // What the page offers the month view's project actions. Unset hooks fall
    // back on the shared project actions (the form, the deletion question).
    struct PageHooks {
        // The page's project form for an existing project (its _edit_project).
        std::function<void(const Project &)> edit_project;
        // The page's own deletion: its question, the contracts confirmation
        // and the deletion in the background (the popup's "🗑").
        std::function<void(const Project &)> delete_project;
        // "Создать проект" of the day menu: called with "create" and the day.
        std::function<void(const QString &, const QDate &)> project_requested;
        // Reloads the page's project list and this view's maps.
        std::function<void()> load_projects;
    };
    void set_page_hooks(PageHooks hooks) { m_hooks = std::move(hooks); }
    const PageHooks &page_hooks() const { return m_hooks; }

    // How menus and dialogs are run (exec by default); tests replace them.
    using MenuRunner = std::function<void(QMenu &, const QPoint &)>;
    using DialogRunner = std::function<int(QDialog &)>;
    void set_menu_runner(MenuRunner runner) { m_menu_runner = std::move(runner); }
    void set_dialog_runner(DialogRunner runner) { m_dialog_runner = std::move(runner); }

    // The day popup. pairs: (kind, project) rows, kind "deadline" or "start";
    // empty: the day's deadline projects for palette "deadline", else its
    // start projects.
    void show_projects_popup(const QDate &date, QWidget *button = nullptr,
        const QList<QPair<QString, Project>> &pairs = {}, const QString &palette = QStringLiteral("start"));
    // Where a popup of the given size opens for the anchor: below the cell,
    // else right-aligned or above it, always inside bounds.
    static QPoint popup_position(
        const QRect &anchor_rect, const QPoint &anchor, const QSize &size, const QRect &bounds);
    // The screen's available area around the anchor, cut to this window.
    QRect popup_bounds(const QPoint &anchor) const;

    // Project actions of the menus and the popup.
    void _open_project_info_dialog(const Project &project);
    void _info_project_at(const QDate &date);
    void _edit_project_at(const QDate &date);
    void _delete_project_at(const QDate &date);
    void _edit_project_direct(const Project &project);
    void _delete_project_direct(const Project &project);
    std::unique_ptr<QMenu> build_sticker_menu(const Project &project);
    std::unique_ptr<QMenu> build_day_menu(const QDate &date);

    // The sticker under a viewport position, its rectangle grown by margin.
    std::optional<Project> sticker_at(const QDate &date, const QPoint &pos, int margin) const;
    // The notes badge's hit triangle, larger than the drawn badge.
    bool _hit_badge_triangle(const QDate &date, const QPoint &pos) const;

    // --- NoteFlowHost / TooltipHider ---
    QWidget *note_host_widget() override { return this; }
    std::shared_ptr<NoteStore> model() override;
    WorkspaceToken note_workspace() override;
    // The month view shows no tooltips; callers call it before a dialog.
    void hide_tooltip() override { }
    bool emit_notes_changed(const ChangedNoteDates &affected_dates) override;
    void forget_note_badges(const QDate &date) override;

    // The date maps in force (the home page reads them too).
    const ProjectDateMap &proj_by_start() const { return _proj_by_start; }
    const ProjectDateMap &proj_by_deadline() const { return _proj_by_deadline; }
    const ProjectDateMap &proj_by_submission_end() const { return _proj_by_submission_end; }
    const ProjectDateMap &proj_by_tender_date() const { return _proj_by_tender_date; }
    const ProjectDateMap &proj_by_result_date() const { return _proj_by_result_date; }
    const NoteDateMap &notes_by_date() const { return _notes_by_date; }

    // What the last painting of each cell recorded, in viewport coordinates.
    using StickerAreas = QList<QPair<QRect, Project>>;
    const QHash<QDate, StickerAreas> &start_bar_areas() const { return _start_bar_areas; }
    const QHash<QDate, StickerAreas> &deadline_bar_areas() const { return _deadline_bar_areas; }
    const QHash<QDate, StickerAreas> &tender_bar_areas() const { return _tender_bar_areas; }
    const QHash<QDate, QPair<QRect, int>> &more_hit_areas() const { return _more_hit_areas; }
    // The rectangle of the day's cell in viewport coordinates; empty when the
    // page does not show the day.
    QRect cell_rect(const QDate &date) const;
    // The date a viewport cell shows (neighbouring months' days included).
    std::optional<QDate> date_at_viewport(const QPoint &pos) const;

    QTableView *table_view() const { return m_table_view; }
    AppContextBase *context() const { return m_context; }
    std::shared_ptr<NoteModel> note_model() const { return m_note_model; }
    int page_year() const { return _page_year; }
    int page_month() const { return _page_month; }
    std::optional<QDate> hovered_date() const { return m_hovered_date; }
    std::optional<QDate> hover_badge_date() const { return _hover_badge_date; }
    bool project_hover_active() const { return _hover_proj_hovered; }
    bool hover_from_outside() const { return _external_hover_active; }
    const std::optional<Project> &hovered_project() const { return _hover_proj_obj; }
    bool highlight_active() const { return !_highlight_proj_id.is_null(); }

    // The rows of the hovered project's overlays (the first is the bold title).
    QStringList _result_overlay_lines(const Project &project) const;
    QStringList _tender_overlay_payload(const Project &project) const;
    QStringList _submission_end_lines(const Project &project) const;

    // The text formats of the days (background only).
    QTextCharFormat today_fmt;
    QTextCharFormat proj_fmt;
    QTextCharFormat deadline_fmt;
    QTextCharFormat hover_fmt;

Q_SIGNALS:
    void projectStickerActivated(const vy::Project &project);
    void notesChanged(const vy::ChangedNoteDates &dates);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintCell(QPainter *painter, const QRect &rect, QDate date) const override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // The halves of the pushes above, without their refresh.
    void take_project_maps(const ProjectDateMap &by_start, const ProjectDateMap &by_deadline,
        const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction, const ProjectDateMap &by_result);
    void take_notes(const NoteDateMap &notes_by_date);
    struct Geometry;
    // What the signature compares: the identity of each map in force.
    struct Shown {
        int year = 0;
        int month = 0;
        ProjectDateMap start, deadline, submission_end, tender, result;
        NoteDateMap notes;
        bool valid = false;
    };

    bool _viewport_event(QEvent *event);
    void _on_mouse_move(const QPoint &pos);
    void _end_cursor_hover();
    void _on_context_menu(const QPoint &pos);
    void _run_menu(QMenu &menu, const QPoint &global);
    int _run_dialog(QDialog &dialog);
    void _after_date_action();
    // The page's project form for the project (its _edit_project), else the shared one.
    void _edit_on_page(const Project &project);
    std::optional<Project> _pick_project(const QDate &date, const QList<Project> &projects, const QString &mode);
    // The projects starting on date, for a per-date action; none is logged with none_text.
    QList<Project> _projects_for_date_action(const QDate &date, const char *none_text);

    void apply_calendar_formats();
    void _compact_weekday_row();
    void _init_state();
    // Forgets every project map, pushed or read, and the dates marked from them.
    void _drop_project_maps();
    void _attach_viewport();
    void _on_page_changed(int year, int month);
    void _on_notes_changed(const ChangedNoteDates &dates);
    // Whether the note flows may write now (the window's gate); the user may be told why not.
    bool _notes_writable();
    void _resolve_project_maps();
    void _resolve_notes_map();
    void _report_org_db_failure(const std::exception_ptr &error, const QString &source);
    bool _same_as_shown() const;
    void _set_default_fonts();
    double _now_s() const;
    bool _in_backoff(double failed_at) const;
    bool _on_shown_month(const std::optional<QDate> &date) const;
    void _update_cell(const std::optional<QDate> &date);
    void _update_range(const std::optional<QDate> &start, const std::optional<QDate> &end);

    // Painting.
    void _paint_cell(QPainter *painter, const QRect &rect, const QDate &date) const;
    QColor _background(const QDate &date) const;
    bool _is_hovered(const Project &project) const;
    bool _is_highlighted(const Project &project) const;
    const Project *_hovered_result_project(const QDate &date) const;
    void _draw_sticker(QPainter *painter, const QRect &cell, const Geometry &g, int row, bool deadline,
        const Project &project, const QDate &date) const;
    void _draw_more_mark(QPainter *painter, const QRect &cell, const Geometry &g, int row, int hidden,
        bool after_sticker, const QDate &date) const;
    void _draw_notes_badge(QPainter *painter, const QRect &rect, int count, bool hover) const;
    void _draw_result_overlay(
        QPainter *painter, const QRect &rect, const Project &project, int day_number_height) const;
    void _draw_tender_overlay_exclusive(
        QPainter *painter, const QRect &rect, const Project &project, const QDate &date, int day_number_height) const;
    void _draw_submission_end_box(QPainter *painter, const QRect &rect, bool has_content, int day_number_height) const;
    void _draw_day_number(QPainter *painter, const QRect &rect, const QDate &date) const;
    QSet<QDate> _hover_focus_dates() const;
    const QStaticText &_label_for(const Project &project, int width) const;
    QString _caption_for(const Project &project) const;

    std::shared_ptr<NoteModel> m_note_model;
    AppContextBase *m_context = nullptr;
    QTableView *m_table_view = nullptr;
    QTimer *m_highlight_timer = nullptr;
    Clock m_clock;
    std::optional<QDate> m_today;

    // Maps pushed by callers; nothing: not pushed.
    std::optional<ProjectDateMap> _external_proj_by_start, _external_proj_by_deadline, _external_proj_by_submission_end,
        _external_proj_by_tender_date, _external_proj_by_result_date;
    std::optional<NoteDateMap> _external_notes_by_date;

    // The maps in force.
    ProjectDateMap _proj_by_start, _proj_by_deadline, _proj_by_submission_end, _proj_by_tender_date,
        _proj_by_result_date;
    NoteDateMap _notes_by_date;

    // The inputs the derived maps were last built from.
    ProjectsSnapshot m_read_snapshot;
    ProjectDateMap m_built_from_start, m_built_from_deadline, m_built_from_submission_end;
    bool m_built_submission_end = false;
    QList<Note> m_read_notes;
    bool m_notes_grouped = false;

    double _last_project_fetch_failed_at = 0.0;
    double _last_notes_fetch_failed_at = 0.0;

    QList<QDate> _start_dates, _deadline_dates, _tender_dates;
    QSet<QDate> m_start_or_deadline;
    Shown _last_refresh_signature;
    quint64 m_data_generation = 0;
    mutable quint64 m_painted_generation = 0;

    std::optional<QDate> m_hovered_date;
    std::optional<Project> _hover_proj_obj;
    ProjectIdentity _hover_proj_id;
    ProjectIdentity hovered_project_id;
    bool _hover_proj_hovered = false;
    bool _external_hover_active = false;
    std::optional<QDate> _hover_start, _hover_deadline, _hover_submission_end, _hover_tender_qd;
    std::optional<QDate> _hover_range_start, _hover_range_end;
    std::optional<QDate> _hover_badge_date;
    ProjectIdentity _highlight_proj_id;

    int _page_year = 0;
    int _page_month = 0;

    PageHooks m_hooks;
    MenuRunner m_menu_runner;
    DialogRunner m_dialog_runner;

    // One set of label overrides per refresh, and the labels built with it.
    LabelOverrides m_label_overrides;
    mutable QHash<QString, std::pair<QString, QString>> m_label_parts_cache;
    mutable QHash<QString, QStaticText> m_fitted_label_cache;
    // Fonts and prepared day numbers, made on the first painting.
    struct PaintFonts;
    mutable std::unique_ptr<PaintFonts> m_fonts;
    const PaintFonts &_fonts() const;
    // Sticker bodies by width, kind and state, drawn once and blitted.
    mutable QHash<quint64, QPixmap> m_sticker_bodies;
    mutable QHash<quint64, QPixmap> m_more_marks;
    const QPixmap &_sticker_body(int width, bool deadline, bool thick, bool light) const;

    mutable QHash<QDate, StickerAreas> _start_bar_areas;
    mutable QHash<QDate, StickerAreas> _deadline_bar_areas;
    mutable QHash<QDate, StickerAreas> _tender_bar_areas;
    mutable QHash<QDate, QPair<QRect, int>> _more_hit_areas;
};

} // namespace vy

Q_DECLARE_METATYPE(vy::ChangedNoteDates)
