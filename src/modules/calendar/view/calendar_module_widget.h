#pragma once

// The calendar page of both main windows: a toolbar, the month view and a
// collapsible panel with the sort controls and the sorted project list. The
// page creates, edits and deletes projects (creation and single deletions in
// the task pool), loads its own projects on request and resets itself on a
// database switch; the reload cycle fills it through CalendarPageView.

#include "modules/calendar/calendar_project_loader.h"
#include "modules/project/view/project_form_host.h"
#include "modules/project/project_records.h"
#include "modules/ui/page_interfaces.h"

#include <QDate>
#include <QIcon>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QSplitter;
class QToolBar;
class QToolButton;
class QPushButton;

namespace vy {

class AppContextBase;
class CalendarProjectListWidget;
class CalendarWidget;
class ContractsModel;
class NoteModel;
class ProjectModel;
class TaskHandle;

// The drawn 18 × 18 icon of the registry check: a green circle of two arcs
// with an arrow head at each end.
QIcon registry_check_icon();

class CalendarModuleWidget : public QWidget,
                             public ProjectFormHost,
                             public ProjectsLoader,
                             public Reloadable,
                             public ProjectsSink,
                             public Clearable,
                             public NotesSink,
                             public NoteModelAware,
                             public SessionFactoryAware,
                             public ProjectSyncRunner,
                             public CalendarPageView,
                             public CalendarNavigation,
                             public CalendarToolbar {
    Q_OBJECT

public:
    static inline const QString TOOLBAR_TITLE = QStringLiteral("Управление");
    static inline const QString BTN_CREATE_TEXT = QStringLiteral("Создать проект");
    static inline const QString BTN_TASKS_TEXT = QStringLiteral("Мои задачи");
    static inline const QString BTN_LIST_TEXT = QStringLiteral("Список проектов");
    static inline const QString BTN_SYNC_TEXT;
    static inline const QString BTN_NOTES_TEXT = QStringLiteral("Список заметок");
    static inline const QString BTN_ARCHIVE_TEXT = QStringLiteral("Архив");
    static inline const QString INFO_TITLE = QStringLiteral("Информация о проекте");
    static inline const QString INFO_NOT_FOUND_TITLE = QStringLiteral("Не найдено");
    static inline const QString WARN_TITLE = QStringLiteral("Ошибка");
    static inline const QString WARN_NUMBER_REQUIRED = QStringLiteral("Номер закупки обязателен");
    static inline const QString ASK_DELETE_TITLE = QStringLiteral("Удалить проект");
    static inline const QString BUSY_TEXT = QStringLiteral("Операция уже выполняется");

    static constexpr int TOGGLE_WIDTH = 22;
    static constexpr int INITIAL_PANEL_WIDTH = 260;
    static constexpr double PANEL_SHARE = 0.34;

    // The stores default to the context's (`projects`, `calendar`).
    explicit CalendarModuleWidget(AppContextBase *app_context, QWidget *parent = nullptr,
        bool defer_initial_load = false, std::shared_ptr<ProjectModel> project_model = {},
        std::shared_ptr<NoteModel> note_model = {});
    ~CalendarModuleWidget() override;

    CalendarWidget *calendar() const { return m_calendar; }
    CalendarProjectListWidget *project_list() const { return m_list; }
    const QList<Project> &_project_rows() const;
    QToolBar *toolbar() const { return m_toolbar; }
    QPushButton *btn_create() const { return m_btn_create; }
    QPushButton *btn_tasks() const { return m_btn_tasks; }
    QPushButton *btn_list() const { return m_btn_list; }
    QToolButton *btn_sync() const { return m_btn_sync; }
    QPushButton *btn_notes() const { return m_btn_notes; }
    QPushButton *btn_archive() const { return m_btn_archive; }
    QComboBox *sort_combo() const { return m_sort_combo; }
    QPushButton *sort_order_button() const { return m_sort_order; }
    QPushButton *panel_toggle() const { return m_toggle; }
    QSplitter *splitter() const { return m_splitter; }
    QWidget *project_panel() const { return m_panel; }
    bool project_panel_collapsed() const { return _project_collapsed; }
    int saved_project_width() const { return _saved_project_width; }
    AppContextBase *context() const { return m_context; }
    std::shared_ptr<NoteModel> note_model() const { return m_note_model; }
    // Whether a creation (id null) or the deletion of a project is running.
    bool is_busy(const QString &action, std::optional<qint64> project_id = std::nullopt) const;

    // Runs the loader, shows its result, emits projectsLoaded (empty after a
    // failed load) and gives the projects in list order.
    QList<Project> load_project_list(bool include_archived = false);

    // The creation flow; the form starts on default_date when one is given.
    void on_create_project(std::optional<QDate> default_date = std::nullopt);
    // The month view's request: "create" starts the creation on that day.
    void on_calendar_project_request(const QString &action, const QDate &date);
    void show_project_info(const Project &project);
    // Asks and deletes one project in the background.
    void _delete_project(const Project &project);
    // The Delete key: asks once for every selected project and deletes them.
    void delete_selected_projects();
    void toggle_project_panel();
    // The list menu's jump to the contract's end date (a message without one).
    void go_to_contract_date(const Project &project);

    // --- ProjectFormHost ---
    ProjectModel *project_model() override { return m_project_model.get(); }
    std::optional<bool> _edit_project(const Project &project) override;

    // --- ProjectsLoader / Reloadable ---
    void load_projects() override { load_project_list(); }
    void reload() override { load_project_list(); }

    // --- ProjectsSink / Clearable / NotesSink / NoteModelAware ---
    void apply_projects(const ProjectList &projects) override;
    void clear_projects() override { clear_cached_data(); }
    void clear() override { clear_cached_data(); }
    void apply_notes(const QList<DatedNote> &notes) override;
    void set_model(std::shared_ptr<NoteModel> model) override;
    void set_session_factory(const db::SessionFactory &factory, AppContextBase *app_context) override;

    // --- ProjectSyncRunner: the window's project list checks the registry ---
    void run_project_sync(const QString &mode, bool silent, const QString &trigger) override;

    // --- CalendarPageView ---
    MonthView *month_view() override;
    void populate_project_list(const ProjectList &ordered_projects) override;
    void clear_cached_data() override;
    void set_auto_reload_suspended(bool suspended) override { _auto_reload_suspended = suspended; }
    bool auto_reload_suspended() const { return _auto_reload_suspended; }
    void on_database_changed(const db::SessionFactory &factory) override;

    // --- CalendarNavigation ---
    void open_at_date(const QDate &date) override;
    void go_to_project_date(qint64 project_id) override;

    // --- CalendarToolbar ---
    QAbstractButton *toolbar_button(CalendarToolbarButton which) override;

Q_SIGNALS:
    // The projects of the page's own load, in list order.
    void projectsLoaded(const QList<vy::Project> &projects);

private:
    void build_ui(bool defer_initial_load);
    void build_toolbar();
    void build_sort_row(QWidget *column);
    void apply_sort_button_state(bool descending);
    void on_sort_changed();
    void on_splitter_moved();
    void apply_open_panel_limits();
    void show_list_context_menu(const QPoint &pos);
    void run_registry_check();
    void push_maps(const CalendarProjectMaps &maps);
    void append_created_project(const Project &project);
    void remove_start_mark(const Project &project);
    void restore_start_mark();
    void show_busy();
    void show_crud_error(const QString &text);
    std::shared_ptr<ContractsModel> contracts_store() const;

    AppContextBase *m_context = nullptr;
    std::shared_ptr<ProjectModel> m_project_model;
    std::shared_ptr<NoteModel> m_note_model;
    CalendarProjectLoader m_loader;

    CalendarWidget *m_calendar = nullptr;
    CalendarProjectListWidget *m_list = nullptr;
    QToolBar *m_toolbar = nullptr;
    QPushButton *m_btn_create = nullptr;
    QPushButton *m_btn_tasks = nullptr;
    QPushButton *m_btn_list = nullptr;
    QToolButton *m_btn_sync = nullptr;
    QPushButton *m_btn_notes = nullptr;
    QPushButton *m_btn_archive = nullptr;
    QComboBox *m_sort_combo = nullptr;
    QWidget *m_sort_row = nullptr;
    QPushButton *m_sort_order = nullptr;
    QLabel *m_sort_label = nullptr;
    QPushButton *m_toggle = nullptr;
    QSplitter *m_splitter = nullptr;
    QWidget *m_panel = nullptr;
    QWidget *m_panel_column = nullptr;

    QSet<QString> _busy_tasks;
    bool _project_collapsed = false;
    int _saved_project_width = INITIAL_PANEL_WIDTH;
    bool _auto_reload_suspended = false;
    QString m_shown_sort_field;
    bool m_shown_sort_desc = false;
    std::shared_ptr<TaskHandle> _create_sig;
    std::shared_ptr<TaskHandle> _delete_sig;
    // The start map before a deletion took its mark away; put back when the
    // deletion fails.
    std::optional<ProjectDateMap> m_start_before_delete;
};

} // namespace vy
