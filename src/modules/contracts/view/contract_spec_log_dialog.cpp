/*
 * Turns the stored audit entries of a contract's specification into display rows and shows them in
 * a read-only table. read_spec_audit_rows does all the database work and resolves lines, users and
 * field names to text; the dialog then takes the finished rows, so it needs no session. Missing
 * values are replaced while the rows are built, not in the view.
 */
#include "modules/contracts/view/contract_spec_log_dialog.h"

#include "modules/contracts/contract_records.h"

#include <QHash>
#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

namespace vy {

namespace {

// A field without a label here is shown under its stored name, so a newly audited field still
// appears in the log.
QString field_label(const QString &field)
{
    if (field == QLatin1String("name_user"))
        return QStringLiteral("Наименование");
    if (field == QLatin1String("unit_price"))
        return QStringLiteral("Цена за ед.");
    if (field == QLatin1String("shipped_qty_manual"))
        return QStringLiteral("Отгр.");
    return field;
}

// The user's own name for the line goes before the original one, and a line number of 0 counts as
// none. Number 3 with the name "Кабель" gives "3 — Кабель"; with only one of the two present, that
// one stands alone without the separator.
QString row_label(const ContractSpecItem *line)
{
    if (!line)
        return QStringLiteral("—");
    const QString number = line->line_no != 0 ? QString::number(line->line_no) : QString();
    const QString name = line->name_user && !line->name_user->isEmpty() ? *line->name_user : line->name_original;
    if (!number.isEmpty() && !name.isEmpty())
        return number + QStringLiteral(" — ") + name;
    if (!number.isEmpty())
        return number;
    if (!name.isEmpty())
        return name;
    return QStringLiteral("—");
}

// The email is preferred, then the user id; an empty string is treated like a missing value at
// both steps.
QString user_label(const ContractSpecAudit &audit)
{
    if (audit.user_email && !audit.user_email->isEmpty())
        return *audit.user_email;
    if (audit.user_id && !audit.user_id->isEmpty())
        return *audit.user_id;
    return QStringLiteral("guest");
}

} // namespace

QList<ContractSpecAuditRow> read_spec_audit_rows(db::Session &session, qint64 contract_id)
{
    // The lines named by the audit entries are loaded once and keyed by id, which spares a query
    // for each entry.
    QHash<qint64, ContractSpecItem> lines;
    for (const QVariantMap &row :
        session.fetch_all(QStringLiteral("SELECT * FROM contract_spec_items WHERE id IN "
                                         "(SELECT spec_item_id FROM contract_spec_audit WHERE contract_id = ?)"),
            { contract_id })) {
        const ContractSpecItem line = contract_spec_item_from_row(row);
        lines.insert(line.id, line);
    }
    QList<ContractSpecAuditRow> rows;
    // The id breaks ties between entries with the same creation time, which keeps the newest-first
    // order stable.
    for (const QVariantMap &row :
        session.fetch_all(
            QStringLiteral("SELECT * FROM contract_spec_audit WHERE contract_id = ? ORDER BY created_at DESC, id DESC"),
            { contract_id })) {
        const ContractSpecAudit audit = contract_spec_audit_from_row(row);
        // constEnd() stands both for an entry without a line id and for an id whose line was not
        // found; row_label gets a null pointer in either case and returns a dash. The pointer
        // leads into the hash, so the hash must not change while it is in use.
        const auto line = audit.spec_item_id ? lines.constFind(*audit.spec_item_id) : lines.constEnd();
        rows.append({ audit.created_at.isValid() ? audit.created_at.toString(QStringLiteral("dd.MM.yyyy HH:mm"))
                                                 : QStringLiteral("—"),
            user_label(audit), row_label(line != lines.constEnd() ? &*line : nullptr), field_label(audit.field_name),
            audit.old_value.value_or(QString()), audit.new_value.value_or(QString()) });
    }
    return rows;
}

ContractSpecLogDialog::ContractSpecLogDialog(QList<ContractSpecAuditRow> rows, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("contractSpecLogDialog"));
    setWindowTitle(QStringLiteral("Журнал изменений спецификации"));
    resize(820, 420);
    // The dialog is the model's parent and so deletes it; setModel() does not take ownership.
    m_model = new ContractSpecAuditTableModel(std::move(rows), this);
    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("specLogTable"));
    m_view->setModel(m_model);
    m_view->setAlternatingRowColors(true);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->verticalHeader()->setVisible(false);
    m_view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_view->horizontalHeader()->setStretchLastSection(true);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_view);
}

} // namespace vy
