#pragma once

// The calendar page's project list: one line per project in the order handed
// in, coloured by the contract marks, with the project's dates announced for
// the month view as the current row and the row under the pointer change.

#include "modules/calendar/calendar_project_loader.h"
#include "modules/calendar/view/calendar_project_table_model.h"
#include "modules/project/project_records.h"

#include <QList>
#include <QListView>
#include <QPersistentModelIndex>
#include <QStringList>
#include <QVariantMap>

namespace vy {

// The project's dates as the month view highlights them: "id",
// "start_date", "application_deadline", "submission_end", "tender_date",
// "tender_type", "name", "number"; a null value where the project has none.
QVariantMap calendar_hover_fields(const Project &project);

// "Ошибка" / "Не удалось загрузить список проектов." over the parent.
void show_calendar_load_failure(QWidget *parent);

class CalendarProjectListWidget : public QListView {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 220;
    static constexpr int kMaximumWidth = 380;

    explicit CalendarProjectListWidget(QWidget *parent = nullptr);

    // Shows the projects in the given order (already marked and sorted).
    // `texts`: ready row texts, one per project, or none to build them for
    // the rows shown. The very list already shown changes nothing.
    void set_projects(const QList<Project> &ordered, const QStringList &texts = {});
    void clear_projects();
    // Shows a finished load: a loaded one fills the list; a failed one keeps
    // the rows and tells the user over the window; an unreachable database
    // keeps the rows silently. True when the list was filled.
    bool apply_load(const CalendarLoad &load);
    // Drops the rows of the project with this id or registry number.
    int remove_projects(qint64 id, const QString &number);

    // The projects in row order.
    const QList<Project> &projects() const { return m_model->projects(); }
    const Project *project_at(int row) const { return m_model->project_at(row); }
    // The projects of the selected rows in row order; the current row's
    // when nothing is selected.
    QList<Project> selected_projects() const;
    CalendarProjectTableModel *project_rows() const { return m_model; }

Q_SIGNALS:
    // The current row's project (calendar_hover_fields), or an empty map when
    // no row is current: the month view lights that project's dates.
    void currentProjectChanged(const QVariantMap &project_fields);
    // The row under the pointer changed (empty map off the rows or on
    // leaving the list).
    void hoveredProjectChanged(const QVariantMap &project_fields);
    // A row was double-clicked: open the project's card.
    void projectActivated(const vy::Project &project);

protected:
    bool viewportEvent(QEvent *event) override;

private:
    void on_current_changed(const QModelIndex &current);
    void announce_lost_current(bool had_current);
    void set_hovered(const QModelIndex &index);

    CalendarProjectTableModel *m_model;
    QPersistentModelIndex m_hovered;
    bool m_hovering = false;
};

} // namespace vy
