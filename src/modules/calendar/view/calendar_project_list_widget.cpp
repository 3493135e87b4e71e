/*
 * Shows projects as rows and turns pointer, current-row and double-click events into signals that
 * carry the project or its dates. Rows come in through set_projects or apply_load, and the model
 * owns them; selection, current row and hover are only indexes into it. Code that refills or
 * clears the rows must read the current index first, because a model reset drops it without a
 * signal. Hover is tracked in viewportEvent, which always hands the event on to the base class.
 */
#include "modules/calendar/view/calendar_project_list_widget.h"

#include "log/log.h"
#include "modules/ui/ui.h"

#include <QEvent>
#include <QHoverEvent>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <algorithm>

namespace vy {

namespace {

QVariant date_or_null(const std::optional<QDate> &date)
{
    return date ? QVariant(*date) : QVariant();
}

QVariant text_or_null(const QString &text)
{
    // Blank text counts as missing, but text with content goes out untrimmed.
    return text.trimmed().isEmpty() ? QVariant() : QVariant(text);
}

} // namespace

QVariantMap calendar_hover_fields(const Project &project)
{
    // The two variant dates go out as stored, so a date-time keeps its time of day.
    return {
        { QStringLiteral("id"), project.id },
        { QStringLiteral("start_date"), date_or_null(project.start_date) },
        { QStringLiteral("application_deadline"), date_or_null(project.application_deadline) },
        { QStringLiteral("submission_end"), project.submission_end },
        { QStringLiteral("tender_date"), project.tender_date },
        { QStringLiteral("tender_type"), text_or_null(project.tender_type) },
        { QStringLiteral("name"), text_or_null(project.name) },
        { QStringLiteral("number"), text_or_null(project.number) },
    };
}

void show_calendar_load_failure(QWidget *parent)
{
    // Often called after a load has already failed, so an exception from the box is logged here
    // and goes no further.
    try {
        show_message_box(parent, QMessageBox::Warning, QStringLiteral("Ошибка"),
            QStringLiteral("Не удалось загрузить список проектов."));
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось показать сообщение об ошибке загрузки проектов: {}", e.what());
    }
}

CalendarProjectListWidget::CalendarProjectListWidget(QWidget *parent)
    : QListView(parent)
    , m_model(new CalendarProjectTableModel(this))
{
    setModel(m_model);
    // One line per row: with uniform sizes the view measures one row and asks
    // only the rows it shows for their texts.
    setUniformItemSizes(true);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setMinimumWidth(kMinimumWidth);
    setMaximumWidth(kMaximumWidth);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);

    connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &current) {
        VY_UI_GUARD(CalendarProjectListWidget, [&] { on_current_changed(current); });
    });
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &index) {
        VY_UI_GUARD(CalendarProjectListWidget, [&] {
            if (const Project *project = m_model->project_at(index.row()))
                Q_EMIT projectActivated(*project);
        });
    });
}

void CalendarProjectListWidget::set_projects(const QList<Project> &ordered, const QStringList &texts)
{
    // Must be read before the refill: the reset makes the current index invalid, and
    // announce_lost_current could no longer tell that there was one.
    const bool had_current = currentIndex().isValid();
    m_model->set_projects(ordered, texts);
    announce_lost_current(had_current);
}

void CalendarProjectListWidget::clear_projects()
{
    const bool had_current = currentIndex().isValid();
    m_model->clear();
    announce_lost_current(had_current);
}

void CalendarProjectListWidget::announce_lost_current(bool had_current)
{
    // A refill drops the current row without a change signal of the
    // selection model; the month view still lights the old row's dates.
    if (had_current && !currentIndex().isValid())
        Q_EMIT currentProjectChanged(QVariantMap());
}

bool CalendarProjectListWidget::apply_load(const CalendarLoad &load)
{
    // Only Loaded touches the rows; the other outcomes return false with the old rows still in
    // place.
    switch (load.outcome) {
    case CalendarLoadOutcome::Loaded:
        set_projects(load.projects);
        return true;
    case CalendarLoadOutcome::Failed:
        show_calendar_load_failure(window());
        return false;
    case CalendarLoadOutcome::DatabaseUnavailable:
        return false;
    }
    return false;
}

int CalendarProjectListWidget::remove_projects(qint64 id, const QString &number)
{
    return m_model->remove_projects(id, number);
}

QList<Project> CalendarProjectListWidget::selected_projects() const
{
    QList<int> rows;
    for (const QModelIndex &index : selectionModel()->selectedIndexes())
        rows.append(index.row());
    // With ExtendedSelection the current row can be unselected, for example after a Ctrl+click on
    // it. It counts only when the selection is empty.
    if (rows.isEmpty() && currentIndex().isValid())
        rows.append(currentIndex().row());
    // selectedIndexes promises no order, so the rows are sorted; unique removes only neighbouring
    // duplicates and needs that sort. Rows 4, 1, 4 become 1, 4.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    QList<Project> out;
    for (int row : std::as_const(rows)) {
        if (const Project *project = m_model->project_at(row))
            out.append(*project);
    }
    return out;
}

void CalendarProjectListWidget::on_current_changed(const QModelIndex &current)
{
    // An invalid index gives an empty map, which tells the listener to drop the lit dates.
    const Project *project = current.isValid() ? m_model->project_at(current.row()) : nullptr;
    Q_EMIT currentProjectChanged(project ? calendar_hover_fields(*project) : QVariantMap());
}

void CalendarProjectListWidget::set_hovered(const QModelIndex &index)
{
    // Announced only when the row under the pointer changes: moves inside
    // one row cost the month view nothing.
    if (m_hovering && QModelIndex(m_hovered) == index)
        return;
    // Stays true from the first announcement on. Before it, an invalid m_hovered means that
    // nothing was announced; afterwards it means that "off the rows" was, so a repeated leave
    // event is dropped.
    m_hovering = true;
    // Kept as a persistent index, so it follows its row when rows above are removed and turns
    // invalid on a reset.
    m_hovered = index;
    const Project *project = index.isValid() ? m_model->project_at(index.row()) : nullptr;
    Q_EMIT hoveredProjectChanged(project ? calendar_hover_fields(*project) : QVariantMap());
}

bool CalendarProjectListWidget::viewportEvent(QEvent *event)
{
    VY_UI_GUARD(CalendarProjectListWidget, [&] {
        switch (event->type()) {
        case QEvent::MouseMove:
            // indexAt gives an invalid index below the last row, so moving into the empty part of
            // the list ends the hover as leaving does.
            set_hovered(indexAt(static_cast<QMouseEvent *>(event)->position().toPoint()));
            break;
        case QEvent::HoverMove:
        case QEvent::HoverEnter:
            set_hovered(indexAt(static_cast<QHoverEvent *>(event)->position().toPoint()));
            break;
        case QEvent::Leave:
        case QEvent::HoverLeave:
            set_hovered(QModelIndex());
            break;
        default:
            break;
        }
    });
    return QListView::viewportEvent(event);
}

} // namespace vy
