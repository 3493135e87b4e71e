#include "modules/ui/table_helpers.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QScopedValueRollback>
#include <QStyle>
#include <QTableView>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <utility>

namespace vy {

namespace {

// Views narrower than this are mid-layout or collapsed; fitting them would
// only squeeze every column to its floor.
constexpr int kMinFitViewportWidth = 320;

// A width between the floor and max_width; max_width wins when it is below
// the floor, so such a column's floor is its own max_width.
int bound_width(int width, int max_width, int hard_min)
{
    return std::min(std::max(width, hard_min), max_width);
}

// Moves up to `amount` pixels into (sign +1) or out of (sign -1) the columns,
// each by at most its capacity, in proportion to the capacities. Pixels lost
// to rounding go one each to the largest remainders, lower position first on
// ties. Gives back what no capacity could hold.
int share_out(int amount, const std::vector<int> &capacities, int sign, std::vector<int> &widths)
{
    std::vector<std::size_t> takers;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < capacities.size(); ++i) {
        if (capacities[i] > 0) {
            takers.push_back(i);
            total += capacities[i];
        }
    }
    if (takers.empty() || amount <= 0)
        return std::max(amount, 0);

    const std::int64_t moved = std::min<std::int64_t>(amount, total);
    std::vector<std::int64_t> remainders(capacities.size(), 0);
    std::int64_t placed = 0;
    for (std::size_t i : takers) {
        const std::int64_t scaled = moved * capacities[i];
        const std::int64_t share = scaled / total;
        remainders[i] = scaled % total;
        widths[i] += sign * static_cast<int>(share);
        placed += share;
    }
    std::stable_sort(
        takers.begin(), takers.end(), [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
    for (std::int64_t k = 0; k < moved - placed; ++k)
        widths[takers[static_cast<std::size_t>(k)]] += sign;

    return amount - static_cast<int>(moved);
}

} // namespace

AdaptiveColumnController::AdaptiveColumnController(
    QTableView *table, std::vector<ColumnSpec> specs, int padding, int sample_rows, int hard_min)
    : QObject(table)
    , table_(table)
    , specs_(std::move(specs))
    , padding_(padding)
    , sample_rows_(sample_rows)
    , hard_min_(hard_min)
{
    QHeaderView *header = table_->horizontalHeader();
    header->setSectionsMovable(true);
    header->setCascadingSectionResizes(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(hard_min_);
    connect(header, &QHeaderView::sectionResized, this, &AdaptiveColumnController::on_section_resized);
}

int AdaptiveColumnController::text_width(const QFontMetrics &metrics, const QString &text)
{
    if (const auto known = text_widths_.constFind(text); known != text_widths_.constEnd())
        return *known;
    // Bounded: a table that shows ever new texts does not keep them all.
    if (text_widths_.size() >= kMaxKnownTextWidths)
        text_widths_.clear();
    const int width = metrics.horizontalAdvance(text);
    text_widths_.insert(text, width);
    return width;
}

int AdaptiveColumnController::natural_width(int column)
{
    const QAbstractItemModel *model = table_->model();
    const QFontMetrics metrics(table_->font());
    int widest = text_width(metrics, model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
    // A column is never fitted wider than its max_width: once a text reaches
    // it, no other text changes the fitted width.
    const int enough = specs_[std::size_t(column)].max_width - padding_;
    const int rows = std::min(model->rowCount(), sample_rows_);
    for (int row = 0; row < rows && widest < enough; ++row) {
        const QVariant value = model->index(row, column).data(Qt::DisplayRole);
        if (value.isValid())
            widest = std::max(widest, text_width(metrics, value.toString()));
    }
    return widest + padding_;
}

void AdaptiveColumnController::watch_model(QAbstractItemModel *model)
{
    for (const QMetaObject::Connection &connection : model_connections_)
        disconnect(connection);
    model_connections_.clear();
    forget_natural_widths();
    watched_model_ = model;
    if (!model)
        return;
    const auto forget = [this] { forget_natural_widths(); };
    const auto forget_from = [this](const QModelIndex &parent, int first, int) {
        if (!parent.isValid())
            forget_if_sampled(first);
    };
    model_connections_ = {
        connect(model, &QAbstractItemModel::modelReset, this, forget),
        connect(model, &QAbstractItemModel::layoutChanged, this, forget),
        connect(model, &QAbstractItemModel::rowsMoved, this, forget),
        connect(model, &QAbstractItemModel::columnsInserted, this, forget),
        connect(model, &QAbstractItemModel::columnsRemoved, this, forget),
        connect(model, &QAbstractItemModel::columnsMoved, this, forget),
        connect(model, &QAbstractItemModel::headerDataChanged, this, forget),
        // Rows past the sample change nothing measured; rows inserted or
        // removed above its end move other rows into it.
        connect(model, &QAbstractItemModel::rowsInserted, this, forget_from),
        connect(model, &QAbstractItemModel::rowsRemoved, this, forget_from),
        connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &top_left, const QModelIndex &, const QList<int> &roles) {
                if (roles.isEmpty() || roles.contains(Qt::DisplayRole))
                    forget_if_sampled(top_left.parent().isValid() ? sample_rows_ : top_left.row());
            }),
        connect(model, &QObject::destroyed, this, forget),
    };
}

void AdaptiveColumnController::forget_if_sampled(int first_row)
{
    if (first_row < sample_rows_)
        forget_natural_widths();
}

const std::vector<int> &AdaptiveColumnController::natural_widths()
{
    if (table_->model() != watched_model_)
        watch_model(table_->model());
    if (table_->font() != measured_font_) {
        measured_font_ = table_->font();
        forget_natural_widths();
        text_widths_.clear();
    }
    if (natural_widths_.empty() && table_->model()) {
        natural_widths_.reserve(specs_.size());
        for (std::size_t i = 0; i < specs_.size(); ++i)
            natural_widths_.push_back(natural_width(static_cast<int>(i)));
    }
    return natural_widths_;
}

void AdaptiveColumnController::measure()
{
    // The font the table will show with: a style sheet sets it when the
    // table is first polished, which a hidden table may not have been yet.
    table_->ensurePolished();
    natural_widths();
}

void AdaptiveColumnController::apply()
{
    if (adjusting_ || !table_->model() || !table_->isVisible() || table_->viewport()->width() < kMinFitViewportWidth)
        return;
    const QScopedValueRollback<bool> adjusting(adjusting_, true);

    const std::size_t count = specs_.size();
    const std::vector<int> &naturals = natural_widths();
    std::vector<int> widths(count);
    std::vector<int> floors(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ColumnSpec &spec = specs_[i];
        const int natural = naturals[i];
        widths[i] = std::min(std::max(natural, spec.min_width), spec.max_width);
        // A column keeps its minimum: below it its content (a full purchase
        // number, say) is cut. What the columns cannot give up goes to the
        // horizontal scroll bar.
        floors[i] = std::min(std::max(spec.min_width, hard_min_), spec.max_width);
    }

    const int available = table_->viewport()->width();
    const int total = std::accumulate(widths.begin(), widths.end(), 0);
    if (total < available) {
        std::vector<int> stretch_room(count, 0);
        std::vector<int> other_room(count, 0);
        for (std::size_t i = 0; i < count; ++i)
            (specs_[i].stretch ? stretch_room : other_room)[i] = specs_[i].max_width - widths[i];
        const int left = share_out(available - total, stretch_room, +1, widths);
        share_out(left, other_room, +1, widths);
    } else if (total > available) {
        std::vector<int> slack(count);
        for (std::size_t i = 0; i < count; ++i)
            slack[i] = widths[i] - floors[i];
        share_out(total - available, slack, -1, widths);
    }

    QHeaderView *header = table_->horizontalHeader();
    for (std::size_t i = 0; i < count; ++i)
        header->resizeSection(static_cast<int>(i), widths[i]);
}

void AdaptiveColumnController::on_section_resized(int logical, int /*old_size*/, int new_size)
{
    if (adjusting_ || logical < 0 || static_cast<std::size_t>(logical) >= specs_.size())
        return;
    const int bounded = bound_width(new_size, specs_[static_cast<std::size_t>(logical)].max_width, hard_min_);
    if (bounded == new_size)
        return;
    const QScopedValueRollback<bool> adjusting(adjusting_, true);
    table_->horizontalHeader()->resizeSection(logical, bounded);
}

namespace {

// A cell the style would paint as a background and one line of text over
// the whole cell: its text is drawn here, the rest by the style.
bool is_plain_text_cell(const QStyleOptionViewItem &option, const QStyle *style)
{
    constexpr auto other_parts = QStyleOptionViewItem::HasDecoration | QStyleOptionViewItem::HasCheckIndicator
        | QStyleOptionViewItem::WrapText;
    if (!(option.features & QStyleOptionViewItem::HasDisplay) || (option.features & other_parts))
        return false;
    // The focused cell's frame and an edited cell's box are drawn around the
    // text's own rectangle; a cell whose text is not given the whole cell
    // places it by its size.
    if ((option.state & (QStyle::State_HasFocus | QStyle::State_Editing)) || !option.showDecorationSelected
        || option.decorationPosition != QStyleOptionViewItem::Left)
        return false;
    if (option.text.isEmpty() || option.text.contains(QLatin1Char('\n')) || option.text.contains(QChar::LineSeparator)
        || option.text.contains(QChar(0x9c)))
        return false;
    return !style->inherits("QStyleSheetStyle");
}

} // namespace

// One line of text as the style lays a view item's out: in the room left,
// cut to it, placed by the height of the full text's line.
struct ElidingItemDelegate::LaidOutText {
    QTextLayout layout;
    QSize full_size;
};

ElidingItemDelegate::ElidingItemDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{
}

ElidingItemDelegate::~ElidingItemDelegate() = default;

const ElidingItemDelegate::LaidOutText &ElidingItemDelegate::laid_out(
    const QStyleOptionViewItem &option, const QString &text, int width) const
{
    TextKey key { text, option.font, width, int(option.displayAlignment), int(option.direction),
        int(option.textElideMode) };
    if (const LaidOutText *known = texts_.object(key))
        return *known;

    QTextOption text_option;
    text_option.setWrapMode(QTextOption::ManualWrap);
    text_option.setTextDirection(option.direction);
    text_option.setAlignment(QStyle::visualAlignment(option.direction, option.displayAlignment));
    const auto lay_out = [&](QTextLayout &layout) {
        layout.setTextOption(text_option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        if (line.isValid()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, 0));
        }
        layout.endLayout();
        return line;
    };

    auto entry = std::make_unique<LaidOutText>();
    entry->layout.setText(text);
    entry->layout.setFont(option.font);
    const QTextLine line = lay_out(entry->layout);
    entry->full_size = entry->layout.boundingRect().size().toSize();
    if (line.isValid() && line.naturalTextWidth() > width) {
        entry->layout.setText(QFontMetrics(option.font).elidedText(text, option.textElideMode, width));
        lay_out(entry->layout);
    }
    const LaidOutText *kept = entry.get();
    texts_.insert(std::move(key), entry.release());
    return *kept;
}

void ElidingItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QWidget *widget = item.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    if (!is_plain_text_cell(item, style)) {
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
        return;
    }
    // The style paints the background and the selection without a text to
    // lay out; the text follows on top, inside the focus frame's margins, in
    // the text colour of the item's state.
    const QString text = std::exchange(item.text, QString());
    item.features &= ~QStyleOptionViewItem::HasDisplay;
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QRect room = item.rect.adjusted(margin, 0, -margin, 0);
    const LaidOutText &laid = laid_out(item, text, room.width());
    const QRect placed = QStyle::alignedRect(Qt::LayoutDirectionAuto, item.displayAlignment, laid.full_size, room);
    QPalette::ColorGroup group = (item.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(item.state & QStyle::State_Active))
        group = QPalette::Inactive;
    painter->save();
    painter->setClipRect(item.rect);
    painter->setPen(
        item.palette.color(group, (item.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
    laid.layout.draw(painter, QPointF(room.x(), placed.top()));
    painter->restore();
}

void ElidingItemDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideRight;
    option->features &= ~QStyleOptionViewItem::WrapText;
}

bool ElidingItemDelegate::helpEvent(
    QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option, const QModelIndex &index)
{
    if (event && view && index.isValid() && event->type() == QEvent::ToolTip) {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        if (!opt.text.isEmpty()) {
            const QWidget *widget = opt.widget ? opt.widget : view;
            QStyle *style = widget->style();
            // The style paints the text inside these margins; measure the same room.
            const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
            const int room = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget).width() - 2 * margin;
            if (opt.fontMetrics.horizontalAdvance(opt.text) > room) {
                QToolTip::showText(event->globalPos(), opt.text, view);
                return true;
            }
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

void configure_standard_table_view(QTableView *table)
{
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideRight);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Header texts too are cut at the right with an ellipsis; centred, a cut
    // text loses both its ends.
    QHeaderView *header = table->horizontalHeader();
    header->setTextElideMode(Qt::ElideRight);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (!qobject_cast<ElidingItemDelegate *>(table->itemDelegate()))
        table->setItemDelegate(new ElidingItemDelegate(table));
}

void configure_list_page_table(QTableView *table, QAbstractItemModel *model)
{
    table->setModel(model);
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSortingEnabled(true);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    configure_standard_table_view(table);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
}

void clamp_section_width(QHeaderView *header, int column, const std::vector<ColumnSpec> &specs)
{
    if (!header || column < 0 || static_cast<std::size_t>(column) >= specs.size())
        return;
    const int current = header->sectionSize(column);
    const int bounded = bound_width(current, specs[static_cast<std::size_t>(column)].max_width, HARD_MIN_SECTION_WIDTH);
    if (bounded != current)
        header->resizeSection(column, bounded);
}

} // namespace vy
