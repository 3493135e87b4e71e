#pragma once

// The project list page (projects not archived) and the archive page (with
// restore): one sortable table of projects with a toolbar, the project
// context menu and the registry check. The main window feeds the pages the
// lists of its reloads and empties them on sign-out; the project actions
// refresh them with load_projects.

#include "storage/session.h"
#include "modules/project/view/project_edit_host.h"
#include "modules/project/project_records.h"
#include "modules/project/view/project_registry_check.h"
#include "modules/ui/page_interfaces.h"

#include <QList>
#include <QString>
#include <QVariantMap>
#include <QWidget>
#include <memory>
#include <utility>
#include <optional>
#include <vector>

class QMenu;
class QPoint;
class QPushButton;
class QTableView;

namespace vy {

class AdaptiveColumnController;
class AppContextBase;
class ContractsModel;
class ProjectModel;
class ProjectSortProxy;
class ProjectTableModel;
struct ColumnSpec;

// Where a page reads its projects from: the context's stores when it has a
// context, else fresh stores over the page's session factory. A copy of it
// travels to the registry check's worker thread.
struct ProjectSource {
    std::optional<db::SessionFactory> factory;
    std::shared_ptr<ProjectModel> projects;
    std::shared_ptr<ContractsModel> contracts;
    // The list page marks projects with expiring contracts; the registry
    // check, which sends only ids, numbers and statuses, skips the marks.
    bool contract_marks = true;
};

class ProjectListWidget : public QWidget,
                          public SessionFactoryAware,
                          public Reloadable,
                          public ShowingRefreshable,
                          public ProjectsLoader,
                          public ProjectsSink,
                          public Clearable,
                          public ProjectSyncRunner,
                          public BackNavigable,
                          public SessionFactoryHolder {
    Q_OBJECT

public:
    // `app_context` may be null. With `defer_initial_load` the page starts
    // empty (the window sets it while the workspace is not yet ready).
    explicit ProjectListWidget(std::optional<db::SessionFactory> session_factory, AppContextBase *app_context = nullptr,
        QWidget *parent = nullptr, bool defer_initial_load = false);
    ~ProjectListWidget() override;

    // The table the window checks after sign-out; it shows the sort proxy.
    QTableView *table() const { return m_table; }
    ProjectTableModel *table_model() const { return m_model; }
    ProjectSortProxy *sort_proxy() const { return m_proxy; }
    ProjectRegistryCheck *registry_check() const { return m_registry_check; }
    AppContextBase *context() const { return m_context; }
    const std::shared_ptr<ProjectModel> &project_model() const { return m_project_model; }
    const std::shared_ptr<ContractsModel> &contracts_model() const { return m_contracts_model; }
    bool _sync_in_flight() const;

    static const std::vector<ColumnSpec> &column_specs();

    void load_projects() override;
    void reload() override;
    // Reads only when the rows shown may be out of date: none read yet, or a
    // change of the workspace announced since they were.
    void reload_if_changed() override;
    bool shows_current_rows() const;
    void apply_projects(const ProjectList &projects) override;
    void clear_projects() override;
    void clear() override { clear_projects(); }
    void set_session_factory(const db::SessionFactory &factory, AppContextBase *app_context) override;
    void run_project_sync(const QString &mode = QStringLiteral("sync"), bool silent = false,
        const QString &trigger = QStringLiteral("manual")) override;
    QMetaObject::Connection connect_back_requested(QObject *receiver, std::function<void()> slot) override;
    std::optional<db::SessionFactory> own_session_factory() const override { return m_factory; }

    // The projects of the selected rows in view order; without a selection
    // the current row's project, if any.
    QList<Project> _selected_projects() const;
    // What a right-click at `pos` (viewport coordinates) opens: the row under
    // it becomes the selection; null when nothing is selected then.
    std::unique_ptr<QMenu> context_menu_at(const QPoint &pos);
    // The page's menu for the given selection; null for none.
    virtual std::unique_ptr<QMenu> build_context_menu(const QList<Project> &projects);

    // Opens the technical specification of the project, else of the current
    // row's project.
    void open_tz(const std::optional<Project> &project = std::nullopt);
    // The project of the current row through the information window.
    void open_current_project();

    // What the registry check's worker reads: the page's projects from the
    // database the page shows now, through a session of its own on the
    // calling (pool) thread; an empty list after a logged failure.
    ProjectRegistryCheck::ProjectReader project_sync_reader() const;

    // The page's reading of its projects (the active ones here), from the
    // given source; in a session of its own unless one is given. Throws on
    // failure; reload() then logs, keeps the rows it showed and says in the
    // window's status bar that the database is unreachable.
    static QList<Project> read_active_projects(const ProjectSource &source, db::Session *session = nullptr);

Q_SIGNALS:
    void back_requested();
    void project_sync_finished(const QVariantMap &result);

protected:
    using ProjectReaderFn = QList<Project> (*)(const ProjectSource &, db::Session *);

    // The archive page reads other projects and logs another message.
    virtual ProjectReaderFn project_reader() const { return &read_active_projects; }
    virtual const char *read_failure_message() const;
    ProjectSource current_source() const;

    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

    void _apply_column_sizes();
    void _apply_default_sort();

private:
    void take_context(AppContextBase *app_context);
    std::pair<quint64, quint64> store_generations() const;
    void on_context_menu_requested(const QPoint &pos);
    void show_navigation_info(const QString &text);

    std::optional<db::SessionFactory> m_factory; // the page's `_Session`
    AppContextBase *m_context = nullptr;
    std::shared_ptr<ProjectModel> m_project_model;
    std::shared_ptr<ContractsModel> m_contracts_model;

    ProjectTableModel *m_model = nullptr;
    ProjectSortProxy *m_proxy = nullptr;
    QTableView *m_table = nullptr;
    QPushButton *m_back_button = nullptr;
    QPushButton *m_refresh_button = nullptr;
    QPushButton *m_sync_button = nullptr;
    QPushButton *m_close_button = nullptr;
    AdaptiveColumnController *m_columns = nullptr;
    ProjectRegistryCheck *m_registry_check = nullptr;
    // True from an apply until the workspace announces a change (or the page
    // is emptied or given another database); valid only while the stores'
    // write generations are still those of the apply.
    bool m_shows_current = false;
    std::pair<quint64, quint64> m_store_generations;
    QMetaObject::Connection m_change_connection;
};

class ArchiveListWidget : public ProjectListWidget {
    Q_OBJECT

public:
    explicit ArchiveListWidget(std::optional<db::SessionFactory> session_factory, AppContextBase *app_context = nullptr,
        QWidget *parent = nullptr, bool defer_initial_load = false);

    std::unique_ptr<QMenu> build_context_menu(const QList<Project> &projects) override;

    // Puts the archived ones of the projects back to their last status;
    // gives how many came back. Tells the user and refreshes the pages when
    // at least one did.
    int restore_projects(const QList<Project> &projects);

    // The archived projects, oldest first.
    static QList<Project> read_archived_projects(const ProjectSource &source, db::Session *session = nullptr);

protected:
    ProjectReaderFn project_reader() const override { return &read_archived_projects; }
    const char *read_failure_message() const override;
};

} // namespace vy
