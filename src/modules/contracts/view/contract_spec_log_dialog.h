#pragma once

// The change log of a contract's specification: its audit records, newest
// first, each with the line it concerned, in a read-only table.

#include "storage/session.h"
#include "modules/contracts/view/contract_spec_models.h"

#include <QDialog>
#include <QList>

class QTableView;

namespace vy {

// The contract's audit entries as the log shows them, newest first. Times are
// shown as stored (UTC); a line deleted since shows "—". Throws on database
// errors.
QList<ContractSpecAuditRow> read_spec_audit_rows(db::Session &session, qint64 contract_id);

class ContractSpecLogDialog : public QDialog {
    Q_OBJECT
public:
    ContractSpecLogDialog(QList<ContractSpecAuditRow> rows, QWidget *parent);

    QTableView *view() const { return m_view; }
    ContractSpecAuditTableModel *model() const { return m_model; }

private:
    QTableView *m_view = nullptr;
    ContractSpecAuditTableModel *m_model = nullptr;
};

} // namespace vy
