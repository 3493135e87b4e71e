#pragma once

// The frame both editions' main windows share: navigation column, page stack,
// account header, status bar, menus, dialog openers and the one orderly
// shut-down. MainWindow (server edition) and MainWindowSingle (local edition)
// add their differences on top and run the construction steps in their order.

#include "storage/session.h"
#include "modules/ui/host_window.h"

#include <QDate>
#include <QMainWindow>
#include <QMap>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>

class QAction;
class QDialog;
class QLabel;
class QMenu;
class QStackedWidget;

namespace vy {

class AccountHeader;
class AppContextBase;
class AuthManager;
class DeferredPageStack;
class NavigationPanel;
class WindowDialogs;
class PageFactory;
class TasksDataProvider;
class WorkspaceGate;
class WorkspaceReloadController;

// The settings the settings dialog may change and the window compares.
struct LocalDatabaseSettings {
    QString data_directory;
    bool developer_mode = false;
    std::optional<QString> developer_db_path;

    bool operator==(const LocalDatabaseSettings &) const = default;
};

// The about box's text: "Vornaly", the version line and, when known, the
// installation time.
QString about_box_text(const std::optional<QDateTime> &installed_at);

class MainWindowBase : public QMainWindow, public HostWindow {
    Q_OBJECT

public:
    ~MainWindowBase() override;

    // Host attributes.
    AppContextBase *context() const override { return m_context; }
    // The pages past the home page are built after the first frame, one per
    // event; asking for one earlier builds it then.
    QWidget *calendar_widget() const override { return page_at(m_calendar_index); }
    QWidget *project_list_widget() const override { return page_at(m_project_list_index); }
    QWidget *archive_list_widget() const override { return page_at(m_archive_list_index); }
    QWidget *contracts_widget() const override { return page_at(m_contracts_index); }
    QWidget *_tasks_page() const override { return m_tasks_page; }
    void show_notes_page() override;
    QStatusBar *statusBar() const override { return QMainWindow::statusBar(); }
    bool can_load_workspace(const QString &reason) override;
    bool ensure_workspace_writable(const QString &action, bool show_warning) override;

    // Pages and parts of the frame.
    QStackedWidget *stack() const { return m_stack; }
    // The widget around the stack, whose margins frame the pages.
    QWidget *stack_holder() const { return m_stack_holder; }
    QWidget *home_widget() const { return m_home_widget; }
    QWidget *search_widget() const { return page_at(m_search_index); }
    QWidget *analytics_widget() const { return page_at(m_analytics_index); }
    QWidget *reports_widget() const { return page_at(m_reports_index); }
    QWidget *notes_list_widget() const { return page_at(m_notes_list_index); }
    QObject *tasks_provider() const { return m_tasks_provider; }
    NavigationPanel *nav() const { return m_nav; }
    AccountHeader *header() const { return m_header; }
    QLabel *version_label() const { return m_version_label; }
    QLabel *db_path_label() const { return m_db_path_label; }
    QAction *support_action() const { return m_support_action; }
    QAction *updates_menu_action() const { return m_updates_menu_action; }
    AuthManager &auth_manager() const { return *m_auth_manager; }
    WorkspaceGate &gate() const { return *m_gate; }
    WindowDialogs &dialogs() const { return *m_dialogs; }
    // Replaces the dialogs the menus and the header open.
    void set_dialogs(std::unique_ptr<WindowDialogs> dialogs);

    int _calendar_index() const { return m_calendar_index; }
    int _contracts_index() const { return m_contracts_index; }
    int _analytics_index() const { return m_analytics_index; }
    int _reports_index() const { return m_reports_index; }
    int _project_list_index() const { return m_project_list_index; }
    int _archive_list_index() const { return m_archive_list_index; }
    int _notes_list_index() const { return m_notes_list_index; }
    // -1 until the tasks page exists.
    int _tasks_page_index() const { return m_tasks_page_index; }

    // The one navigation operation: every button, back action and opening
    // operation goes through it. Never throws.
    void _set_active_module(int index);
    void show_calendar_page() { _set_active_module(m_calendar_index); }
    void show_my_tasks();
    void set_unread_notifications(int count);
    void _open_calendar_at(std::optional<QDate> date);
    virtual void _open_project_by_id(qint64 project_id);
    void _open_project_from_task(qint64 project_id) { _open_project_by_id(project_id); }
    void _open_project_from_contract(qint64 project_id);
    void _update_account_label();
    void _update_db_indicator();

    // Menus and dialogs; each opener runs its dialog modally.
    void _on_account_clicked();
    void _open_organization_dialog();
    void _on_auth_action_clicked();
    void _open_notifications_dialog();
    void _open_onboarding_wizard();
    void _open_support_dialog();
    virtual void _show_about_dialog() = 0;
    void _open_settings_dialog(const QString &section = QStringLiteral("db"));
    QDialog *settings_dialog() const { return m_settings_dialog.data(); }
    virtual void _check_for_updates(bool show_no_update_message, bool initial_check, bool allow_mandatory) = 0;

    // The shut-down; runs once, whichever of "closeEvent", "aboutToQuit" and
    // "update" asks first.
    void _shutdown(const QString &source);
    void _on_about_to_quit() { _shutdown(QStringLiteral("aboutToQuit")); }
    bool is_shutting_down() const { return m_is_shutting_down; }

    // Entries of the workspace reload cycle.
    virtual void _on_workspace_data_changed(const QVariantMap &mask);
    virtual void _on_workspace_db_changed(const db::SessionFactory &factory);
    virtual void _on_database_changed(const QString &path, const QString &reason);

    // The workspace reload cycle and the window's side of it.
    WorkspaceReloadController &reload_controller() const { return *m_reload; }
    void _cancel_workspace_reload(const QString &reason);
    void _reset_ui_state_for_db_change();
    void _update_session_consumers(const db::SessionFactory &factory);
    // Disables navigation and the page stack and says "Загрузка рабочей
    // области…" in the status bar, or undoes both.
    void _set_workspace_loading(bool loading);
    // The local database file the window last switched to; empty before.
    const QString &_active_db_path() const { return m_active_db_path; }

protected:
    MainWindowBase(
        AppContextBase &app_context, const char *class_name, std::unique_ptr<WorkspaceGate> gate,
        std::shared_ptr<const PageFactory> pages, QWidget *parent);

    // Construction steps, which the editions run in their own order.
    void init_window_basics();
    // Takes the process-wide session manager (made on first use); until then
    // the window has none.
    void take_session_manager();
    void connect_context_signals();
    void connect_about_to_quit();
    void build_navigation();
    // The pages read nothing while they are built: the first reload, started
    // once the window's first frame is painted, fills them. Only the home page
    // is built here; the others keep their places in the stack and are built
    // after the first frame (or when first asked for), each with its wiring.
    void build_pages();
    void build_header_and_layout();
    void build_status_bar();
    void _build_menu();

    // Edition differences.
    // Checks the navigation button for a stack index.
    virtual void check_nav_button_for(int index) = 0;
    virtual bool about_menu_lists_version_first() const = 0;
    virtual void on_refresh_menu_triggered() = 0;
    virtual bool logs_thread_pool_state() const = 0;
    // The settings dialog finished (any result) / was accepted.
    virtual void on_settings_dialog_finished() { }
    // The shut-down has begun (once), before any of its work.
    virtual void on_shutdown_started() { }
    virtual void on_settings_dialog_accepted(const LocalDatabaseSettings &before, QDialog &dialog) = 0;

    // Asks the reload cycle for a full reload.
    void request_reload(const QString &reason);
    // The full reload after a database switch, without the storage warning.
    void reload_after_database_change(const QString &reason);

    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;
    void setVisible(bool visible) override;
    // The window's own task provider, when the page factory built one.
    TasksDataProvider *published_tasks_provider() const;
    void _log_shutdown_state(const QString &stage);
    void _stop_window_timers();
    void remember_connection(const char *name, QMetaObject::Connection connection);
    void show_message(
        QMessageBox::Icon icon, const QString &title, const QString &text, const QString &object_name = {});

    const char *m_class_name;
    AppContextBase *m_context;
    AuthManager *m_auth_manager = nullptr;

private:
    void build_pages_and_wire();
    // The page at a stack index, built now when it was not.
    QWidget *page_at(int index) const;
    QWidget *build_calendar_page();
    void connect_calendar_toolbar(QWidget *calendar);
    QWidget *with_back_to_calendar(QWidget *page);
    void run_dialog(QDialog *dialog);
    LocalDatabaseSettings current_local_database_settings() const;

    std::shared_ptr<const PageFactory> m_pages;
    std::unique_ptr<WorkspaceGate> m_gate;
    std::unique_ptr<WindowDialogs> m_dialogs;
    // Holds a reference to the gate, so it is declared after it.
    std::unique_ptr<WorkspaceReloadController> m_reload;
    QString m_active_db_path;

    QWidget *m_stack_holder = nullptr;
    QStackedWidget *m_stack = nullptr;
    NavigationPanel *m_nav = nullptr;
    AccountHeader *m_header = nullptr;
    QLabel *m_version_label = nullptr;
    QLabel *m_db_path_label = nullptr;
    QAction *m_support_action = nullptr;
    QAction *m_updates_menu_action = nullptr;
    QPointer<QDialog> m_settings_dialog;

    std::unique_ptr<DeferredPageStack> m_page_stack;
    QWidget *m_home_widget = nullptr;
    QWidget *m_tasks_page = nullptr;
    QObject *m_tasks_provider = nullptr;

    int m_search_index = -1;
    int m_calendar_index = -1;
    int m_contracts_index = -1;
    int m_analytics_index = -1;
    int m_reports_index = -1;
    int m_project_list_index = -1;
    int m_archive_list_index = -1;
    int m_notes_list_index = -1;
    int m_tasks_page_index = -1;

    bool m_is_shutting_down = false;
    bool m_first_frame_painted = false;
    // The context's signals, by name, for the ordered disconnect at shut-down.
    QMap<QString, QMetaObject::Connection> m_context_connections;
};

} // namespace vy
