/*
 * Turns specification lines and their shipment statistics into table cells and writes accepted
 * edits to the database. One static table describes the columns, the layouts are lists of keys
 * into it, and the grid model resolves a column number to its key before deciding what to show or
 * store. Cell text is built from the line itself and from statistics looked up by line id. An edit
 * goes through setData to one of two writers, which open a session, store the change and copy the
 * service's answer into memory; after that the affected cells are announced. The audit model
 * serves ready text and takes no edits.
 */
#include "modules/contracts/view/contract_spec_models.h"

#include "log/log.h"
#include "modules/project/money.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace vy {

const QStringList SPEC_COLUMNS_COMPACT { spec_columns::LINE_NO, spec_columns::NAME, spec_columns::UNIT,
    spec_columns::QTY, spec_columns::UNIT_PRICE, spec_columns::TOTAL };
// Extends the compact list, so it has to stay below it: namespace-scope objects of one file are
// initialised in order of definition. The shared prefix keeps the first six column numbers equal
// in both layouts.
const QStringList SPEC_COLUMNS_FULL = SPEC_COLUMNS_COMPACT
    + QStringList { spec_columns::SHIPPED_QTY, spec_columns::REMAINING_QTY, spec_columns::SHIPPED_SUM,
          spec_columns::REMAINING_SUM, spec_columns::LAST_SHIPPED };
namespace {

// The key is a pointer to a spec_columns constant, not a copy, so an entry must point at an object
// that lives as long as the program.
struct ColumnInfo {
    const QString *key;
    const char *header;
    int width; // 0: none
    const char *tooltip; // empty: none
    Qt::Alignment alignment;
};

const std::vector<ColumnInfo> &column_table()
{
    using namespace spec_columns;
    // A function-local static is built on first use, which lets widths_of call this while the
    // file's own globals are still being initialised.
    static const std::vector<ColumnInfo> table {
        { &LINE_NO, "№", 30, "", Qt::AlignRight },
        { &NAME, "Наименование", 0, "", Qt::AlignLeft },
        { &UNIT, "Ед. изм.", 50, "", Qt::AlignLeft },
        { &QTY, "Кол-во", 55, "", Qt::AlignRight },
        { &UNIT_PRICE, "Цена за ед.", 75, "", Qt::AlignRight },
        { &TOTAL, "Сумма", 85, "", Qt::AlignRight },
        { &SHIPPED_QTY, "Отгр.", 60, "Отгружено (кол-во)", Qt::AlignRight },
        { &REMAINING_QTY, "Ост.", 60, "Остаток (кол-во)", Qt::AlignRight },
        { &SHIPPED_SUM, "Отгр. ₽", 85, "Отгружено ₽", Qt::AlignRight },
        { &REMAINING_SUM, "Ост. ₽", 85, "Остаток ₽", Qt::AlignRight },
        { &LAST_SHIPPED, "Посл.", 80, "Последняя отгрузка", Qt::AlignHCenter },
    };
    return table;
}

// Compares keys by text, not by address. The pointer returned stays valid because the table never
// changes; an unknown key gives null, which the header functions turn into empty text or left
// alignment.
const ColumnInfo *column_info(const QString &key)
{
    for (const ColumnInfo &c : column_table())
        if (*c.key == key)
            return &c;
    return nullptr;
}

// Columns of width 0 get no entry at all, and SpecGridFitter counts a missing width as 0. The
// compact layout thus sums to 30+50+55+75+85 = 295 pixels, the full one to 665.
QHash<QString, int> widths_of(const QStringList &columns)
{
    QHash<QString, int> out;
    for (const QString &key : columns)
        if (const ColumnInfo *c = column_info(key); c && c->width > 0)
            out.insert(key, c->width);
    return out;
}

// Keeps "no value" apart from zero: an empty optional becomes an invalid variant, which the
// formatters show as an empty cell, while 0.0 is formatted as a number.
QVariant variant_of(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant();
}

// Text made of digits does not count as a number here; the formatters parse it on a separate path.
bool is_number_type(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// A variant holding an empty QString is not null in Qt 6, hence the separate test. Text of spaces
// alone is not blank and goes on to the parsers.
bool is_blank_value(const QVariant &value)
{
    return !value.isValid() || value.isNull() || (value.typeId() == QMetaType::QString && value.toString().isEmpty());
}

// The cells that depend on m_stats, refreshed together after a manual shipment total is written.
const QStringList SHIPMENT_KEYS { spec_columns::SHIPPED_QTY, spec_columns::REMAINING_QTY, spec_columns::SHIPPED_SUM,
    spec_columns::REMAINING_SUM, spec_columns::LAST_SHIPPED };

// The order is tied to the column switch in ContractSpecAuditTableModel::data, and the length
// gives that model its column count.
const char *const AUDIT_HEADERS[] = { "Дата/время", "Пользователь", "Строка", "Поле", "Было", "Стало" };

} // namespace

// Computed at start-up from the two lists, so these definitions must stay below them.
const QHash<QString, int> SPEC_FIXED_WIDTHS_COMPACT = widths_of(SPEC_COLUMNS_COMPACT);
const QHash<QString, int> SPEC_FIXED_WIDTHS_FULL = widths_of(SPEC_COLUMNS_FULL);
// A key added here only lets the cell open an editor; setData refuses it until it has a branch of
// its own there.
const QSet<QString> SPEC_EDITABLE_COLUMNS_BASE { spec_columns::NAME, spec_columns::UNIT_PRICE };

QString spec_column_header(const QString &key)
{
    const ColumnInfo *c = column_info(key);
    return c ? QString::fromUtf8(c->header) : QString();
}

QString spec_column_tooltip(const QString &key)
{
    const ColumnInfo *c = column_info(key);
    return c ? QString::fromUtf8(c->tooltip) : QString();
}

Qt::Alignment spec_column_alignment(const QString &key)
{
    const ColumnInfo *c = column_info(key);
    return (c ? c->alignment : Qt::AlignLeft) | Qt::AlignVCenter;
}

QString spec_number_text(const QVariant &value)
{
    if (is_blank_value(value))
        return QString();
    if (is_number_type(value))
        return general_number_text(value.toDouble());
    bool ok = false;
    const double number = value.toString().trimmed().toDouble(&ok);
    return ok ? general_number_text(number) : value.toString();
}

QString spec_money_text(const QVariant &value)
{
    if (is_blank_value(value))
        return QString();
    if (is_number_type(value)) {
        const double number = value.toDouble();
        // Infinity and NaN have no two-place form, so they take the general number form instead.
        return std::isfinite(number) ? money_plain_text(number) : general_number_text(number);
    }
    // Text is parsed straight to a decimal without passing through a double. If that fails, the
    // original text is shown, untrimmed.
    const std::optional<Decimal> decimal = Decimal::parse(value.toString().trimmed());
    return decimal ? spec_money_text(*decimal) : value.toString();
}

QString spec_money_text(const Decimal &value)
{
    return value.rounded(2).to_plain_text();
}

// The product is left unrounded so that callers can go on calculating with it: 1.5 × 0.33 stays
// 0.495 and becomes "0.50" only in spec_money_text.
std::optional<Decimal> spec_line_total(const ContractSpecItem &line)
{
    if (!line.qty || !line.unit_price)
        return std::nullopt;
    const std::optional<Decimal> qty = Decimal::from_double(*line.qty);
    const std::optional<Decimal> price = Decimal::from_double(*line.unit_price);
    if (!qty || !price) // not a number
        return std::nullopt;
    return *qty * *price;
}

ContractSpecTableModel::ContractSpecTableModel(std::optional<db::SessionFactory> session_factory,
    ContractSpecLines lines, SpecUserContextProvider user_context_provider, ContractSpecTableOptions options,
    QObject *parent)
    : QAbstractTableModel(parent)
    , m_factory(std::move(session_factory))
    , m_user_context_provider(std::move(user_context_provider))
    , m_columns(std::move(options.columns))
    , m_fixed_widths(std::move(options.fixed_widths))
    , m_editable(std::move(options.editable_columns))
    , m_shipment_changed(std::move(options.shipment_changed))
    , m_write_guard(std::move(options.write_guard))
{
    // Changes this model's own copy of the set, so SPEC_EDITABLE_COLUMNS_BASE and other models are
    // unaffected.
    if (options.allow_shipped_edit)
        m_editable.insert(spec_columns::SHIPPED_QTY);
    // Null pointers are dropped here and in reset_rows, which is what lets data() dereference a
    // row's line without a test.
    for (ContractSpecItemPtr &line : lines)
        if (line)
            m_lines << std::move(line);
}

// While the factory is empty, setData refuses every edit before it looks at the value.
void ContractSpecTableModel::set_session_factory(std::optional<db::SessionFactory> factory)
{
    m_factory = std::move(factory);
}

void ContractSpecTableModel::set_shipment_changed_callback(SpecShipmentChanged callback)
{
    m_shipment_changed = std::move(callback);
}

void ContractSpecTableModel::set_user_context_provider(SpecUserContextProvider provider)
{
    m_user_context_provider = std::move(provider);
}

void ContractSpecTableModel::reset_rows(ContractSpecLines lines)
{
    beginResetModel();
    m_lines.clear();
    for (ContractSpecItemPtr &line : lines)
        if (line)
            m_lines << std::move(line);
    // Statistics outlive a reload that brings lines because they are keyed by line id, not by row.
    // Clearing happens inside the reset, so views do not see the old figures with the new rows.
    if (m_lines.isEmpty())
        m_stats.clear();
    endResetModel();
}

ContractSpecItemPtr ContractSpecTableModel::line_at(int row) const
{
    return row >= 0 && row < m_lines.size() ? m_lines.at(row) : nullptr;
}

void ContractSpecTableModel::set_shipment_stats(SpecShipmentStatsMap stats)
{
    m_stats = std::move(stats);
    // Without rows or columns the corner indexes would be invalid, so nothing is announced. No
    // role list is given, which tells views that any role may have changed.
    if (!m_lines.isEmpty() && !m_columns.isEmpty())
        Q_EMIT dataChanged(index(0, 0), index(int(m_lines.size()) - 1, int(m_columns.size()) - 1));
}

int ContractSpecTableModel::rowCount(const QModelIndex &parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : int(m_lines.size());
}

int ContractSpecTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant ContractSpecTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= m_columns.size())
        return {};
    const QString &key = m_columns.at(section);
    if (role == Qt::DisplayRole)
        return spec_column_header(key);
    if (role == Qt::ToolTipRole) {
        const QString tip = spec_column_tooltip(key);
        return tip.isEmpty() ? QVariant() : QVariant(tip);
    }
    return {};
}

QVariant ContractSpecTableModel::data(const QModelIndex &index, int role) const
{
    // A passing check proves that the index belongs to this model and lies in range, so the at()
    // calls that follow need no bounds test.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QString &key = m_columns.at(index.column());
    // Both roles return the same formatted text, so an editor opens with what the cell shows.
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return cell_text(*m_lines.at(index.row()), key);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(spec_column_alignment(key));
    return {};
}

// A line with id 0 gets default statistics even if the map had an entry under 0; an id missing
// from the map gives the same default value.
SpecShipmentStats ContractSpecTableModel::stats_of(const ContractSpecItem &line) const
{
    if (line.id == 0)
        return {};
    return m_stats.value(line.id);
}

QString ContractSpecTableModel::cell_text(const ContractSpecItem &line, const QString &key) const
{
    using namespace spec_columns;
    if (key == LINE_NO)
        return line.line_no == 0 ? QString() : QString::number(line.line_no);
    // The user's name wins over the original one. Clearing it brings the original back, since an
    // empty name counts as none.
    if (key == NAME)
        return line.name_user && !line.name_user->isEmpty() ? *line.name_user : line.name_original;
    if (key == UNIT)
        return line.unit.value_or(QString());
    if (key == QTY)
        return spec_number_text(variant_of(line.qty));
    if (key == UNIT_PRICE)
        return spec_money_text(variant_of(line.unit_price));
    if (key == TOTAL) {
        const std::optional<Decimal> total = spec_line_total(line);
        return total ? spec_money_text(*total) : QString();
    }
    const SpecShipmentStats stats = stats_of(line);
    if (key == SHIPPED_QTY)
        return spec_number_text(stats.shipped_qty);
    // Shipping more than the contract's quantity shows 0, not a negative remainder: 10 ordered and
    // 12 shipped give max(0, -2). Without a quantity the cell stays empty.
    if (key == REMAINING_QTY)
        return line.qty ? spec_number_text(std::max(0.0, *line.qty - stats.shipped_qty)) : QString();
    if (key == SHIPPED_SUM)
        return spec_money_text(stats.shipped_sum);
    if (key == REMAINING_SUM) {
        const std::optional<Decimal> total = spec_line_total(line);
        if (!total)
            return QString();
        // Subtracts as decimals and rounds only for display. A shipped sum that has no decimal
        // form counts as zero, and an overshipment is cut to zero: 100 less 130 shows "0.00".
        const Decimal rest = *total - Decimal::from_double(stats.shipped_sum).value_or(Decimal());
        return spec_money_text(rest.is_negative() ? Decimal() : rest);
    }
    if (key == LAST_SHIPPED)
        return stats.last_date ? stats.last_date->toString(QStringLiteral("dd.MM.yyyy")) : QString();
    return QString();
}

Qt::ItemFlags ContractSpecTableModel::flags(const QModelIndex &index) const
{
    // The root carries no flags, as Qt's item views expect of a table.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Editability depends on the column alone; a row that cannot be written is refused later by
    // setData.
    if (m_editable.contains(m_columns.at(index.column())))
        f |= Qt::ItemIsEditable;
    return f;
}

// Each refusal returns false and leaves the model's data as it was. The write guard is asked after
// the role, index and column checks because it may put a message to the user, and before the text
// is parsed, so it also sees text that would be rejected.
bool ContractSpecTableModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::EditRole || !m_factory
        || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    using namespace spec_columns;
    const QString &key = m_columns.at(index.column());
    const int row = index.row();
    // A null value acts as cleared text: an empty user name, no price, or a shipped quantity of 0.
    const QString text = value.isNull() ? QString() : value.toString();
    // The shipped quantity needs its key in the editable set, which allow_shipped_edit adds; the
    // other two columns do not consult the set here.
    const bool writable = key == NAME || key == UNIT_PRICE || (key == SHIPPED_QTY && m_editable.contains(SHIPPED_QTY));
    if (!writable || (m_write_guard && !m_write_guard(text)))
        return false;
    if (key == NAME) {
        if (!write_spec_item(row, { .name_user = text }))
            return false;
        refresh_cells(row, { NAME });
        return true;
    }
    if (key == UNIT_PRICE) {
        const MoneyReading reading = read_money_text(text);
        if (reading.is_invalid())
            return false;
        // The price is handed over as decimal text, so this step adds no binary rounding. A blank
        // entry travels as an invalid variant.
        const QVariant price = reading.is_blank() ? QVariant() : QVariant(reading.decimal.to_plain_text());
        if (!write_spec_item(row, { .unit_price = price }))
            return false;
        // The total and the remaining sum are calculated from the price in cell_text; the shipped
        // sum comes from m_stats, which this write does not touch.
        refresh_cells(row, { UNIT_PRICE, TOTAL, REMAINING_SUM });
        return true;
    }
    if (key == SHIPPED_QTY) {
        const MoneyReading reading = read_money_text(text);
        // Unlike a price, a shipped quantity may not be negative. The sign is looked at only when
        // the reading holds a value, as a blank one is valid and means 0.
        if (reading.is_invalid() || (reading.is_value() && reading.decimal.is_negative()))
            return false;
        if (!write_manual_total(row, reading.is_blank() ? 0.0 : reading.value))
            return false;
        refresh_cells(row, SHIPMENT_KEYS);
        return true;
    }
    return false;
}

// A failing provider does not block the edit: the exception is logged and the write goes on
// without a user context.
std::optional<SpecUserContext> ContractSpecTableModel::user_context() const
{
    if (!m_user_context_provider)
        return std::nullopt;
    try {
        return m_user_context_provider();
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось получить данные пользователя для аудита спецификации: {}\n  {}", e.what(),
            log::describe_exception(e));
    } catch (...) {
        VY_LOG_WARNING("Не удалось получить данные пользователя для аудита спецификации");
    }
    return std::nullopt;
}

// Relies on setData having refused an empty factory, since m_factory is dereferenced unchecked
// here and in write_manual_total. The line is updated from what the service returned, not from
// what was typed, and only after success.
bool ContractSpecTableModel::write_spec_item(int row, const SpecItemUpdate &update)
{
    const ContractSpecItemPtr line = line_at(row);
    if (!line)
        return false;
    try {
        db::Session session = m_factory->open();
        const std::optional<ContractSpecItem> stored = update_spec_item(session, line->id, update, user_context());
        if (!stored)
            return false;
        // Shared with the other views of the line.
        line->name_user = stored->name_user;
        line->unit_price = stored->unit_price;
        return true;
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось обновить спецификацию контракта: {}\n  {}", e.what(), log::describe_exception(e));
    }
    return false;
}

bool ContractSpecTableModel::write_manual_total(int row, double quantity)
{
    const ContractSpecItemPtr line = line_at(row);
    // The total is addressed by contract and line id, so a line lacking either cannot take one.
    if (!line || line->contract_id == 0 || line->id == 0)
        return false;
    try {
        db::Session session = m_factory->open();
        update_manual_shipment_total(session, line->contract_id, line->id, quantity, user_context());
        // Reads the line's figures back in the same session, so quantity, sum and last date in the
        // cache come from the database together.
        m_stats.insert(line->id, read_line_shipment_stats(session, line->contract_id, line->id));
    } catch (const std::exception &e) {
        VY_LOG_ERROR(
            "Не удалось обновить ручную отгрузку спецификации: {}\n  {}", e.what(), log::describe_exception(e));
        return false;
    }
    // Called once the new figures are in m_stats, so a listener can read them, but before setData
    // announces the cells. It stands outside the try block, so its exceptions are not reported as
    // a failed write.
    if (m_shipment_changed)
        m_shipment_changed();
    return true;
}

void ContractSpecTableModel::refresh_cells(int row, const QStringList &keys)
{
    for (const QString &key : keys) {
        const int column = column_of(key);
        // Keys the layout lacks are skipped: in the compact grid a price edit refreshes columns 4
        // and 5 and ignores the remaining sum. Alignment is not listed, as it depends on the key
        // alone.
        if (column >= 0)
            Q_EMIT dataChanged(index(row, column), index(row, column), { Qt::DisplayRole, Qt::EditRole });
    }
}

ContractSpecAuditTableModel::ContractSpecAuditTableModel(QList<ContractSpecAuditRow> rows, QObject *parent)
    : QAbstractTableModel(parent)
    , m_rows(std::move(rows))
{
}

void ContractSpecAuditTableModel::set_rows(QList<ContractSpecAuditRow> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int ContractSpecAuditTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ContractSpecAuditTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(std::size(AUDIT_HEADERS));
}

QVariant ContractSpecAuditTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0
        || section >= int(std::size(AUDIT_HEADERS)))
        return {};
    return QString::fromUtf8(AUDIT_HEADERS[section]);
}

QVariant ContractSpecAuditTableModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    if (role != Qt::DisplayRole)
        return {};
    const ContractSpecAuditRow &r = m_rows.at(index.row());
    // Column numbers follow AUDIT_HEADERS. The default branch can only be column 5, because
    // checkIndex has ruled out anything beyond.
    switch (index.column()) {
    case 0:
        return r.created_at;
    case 1:
        return r.user;
    case 2:
        return r.row_label;
    case 3:
        return r.field_label;
    case 4:
        return r.old_value;
    default:
        return r.new_value;
    }
}

Qt::ItemFlags ContractSpecAuditTableModel::flags(const QModelIndex &index) const
{
    // The root carries no flags, as Qt's item views expect of a table.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return Qt::NoItemFlags;
    // No editable flag, so views never open an editor on the log.
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

} // namespace vy
