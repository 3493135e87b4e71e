/*
 * Runs the calendar page: a month view beside a collapsible, sortable project list, under a
 * toolbar. Reloads go through load_project_list, which hands the loader's rows to the list and, if
 * the list accepts them, the matching date maps to the month view, so both sides show the same
 * projects. Single creation and deletion run as background tasks marked in _busy_tasks, while
 * editing and deleting a selection run directly in the calling thread. Each of these takes a
 * workspace token before its dialogs open and compares it afterwards, because the database can be
 * switched while a dialog is up. A switch must replace the stores, repoint the loader and clear
 * the old data before it reloads.
 */
#include "modules/calendar/view/calendar_module_widget.h"

#include "app/app_context_base.h"
#include "modules/core/local_settings.h"
#include "app/workspace_token.h"
#include "log/log.h"
#include "modules/calendar/view/calendar_project_list_widget.h"
#include "modules/calendar/note_model.h"
#include "modules/calendar/view/calendar_widget.h"
#include "modules/ui/ui.h"
#include "modules/contracts/contracts_model.h"
#include "modules/core/task_pool.h"
#include "modules/project/view/create_project_dialog.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/view/project_info_dialog.h"
#include "modules/project/project_model.h"
#include "modules/project/view/tzooz_viewer_dialog.h"
#include "modules/ui/eliding_combo_box.h"
#include "modules/ui/host_window.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtMath>
#include <algorithm>

namespace vy {

namespace {

// A project being created has no id yet, so creation uses one mark for the whole page: a second
// creation is refused while the first still runs.
const QString kCreateMark = QStringLiteral("create");

// The id makes the mark specific to a project: "delete" with id 42 gives "delete/42", so deleting
// project 43 is not held up by it. Without an id the action stands alone.
QString busy_key(const QString &action, std::optional<qint64> project_id)
{
    return project_id ? action + QLatin1Char('/') + QString::number(*project_id) : action;
}

// With centre (9, 9) and radius 7, 90 degrees gives (9, 2), the top of the circle, because the
// sine is subtracted from y.
QPointF on_circle(const QPointF &centre, double radius, double degrees)
{
    const double r = qDegreesToRadians(degrees);
    // Counter-clockwise from the positive x axis, with y growing downwards.
    return { centre.x() + radius * std::cos(r), centre.y() - radius * std::sin(r) };
}

// One arc of the icon with the arrow head at its end.
void draw_arrow_arc(QPainter &painter, double from_degrees, double span_degrees)
{
    // The circle spans 2 to 16 in both directions. The 2 pixel pen set by the caller adds 1 pixel
    // on each side, so the ring stays within the 18 by 18 pixmap.
    const QRectF circle(2, 2, 14, 14);
    const QPointF centre = circle.center();
    const double radius = circle.width() / 2;
    // Qt measures arc angles in sixteenths of a degree: a span of 160 degrees is passed as 2560.
    painter.drawArc(circle, int(from_degrees * 16), int(span_degrees * 16));
    const double end = from_degrees + span_degrees;
    const QPointF tip = on_circle(centre, radius, end);
    for (const double turn : { 150.0, -150.0 }) {
        // At the tip a counter-clockwise arc travels in the direction end + 90. Turning 150
        // degrees either way from there points back along the arc, 30 degrees to each side of it.
        // For end = 200 the travel direction is 290 and the two strokes run at 80 and 140 degrees.
        // This holds for positive spans only.
        const double a = qDegreesToRadians(end + 90.0 + turn);
        painter.drawLine(tip, tip + QPointF(4 * std::cos(a), -4 * std::sin(a)));
    }
}

// updateCells is protected on the month view; its table repaints the same.
void repaint_cells(CalendarWidget &calendar)
{
    // The month view may have no table to offer; the widget itself is then still updated.
    if (QTableView *table = calendar.table_view())
        table->viewport()->update();
    calendar.update();
}

} // namespace

QIcon registry_check_icon()
{
    QPixmap pixmap(18, 18);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(QStringLiteral("#2e9f45")), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    draw_arrow_arc(painter, 40, 160);
    // The second arc starts half a turn after the first: they cover 40 to 200 and 220 to 380
    // degrees, which leaves a gap of 20 degrees before each start.
    draw_arrow_arc(painter, 220, 160);
    // Painting has to end before the icon takes the pixmap, since a pixmap should not be copied
    // while a painter is active on it.
    painter.end();
    return QIcon(pixmap);
}

// Stores passed in win over those of the context; with neither, the members stay null and the
// methods that need a store check for that. With defer_initial_load set the list starts empty, and
// it is filled by a later load_project_list, on_database_changed or apply_projects.
CalendarModuleWidget::CalendarModuleWidget(AppContextBase *app_context, QWidget *parent, bool defer_initial_load,
    std::shared_ptr<ProjectModel> project_model, std::shared_ptr<NoteModel> note_model)
    : QWidget(parent)
    , m_context(app_context)
    , m_project_model(project_model ? std::move(project_model) : (app_context ? app_context->projects : nullptr))
    , m_note_model(note_model ? std::move(note_model) : (app_context ? app_context->calendar : nullptr))
{
    // The loader needs its stores before the first load at the end of this constructor.
    m_loader.set_stores(m_project_model, contracts_store());
    VY_UI_GUARD(CalendarModuleWidget, [&] { build_ui(defer_initial_load); });
    if (!defer_initial_load)
        load_project_list();
}

CalendarModuleWidget::~CalendarModuleWidget() = default;

// Asked of the context on each call and not kept in a member, so after set_session_factory has
// replaced the context the loader receives the new one's store.
std::shared_ptr<ContractsModel> CalendarModuleWidget::contracts_store() const
{
    return m_context ? m_context->contracts : nullptr;
}

const QList<Project> &CalendarModuleWidget::_project_rows() const
{
    return m_list->projects();
}

// Looks for one exact mark. While "delete/42" is running, asking for "delete" without an id gives
// false, so the caller must pass the same id that the mark was made with.
bool CalendarModuleWidget::is_busy(const QString &action, std::optional<qint64> project_id) const
{
    return _busy_tasks.contains(busy_key(action, project_id));
}

// Widgets come first and signals last, so that filling and sizing the widgets cannot start a
// handler that relies on something not built yet.
void CalendarModuleWidget::build_ui(bool defer_initial_load)
{
    m_calendar = new CalendarWidget(m_note_model, this, m_context, defer_initial_load);
    m_calendar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    m_list = new CalendarProjectListWidget(this);
    m_list->setMinimumWidth(CalendarProjectListWidget::kMinimumWidth);
    m_list->setMaximumWidth(CalendarProjectListWidget::kMaximumWidth);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->setMouseTracking(true);
    // Mouse events of an item view arrive at its viewport, so tracking must be on there too for
    // hovering to be noticed with no button pressed.
    m_list->viewport()->setMouseTracking(true);

    build_toolbar();

    m_toggle = new QPushButton(QStringLiteral("⟨"), this);
    m_toggle->setObjectName(QStringLiteral("calendarPanelToggle"));
    m_toggle->setFixedWidth(TOGGLE_WIDTH);
    m_toggle->setCursor(Qt::PointingHandCursor);
    m_toggle->setStyleSheet(QStringLiteral("QPushButton { border: none; background: #eef1f7; color: #4C82F7; "
                                           "padding: 4px 2px; } QPushButton:hover { background: #dfe6f5; }"));

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 8);
    root->setSpacing(6);
    root->addWidget(m_toolbar);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setHandleWidth(6);
    // Dragging the handle must not hide a side completely. The panel folds only through
    // toggle_project_panel, which keeps _project_collapsed in step with what is shown.
    m_splitter->setChildrenCollapsible(false);
    root->addWidget(m_splitter, 1);

    m_panel = new QWidget(m_splitter);
    auto *panel_row = new QHBoxLayout(m_panel);
    panel_row->setContentsMargins(0, 0, 0, 0);
    panel_row->setSpacing(0);
    panel_row->addWidget(m_toggle);
    m_panel_column = new QWidget(m_panel);
    auto *column = new QVBoxLayout(m_panel_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // The column's layout must exist by now, because build_sort_row adds its row through
    // column->layout(). Calling it before the list is added puts the row above the list.
    build_sort_row(m_panel_column);
    // Where the splitter leaves room, the panel opens as wide as its sort row.
    _saved_project_width = std::max(INITIAL_PANEL_WIDTH, TOGGLE_WIDTH + m_sort_row->sizeHint().width());
    column->addWidget(m_list, 1);
    panel_row->addWidget(m_panel_column, 1);

    m_splitter->addWidget(m_calendar);
    m_splitter->addWidget(m_panel);
    m_splitter->setStretchFactor(0, 3);
    m_splitter->setStretchFactor(1, 1);
    // The width limits are set before the sizes so that the first split already respects them. The
    // sizes passed next act as proportions when the splitter's real width differs from their sum.
    apply_open_panel_limits();
    m_splitter->setSizes({ 760, std::max(_saved_project_width, m_list->minimumWidth()) });

    connect(m_calendar, &CalendarWidget::projectStickerActivated, this,
        [this](const Project &project) { show_project_info(project); });
    // The month view's menus and popup act through the page: its form, its
    // deletion in the background and its list.
    CalendarWidget::PageHooks hooks;
    // The hooks hold a bare pointer to the page. The month view sits in the page's splitter and is
    // deleted along with the page.
    hooks.edit_project = [this](const Project &project) { _edit_project(project); };
    hooks.delete_project = [this](const Project &project) { _delete_project(project); };
    hooks.project_requested
        = [this](const QString &action, const QDate &date) { on_calendar_project_request(action, date); };
    hooks.load_projects = [this] { load_project_list(); };
    m_calendar->set_page_hooks(std::move(hooks));
    connect(m_btn_create, &QPushButton::clicked, this, [this] { on_create_project(); });
    connect(m_btn_list, &QPushButton::clicked, this,
        [this] { VY_UI_GUARD(CalendarModuleWidget, [&] { load_project_list(); }); });
    connect(m_btn_sync, &QToolButton::clicked, this, [this] { run_registry_check(); });
    connect(m_toggle, &QPushButton::clicked, this, [this] { toggle_project_panel(); });
    connect(m_splitter, &QSplitter::splitterMoved, this, [this] { on_splitter_moved(); });
    connect(m_sort_combo, &QComboBox::currentIndexChanged, this, [this] { on_sort_changed(); });
    connect(m_sort_order, &QPushButton::toggled, this, [this] { on_sort_changed(); });
    connect(
        m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) { show_list_context_menu(pos); });
    connect(m_list, &CalendarProjectListWidget::projectActivated, this,
        [this](const Project &project) { show_project_info(project); });
    // The current row and the hovered row feed the same month view call, so the month view cannot
    // tell which of the two a change came from.
    connect(m_list, &CalendarProjectListWidget::currentProjectChanged, this,
        [this](const QVariantMap &fields) { m_calendar->set_hover_from_project_dict(fields); });
    connect(m_list, &CalendarProjectListWidget::hoveredProjectChanged, this,
        [this](const QVariantMap &fields) { m_calendar->set_hover_from_project_dict(fields); });

    // Owned by the list: it fires while the list is visible, wherever the
    // focus is in the window.
    auto *del = new QShortcut(QKeySequence::Delete, m_list);
    del->setContext(Qt::WindowShortcut);
    connect(del, &QShortcut::activated, this,
        [this] { ui_guard("CalendarModuleWidget.delete_selected_projects", [&] { delete_selected_projects(); }); });
}

// build_ui connects only the create, list and sync buttons. The tasks, notes and archive buttons
// get no handler there and are handed out through toolbar_button.
void CalendarModuleWidget::build_toolbar()
{
    m_toolbar = new QToolBar(TOOLBAR_TITLE, this);
    m_toolbar->setObjectName(QStringLiteral("calendarToolbar"));
    auto add = [this](const QString &text, const QString &name) {
        auto *button = new QPushButton(text, m_toolbar);
        button->setObjectName(name);
        m_toolbar->addWidget(button);
        return button;
    };
    m_btn_create = add(BTN_CREATE_TEXT, QStringLiteral("btn_create"));
    m_btn_tasks = add(BTN_TASKS_TEXT, QStringLiteral("btn_tasks"));
    m_btn_list = add(BTN_LIST_TEXT, QStringLiteral("btn_list"));
    m_btn_notes = add(BTN_NOTES_TEXT, QStringLiteral("btn_notes"));
    m_btn_archive = add(BTN_ARCHIVE_TEXT, QStringLiteral("btn_archive"));
    auto *spacer = new QWidget(m_toolbar);
    // The expanding spacer takes up the free width and so pushes the sync button to the far end of
    // the bar.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolbar->addWidget(spacer);
    m_btn_sync = new QToolButton(m_toolbar);
    m_btn_sync->setObjectName(QStringLiteral("btn_sync"));
    m_btn_sync->setText(BTN_SYNC_TEXT);
    m_btn_sync->setIcon(registry_check_icon());
    m_btn_sync->setIconSize(QSize(18, 18));
    m_btn_sync->setToolTip(QStringLiteral("Актуализировать ЕИС"));
    m_btn_sync->setFixedWidth(34);
    m_toolbar->addWidget(m_btn_sync);
}

void CalendarModuleWidget::build_sort_row(QWidget *column)
{
    auto *row_widget = new QWidget(column);
    auto *row = new QHBoxLayout(row_widget);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(6);
    m_sort_label = new QLabel(QStringLiteral("Сортировка:"), row_widget);
    // Squeezed by a narrow panel, the combo cuts its text with an ellipsis
    // and shows it whole on hover.
    m_sort_combo = new ElidingComboBox(row_widget);
    m_sort_combo->setObjectName(QStringLiteral("calendarSortCombo"));
    m_sort_combo->addItem(QStringLiteral("По ближайшему дедлайну"), QStringLiteral("nearest_deadline"));
    m_sort_combo->addItem(QStringLiteral("По дате добавления"), QStringLiteral("created_at"));
    m_sort_combo->addItem(QStringLiteral("По НМЦК"), QStringLiteral("nmck"));
    m_sort_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_sort_combo->setMinimumContentsLength(24);
    int widest = 0;
    // The popup is measured with its own view's font, which may differ from the combo's. It
    // becomes at least as wide as the longest entry plus 40 pixels, so the entries stay readable
    // when the panel squeezes the combo itself.
    const QFontMetrics metrics(m_sort_combo->view()->font());
    for (int i = 0; i < m_sort_combo->count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(m_sort_combo->itemText(i)));
    m_sort_combo->view()->setMinimumWidth(widest + 40);
    m_sort_order = new QPushButton(row_widget);
    m_sort_order->setObjectName(QStringLiteral("calendarSortOrder"));
    m_sort_order->setCheckable(true);
    m_sort_order->setFixedWidth(34);

    // Shown as saved, before any signal is connected: building saves nothing.
    const CalendarProjectSort saved = get_calendar_project_sort();
    // findData gives -1 for a saved field that is not among the entries; the first entry, the
    // nearest deadline, is then shown. The saved setting stays as it is until the user changes the
    // sort.
    const int index = m_sort_combo->findData(saved.field);
    m_sort_combo->setCurrentIndex(index >= 0 ? index : 0);
    m_sort_order->setChecked(saved.descending);
    apply_sort_button_state(saved.descending);
    // These two fields record the order on display, and on_sort_changed compares against them. The
    // field is read back from the combo, so after the fallback above it names what is really
    // selected.
    m_shown_sort_field = m_sort_combo->currentData().toString();
    m_shown_sort_desc = saved.descending;

    row->addWidget(m_sort_label);
    row->addWidget(m_sort_combo, 1);
    row->addWidget(m_sort_order);
    column->layout()->addWidget(row_widget);
    m_sort_row = row_widget;
}

void CalendarModuleWidget::apply_sort_button_state(bool descending)
{
    m_sort_order->setText(descending ? QStringLiteral("↓") : QStringLiteral("↑"));
    m_sort_order->setToolTip(
        descending ? QStringLiteral("Сортировка по убыванию") : QStringLiteral("Сортировка по возрастанию"));
}

// Serves both the combo and the direction button. A signal that leaves field and direction as they
// were ends early, which avoids a needless save and reload.
void CalendarModuleWidget::on_sort_changed()
{
    QString field = m_sort_combo->currentData().toString();
    if (field.isEmpty())
        field = QStringLiteral("nearest_deadline");
    const bool descending = m_sort_order->isChecked();
    apply_sort_button_state(descending);
    if (field == m_shown_sort_field && descending == m_shown_sort_desc)
        return;
    m_shown_sort_field = field;
    m_shown_sort_desc = descending;
    // The order is not passed to load_project_list, so it has to be saved before the reload for
    // the new rows to follow it.
    set_calendar_project_sort(field, descending);
    load_project_list();
}

// Undoes the narrow limits that toggle_project_panel sets when folding. It must run before the
// panel is given its open width, or the old maximum would hold the panel at the strip's size. The
// button's width is added on both ends because it shares the panel with the list.
void CalendarModuleWidget::apply_open_panel_limits()
{
    m_panel->setMinimumWidth(TOGGLE_WIDTH + m_list->minimumWidth());
    m_panel->setMaximumWidth(m_list->maximumWidth() + TOGGLE_WIDTH + 6);
}

void CalendarModuleWidget::toggle_project_panel()
{
    const int list_min = m_list->minimumWidth();
    if (!_project_collapsed) {
        // The width is read before the column is hidden and the limits shrink; read later it would
        // be the folded width, and reopening would restore that.
        _saved_project_width = std::max(m_panel->width(), list_min);
        m_panel_column->hide();
        m_toggle->setText(QStringLiteral("⟩"));
        // A minimum and maximum only 2 pixels apart keep the folded strip from being dragged open,
        // so the button stays the one way back.
        m_panel->setMinimumWidth(TOGGLE_WIDTH + 4);
        m_panel->setMaximumWidth(TOGGLE_WIDTH + 6);
        m_splitter->setSizes({ m_splitter->width(), TOGGLE_WIDTH + 4 });
        _project_collapsed = true;
        return;
    }
    m_panel_column->show();
    m_toggle->setText(QStringLiteral("⟨"));
    apply_open_panel_limits();
    // The remembered width is cut to the panel's share of the splitter, as the window may have
    // become narrower since folding. For example, 420 remembered in a splitter 1000 wide with a
    // share of 0.4 would give 400. A splitter without width gives a cap of 0, which is ignored.
    int target = std::max(_saved_project_width, list_min);
    const int cap = int(m_splitter->width() * PANEL_SHARE);
    if (cap > 0)
        target = std::min(target, cap);
    _project_collapsed = false;
    // The handle takes its share of the width; the sides get the rest.
    const int sides = m_splitter->width() - m_splitter->handleWidth();
    // The month view asks for at least 200 pixels. With 500 to share and a target of 350 the
    // request is 200 and 350, and the splitter scales the pair to the room it has.
    m_splitter->setSizes({ std::max(sides - target, 200), target });
}

void CalendarModuleWidget::on_splitter_moved()
{
    // While folded, the panel has the strip's width, which must not replace the width remembered
    // for reopening.
    if (_project_collapsed)
        return;
    const QList<int> sizes = m_splitter->sizes();
    if (sizes.size() < 2)
        return;
    const int sum = sizes[0] + sizes[1];
    const int limit = int(sum * PANEL_SHARE);
    int panel = sizes[1];
    if (limit > 0 && panel > limit) {
        // The panel went beyond its share, so the excess goes back to the month view: with sizes
        // 550 and 450 and a share of 0.4 the result would be 600 and 400. Signals are blocked so
        // that this correction cannot lead back into the handler.
        const QSignalBlocker block(m_splitter);
        m_splitter->setSizes({ sum - limit, limit });
        panel = limit;
    }
    _saved_project_width = std::max(panel, m_list->minimumWidth());
}

// --- loading -----------------------------------------------------------------

void CalendarModuleWidget::push_maps(const CalendarProjectMaps &maps)
{
    // The maps go in first, so the buttons are brought up to date against the new projects.
    m_calendar->set_project_maps(
        maps.by_start, maps.by_deadline, maps.by_submission_end, maps.by_auction, maps.by_result);
    m_calendar->update_more_buttons();
}

// Emits projectsLoaded on each path, so listeners get an answer even when nothing could be read:
// the list is empty for an unreadable workspace, a missing store or a load that did not succeed.
// The month view takes the new maps only when the list accepted the load. The rows returned are
// the loader's, whether or not the list accepted them.
QList<Project> CalendarModuleWidget::load_project_list(bool include_archived)
{
    QList<Project> loaded;
    if (!workspace_readable(this, QStringLiteral("calendar_reload"))) {
        // The window keeps its workspace shut (the server edition's, before a
        // sign-in or while the organisation database is not bound): nothing of
        // the open file is shown.
        clear_cached_data();
    } else if (m_loader.project_store()) {
        const CalendarLoad load = m_loader.load(include_archived);
        if (m_list->apply_load(load) && m_calendar) {
            push_maps(load.maps);
            m_calendar->update();
        }
        if (load.loaded())
            loaded = load.projects;
    } else {
        VY_LOG_WARNING("Calendar load_projects skipped; no project store");
    }
    Q_EMIT projectsLoaded(loaded);
    return loaded;
}

void CalendarModuleWidget::populate_project_list(const ProjectList &ordered_projects)
{
    m_list->set_projects(ordered_projects);
}

// Shows rows supplied by the caller without reading the store and without emitting projectsLoaded.
// The maps are built from the same rows, which keeps the list and the month view in agreement.
void CalendarModuleWidget::apply_projects(const ProjectList &projects)
{
    populate_project_list(projects);
    push_maps(build_proj_caches(projects));
}

// Groups the pairs by day: two notes dated the 5th and one dated the 6th give two entries, of two
// notes and one. Notes of the same day keep their incoming order.
void CalendarModuleWidget::apply_notes(const QList<DatedNote> &notes)
{
    NoteDateMap by_date;
    for (const DatedNote &note : notes)
        by_date[note.first] << note.second;
    m_calendar->set_notes(by_date);
}

// Changes only the page's own pointer. The month view receives the model at the next
// on_database_changed, where a note model held by the context takes precedence over the one set
// here.
void CalendarModuleWidget::set_model(std::shared_ptr<NoteModel> model)
{
    m_note_model = std::move(model);
}

// The context is replaced first because on_database_changed takes its stores from it. A null
// context leaves the present one in place.
void CalendarModuleWidget::set_session_factory(const db::SessionFactory &factory, AppContextBase *app_context)
{
    if (app_context)
        m_context = app_context;
    on_database_changed(factory);
}

MonthView *CalendarModuleWidget::month_view()
{
    return m_calendar;
}

void CalendarModuleWidget::clear_cached_data()
{
    ui_guard("Failed to clear calendar highlights before DB switch", [&] { m_calendar->clear_highlights(); });
    ui_guard("Failed to clear calendar project list before DB switch", [&] { m_list->clear_projects(); });
    // The saved start marks belong to the workspace being left. Once they are dropped, a deletion
    // that fails after the switch finds nothing to restore and cannot put old projects on the new
    // calendar.
    m_start_before_delete.reset();
}

// Stores from the context replace those held by the page. A new store is built from the factory
// only where there is still none, so a page without a context keeps the stores it was given.
void CalendarModuleWidget::on_database_changed(const db::SessionFactory &factory)
{
    VY_UI_GUARD(CalendarModuleWidget, [&] {
        if (m_context) {
            if (m_context->calendar)
                m_note_model = m_context->calendar;
            if (m_context->projects)
                m_project_model = m_context->projects;
        }
        ui_guard("Failed to build stores for the calendar after DB switch", [&] {
            if (!m_note_model)
                m_note_model = std::make_shared<NoteModel>(factory);
            if (!m_project_model)
                m_project_model = std::make_shared<ProjectModel>(factory);
        });
        // The loader keeps its own stores, so it must be repointed before the reload below or it
        // would go on reading through the previous ones.
        m_loader.set_stores(m_project_model, contracts_store());
        ui_guard("Failed to notify calendar about DB switch",
            [&] { m_calendar->on_database_changed(factory, m_note_model); });
        clear_cached_data();
        // The old rows are already cleared here, so while reloading is suspended the page stays
        // empty until something loads it explicitly.
        if (_auto_reload_suspended) {
            VY_LOG_INFO("CalendarModuleWidget.on_database_changed — auto reload suspended");
            return;
        }
        ui_guard("Failed to reload calendar projects after DB switch", [&] { load_project_list(); });
        ui_guard("Failed to refresh calendar after DB switch", [&] {
            Q_EMIT m_calendar->notesChanged(std::nullopt);
            m_calendar->update_more_buttons();
            m_calendar->update();
        });
    });
}

// --- navigation ----------------------------------------------------------------

void CalendarModuleWidget::open_at_date(const QDate &date)
{
    // An invalid date leaves the current page and selection untouched.
    if (!date.isValid())
        return;
    m_calendar->setCurrentPage(date.year(), date.month());
    m_calendar->setSelectedDate(date);
    m_calendar->refresh_highlights();
    repaint_cells(*m_calendar);
}

// Reads the project from the store by id, so the jump uses the stored dates even if the list's
// copy is older. A missing store and an unknown id each get their own message.
void CalendarModuleWidget::go_to_project_date(qint64 project_id)
{
    if (!m_project_model) {
        show_message_box(this, QMessageBox::Warning, WARN_TITLE, QStringLiteral("Нет подключения к базе данных."));
        return;
    }
    const std::optional<Project> project = m_project_model->get_project(project_id);
    if (!project) {
        show_message_box(this, QMessageBox::Information, INFO_NOT_FOUND_TITLE, QStringLiteral("Проект не найден."));
        return;
    }
    m_calendar->jump_to_project_date(*project, CalendarWidget::HIGHLIGHT_MS);
}

// Works from the project passed in, without reading the store. An absent date and an invalid one
// are treated alike.
void CalendarModuleWidget::go_to_contract_date(const Project &project)
{
    if (!project.contract_deadline || !project.contract_deadline->isValid()) {
        show_message_box(
            this, QMessageBox::Information, INFO_TITLE, QStringLiteral("У проекта нет даты окончания контракта."));
        return;
    }
    const QDate day = *project.contract_deadline;
    m_calendar->setCurrentPage(day.year(), day.month());
    m_calendar->setSelectedDate(day);
    m_calendar->refresh_highlights();
    repaint_cells(*m_calendar);
    // The timed highlight is set last, after the page has moved to the deadline's month.
    m_calendar->set_temporary_highlight(project, CalendarWidget::HIGHLIGHT_MS);
}

// The create and sync buttons are not offered, since the page handles them itself. The switch has
// no default, so a compiler can warn when a new enum value is left out; a value outside the enum
// ends at nullptr.
QAbstractButton *CalendarModuleWidget::toolbar_button(CalendarToolbarButton which)
{
    switch (which) {
    case CalendarToolbarButton::ProjectList:
        return m_btn_list;
    case CalendarToolbarButton::Archive:
        return m_btn_archive;
    case CalendarToolbarButton::Notes:
        return m_btn_notes;
    case CalendarToolbarButton::Tasks:
        return m_btn_tasks;
    }
    return nullptr;
}

// The page does no syncing itself but passes the request to the project list of its host window.
// Without a host or a suitable list the request is only logged and the user sees no message.
void CalendarModuleWidget::run_project_sync(const QString &mode, bool silent, const QString &trigger)
{
    HostWindow *host = find_host_window(this);
    auto *runner = host ? dynamic_cast<ProjectSyncRunner *>(host->project_list_widget()) : nullptr;
    // The host may name this very page as its project list. Calling on would then make the method
    // call itself without end.
    if (!runner || runner == this) {
        VY_LOG_WARNING("Актуализация проектов из календаря: в окне нет списка проектов");
        return;
    }
    runner->run_project_sync(mode, silent, trigger);
}

void CalendarModuleWidget::run_registry_check()
{
    ui_guard("Не удалось запустить актуализацию проектов из календаря",
        [&] { run_project_sync(QStringLiteral("sync"), false, QStringLiteral("calendar_toolbar")); });
}

void CalendarModuleWidget::show_project_info(const Project &project)
{
    VY_UI_GUARD(CalendarModuleWidget, [&] { open_project_info_dialog(this, project, m_context); });
}

void CalendarModuleWidget::show_list_context_menu(const QPoint &pos)
{
    VY_UI_GUARD(CalendarModuleWidget, [&] {
        // The menu acts on the selected rows, not on the row under the pointer, so without a
        // selection there is nothing to offer.
        if (m_list->selectionModel()->selectedIndexes().isEmpty())
            return;
        // Holds its own list of projects, because exec runs an event loop and the list may be
        // reloaded while the menu is open.
        const QList<Project> projects = m_list->selected_projects();
        std::unique_ptr<QMenu> menu = build_project_context_menu(
            this, projects, true,
            [this](
                const Project &p) { ui_guard("Не удалось открыть окно ТЗ/ООЗ", [&] { open_tzooz_dialog(this, p); }); },
            [this](const Project &p) { m_calendar->jump_to_project_date(p, CalendarWidget::HIGHLIGHT_MS); },
            [this](const Project &p) { go_to_contract_date(p); });
        // The requested position is relative to the viewport, as for any scroll area, hence the
        // mapping through it. A null menu means there is nothing to show.
        if (menu)
            menu->exec(m_list->viewport()->mapToGlobal(pos));
    });
}

// --- messages ------------------------------------------------------------------

void CalendarModuleWidget::show_busy()
{
    // A failing message box is only logged, since these calls are made from Qt slots and an
    // exception must not travel through Qt's signal delivery.
    try {
        show_message_box(this, QMessageBox::Information, WARN_TITLE, BUSY_TEXT);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось показать предупреждение о занятости задачи: {}", e.what());
    }
}

void CalendarModuleWidget::show_crud_error(const QString &text)
{
    try {
        show_message_box(this, QMessageBox::Warning, WARN_TITLE, text);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось показать сообщение об ошибке CRUD: {}", e.what());
    }
}

// --- creation ------------------------------------------------------------------

void CalendarModuleWidget::on_calendar_project_request(const QString &action, const QDate &date)
{
    VY_UI_GUARD(CalendarModuleWidget, [&] {
        // Requests with another action are dropped without a message.
        if (action != QLatin1String("create"))
            return;
        VY_LOG_INFO("Calendar project request: create on {}", date.toString(Qt::ISODate));
        on_create_project(date);
    });
}

// Checks write access, collects the form, repeats the checks, then creates the project in the
// background. The form runs its own event loop, so nothing checked before it can be relied on
// afterwards. The result handler adds the new row directly and does not reload the list.
void CalendarModuleWidget::on_create_project(std::optional<QDate> default_date)
{
    VY_UI_GUARD(CalendarModuleWidget, [&] {
        if (!workspace_writable(this, project_actions::CREATE_ACTION))
            return;
        const WorkspaceToken workspace = WorkspaceToken::of_context(m_context);
        CreateProjectDialog dialog(this, std::nullopt, default_date, m_context);
        if (dialog.exec() != QDialog::Accepted)
            return;
        const std::optional<QVariantMap> data = dialog.get_data();
        if (!data)
            return;
        if (data->value(QStringLiteral("number")).toString().trimmed().isEmpty()) {
            show_message_box(this, QMessageBox::Warning, WARN_TITLE, WARN_NUMBER_REQUIRED);
            return;
        }
        // Tested once the form is accepted, right before work would start. A form opened during
        // another creation can therefore still go through if that creation has ended by then.
        if (is_busy(kCreateMark)) {
            VY_LOG_INFO("Skipped duplicate project creation while one is running");
            return show_busy();
        }
        if (m_context && !project_actions::still_on_workspace(this, workspace, QStringLiteral("Проект не создан.")))
            return;
        // Write access is asked again because it may have been lost while the form was open.
        if (!workspace_writable(this, project_actions::CREATE_ACTION))
            return;
        // The task holds its own reference, so the store lives until the work ends even if the
        // page closes or on_database_changed replaces m_project_model.
        std::shared_ptr<ProjectModel> store = m_project_model;
        if (!store)
            return show_crud_error(QStringLiteral("Не удалось создать проект: нет подключения к базе данных."));

        // Carries the project from the task to the result handler, since the task's return value
        // only says whether there is one. Shared ownership keeps it alive for whichever side
        // finishes last.
        auto created = std::make_shared<std::optional<Project>>();
        _busy_tasks.insert(kCreateMark);
        _create_sig = submit(
            [store, values = *data, created]() -> QVariant {
                *created = store->create_project(values);
                return created->has_value();
            },
            QStringLiteral("create_project"));
        // Tied to the page: a closed page hears nothing of a late result.
        connect(_create_sig.get(), &TaskHandle::result, this, [this, created, workspace] {
            // The project was stored in the workspace where the form was filled in; adding its row
            // now would mix it into another workspace's list.
            if (m_context && !workspace.is_current()) {
                VY_LOG_INFO("Project created after a workspace switch; the page shows the new workspace");
                return;
            }
            if (!*created) {
                VY_LOG_WARNING("Project creation returned no project; reloading from DB");
                show_crud_error(QStringLiteral("Не удалось создать проект"));
                // The store gave nothing back, yet a row may have been written, so the list is
                // read again to show the real state.
                load_project_list();
                return;
            }
            append_created_project(**created);
        });
        connect(_create_sig.get(), &TaskHandle::error, this, [this](const QVariant &, const TaskError &error) {
            VY_LOG_ERROR("CRUD операция завершилась ошибкой: {}", error.message);
            show_crud_error(QStringLiteral("Не удалось создать проект: ") + error.message);
        });
        // The mark is cleared here and not in the result handler, whose early returns would
        // otherwise leave creation blocked.
        connect(_create_sig.get(), &TaskHandle::finished, this, [this] {
            _busy_tasks.remove(kCreateMark);
            _create_sig.reset();
        });
    });
}

// A reload may already have brought the new project in, so its id is looked up first; rows without
// an id never count as a match. A new row goes to the end of the rows and reaches its sorted place
// with the next load.
void CalendarModuleWidget::append_created_project(const Project &project)
{
    QList<Project> rows = m_list->projects();
    const bool present
        = std::any_of(rows.cbegin(), rows.cend(), [&](const Project &p) { return p.id && p.id == project.id; });
    if (present)
        VY_LOG_INFO("Created project already present in list; skipping insert id={}", project.id);
    else
        rows.append(project);
    try {
        populate_project_list(rows);
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Failed to append project to list; reloading from DB: {}", e.what());
        // The reload pushes its own maps, so the ones built from these rows are not needed after
        // it.
        load_project_list();
        return;
    }
    push_maps(build_proj_caches(rows));
    m_calendar->update();
}

// --- editing -------------------------------------------------------------------

std::optional<bool> CalendarModuleWidget::_edit_project(const Project &project)
{
    // Returns true only after a save. A cancelled form, a refusal and a failed save give false,
    // and an empty optional can come only from the guard. The update runs directly in this call,
    // so the caller knows the outcome on return.
    return VY_UI_GUARD(CalendarModuleWidget, [&]() -> bool {
        if (!workspace_writable(this, project_actions::EDIT_ACTION))
            return false;
        const WorkspaceToken workspace = WorkspaceToken::of_context(m_context);
        CreateProjectDialog dialog(this, project, project.start_date, m_context);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        const std::optional<QVariantMap> data = dialog.get_data();
        if (!data)
            return false;
        // The form is modal but events still run, so the database may have been switched
        // meanwhile; the project's id would then point into a different one.
        if (m_context && !project_actions::still_on_workspace(this, workspace, QStringLiteral("Проект не сохранён.")))
            return false;
        if (!m_project_model) {
            show_crud_error(QStringLiteral("Не удалось сохранить проект: нет подключения к базе данных."));
            return false;
        }
        std::optional<Project> saved;
        try {
            saved = m_project_model->update_project(project.id, *data);
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Не удалось сохранить проект id={}: {}", project.id, e.what());
            show_crud_error(QStringLiteral("Не удалось сохранить проект: ") + QString::fromUtf8(e.what()));
            return false;
        }
        if (!saved) {
            VY_LOG_WARNING("update_project gave nothing for id={}", project.id);
            show_crud_error(QStringLiteral("Не удалось сохранить проект"));
            return false;
        }
        // A full reload is needed because an edit can change the dates and the sort value, moving
        // the project to other days and to another row.
        load_project_list();
        m_calendar->refresh_highlights();
        m_calendar->update_more_buttons();
        m_calendar->update();
        return true;
    });
}

// --- deletion ------------------------------------------------------------------

void CalendarModuleWidget::remove_start_mark(const Project &project)
{
    // Without a start date there is no mark to take away, and no copy is saved for restoring.
    if (!project.start_date)
        return;
    ProjectDateMap by_start = m_calendar->proj_by_start();
    // The whole map is saved before the change, so restore_start_mark can put it back without
    // working out what was removed.
    m_start_before_delete = by_start;
    const QDate day = *project.start_date;
    auto it = by_start.find(day);
    if (it == by_start.end())
        return;
    // A row matches by id or by number, and empty values are left out of the comparison. Deleting
    // id 7 with number "A-1" removes a row with id 7 and also a row numbered "A-1" under another
    // id.
    it->erase(std::remove_if(it->begin(), it->end(),
                  [&](const Project &p) {
                      return (project.id && p.id == project.id)
                          || (!project.number.isEmpty() && p.number == project.number);
                  }),
        it->end());
    // A day that has lost its last project leaves the map altogether, so no day is kept with an
    // empty list.
    if (it->isEmpty())
        by_start.erase(it);
    m_calendar->_reset_format(day);
    // Only the start map differs; the deadline and submission maps are passed back as they were
    // and change with the reload after a successful deletion.
    m_calendar->set_projects(by_start, m_calendar->proj_by_deadline(), m_calendar->proj_by_submission_end());
    m_calendar->update();
}

void CalendarModuleWidget::restore_start_mark()
{
    // No saved map means there is nothing to undo. The copy is cleared before it is applied, so a
    // second call does nothing.
    if (!m_start_before_delete)
        return;
    const ProjectDateMap before = *m_start_before_delete;
    m_start_before_delete.reset();
    m_calendar->set_projects(before, m_calendar->proj_by_deadline(), m_calendar->proj_by_submission_end());
    m_calendar->update();
}

// Asks first, then deletes in the background while the start mark disappears at once. If the
// deletion fails, restore_start_mark brings the mark back; if it succeeds, the saved map is
// dropped and the list is read again.
void CalendarModuleWidget::_delete_project(const Project &project)
{
    VY_UI_GUARD(CalendarModuleWidget, [&] {
        const QString action = QStringLiteral("delete");
        if (is_busy(action, project.id))
            return show_busy();
        if (!workspace_writable(this, project_actions::DELETE_ACTION))
            return;
        const WorkspaceToken workspace = WorkspaceToken::of_context(m_context);
        if (!ask_yes_no(this, ASK_DELETE_TITLE, QStringLiteral("Удалить проект «%1»?").arg(project.number)))
            return;
        std::shared_ptr<ProjectModel> store = m_project_model;
        if (!store)
            return show_crud_error(QStringLiteral("Не удалось удалить проект: нет подключения к базе данных."));
        // The project passed in may be older than the stored one, so the question about contracts
        // uses a fresh copy. If the store no longer has it, the question is skipped and the task
        // can report it as not found.
        if (const std::optional<Project> fresh = store->get_project(project.id)) {
            if (!project_actions::confirm_contracts_removal(this, *fresh))
                return;
        }
        // Two prompts may have been open since the token was taken; after a switch the id could
        // belong to another project.
        if (m_context && !project_actions::still_on_workspace(this, workspace))
            return;

        // Kept as a value so that the finished handler removes exactly the mark inserted here.
        const QString mark = busy_key(action, project.id);
        _busy_tasks.insert(mark);
        // Starts as Failed, so an outcome that was not written counts as a failure.
        auto outcome = std::make_shared<project_actions::DeletionOutcome>(project_actions::DeletionOutcome::Failed);
        _delete_sig = submit(
            [store, project, outcome]() -> QVariant {
                *outcome = project_actions::delete_through_store(*store, project);
                return int(*outcome);
            },
            QVariantList { action, project.id });
        // The start mark goes before the task ends; a failure brings it back.
        remove_start_mark(project);

        connect(_delete_sig.get(), &TaskHandle::result, this, [this, project, outcome, workspace] {
            // After a switch the page shows other data, and clear_cached_data has already dropped
            // the saved marks, so neither a restore nor a reload is wanted.
            if (m_context && !workspace.is_current())
                return;
            using project_actions::DeletionOutcome;
            if (*outcome == DeletionOutcome::Failed) {
                restore_start_mark();
                show_crud_error(QStringLiteral("Не удалось удалить проект"));
                return;
            }
            // A project that was already gone counts as success, because the wanted state is
            // reached; only the log tells the two apart.
            if (*outcome == DeletionOutcome::Deleted)
                VY_LOG_INFO("Проект удалён");
            else
                VY_LOG_WARNING("Проект id={} не найден: удалён раньше", project.id);
            m_start_before_delete.reset();
            load_project_list();
            // Covers a reload that the list did not apply, after which the deleted project would
            // still be among its rows.
            m_list->remove_projects(project.id, project.number);
            m_calendar->refresh_highlights();
            m_calendar->update_more_buttons();
            m_calendar->update();
        });
        connect(_delete_sig.get(), &TaskHandle::error, this, [this](const QVariant &, const TaskError &error) {
            restore_start_mark();
            show_crud_error(QStringLiteral("Не удалось удалить проект: ") + error.message);
        });
        // Clearing the mark here also covers the early returns of the result handler, so the
        // project does not stay blocked.
        connect(_delete_sig.get(), &TaskHandle::finished, this, [this, mark] {
            _busy_tasks.remove(mark);
            _delete_sig.reset();
            m_calendar->refresh_highlights();
            m_calendar->update();
        });
    });
}

// Deletes the selected projects one after another in this call, through the context's store and
// without a background task. The list is read again once at the end.
void CalendarModuleWidget::delete_selected_projects()
{
    const QList<Project> projects = m_list->selected_projects();
    if (projects.isEmpty() || !workspace_writable(this, project_actions::DELETE_ACTION))
        return;
    const WorkspaceToken workspace = WorkspaceToken::of_context(m_context);
    const QString text = projects.size() == 1
        ? QStringLiteral("Удалить проект ") + projects.first().number + QStringLiteral("?")
        : QStringLiteral("Удалить выбранные проекты (%1 шт.)?").arg(projects.size());
    if (!ask_yes_no(this, QStringLiteral("Подтвердить удаление"), text))
        return;
    if (!m_context || !m_context->projects) {
        VY_LOG_WARNING("Контекст приложения не задан — удаление проектов пропущено");
        return;
    }
    // Every question is asked before the first deletion, so refusing the third of five projects
    // leaves all five in place.
    for (const Project &project : projects) {
        if (!project_actions::confirm_contracts_removal(this, project))
            return;
    }
    if (!project_actions::still_on_workspace(this, workspace))
        return;
    // One failure does not stop the rest: if two of five fail, the other three are still processed
    // and a single message names the two numbers.
    QStringList failed;
    for (const Project &project : projects) {
        switch (project_actions::delete_through_store(*m_context->projects, project)) {
        case project_actions::DeletionOutcome::Deleted:
            VY_LOG_INFO("Проект удалён");
            break;
        case project_actions::DeletionOutcome::NotFound:
            VY_LOG_WARNING("Проект id={} не найден: удалён раньше", project.id);
            break;
        case project_actions::DeletionOutcome::Failed:
            failed << project.number;
            break;
        }
    }
    load_project_list();
    m_calendar->refresh_highlights();
    m_calendar->update_more_buttons();
    // Shown after the reload, so the projects that could not be deleted are back in view behind
    // the message.
    if (!failed.isEmpty())
        show_crud_error(QStringLiteral("Не удалось удалить проект: ") + failed.join(QStringLiteral(", ")));
}

} // namespace vy
