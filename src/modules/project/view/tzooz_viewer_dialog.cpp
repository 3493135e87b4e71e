/*
 * Shows the positions of a purchase's technical specification as a tree, each with one child row
 * that holds a table of its requirements. A load fetches the answer, copies its positions,
 * rebuilds the tree from them and keeps the answer itself for the JSON window. Table heights are
 * set by hand and measured again after layout, expansion and width changes, because the text
 * wraps. The set of copy views and the map from table to tree row must stay in step with the
 * tables in the tree; the event filter and the delayed measurements rely on both.
 */
#include "modules/project/view/tzooz_viewer_dialog.h"

#include "platform/edition.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/common/user_error.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_errors.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>

namespace vy {

using Json = nlohmann::ordered_json;

namespace {

const QString kTitle = QStringLiteral("ТЗ/ООЗ");

// Logs a failure to show the box instead of passing it on: callers run inside Qt event handlers,
// which exceptions must not leave.
void show_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
    const QString &details = QString())
{
    try {
        show_message_box(parent, icon, title, text, details, QStringLiteral("tzoozMessage"));
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to show the message box '{}': {}", title, e.what());
    }
}

// Yields a reference into `object`, or to a shared null when the key is missing or `object` is not
// an object. The reference lives only as long as the JSON it was taken from.
const Json &field(const Json &object, const char *key)
{
    static const Json none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// One line of text, as a cell shows it.
QString single_line(QString text)
{
    // The pair goes first so that a Windows line break becomes one space: "a\r\nb" gives "a b",
    // not two spaces.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.trimmed();
}

// Unlike single_line, this also shrinks runs of whitespace inside the text: "a \n  b" becomes "a
// b".
QString collapsed(const QString &text)
{
    return text.simplified();
}

// An empty code leaves out its label too, so the slash appears only when both codes are present.
QString codes_text(const Json &position)
{
    QStringList parts;
    const QString ktru = value_text(field(position, "ktru_code")).trimmed();
    const QString okpd2 = value_text(field(position, "okpd2_code")).trimmed();
    if (!ktru.isEmpty())
        parts << QStringLiteral("КТРУ: ") + ktru;
    if (!okpd2.isEmpty())
        parts << QStringLiteral("ОКПД2: ") + okpd2;
    return parts.join(QStringLiteral(" / "));
}

// Empty unless both numbers can be read; a quantity of 3 at 2.5 gives the text of 7.5. The test is
// for presence, so a zero still counts as a number.
QString sum_text(const Json &position)
{
    const std::optional<double> quantity = coerce_number(field(position, "quantity"));
    const std::optional<double> price = coerce_number(field(position, "price"));
    if (!quantity || !price)
        return QString();
    return float_text(*quantity * *price);
}

// The cell shows the text on one collapsed line, while the tooltip keeps its inner line breaks.
// Empty text gets no tooltip.
QTableWidgetItem *requirement_cell(const QString &text)
{
    auto *cell = new QTableWidgetItem(collapsed(text));
    cell->setTextAlignment(Qt::AlignLeft | Qt::AlignTop);
    const QString tip = text.trimmed();
    if (!tip.isEmpty())
        cell->setToolTip(tip);
    return cell;
}

} // namespace

// The variable is read once, on the first call, so a later change has no effect until restart.
// Unset counts as "1"; another value, such as "0", turns the mode off. In this viewer the mode
// shortens the texts of the position rows.
bool SAFE_TZ_UI()
{
    static const bool safe = qEnvironmentVariable("VY_TZ_SAFE_UI", QStringLiteral("1")) == QLatin1String("1");
    return safe;
}

// Builds tab-separated lines in view order, whatever order the cells were selected in. Cells "c"
// at row 1, then "b" and "a" at columns 1 and 0 of row 0, give "a\tb" and then "c". Unselected
// columns add no tab.
QString selected_cells_text(const QAbstractItemView *view)
{
    if (!view || !view->selectionModel())
        return QString();
    // Ordered maps do the sorting. The key starts with the parent's row, or -1 at top level, so a
    // child row does not merge with a top-level row of the same number.
    std::map<std::pair<int, int>, std::map<int, QString>> rows;
    for (const QModelIndex &index : view->selectionModel()->selectedIndexes()) {
        const int parent_row = index.parent().isValid() ? index.parent().row() : -1;
        rows[{ parent_row, index.row() }][index.column()] = index.data(Qt::DisplayRole).toString();
    }
    QStringList lines;
    for (const auto &[key, cells] : rows) {
        QStringList texts;
        for (const auto &[column, text] : cells)
            texts << text;
        lines << texts.join(QLatin1Char('\t'));
    }
    return lines.join(QLatin1Char('\n'));
}

TZOOZViewerDialog::TZOOZViewerDialog(
    QWidget *parent, const Project &project, std::shared_ptr<BackendClient> backend_client)
    : QDialog(parent)
    , m_project(project)
    , m_client(std::move(backend_client))
    , m_safe(SAFE_TZ_UI())
{
    // A missing client does not stop the dialog from opening; load() reports it to the user
    // instead.
    if (!m_client) {
        try {
            m_client = get_backend_client();
        } catch (const std::exception &e) {
            VY_LOG_WARNING("TZ/OOZ viewer has no backend client: {}", e.what());
        }
    }
    setWindowTitle(QStringLiteral("Техническое задание (ТЗ/ООЗ)"));
    setMinimumWidth(1200);
    resize(1400, 800);
    // The widgets must exist before load(), which fills the tree and writes to the status label.
    build_ui();
    load();
}

TZOOZViewerDialog::~TZOOZViewerDialog() = default;

void TZOOZViewerDialog::build_ui()
{
    auto *layout = new QVBoxLayout(this);

    auto *header = new QHBoxLayout();
    auto *caption = new QLabel(QStringLiteral("№ закупки:"), this);
    number_label = new QLabel(extract_purchase_number(m_project), this);
    number_label->setObjectName(QStringLiteral("tzPurchaseNumber"));
    number_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    btn_refresh = new QPushButton(QStringLiteral("Обновить"), this);
    btn_show_json = new QPushButton(QStringLiteral("Показать JSON"), this);
    btn_expand_all = new QPushButton(QStringLiteral("Раскрыть все"), this);
    btn_collapse_all = new QPushButton(QStringLiteral("Свернуть все"), this);
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter would then press
    // one of them.
    for (QPushButton *button : { btn_refresh, btn_show_json, btn_expand_all, btn_collapse_all })
        button->setAutoDefault(false);
    header->addWidget(caption);
    header->addWidget(number_label);
    header->addStretch(1);
    header->addWidget(btn_refresh);
    header->addWidget(btn_show_json);
    header->addWidget(btn_expand_all);
    header->addWidget(btn_collapse_all);
    layout->addLayout(header);

    tree = new QTreeWidget(this);
    tree->setObjectName(QStringLiteral("tzPositions"));
    tree->setColumnCount(COLUMN_COUNT);
    tree->setHeaderLabels({ QStringLiteral("№"), QStringLiteral("Наименование"), QStringLiteral("КТРУ / ОКПД2"),
        QStringLiteral("Ед."), QStringLiteral("Кол-во"), QStringLiteral("Цена"), QStringLiteral("Сумма") });
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setWordWrap(false);
    tree->setTextElideMode(Qt::ElideRight);
    // Rows that carry a requirements table are much taller than position rows, so one height
    // cannot be assumed for all.
    tree->setUniformRowHeights(false);
    tree->setAlternatingRowColors(true);
    tree->setAnimated(false);
    tree->setExpandsOnDoubleClick(false);
    tree->setFocusPolicy(Qt::StrongFocus);
    QHeaderView *columns = tree->header();
    columns->setMinimumSectionSize(60);
    columns->setStretchLastSection(false);
    // Only the name column can be dragged by the user; the others follow their contents.
    for (int c = 0; c < COLUMN_COUNT; ++c)
        columns->setSectionResizeMode(c, c == COL_NAME ? QHeaderView::Interactive : QHeaderView::ResizeToContents);
    columns->resizeSection(COL_NAME, 700);
    layout->addWidget(tree, 1);

    status_label = new QLabel(this);
    status_label->setObjectName(QStringLiteral("tzStatus"));
    status_label->setWordWrap(true);
    status_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_label);

    enable_copy(tree);

    connect(btn_refresh, &QPushButton::clicked, this, [this] { load(); });
    connect(btn_show_json, &QPushButton::clicked, this, [this] { show_json(); });
    connect(btn_expand_all, &QPushButton::clicked, this, [this] { expand_all(); });
    connect(btn_collapse_all, &QPushButton::clicked, this, [this] { collapse_all(); });
    // The table is measured at once, so the row opens at a plausible height, and again from the
    // event loop, when layout has given the table its width.
    connect(tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem *item) {
        if (item->childCount() == 0)
            return;
        if (auto *table = qobject_cast<QTableWidget *>(tree->itemWidget(item->child(0), 0))) {
            _update_requirements_table_height(table);
            schedule_height_update(table);
        }
    });
    connect(tree, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem *item) {
        if (item->childCount() == 0)
            return;
        if (auto *table = qobject_cast<QTableWidget *>(tree->itemWidget(item->child(0), 0)))
            _update_requirements_table_height(table);
    });
    // The table lies in a row that spans the columns, so a column change can alter its width and
    // thus the wrapping of its text.
    connect(columns, &QHeaderView::sectionResized, this, [this] { update_expanded_heights(); });

    // The copy key is caught on the view that has the focus, so it works on the tree without a
    // click first.
    tree->setFocus();
}

// Fetches and shows the answer, blocking until it arrives. The two backend failures empty the tree
// and explain themselves in the status line; a missing client or another exception shows a box and
// leaves the previous contents in place.
void TZOOZViewerDialog::load()
{
    if (!m_client) {
        show_box(this, QMessageBox::Warning, kTitle, QStringLiteral("Клиент бекенда не настроен"));
        return;
    }
    TzoozAnswer answer;
    try {
        answer = fetch_project_tzooz_answer(m_project, m_client.get());
    } catch (const BackendValueError &) {
        // Nothing was sent: the number is empty, or one no request path may carry.
        const QString number = extract_purchase_number(m_project);
        show_error(number.isEmpty()
                ? QStringLiteral("Не удалось загрузить ТЗ/ООЗ: номер закупки пустой.")
                : QStringLiteral("Не удалось загрузить ТЗ/ООЗ: номер закупки «%1» недопустим.").arg(number));
        return;
    } catch (const BackendError &e) {
        VY_LOG_WARNING("TZ/OOZ unavailable: {}", e.what());
        // The error's own message is preferred; what() stands in when that is empty.
        show_error(e.message().isEmpty() ? QString::fromUtf8(e.what()) : e.message());
        return;
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to load TZ/OOZ: {}", log::describe_exception(e));
        // The current exception exists only inside this handler, so it has to be translated here.
        const UserFacingError shown
            = user_facing_error(std::current_exception(), QStringLiteral("Не удалось загрузить данные ТЗ/ООЗ."));
        show_box(this, QMessageBox::Warning, kTitle, shown.text, shown.details);
        return;
    }

    // A missing or null list is taken quietly as no positions, while another type, such as an
    // object or a string, is logged first. Both end as an empty array, so fill_tree() can iterate
    // without checking.
    const Json &positions = field(answer.payload, "positions");
    if (!positions.is_null() && !positions.is_array())
        VY_LOG_WARNING("TZ/OOZ answer holds positions that are not a list ({}); none shown", positions.type_name());
    // This copy and the source name must be taken before the answer is moved away below, since
    // `positions` refers into it.
    m_positions = positions.is_array() ? positions : Json::array();
    const QString source = value_text(field(answer.payload, "source_file"));
    m_answer = std::move(answer);
    fill_tree();
    status_label->setText(QStringLiteral("Источник: ") + (source.isEmpty() ? QStringLiteral("неизвестно") : source));
}

// Drops the stored answer along with the rows, so the JSON window shows "{}" rather than the data
// of an earlier load.
void TZOOZViewerDialog::show_error(const QString &message)
{
    status_label->setText(QStringLiteral("ТЗ/ООЗ недоступно (") + message + QLatin1Char(')'));
    m_answer.reset();
    m_positions = Json::array();
    fill_tree();
}

// Rebuilds the tree from m_positions. It can be called repeatedly, since it first forgets
// everything tied to the old rows.
void TZOOZViewerDialog::fill_tree()
{
    // The old tables leave the copy set while their pointers are still listed in the map; the tree
    // itself stays in the set.
    for (auto it = m_table_rows.cbegin(); it != m_table_rows.cend(); ++it)
        m_copy_views.remove(it.key());
    // Emptied before the items are deleted, so a resize event or a waiting measurement finds no
    // entry and does not reach for a deleted row.
    m_table_rows.clear();
    tree->clear();
    int number = 0;
    int skipped = 0;
    for (const Json &position : m_positions) {
        if (!position.is_object()) {
            ++skipped;
            continue;
        }
        // The number advances only for objects: a list of object, 5, object gives rows 1 and 2 and
        // one skipped.
        add_position(++number, position);
    }
    if (skipped > 0)
        VY_LOG_WARNING("TZ/OOZ answer holds {} positions that are not objects; skipped", skipped);
    collapse_all();
}

void TZOOZViewerDialog::add_position(int number, const Json &position)
{
    // The order must match the header labels set in build_ui(), because the index is used as the
    // column.
    const QString texts[COLUMN_COUNT] = {
        QString::number(number),
        value_text(field(position, "name")),
        codes_text(position),
        value_text(field(position, "unit")),
        value_text(field(position, "quantity")),
        value_text(field(position, "price")),
        sum_text(position),
    };
    auto *item = new QTreeWidgetItem(tree);
    const QFontMetrics metrics(tree->font());
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        const QString text = single_line(texts[c]);
        if (text.isEmpty())
            continue;
        // Shortening limits the width that the columns sized to their contents can demand; the
        // tooltip below keeps the whole text.
        item->setText(c, m_safe ? metrics.elidedText(text, Qt::ElideRight, SAFE_TEXT_WIDTH_PX) : text);
        item->setToolTip(c, text);
    }

    QTableWidget *table = build_requirements_table(normalize_requirements(field(position, "requirements")));
    // Created under an item already in the tree, because spanning and item widgets work only for
    // items that belong to one.
    auto *child = new QTreeWidgetItem(item);
    child->setFirstColumnSpanned(true);
    tree->setItemWidget(child, 0, table);
    // Must come before the measurement below, which finds the tree row through this map. The one
    // made inside build_requirements_table() could set only the table's own height.
    m_table_rows.insert(table, child);
    _update_requirements_table_height(table);
    schedule_height_update(table);
}

// Builds one line per requirement, or a single placeholder line when there are none, so a position
// always has something to expand. The caller must put the table into the tree and register it.
QTableWidget *TZOOZViewerDialog::build_requirements_table(const std::vector<RequirementRow> &rows)
{
    auto *table = new QTableWidget(rows.empty() ? 1 : int(rows.size()), 3, tree->viewport());
    table->setObjectName(QStringLiteral("tzRequirements"));
    table->setHorizontalHeaderLabels(
        { QStringLiteral("Характеристика"), QStringLiteral("Значение"), QStringLiteral("Инструкция") });
    table->verticalHeader()->setVisible(false);
    table->setShowGrid(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectItems);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setWordWrap(true);
    table->setTextElideMode(Qt::ElideRight);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QHeaderView *columns = table->horizontalHeader();
    // The first column takes what the other two leave: with 1000 pixels and 260 for each of them,
    // it gets 480.
    columns->setSectionResizeMode(0, QHeaderView::Stretch);
    columns->setSectionResizeMode(1, QHeaderView::Interactive);
    columns->setSectionResizeMode(2, QHeaderView::Interactive);
    columns->resizeSection(1, 260);
    columns->resizeSection(2, 260);

    QFont font = table->font();
    // A font sized in pixels reports a point size of -1, which cannot be reduced, so italics set
    // the table apart instead. A 9-point font becomes 7.
    if (font.pointSizeF() > 2)
        font.setPointSizeF(font.pointSizeF() - 2);
    else
        font.setItalic(true);
    table->setFont(font);
    // The style's default row suits the dialog's font, not the smaller one
    // here; left so, every table would end in an empty band.
    const int line = QFontMetrics(font).height() + 6;
    // The header's minimum is the smallest height a row may have, so it must give way to a smaller
    // line: 24 drops to 20 for a line of 20, while 16 stays 16.
    table->verticalHeader()->setMinimumSectionSize(std::min(table->verticalHeader()->minimumSectionSize(), line));
    table->verticalHeader()->setDefaultSectionSize(line);

    if (rows.empty()) {
        table->setItem(0, 0, requirement_cell(QStringLiteral("Нет характеристик")));
        table->setItem(0, 1, requirement_cell(QString()));
        table->setItem(0, 2, requirement_cell(QString()));
    }
    for (int r = 0; r < int(rows.size()); ++r) {
        table->setItem(r, 0, requirement_cell(rows[std::size_t(r)].characteristic));
        table->setItem(r, 1, requirement_cell(clean_requirement_value(rows[std::size_t(r)].value)));
        table->setItem(r, 2, requirement_cell(rows[std::size_t(r)].instruction));
    }
    enable_copy(table);
    _update_requirements_table_height(table);
    return table;
}

// Fits the rows to their text up to a limit, then fixes the table's height and gives its tree row
// the same one. Rows beyond the height limit are reached by scrolling. Null is ignored, so callers
// may pass the result of a failed cast.
void TZOOZViewerDialog::_update_requirements_table_height(QTableWidget *table)
{
    if (!table)
        return;
    table->resizeRowsToContents();
    const int rows = table->rowCount();
    for (int r = 0; r < rows; ++r)
        if (table->rowHeight(r) > MAX_REQUIREMENT_ROW_PX)
            table->setRowHeight(r, MAX_REQUIREMENT_ROW_PX);

    // Estimates one height for all rows from the tallest of the first three, never below the
    // default. With a default of 20 and hints of 20, 38 and 20, ten rows count as 380 pixels.
    int row_height = table->verticalHeader()->defaultSectionSize();
    for (int r = 0; r < std::min(rows, 3); ++r) {
        // Public through the base class; the table view answers it.
        const int hint = static_cast<const QAbstractItemView *>(table)->sizeHintForRow(r);
        if (hint > 0)
            row_height = std::max(row_height, std::min(hint, MAX_REQUIREMENT_ROW_PX));
    }
    // Header, rows and both frame edges: 24 + 4 * 20 + 2 * 1 makes 106, unless the maximum is
    // lower.
    const int height
        = std::min(table->horizontalHeader()->sizeHint().height() + rows * row_height + 2 * table->frameWidth(),
            MAX_REQUIREMENTS_TABLE_HEIGHT_PX);
    table->setFixedHeight(height);
    // No entry exists while the table is still being built; the tree row gets its height once
    // add_position() has registered the table.
    if (QTreeWidgetItem *row = m_table_rows.value(table))
        row->setSizeHint(0, QSize(0, height));
}

void TZOOZViewerDialog::schedule_height_update(QTableWidget *table)
{
    // The table is the timer's context, so the call is dropped if the table is destroyed first.
    // The lookup covers one that fill_tree() has already forgotten but that still exists.
    QTimer::singleShot(0, table, [this, table] {
        if (m_table_rows.contains(table))
            _update_requirements_table_height(table);
    });
}

// Collapsed positions are skipped, since their tables are measured again when they are expanded.
void TZOOZViewerDialog::update_expanded_heights()
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = tree->topLevelItem(i);
        if (item->isExpanded() && item->childCount() > 0)
            _update_requirements_table_height(qobject_cast<QTableWidget *>(tree->itemWidget(item->child(0), 0)));
    }
}

// Each item that opens emits itemExpanded, so its table is measured by the handler connected in
// build_ui().
void TZOOZViewerDialog::expand_all()
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = tree->topLevelItem(i);
        if (item->childCount() > 0)
            item->setExpanded(true);
    }
}

void TZOOZViewerDialog::collapse_all()
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        tree->topLevelItem(i)->setExpanded(false);
}

// Prints the body as received, or "{}" when no answer is held. The fallback prints the parsed
// payload and replaces invalid UTF-8, which would otherwise make dump() throw.
QString TZOOZViewerDialog::json_text() const
{
    if (!m_answer)
        return QStringLiteral("{}");
    try {
        return indented_json_text(m_answer->body);
    } catch (const std::exception &e) {
        // The body parsed once already; this is only a safety net.
        VY_LOG_WARNING("TZ/OOZ answer could not be re-printed as written: {}", e.what());
        return QString::fromStdString(m_answer->payload.dump(2, ' ', false, Json::error_handler_t::replace));
    }
}

// The row counts from zero, so the position numbered 3 is row 2. Null when there is no such row or
// it holds no table.
QTableWidget *TZOOZViewerDialog::requirements_table(int position_row) const
{
    QTreeWidgetItem *item = tree->topLevelItem(position_row);
    if (!item || item->childCount() == 0)
        return nullptr;
    return qobject_cast<QTableWidget *>(tree->itemWidget(item->child(0), 0));
}

// The window is modal and lives on the stack; its text is taken once, before it opens.
void TZOOZViewerDialog::show_json()
{
    QDialog view(this);
    view.setWindowTitle(QStringLiteral("JSON ТЗ/ООЗ"));
    view.resize(800, 600);
    auto *layout = new QVBoxLayout(&view);
    auto *text = new QPlainTextEdit(&view);
    text->setObjectName(QStringLiteral("tzJsonText"));
    text->setReadOnly(true);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setPlainText(json_text());
    auto *close = new QPushButton(QStringLiteral("Закрыть"), &view);
    connect(close, &QPushButton::clicked, &view, &QDialog::accept);
    layout->addWidget(text, 1);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    view.exec();
}

// The filter goes on the view itself, not its viewport, because key events arrive at the widget
// with the focus. A view that is going away must also leave the set, as fill_tree() does for the
// tables.
void TZOOZViewerDialog::enable_copy(QAbstractItemView *view)
{
    m_copy_views.insert(view);
    view->installEventFilter(this);
}

bool TZOOZViewerDialog::eventFilter(QObject *watched, QEvent *event)
{
    const auto type = event->type();
    if (type == QEvent::Resize) {
        // A table gets its real width only when the tree lays it out; the row
        // heights depend on it, so they are measured again once it has.
        auto *table = qobject_cast<QTableWidget *>(watched);
        const auto *resize = static_cast<QResizeEvent *>(event);
        // Only a change of width counts. Measuring sets the table's height, which sends another
        // resize event, and answering that one too would keep the measurements going.
        if (table && m_table_rows.contains(table) && resize->oldSize().width() != resize->size().width())
            schedule_height_update(table);
        return QDialog::eventFilter(watched, event);
    }
    if (type == QEvent::ShortcutOverride || type == QEvent::KeyPress) {
        auto *view = qobject_cast<QAbstractItemView *>(watched);
        auto *key = static_cast<QKeyEvent *>(event);
        // Copying takes two events: accepting the override keeps a shortcut from claiming the key,
        // and Qt then delivers it as the key press handled below.
        if (view && m_copy_views.contains(view) && key->matches(QKeySequence::Copy)) {
            if (type == QEvent::ShortcutOverride) {
                event->accept(); // the view answers the key itself
                return true;
            }
            const QString text = selected_cells_text(view);
            if (!text.isEmpty())
                QApplication::clipboard()->setText(text);
            // Consumed even with nothing selected: the clipboard keeps its contents, and the
            // view's own copying of the current cell does not run.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TZOOZViewerDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    update_expanded_heights();
}

// Opens the viewer and blocks until it is closed, or shows a notice when no client can be had. An
// edition without the feature is an expected case and is not logged; other failures are, and they
// lead to the same notice.
void open_tzooz_dialog(QWidget *parent, const Project &project)
{
    std::shared_ptr<BackendClient> client;
    try {
        client = get_backend_client();
    } catch (const FeatureUnavailableInSingle &) {
    } catch (const std::exception &e) {
        VY_LOG_WARNING("TZ/OOZ viewer has no backend client: {}", e.what());
    }
    if (!client) {
        show_box(parent, QMessageBox::Information, MULTI_ONLY_TITLE, MULTI_ONLY_TEXT);
        return;
    }
    TZOOZViewerDialog dialog(parent, project, std::move(client));
    dialog.exec();
}

} // namespace vy
