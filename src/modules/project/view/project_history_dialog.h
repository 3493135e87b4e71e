#pragma once

// The history window of one project: its audit events with their time,
// action, details and user, newest first, sortable by column.

#include "modules/project/project_history.h"
#include "modules/project/project_records.h"

#include <QDialog>
#include <QList>

class QTableWidget;

namespace vy {

class AppContextBase;

class ProjectHistoryDialog : public QDialog {
    Q_OBJECT
public:
    // Reads the events at once through the context's workspace session
    // factory; the caller runs the window modally. A missing context,
    // factory or id, or a failed read, leaves the table empty (logged).
    ProjectHistoryDialog(QWidget *parent, AppContextBase *ctx, const Project &project);

    // Column headers, in order.
    static const QStringList &column_titles();

    QTableWidget *table() const { return m_table; }
    const QList<HistoryRow> &rows() const { return m_rows; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void fill_table();
    void fit_columns();

    Project m_project;
    QList<HistoryRow> m_rows;
    QTableWidget *m_table = nullptr;
    bool m_columns_fitted = false;
};

} // namespace vy
