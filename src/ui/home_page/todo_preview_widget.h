#pragma once

// "Мои дела" of the home page: the first tasks of the window's task list,
// refreshed every time the page is shown and every minute while it is.

#include "storage/session.h"
#include "modules/tasks/project_tasks.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>
#include <optional>

class QLabel;
class QTableView;
class QTimer;

namespace vy {

class TaskPreviewModel;
class TasksDataProvider;

class TodoPreviewWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int DEFAULT_LIMIT = 10;
    static constexpr int ROW_HEIGHT = 24;
    static constexpr int REFRESH_MS = 60'000;
    static inline const QString EMPTY_TEXT = QStringLiteral("Нет задач");
    static inline const QString LOADING_TEXT = QStringLiteral("Загрузка…");

    explicit TodoPreviewWidget(QWidget *parent = nullptr, int limit = DEFAULT_LIMIT);

    // The database of a direct load, used while no provider is set.
    void set_session_factory(std::optional<db::SessionFactory> factory);
    // Follows the provider's list instead (the former one is let go) and
    // shows its current list at once.
    void set_tasks_provider(TasksDataProvider *provider);
    TasksDataProvider *tasks_provider() const;

    // Starts the minute timer unless it runs, then refreshes at once.
    void start_auto_refresh();
    void stop_auto_refresh();
    // Asks the provider (or the database) for the list and shows it.
    void refresh_tasks();
    // The same, unless the provider's list is current and shown already:
    // then nothing changed, and nothing is asked for (a showing, a tick).
    void refresh_tasks_if_changed();

    TaskPreviewModel *model() const { return m_model; }
    QTableView *table() const { return m_table; }
    QLabel *placeholder() const { return m_placeholder; }
    QTimer *refresh_timer() const { return m_timer; }
    bool is_loading() const { return m_loading; }
    // The header and `rows` rows of 24 px.
    int table_height(int rows) const;

Q_SIGNALS:
    void openCalendarRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void set_loading(bool loading);
    // failed: the list is empty because it could not be read.
    void show_tasks(const QList<ProjectTask> &tasks, bool failed);
    // Whether the rows shown are the first of this very list, read as failed
    // or not, with no loading state between.
    bool shows(const QList<ProjectTask> &tasks, bool failed) const;

    const int m_limit;
    std::optional<db::SessionFactory> m_factory;
    QPointer<TasksDataProvider> m_provider;
    QMetaObject::Connection m_provider_connection;
    TaskPreviewModel *m_model;
    QTableView *m_table;
    QLabel *m_placeholder;
    QTimer *m_timer;
    bool m_loading = false;
    // The whole list the rows were taken from (shared, not copied), and how it came.
    std::optional<QList<ProjectTask>> m_shown_list;
    bool m_shown_failed = false;
};

} // namespace vy
