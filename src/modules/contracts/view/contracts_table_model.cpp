/*
 * Turns contract records into rows of ready-made display text and serves them to Qt views as a
 * flat, read-only table. Each record is flattened once by ContractRow::of, which picks fallback
 * texts and computes the urgency and shipment flags; the model then only reads the stored rows.
 * The static column list ties a column index to a row field through a member pointer, so cell
 * text, sort keys and headers all follow its order. New contents arrive through reset_rows, which
 * replaces the whole list.
 */
#include "modules/contracts/view/contracts_table_model.h"

#include "modules/common/date_utils.h"
#include "modules/contracts/contract_rules.h"

#include <QBrush>
#include <QColor>

namespace vy {

namespace {

// The first of the texts that is set and not empty.
QString first_text(std::initializer_list<const std::optional<QString> *> texts)
{
    for (const std::optional<QString> *t : texts) {
        // A text made only of spaces is not empty, so it still wins over the later candidates.
        if (t->has_value() && !(*t)->isEmpty())
            return **t;
    }
    return QString();
}

QString first_date_text(const std::optional<QDate> &first, const std::optional<QDate> &second)
{
    // An invalid first date counts as missing. If the second is unusable too, the result is an
    // empty string.
    if (first && first->isValid())
        return contract_date_text(first);
    return contract_date_text(second);
}

// "dd.mm.yyyy" sorts by day first; the proxy sorts dates by their ISO form.
QVariant sort_value(const ContractRow &row, const ContractColumn &column)
{
    const QString &text = row.*(column.field);
    // The date columns are recognised by their member pointer, so reordering the column list does
    // not break this test.
    if (column.field == &ContractRow::signed_at || column.field == &ContractRow::completion_deadline) {
        // As shown, "05.03.2024" would sort before "10.01.2024"; as "2024-03-05" and "2024-01-10"
        // the order is chronological. Text that does not parse, such as an empty cell, is returned
        // unchanged.
        const QDate d = QDate::fromString(text, QStringLiteral("dd.MM.yyyy"));
        if (d.isValid())
            return d.toString(Qt::ISODate);
    }
    return text;
}

} // namespace

QString contract_date_text(const std::optional<QDate> &date)
{
    if (!date || !date->isValid())
        return QString();
    return day_month_year_text(*date);
}

ContractRow ContractRow::of(const Contract &contract, std::optional<QDate> today)
{
    // The flags are fixed at this moment, so a row keeps its colours until it is built again, even
    // when the day changes.
    const ContractUiFlags flags = evaluate_contract_ui_flags(contract, 30, today);
    // Wrapped in an optional because first_text takes pointers to optionals; it must be a named
    // local so that its address stays valid for the call.
    const std::optional<QString> number(contract.contract_number);
    ContractRow row;
    // Id 0 means the record has no usable id, so contract_id keeps its default.
    if (contract.id != 0)
        row.contract_id = contract.id;
    // With an empty contract number and project number "P-7", both the number and the project
    // cells show "P-7".
    row.number = first_text({ &number, &contract.project_number });
    row.registry_number = first_text({ &contract.contract_reestr_number });
    row.project = first_text({ &contract.project_number, &contract.purchase_number });
    row.customer = first_text({ &contract.customer_name });
    row.city = first_text({ &contract.city });
    row.subject = first_text({ &contract.subject, &contract.project_name });
    row.signed_at = first_date_text(contract.date_start, contract.date_signed);
    row.completion_deadline = first_date_text(contract.date_end, contract.deadline);
    row.status = first_text({ &contract.status });
    row.expiring_soon = flags.is_urgent;
    row.fully_shipped = flags.fully_shipped;
    return row;
}

const std::vector<ContractColumn> &ContractsTableModel::columns()
{
    // Built on first use and shared by all instances. The position in this list is the column
    // index that views see.
    static const std::vector<ContractColumn> cols {
        { QStringLiteral("№ контракта"), QStringLiteral("contract_no"), &ContractRow::number, 160, 240, false },
        { QStringLiteral("Проект"), QStringLiteral("project_no"), &ContractRow::project, 120, 180, false },
        { QStringLiteral("Заказчик"), QStringLiteral("customer_name"), &ContractRow::customer, 240, 420, true },
        { QStringLiteral("Город"), QStringLiteral("city"), &ContractRow::city, 120, 180, false },
        { QStringLiteral("Предмет контракта"), QStringLiteral("subject"), &ContractRow::subject, 260, 520, true },
        { QStringLiteral("Дата начала"), QStringLiteral("signed_date"), &ContractRow::signed_at, 140, 180, false },
        { QStringLiteral("Срок исполнения"), QStringLiteral("end_date"), &ContractRow::completion_deadline, 140, 180,
            false },
        { QStringLiteral("Поставка до"), QStringLiteral("delivery_until"), &ContractRow::delivery_until, 140, 180,
            false },
        { QStringLiteral("Статус"), QStringLiteral("status"), &ContractRow::status, 140, 220, false },
    };
    return cols;
}

ContractsTableModel::ContractsTableModel(QList<ContractRow> rows, QObject *parent)
    : QAbstractTableModel(parent)
    , m_rows(std::move(rows))
{
}

std::optional<ContractRow> ContractsTableModel::contract_at(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return std::nullopt;
    // The index counts this model's own rows; a row taken from a sorting proxy has to be mapped to
    // the source first.
    return m_rows.at(row);
}

int ContractsTableModel::find_row_by_contract_id(qint64 contract_id) const
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i).contract_id == contract_id)
            return i;
    }
    return -1;
}

void ContractsTableModel::reset_rows(std::optional<QList<ContractRow>> rows)
{
    // The reset drops the selection and persistent indexes of attached views, so callers that need
    // the same contract selected must find it again by id. Passing nothing empties the table.
    beginResetModel();
    m_rows = rows ? std::move(*rows) : QList<ContractRow>();
    endResetModel();
}

int ContractsTableModel::rowCount(const QModelIndex &parent) const
{
    // Cells have no children, which Qt expects a table model to report as zero for a valid parent.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ContractsTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columns().size());
}

QVariant ContractsTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() >= columnCount())
        return {};
    const ContractRow &row = m_rows.at(index.row());
    const ContractColumn &column = columns().at(static_cast<std::size_t>(index.column()));
    switch (role) {
    case Qt::DisplayRole:
        return row.*(column.field);
    case Qt::UserRole:
        // A proxy sorts by this key only when its sort role is Qt::UserRole; with the default role
        // it compares the displayed text.
        return sort_value(row, column);
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::BackgroundRole:
    case Qt::ForegroundRole: {
        const std::optional<RowColors> colors = contract_row_colors(row.expiring_soon, row.fully_shipped);
        // An empty variant leaves the view's own palette in force for rows without a highlight.
        if (!colors)
            return {};
        return QBrush(QColor(QString::fromLatin1(role == Qt::BackgroundRole ? colors->background : colors->text)));
    }
    default:
        return {};
    }
}

QVariant ContractsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount())
        return {};
    return columns().at(static_cast<std::size_t>(section)).header;
}

} // namespace vy
