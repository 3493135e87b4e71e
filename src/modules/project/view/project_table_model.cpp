/*
 * Presents a list of projects as a flat table and sorts it. Each cell has two forms: a display
 * text for the view and a typed sort value, which is reduced to a compact key for the proxy.
 * Indicators and sort keys are made on first use and cached; a new list drops all of them, and a
 * change of day drops the indicators and the keys of the mark column. The proxy compares rows on
 * the cached keys and falls back to comparing variants when the keys do not apply.
 */
#include "modules/project/view/project_table_model.h"

#include "modules/contracts/contract_rules.h"
#include "modules/project/money.h"
#include "modules/project/project_statuses.h"

#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <QLocale>

namespace vy {

namespace {

const QString kDateTimeFormat = QStringLiteral("dd.MM.yyyy HH:mm");

// Empty text gives an invalid variant, so blank cells are ordered as absent values instead of
// before all other text. Lower-casing makes the order ignore case.
QVariant text_sort_value(const QString &text)
{
    if (text.isEmpty())
        return {};
    return text.toLower();
}

// The chronological sort value of a stored date-time; text that does not
// read as one has no place in the order.
QVariant datetime_sort_value(const QVariant &value)
{
    if (value.metaType().id() == QMetaType::QDateTime) {
        const QDateTime dt = value.toDateTime();
        return dt.isValid() ? QVariant(dt) : QVariant();
    }
    if (value.metaType().id() == QMetaType::QDate) {
        const QDate d = value.toDate();
        // A bare date counts as the start of its day, so dates and date-times share one scale: 5
        // May sorts before 5 May 09:00.
        return d.isValid() ? QVariant(d.startOfDay()) : QVariant();
    }
    return {};
}

// Narrows a sort value to the key that stands for it. Date-times become milliseconds since the
// epoch and ints are widened, so both end up as 64-bit integers; an invalid variant or another
// type becomes the empty state, which lessThan treats as absent.
ProjectSortKey key_of(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::QDateTime:
        return value.toDateTime().toMSecsSinceEpoch();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::Int:
        return qint64(value.toInt());
    default:
        return std::monostate();
    }
}

// Integer digits set apart in threes by the locale's group separator.
QString grouped(const QString &digits, const QString &separator)
{
    QString out;
    const qsizetype n = digits.size();
    for (qsizetype i = 0; i < n; ++i) {
        // Counts from the right end: for "1234567" n is 7, so separators go before i = 1 and i =
        // 4, giving 1, 234 and 567. A minus sign would be counted as a digit, so the caller has to
        // strip it first.
        if (i > 0 && (n - i) % 3 == 0)
            out += separator;
        out += digits.at(i);
    }
    return out;
}

} // namespace

// Gives a price as a double for ordering, where a small loss of precision is acceptable; display
// goes through format_nmck instead. A value that does not read as money gives nullopt.
std::optional<double> parse_nmck(const QVariant &value)
{
    const std::optional<Decimal> d = read_money(value, MoneyText::Grouped);
    if (!d)
        return std::nullopt;
    return d->to_double();
}

// Works on the decimal text: round to two places, take off the sign, split at the point, group the
// whole part, then join with the Russian locale's signs. So 1234567.89 is shown with grouped
// thousands and a decimal comma. A value that does not read as money gives an empty string.
QString format_nmck(const QVariant &value)
{
    const std::optional<Decimal> d = read_money(value, MoneyText::Grouped);
    if (!d)
        return {};
    // Rounded on the digits, so a long price keeps every digit a double
    // would lose.
    QString plain = d->rounded(2).to_plain_text();
    const bool negative = plain.startsWith(QLatin1Char('-'));
    if (negative)
        plain.remove(0, 1);
    const qsizetype point = plain.indexOf(QLatin1Char('.'));
    const QString whole = point < 0 ? plain : plain.left(point);
    // A plain text without a point is a whole number and still gets two decimals.
    const QString fraction = point < 0 ? QStringLiteral("00") : plain.mid(point + 1);
    const QLocale ru(QLocale::Russian, QLocale::Russia);
    return (negative ? ru.negativeSign() : QString()) + grouped(whole, ru.groupSeparator()) + ru.decimalPoint()
        + fraction;
}

QString format_project_datetime(const QVariant &value)
{
    if (value.isNull() || !value.isValid())
        return {};
    if (value.metaType().id() == QMetaType::QDateTime) {
        const QDateTime dt = value.toDateTime();
        return dt.isValid() ? dt.toString(kDateTimeFormat) : QString();
    }
    if (value.metaType().id() == QMetaType::QDate) {
        const QDate d = value.toDate();
        return d.isValid() ? d.startOfDay().toString(kDateTimeFormat) : QString();
    }
    // Other types, such as a date kept as free text, are shown as they are, although
    // datetime_sort_value gives them no place in the order.
    return value.toString();
}

ProjectTableModel::ProjectTableModel(QList<Project> projects, QObject *parent)
    : QAbstractTableModel(parent)
{
    // Goes through the same path as a later change of list, so the row index and the caches start
    // out consistent.
    update_projects(std::move(projects));
}

std::optional<Project> ProjectTableModel::project_at(int row) const
{
    // A row outside the list gives nullopt, so a caller may pass -1 for "nothing selected".
    if (row < 0 || row >= m_projects.size())
        return std::nullopt;
    return m_projects.at(row);
}

// Looks the row up in the index built by update_projects. Projects with id 0 are not in it and
// cannot be found this way.
std::optional<int> ProjectTableModel::row_of(qint64 project_id) const
{
    const auto it = m_row_of_id.constFind(project_id);
    if (it == m_row_of_id.constEnd())
        return std::nullopt;
    return *it;
}

// Replaces the whole list. The caches and the row index must be renewed before endResetModel,
// because views and proxies may read the model again as soon as it signals.
void ProjectTableModel::update_projects(QList<Project> projects)
{
    beginResetModel();
    m_projects = std::move(projects);
    m_indicators.clear();
    m_indicator_day = QDate();
    // sort_keys judges its cache by size alone, so a new list of the same length would otherwise
    // be sorted on the old list's keys.
    for (std::vector<ProjectSortKey> &keys : m_sort_keys)
        keys.clear();
    m_row_of_id.clear();
    m_row_of_id.reserve(m_projects.size());
    for (int row = 0; row < m_projects.size(); ++row) {
        // An id of 0 does not identify a single project, so it is left out of the index.
        if (m_projects.at(row).id != 0)
            m_row_of_id.insert(m_projects.at(row).id, row);
    }
    endResetModel();
}

int ProjectTableModel::rowCount(const QModelIndex &parent) const
{
    // Rows have no children, so a valid parent has to report zero.
    return parent.isValid() ? 0 : int(m_projects.size());
}

int ProjectTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QString ProjectTableModel::header_text(int column)
{
    // The order must match the column constants, since the column number is the index into this
    // list. A number outside it gives an empty string.
    static const QStringList headers { QStringLiteral("!"), QStringLiteral("Статус"), QStringLiteral("№ закупки"),
        QStringLiteral("Режим"), QStringLiteral("Наименование заказчика"), QStringLiteral("ИНН"),
        QStringLiteral("Наименование закупки"), QStringLiteral("Окончание подачи"), QStringLiteral("Дата процедуры"),
        QStringLiteral("Площадка"), QStringLiteral("НМЦК"), QStringLiteral("Добавлен") };
    return headers.value(column);
}

QVariant ProjectTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Vertical)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (role != Qt::DisplayRole || section < 0 || section >= COLUMN_COUNT)
        return {};
    return header_text(section);
}

// A day source that is set and returns a valid date takes precedence; otherwise the model's own
// clock decides.
QDate ProjectTableModel::today() const
{
    if (m_today) {
        if (const QDate day = m_today(); day.isValid())
            return day;
    }
    return m_day_clock.today();
}

// Brings the day-dependent caches up to date and must run before they are read. The first read
// after midnight finds another day and empties them; a size mismatch does the same after a new
// list.
void ProjectTableModel::follow_day() const
{
    const QDate day = today();
    if (day == m_indicator_day && m_indicators.size() == std::size_t(m_projects.size()))
        return;
    m_indicators.assign(std::size_t(m_projects.size()), std::nullopt);
    m_indicator_day = day;
    // The mark column orders by the indicators of their day.
    m_sort_keys[COL_HOT].clear();
}

// Computes a row's indicator on first request and keeps it for the day. follow_day must come
// first, as it also sizes the vector indexed here. The row must be valid.
const ProjectIndicator &ProjectTableModel::indicator_at(int row) const
{
    follow_day();
    std::optional<ProjectIndicator> &indicator = m_indicators[std::size_t(row)];
    if (!indicator)
        indicator = compute_project_indicator(m_projects.at(row), m_indicator_day);
    return *indicator;
}

const std::vector<ProjectSortKey> &ProjectTableModel::sort_keys(int column) const
{
    // Only the mark column depends on the day; the keys of the others stay valid until the list
    // changes.
    if (column == COL_HOT)
        follow_day();
    std::vector<ProjectSortKey> &keys = m_sort_keys.at(std::size_t(column));
    // A full-size vector counts as built. Otherwise one pass computes the keys for all rows, so a
    // sort does not convert values again for each comparison.
    if (keys.size() != std::size_t(m_projects.size())) {
        keys.clear();
        keys.reserve(std::size_t(m_projects.size()));
        for (int row = 0; row < m_projects.size(); ++row)
            keys.push_back(key_of(sort_value(row, column)));
    }
    return keys;
}

QVariant ProjectTableModel::display_value(int row, int column) const
{
    const Project &p = m_projects.at(row);
    switch (column) {
    case COL_HOT:
        return indicator_at(row).is_warning ? QStringLiteral("!") : QString();
    case COL_STATUS: {
        const QString label = get_status_label(p.status);
        // A status without a known label is shown as its raw code, so it stays visible.
        return label.isEmpty() ? p.status : label;
    }
    case COL_NUMBER:
        return p.number;
    case COL_TENDER_TYPE:
        return p.tender_type;
    case COL_CUSTOMER_NAME:
        return p.customer_name;
    case COL_INN:
        return p.inn;
    case COL_NAME:
        return p.name;
    case COL_SUBMISSION_END:
        return format_project_datetime(p.submission_end);
    case COL_TENDER_DATE:
        return format_project_datetime(p.tender_date);
    case COL_PLATFORM:
        return p.platform;
    case COL_NMCK:
        return format_nmck(p.nmck);
    case COL_CREATED_AT:
        return format_project_datetime(p.created_at.isValid() ? QVariant(p.created_at) : QVariant());
    default:
        return {};
    }
}

// Returns the typed value behind a cell. Its types have to be ones key_of knows, or the column
// would lose its order in the proxy.
QVariant ProjectTableModel::sort_value(int row, int column) const
{
    const Project &p = m_projects.at(row);
    switch (column) {
    case COL_HOT:
        return indicator_at(row).is_warning ? 1 : 0;
    case COL_STATUS:
        // Orders by the stored status code, not by the label shown in the cell.
        return text_sort_value(p.status);
    case COL_NUMBER:
        return text_sort_value(p.number);
    case COL_TENDER_TYPE:
        return text_sort_value(p.tender_type);
    case COL_CUSTOMER_NAME:
        return text_sort_value(p.customer_name);
    case COL_INN:
        return text_sort_value(p.inn);
    case COL_NAME:
        return text_sort_value(p.name);
    case COL_SUBMISSION_END:
        return datetime_sort_value(p.submission_end);
    case COL_TENDER_DATE:
        return datetime_sort_value(p.tender_date);
    case COL_PLATFORM:
        return text_sort_value(p.platform);
    case COL_NMCK:
        // A missing or unreadable price sorts as zero, not as an absent value, so in ascending
        // order it comes before the positive prices.
        return parse_nmck(p.nmck).value_or(0.0);
    case COL_CREATED_AT:
        return p.created_at.isValid() ? QVariant(p.created_at) : QVariant();
    default:
        return {};
    }
}

QVariant ProjectTableModel::data(const QModelIndex &index, int role) const
{
    // Guards the unchecked row access in the helpers below.
    if (!index.isValid() || index.row() >= m_projects.size() || index.column() >= COLUMN_COUNT)
        return {};
    const int row = index.row();
    switch (role) {
    case Qt::DisplayRole:
        return display_value(row, index.column());
    case Qt::UserRole:
        return sort_value(row, index.column());
    case Qt::TextAlignmentRole:
        if (index.column() == COL_HOT)
            return int(Qt::AlignCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::BackgroundRole:
    case Qt::ForegroundRole: {
        // Parsed once: every painted cell asks for both.
        static const QBrush critical_bg { QColor(CRITICAL_ROW_BG) };
        static const QBrush critical_text { QColor(CRITICAL_ROW_TEXT) };
        static const QBrush expiring_bg { QColor(QLatin1String(EXPIRING_ROW_BG)) };
        static const QBrush expiring_text { QColor(QLatin1String(EXPIRING_ROW_TEXT)) };
        const bool background = role == Qt::BackgroundRole;
        // The critical colours win when a row is both critical and expiring. The first flag is
        // computed for the current day, the second is read from the project, where an unset value
        // counts as false.
        if (indicator_at(row).is_critical)
            return background ? critical_bg : critical_text;
        if (m_projects.at(row).expiring_soon.value_or(false))
            return background ? expiring_bg : expiring_text;
        return {};
    }
    default:
        return {};
    }
}

ProjectSortProxy::ProjectSortProxy(QObject *parent)
    : SortingProxy(parent)
{
    // lessThan uses the cached keys only with this role; another sort role sends each comparison
    // through data().
    setSortRole(Qt::UserRole);
    setSortCaseSensitivity(Qt::CaseInsensitive);
}

void ProjectSortProxy::setSourceModel(QAbstractItemModel *model)
{
    // Set before the base call, so a comparison made during it already sees the new table. Any
    // other kind of model gives null here and is compared by variants.
    m_table = qobject_cast<const ProjectTableModel *>(model);
    SortingProxy::setSourceModel(model);
}

bool ProjectSortProxy::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    // A project table's rows are compared on their keys, made once per list
    // for the column, with no variant made for a comparison. A key holds
    // what the user-role value below would compare.
    const ProjectTableModel *table = m_table.data();
    // The keys belong to one table and one column and stand for the user-role value, so each of
    // these conditions must hold before they are used.
    if (table && sortRole() == Qt::UserRole && left.model() == table && right.model() == table
        && left.column() == right.column()) {
        const std::vector<ProjectSortKey> &keys = table->sort_keys(left.column());
        const ProjectSortKey &l = keys.at(std::size_t(left.row()));
        const ProjectSortKey &r = keys.at(std::size_t(right.row()));
        // An absent value counts as greater than any present one.
        if (std::holds_alternative<std::monostate>(l))
            return false;
        if (std::holds_alternative<std::monostate>(r))
            return true;
        // Keys of the same kind are compared directly, text with the proxy's case setting.
        // Differing kinds fall through to the variant comparison below.
        if (l.index() == r.index()) {
            if (const auto *text = std::get_if<QString>(&l))
                return text->compare(std::get<QString>(r), sortCaseSensitivity()) < 0;
            return l < r;
        }
    }
    const QVariant l = left.data(sortRole());
    const QVariant r = right.data(sortRole());
    // Same rule as for keys: absent values go after present ones, and two absent values are equal
    // because neither is less than the other.
    if (!l.isValid())
        return false;
    if (!r.isValid())
        return true;
    const int lt = l.metaType().id();
    const int rt = r.metaType().id();
    if (lt == QMetaType::QDateTime && rt == QMetaType::QDateTime)
        return l.toDateTime() < r.toDateTime();
    if (lt == QMetaType::QString && rt == QMetaType::QString)
        return l.toString().compare(r.toString(), sortCaseSensitivity()) < 0;
    // One double is enough to compare both sides as numbers, so an int and a double are ordered by
    // value.
    if (lt == QMetaType::Double || rt == QMetaType::Double)
        return l.toDouble() < r.toDouble();
    if (lt == QMetaType::Int && rt == QMetaType::Int)
        return l.toInt() < r.toInt();
    // Pairs of types not handled above are left to Qt's own comparison.
    return QSortFilterProxyModel::lessThan(left, right);
}

} // namespace vy
