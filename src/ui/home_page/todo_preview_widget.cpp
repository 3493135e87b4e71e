/*
 * Shows the first tasks of a list in a table, or a placeholder text when there are none. The tasks
 * come from a provider's tasksChanged signal or, without a provider, from a direct read through
 * the session factory; both ways end in show_tasks, which fills the model and chooses between
 * table and placeholder. While auto refresh runs, a timer checks whether the provider is current
 * and its list is the one on show, and asks for a refresh if not. A double click, Return or Enter
 * on a row emits openCalendarRequested.
 */
#include "ui/home_page/todo_preview_widget.h"

#include "log/log.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "modules/ui/table_helpers.h"
#include "ui/home_page/task_preview_model.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace vy {

namespace {

// The panel places the table at its size hint; asking for the height that
// shows every listed row keeps them visible whenever the panel has room.
class PreviewTable : public QTableView {
public:
    using QTableView::QTableView;
    // The maximum height is what table_height last gave, so the limit doubles as the wanted
    // height.
    QSize sizeHint() const override { return { QTableView::sizeHint().width(), maximumHeight() }; }
};

} // namespace

TodoPreviewWidget::TodoPreviewWidget(QWidget *parent, int limit)
    : QWidget(parent)
    , m_limit(limit)
    , m_model(new TaskPreviewModel(this))
    , m_table(new PreviewTable(this))
    , m_placeholder(new QLabel(EMPTY_TEXT, this))
    , m_timer(new QTimer(this))
{
    m_table->setObjectName(QStringLiteral("todoPreviewTable"));
    m_table->setModel(m_model);
    configure_standard_table_view(m_table);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->setVisible(false);
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    m_table->setAlternatingRowColors(true);
    m_table->setShowGrid(false);
    // Until a limit is set the maximum is Qt's own huge default, which sizeHint would pass on to
    // the layout.
    m_table->setMaximumHeight(table_height(1));
    m_table->installEventFilter(this);
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex &index) {
        if (index.isValid())
            Q_EMIT openCalendarRequested();
    });

    m_placeholder->setObjectName(QStringLiteral("todoPreviewPlaceholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setStyleSheet(QStringLiteral("color: #777777;"));
    m_placeholder->hide();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_table);
    layout->addWidget(m_placeholder);

    // The timer is only prepared here; it runs between start_auto_refresh and stop_auto_refresh.
    m_timer->setInterval(REFRESH_MS);
    connect(m_timer, &QTimer::timeout, this, &TodoPreviewWidget::refresh_tasks_if_changed);
}

void TodoPreviewWidget::set_session_factory(std::optional<db::SessionFactory> factory)
{
    // Only stored: the next refresh without a provider uses it.
    m_factory = std::move(factory);
}

void TodoPreviewWidget::set_tasks_provider(TasksDataProvider *provider)
{
    // Dropped before anything else, so that the former provider cannot fill the table any more.
    // With a null provider the rows on show stay until the next refresh.
    disconnect(m_provider_connection);
    m_provider = provider;
    if (!provider)
        return;
    // The signal carries the tasks but not whether reading them failed, so that is asked of the
    // provider when the signal arrives.
    m_provider_connection = connect(provider, &TasksDataProvider::tasksChanged, this,
        [this](const QList<ProjectTask> &tasks) { show_tasks(tasks, m_provider && m_provider->last_read_failed()); });
    // The signal tells only of later announcements, so the list the provider already holds is
    // shown now.
    show_tasks(provider->tasks(), provider->last_read_failed());
}

TasksDataProvider *TodoPreviewWidget::tasks_provider() const
{
    return m_provider;
}

void TodoPreviewWidget::start_auto_refresh()
{
    // Starting a running timer again would put off its next timeout.
    if (!m_timer->isActive())
        m_timer->start();
    refresh_tasks_if_changed();
}

void TodoPreviewWidget::stop_auto_refresh()
{
    m_timer->stop();
}

void TodoPreviewWidget::refresh_tasks_if_changed()
{
    // Without a provider the condition is false, so each timeout reads the tasks directly.
    if (m_provider && m_provider->is_current() && shows(m_provider->tasks(), m_provider->last_read_failed())) {
        // Nothing changed since; only the day may have, which the flags
        // follow when painted.
        m_table->viewport()->update();
        return;
    }
    refresh_tasks();
}

void TodoPreviewWidget::refresh_tasks()
{
    // Must come before the request, as the answer can arrive during the call. The loading state
    // also makes shows return false, so even an unchanged list passes through show_tasks and
    // brings the table back.
    set_loading(true);
    if (m_provider) {
        m_provider->refresh_tasks();
        // A provider answers through tasksChanged before it returns, which
        // ends the loading state; one that awaits a reload's list answers
        // when that list comes.
        if (!m_provider->awaits_published_tasks())
            set_loading(false);
        return;
    }
    const TasksReadResult result = read_tasks(m_factory);
    if (result.failed)
        VY_LOG_ERROR("Не удалось загрузить список задач для главной страницы");
    show_tasks(result.tasks, result.failed);
}

void TodoPreviewWidget::set_loading(bool loading)
{
    // After a failed read show_tasks has already ended the loading state and set the failure text.
    // The set_loading(false) that follows in refresh_tasks returns here, which keeps that text
    // from being replaced by EMPTY_TEXT.
    if (loading == m_loading)
        return;
    m_loading = loading;
    if (loading) {
        m_placeholder->setText(LOADING_TEXT);
        m_table->hide();
        m_placeholder->show();
    } else {
        m_placeholder->setText(EMPTY_TEXT);
    }
}

// Compares no tasks: isSharedWith tells whether both lists still use the same storage. That is
// quick for a long list, and a list with equal content but storage of its own counts as new. The
// copy in m_shown_list keeps the storage alive, so another list cannot take its place unnoticed.
bool TodoPreviewWidget::shows(const QList<ProjectTask> &tasks, bool failed) const
{
    return !m_loading && m_shown_list && failed == m_shown_failed && tasks.isSharedWith(*m_shown_list);
}

void TodoPreviewWidget::show_tasks(const QList<ProjectTask> &tasks, bool failed)
{
    // The provider announces its current list again after a refresh: the
    // rows shown stay.
    if (shows(tasks, failed))
        return;
    set_loading(false);
    // The whole list is kept, not the part cut to m_limit, since shows compares it with the
    // provider's whole list and a cut copy would have its own storage.
    m_shown_list = tasks;
    m_shown_failed = failed;
    m_model->update_tasks(tasks.mid(0, m_limit));
    const int rows = m_model->rowCount();
    if (rows > 0) {
        m_table->show();
        m_placeholder->hide();
    } else {
        m_placeholder->setText(failed ? TASKS_LOAD_FAILED_TEXT : EMPTY_TEXT);
        m_table->hide();
        m_placeholder->show();
    }
    // An empty list still reserves one row: with a limit of 5, 0 rows give 1 and 3 give 3. The
    // limit has to be at least 1, because std::clamp needs its bounds in order.
    const int shown_rows = std::clamp(rows, 1, m_limit);
    m_table->setMaximumHeight(table_height(shown_rows));
    m_table->updateGeometry();
}

int TodoPreviewWidget::table_height(int rows) const
{
    // The frame is added so that the rows fit without a scroll bar.
    return m_table->horizontalHeader()->sizeHint().height() + ROW_HEIGHT * rows + 2 * m_table->frameWidth();
}

bool TodoPreviewWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // Key_Enter is the key on the numeric pad. Without a current row the key goes on to the
        // table as usual.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_table->currentIndex().isValid()) {
            Q_EMIT openCalendarRequested();
            // Returning true consumes the key, so the table does not handle it as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace vy
