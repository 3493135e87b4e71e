#pragma once

// The page "Мои задачи": the window's task list as a sortable table, with
// the project's card on activation and the project menu on a right click.

#include "storage/session.h"
#include "modules/tasks/project_tasks.h"
#include "modules/tasks/view/tasks_table_model.h"
#include "modules/ui/page_interfaces.h"

#include <QPointer>
#include <QWidget>
#include <optional>

class QLabel;
class QMenu;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class QToolButton;

namespace vy {

class AdaptiveColumnController;
class TasksDataProvider;

class MyTasksPage : public QWidget,
                    public SessionFactoryAware,
                    public TasksClearable,
                    public TasksProviderAware,
                    public TasksRefreshable,
                    public TaskActivationSource,
                    public BackNavigable {
    Q_OBJECT

public:
    // Builds the widgets; reads nothing.
    explicit MyTasksPage(QWidget *parent = nullptr);
    ~MyTasksPage() override;

    // The application context of the parent window at construction; null
    // when the parent has none.
    AppContextBase *context() const { return m_context; }

    void set_session_factory(std::optional<db::SessionFactory> factory);
    void set_session_factory(const db::SessionFactory &factory, AppContextBase *app_context) override;
    // Follows the provider's list from now on and shows its current one; the
    // provider set already changes nothing; null only lets go of the old one.
    // Anything but a TasksDataProvider counts as null.
    void set_tasks_provider(QObject *provider) override;
    TasksDataProvider *tasks_provider() const;

    // With a provider: asks it to refresh (its list arrives by tasksChanged);
    // without one: reads the list in a session of the page's own factory.
    void refresh_tasks() override;
    // Shows an empty list without touching the database.
    void clear_tasks() override;

    QMetaObject::Connection connect_task_activated(
        QObject *receiver, std::function<void(qint64 project_id)> slot) override;
    QMetaObject::Connection connect_back_requested(QObject *receiver, std::function<void()> slot) override;

    TasksTableModel *model() const { return m_model; }
    QSortFilterProxyModel *proxy() const { return m_proxy; }
    QTableView *table() const { return m_table; }
    QPushButton *back_button() const { return m_back; }
    QPushButton *refresh_button() const { return m_refresh; }
    QToolButton *close_button() const { return m_close; }
    // "Не удалось загрузить задачи" above the table while the shown list
    // comes from a failed read.
    QLabel *load_error_label() const { return m_error; }

Q_SIGNALS:
    void taskActivated(qint64 project_id);
    void backRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void show_tasks(QList<ProjectTask> tasks, bool read_failed);
    void on_provider_tasks(const QList<ProjectTask> &tasks);
    void activate(const QModelIndex &proxy_index);
    void open_context_menu(const QPoint &pos);
    std::optional<Project> load_project(qint64 project_id) const;
    bool eventFilter(QObject *watched, QEvent *event) override;

    AppContextBase *m_context = nullptr;
    std::optional<db::SessionFactory> m_factory;
    QPointer<TasksDataProvider> m_provider;
    QMetaObject::Connection m_provider_connection;

    TasksTableModel *m_model;
    TasksSortProxy *m_proxy;
    QTableView *m_table;
    AdaptiveColumnController *m_columns;
    QPushButton *m_back;
    QPushButton *m_refresh;
    QToolButton *m_close;
    QLabel *m_error;
    // The project menu while it is open; closed when the workspace changes,
    // so that no entry acts on a project of the database it came from.
    QPointer<QMenu> m_open_menu;
};

} // namespace vy
