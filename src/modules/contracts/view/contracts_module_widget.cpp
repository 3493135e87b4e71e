/*
 * Shows the contracts in a filterable table beside a foldable panel with the chosen contract's
 * specification and shipped totals. Rows go from the store through apply_contracts() into
 * m_contracts_by_id and m_all_rows, and apply_filter() hands them to the table; a selection takes
 * the way back, from proxy index to row to contract id, and load_contract_spec() fills the panel
 * and m_current_contract. The flows that write take a workspace token before a dialog or a
 * background lookup and check it afterwards, since the database may be switched meanwhile. The
 * widgets must exist before the panel's width is worked out, because that width is computed from
 * the grid and its margins.
 */
#include "modules/contracts/view/contracts_module_widget.h"

#include "app/app_context_base.h"
#include "platform/edition.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/ui/workspace_changed.h"
#include "modules/contracts/view/contract_dialog.h"
#include "modules/contracts/view/contract_execution_summary.h"
#include "modules/contracts/view/contract_spec_log_dialog.h"
#include "modules/contracts/view/contract_spec_models.h"
#include "modules/contracts/contract_spec_service.h"
#include "modules/contracts/view/contract_spec_window.h"
#include "modules/contracts/contracts_model.h"
#include "modules/contracts/view/execution_documents_dialog.h"
#include "modules/core/auth_manager.h"
#include "modules/core/backend_client.h"
#include "modules/core/backend_errors.h"
#include "modules/core/json_variant.h"
#include "modules/core/task_pool.h"
#include "modules/ui/panel_toggle.h"
#include "modules/ui/table_helpers.h"
#include "modules/ui/host_window.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace vy {

namespace {

const QString kErrorTitle = QStringLiteral("Ошибка");
const QString kNoDatabase = QStringLiteral("Нет подключения к базе данных.");
const QString kNoTitle = QStringLiteral("Контракт: —");
const QString kNoSource = QStringLiteral("Источник: —");
// Also the text when no contract is selected or no database is connected: load_contract_spec()
// uses it for those cases as well as for a contract without a project.
const QString kNoProjectSpec = QStringLiteral("Нет спецификации: контракт не связан с проектом");
const QString kNoTzSpec = QStringLiteral("Нет спецификации: отсутствуют данные ТЗ/ООЗ");
const QString kSpecLoadFailed = QStringLiteral("Нет спецификации: не удалось загрузить данные");
const QString kSpecWarning = QStringLiteral("⚠ Спецификация сформирована из ТЗ/ООЗ проекта. Для юридически "
                                            "актуальной спецификации требуется заполнение по контракту.");
const QString kLookupFailed = QStringLiteral("Не удалось получить номер контракта");
const QString kSmallButtonStyle = QStringLiteral("QPushButton { padding: 2px 6px; font-size: 11px; }");

// Returns void, as inform() does, so that a flow can report and leave in one statement: `return
// warn(...)`.
void warn(QWidget *parent, const QString &text)
{
    show_message_box(parent, QMessageBox::Warning, kErrorTitle, text);
}

void inform(QWidget *parent, const QString &title, const QString &text)
{
    show_message_box(parent, QMessageBox::Information, title, text);
}

// The button starts disabled because nothing is selected yet. load_contract_spec() and
// refresh_execution_summary() enable the buttons once the panel has a contract.
QPushButton *small_button(const QString &text, const QString &object_name, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(object_name);
    button->setFixedHeight(22);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(kSmallButtonStyle);
    button->setEnabled(false);
    return button;
}

QLabel *bold_label(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // The weight is changed on a copy of the label's font and set back, so the family and size
    // stay what the label already had.
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

QLabel *grey_label(const QString &object_name, bool small, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(object_name);
    label->setStyleSheet(
        small ? QStringLiteral("color: #6b7280; font-size: 11px;") : QStringLiteral("color: #6b7280;"));
    return label;
}

// The purchase number a contract is known by: purchase_number, else project_number.
std::optional<QString> purchase_number_of(const Contract &contract)
{
    // Pointers to the two fields keep the order of preference without copying them. A blank number
    // counts as missing: with purchase_number "  " and project_number " 123 " the result is "123".
    for (const std::optional<QString> *n : { &contract.purchase_number, &contract.project_number }) {
        if (n->has_value() && !(*n)->trimmed().isEmpty())
            return (*n)->trimmed();
    }
    return std::nullopt;
}

// What the lookup task hands back: the backend's mapping, no value when the
// edition has no backend, or a mapping whose `fatal` holds the failure.
QVariant resolve_registry_number(const QString &purchase_number)
{
    // Runs as a pool task, away from the page, so failures travel as data for on_lookup_result()
    // to sort out: an invalid QVariant ends in the general failure text there, a map with `fatal`
    // in an error box.
    try {
        const std::shared_ptr<BackendClient> client = get_backend_client();
        return json_to_variant(client->resolve_contract_reestr_number(purchase_number));
    } catch (const FeatureUnavailableInSingle &) {
        return QVariant();
    } catch (const BackendError &e) {
        // An empty message is replaced by what(), since on_lookup_result() takes an empty `fatal`
        // for no failure and would go on to look for a number.
        return QVariantMap { { QStringLiteral("fatal"),
            e.message().isEmpty() ? QString::fromUtf8(e.what()) : e.message() } };
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to resolve registry number automatically: {}", e.what());
        return QVariantMap { { QStringLiteral("fatal"), QString::fromUtf8(e.what()) } };
    }
}

} // namespace

// Without a factory the page is still built, with an empty list. With defer_initial_load the list
// stays empty until reload() is called, directly or through set_session_factory().
ContractsModuleWidget::ContractsModuleWidget(std::optional<db::SessionFactory> session_factory,
    AppContextBase *app_context, QWidget *parent, bool defer_initial_load)
    : QWidget(parent)
    , m_factory(std::move(session_factory))
    , m_context(app_context)
{
    setObjectName(QStringLiteral("contractsPage"));
    // Comes before reload(), which reads through the store taken here.
    take_store();
    m_auth = &get_auth_manager();
    build_ui();
    // Opened at first as wide as its grid needs: at the default width of the
    // side the prices and sums, the cells the panel edits, lay past its edge.
    m_saved_details_width = std::max(DETAILS_INITIAL_WIDTH, spec_fitting_side_width());
    // The page may have no real width yet. resizeEvent() applies the sizes once more when the
    // splitter has been laid out.
    apply_default_splitter_sizes();
    // A zero timer fires once control is back in the event loop, after the constructor has ended.
    // With `this` as its context the call is dropped if the page is destroyed first.
    QTimer::singleShot(0, this, [this] { apply_column_sizes(); });
    if (!defer_initial_load)
        reload();
}

ContractsModuleWidget::~ContractsModuleWidget() = default;

// The context's store comes first, whatever the page holds; failing that, a page with a factory
// but no store builds its own. A failed build is logged and leaves m_store empty, and flow_store()
// then tries again each time a flow needs a store.
void ContractsModuleWidget::take_store()
{
    if (m_context && m_context->contracts) {
        m_store = m_context->contracts;
        return;
    }
    if (!m_store && m_factory) {
        try {
            m_store = std::make_shared<ContractsModel>(*m_factory);
        } catch (const std::exception &e) {
            VY_LOG_WARNING("Не удалось инициализировать ContractsModel: {}", e.what());
        }
    }
}

// Builds from the inside out: the model, the proxy over it, the table over the proxy, then the
// splitter that takes the table and the details side. Rows in the table's indexes are proxy rows,
// so handlers map them to the source before asking m_model.
void ContractsModuleWidget::build_ui()
{
    m_add_button = new QPushButton(QStringLiteral("Добавить контракт"), this);
    m_add_button->setObjectName(QStringLiteral("addContractButton"));
    m_urgent_filter = new QCheckBox(QStringLiteral("Показать только срочные"), this);
    m_urgent_filter->setObjectName(QStringLiteral("urgentOnlyFilter"));
    connect(m_add_button, &QPushButton::clicked, this, [this] { create_contract(); });
    connect(m_urgent_filter, &QCheckBox::toggled, this, [this] { apply_filter(); });

    auto *controls = new QHBoxLayout;
    controls->addWidget(m_add_button);
    controls->addWidget(m_urgent_filter);
    controls->addStretch(1);

    m_model = new ContractsTableModel({}, this);
    m_proxy = new QSortFilterProxyModel(this);
    m_proxy->setSourceModel(m_model);
    // Sorting compares the values the model gives for Qt::UserRole, not the displayed text, so a
    // column can order by its raw value. The locale setting below matters for strings alone.
    m_proxy->setSortRole(Qt::UserRole);
    m_proxy->setSortLocaleAware(true);

    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("contractsTable"));
    // Store order (most recently updated first) until the user clicks a header.
    m_table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    configure_list_page_table(m_table, m_proxy);
    // Set after the shared table set-up so that the page's own choice has the last word.
    // on_selection_changed() relies on single selection when it looks at the first selected index.
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setSectionsMovable(true);
    connect(m_table, &QTableView::customContextMenuRequested, this, &ContractsModuleWidget::on_context_menu_requested);
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex &index) {
        VY_UI_GUARD(ContractsModuleWidget, [&] {
            if (const std::optional<Contract> c = contract_of_row(m_proxy->mapToSource(index).row()))
                edit_contract(*c);
        });
    });
    // A view gets a new selection model whenever a model is set on it. This connection therefore
    // has to follow the set-up that receives the proxy, and giving the table another model later
    // would leave the handler connected to the old selection.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this] { VY_UI_GUARD(ContractsModuleWidget, [&] { on_selection_changed(); }); });

    // The width limits are taken from the model's own column table, so a column added there is
    // fitted here without a second list to keep in step.
    std::vector<ColumnSpec> specs;
    for (const ContractColumn &c : ContractsTableModel::columns())
        specs.push_back({ c.key, c.min_width, c.max_width, c.stretch });
    m_columns = new AdaptiveColumnController(m_table, std::move(specs));

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setObjectName(QStringLiteral("contractsSplitter"));
    m_splitter->setHandleWidth(6);
    // A drag cannot squeeze either side to nothing; the panel is folded by its toggle, which also
    // remembers the width to return to.
    m_splitter->setChildrenCollapsible(false);

    // The side holds the toggle and the panel as neighbours. Folding hides the panel and narrows
    // the side to a strip, so the toggle stays within reach.
    m_details_side = new QWidget(m_splitter);
    m_details_side->setObjectName(QStringLiteral("contractDetailsSide"));
    auto *side = new QHBoxLayout(m_details_side);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(0);
    m_toggle = make_panel_toggle_button(m_details_side);
    m_toggle->setObjectName(QStringLiteral("contractDetailsToggle"));
    // A strip along the whole panel, not a glyph lost in its middle.
    m_toggle->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    connect(m_toggle, &QPushButton::clicked, this, [this] { toggle_details(); });
    side->addWidget(m_toggle);
    side->addWidget(build_details_panel(), 1);
    m_details_side->setMinimumWidth(PANEL_TOGGLE_WIDTH + DETAILS_MIN_WIDTH);

    m_splitter->addWidget(m_table);
    m_splitter->addWidget(m_details_side);
    m_splitter->setStretchFactor(0, 3);
    m_splitter->setStretchFactor(1, 1);
    connect(m_splitter, &QSplitter::splitterMoved, this,
        [this] { VY_UI_GUARD(ContractsModuleWidget, [&] { on_splitter_moved(); }); });

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(8);
    root->addLayout(controls);
    root->addWidget(m_splitter, 1);
}

// The specification block has the stretch, so spare height goes to its grid, while the blocks
// below keep the height they need.
QWidget *ContractsModuleWidget::build_details_panel()
{
    m_details_panel = new QWidget(m_details_side);
    m_details_panel->setObjectName(QStringLiteral("contractDetailsPanel"));
    m_details_panel->setMinimumWidth(DETAILS_MIN_WIDTH);
    auto *panel = new QVBoxLayout(m_details_panel);
    panel->setContentsMargins(6, 6, 6, 6);
    panel->setSpacing(10);

    m_title = bold_label(kNoTitle, m_details_panel);
    m_title->setObjectName(QStringLiteral("contractTitle"));
    m_title->setWordWrap(true);
    panel->addWidget(m_title);
    panel->addWidget(build_spec_block(), 1);
    panel->addWidget(build_execution_block());

    m_eis_box = new QGroupBox(QStringLiteral("Документы ЕИС"), m_details_panel);
    m_eis_box->setObjectName(QStringLiteral("registryDocumentsBox"));
    auto *eis = new QVBoxLayout(m_eis_box);
    eis->addWidget(new QLabel(QStringLiteral("Здесь будет информация из ЕИС"), m_eis_box));
    panel->addWidget(m_eis_box);
    // Gives way to the specification block while that can grow. When the block is folded to a
    // fixed height, this spacer can take up the height it leaves, and the boxes stay at the top.
    panel->addStretch(0);
    return m_details_panel;
}

QGroupBox *ContractsModuleWidget::build_spec_block()
{
    m_spec_box = new QGroupBox(m_details_panel);
    m_spec_box->setObjectName(QStringLiteral("specBlock"));
    auto *block = new QVBoxLayout(m_spec_box);
    block->setContentsMargins(4, 4, 4, 4);
    block->setSpacing(4);

    // The header is a widget apart from the content, because folding hides the content while the
    // header with its fold button stays. Its size hint also gives the folded block's height in
    // apply_spec_visibility().
    m_spec_header = new QWidget(m_spec_box);
    auto *header = new QHBoxLayout(m_spec_header);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(6);
    header->addWidget(bold_label(QStringLiteral("Спецификация"), m_spec_header));
    header->addSpacing(8);
    m_spec_source = grey_label(QStringLiteral("specSourceLabel"), true, m_spec_header);
    m_spec_source->setText(kNoSource);
    // In a narrow panel the source gives way first: the buttons stay whole.
    m_spec_source->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(m_spec_source, 1);
    m_spec_log_button = small_button(QStringLiteral("Журнал"), QStringLiteral("specLogButton"), m_spec_header);
    m_spec_open_button = small_button(QStringLiteral("Открыть"), QStringLiteral("specOpenButton"), m_spec_header);
    header->addWidget(m_spec_log_button);
    header->addWidget(m_spec_open_button);
    m_spec_collapse = new QToolButton(m_spec_header);
    m_spec_collapse->setObjectName(QStringLiteral("specCollapseButton"));
    m_spec_collapse->setCheckable(true);
    // Checked means unfolded. It is set before the toggled signal is connected further down, so
    // set_spec_collapsed() does not run on a half-built block.
    m_spec_collapse->setChecked(true);
    m_spec_collapse->setArrowType(Qt::DownArrow);
    m_spec_collapse->setToolTip(QStringLiteral("Свернуть спецификацию"));
    header->addWidget(m_spec_collapse);
    block->addWidget(m_spec_header);

    m_spec_content = new QWidget(m_spec_box);
    auto *content = new QVBoxLayout(m_spec_content);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(4);
    m_spec_empty = grey_label(QStringLiteral("specEmptyLabel"), false, m_spec_content);
    m_spec_empty->setWordWrap(true);
    m_spec_empty->hide();
    content->addWidget(m_spec_empty);

    // The panel shows the compact set of columns with the widths that belong to it; both are set
    // together, as the widths are meant for these columns.
    ContractSpecTableOptions compact;
    compact.columns = SPEC_COLUMNS_COMPACT;
    compact.fixed_widths = SPEC_FIXED_WIDTHS_COMPACT;
    // The user is passed as a function, not a value: a sign-in or sign-out after the page was
    // built is seen the next time the model asks.
    m_spec_model = new ContractSpecTableModel(
        m_factory, {}, [this] { return user_context(); }, compact, this);
    m_spec_view = new QTableView(m_spec_content);
    m_spec_view->setObjectName(QStringLiteral("specGrid"));
    configure_spec_grid_view(m_spec_view);
    m_spec_view->setModel(m_spec_model);
    m_spec_fitter = new SpecGridFitter(m_spec_view);
    content->addWidget(m_spec_view, 1);

    m_spec_warning = grey_label(QStringLiteral("specWarningLabel"), true, m_spec_content);
    m_spec_warning->setWordWrap(true);
    m_spec_warning->setText(kSpecWarning);
    m_spec_warning->hide();
    content->addWidget(m_spec_warning);
    block->addWidget(m_spec_content, 1);

    connect(m_spec_log_button, &QPushButton::clicked, this, [this] { open_change_log(); });
    connect(m_spec_open_button, &QPushButton::clicked, this, [this] { open_spec_window(); });
    // The button says "expanded" and the method takes "collapsed", hence the negation.
    connect(m_spec_collapse, &QToolButton::toggled, this, [this](bool expanded) { set_spec_collapsed(!expanded); });
    return m_spec_box;
}

QGroupBox *ContractsModuleWidget::build_execution_block()
{
    auto *box = new QGroupBox(m_details_panel);
    box->setObjectName(QStringLiteral("executionBlock"));
    auto *block = new QVBoxLayout(box);
    block->setContentsMargins(4, 4, 4, 4);
    block->setSpacing(4);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(6);
    header->addWidget(bold_label(QStringLiteral("Анализ исполнения"), box));
    header->addStretch(1);
    m_details_button = small_button(QStringLiteral("Подробнее"), QStringLiteral("executionDetailsButton"), box);
    header->addWidget(m_details_button);
    block->addLayout(header);
    m_shipped_sum = new QLabel(box);
    m_shipped_sum->setObjectName(QStringLiteral("shippedSumLabel"));
    m_shipped_qty = new QLabel(box);
    m_shipped_qty->setObjectName(QStringLiteral("shippedQtyLabel"));
    block->addWidget(m_shipped_sum);
    block->addWidget(m_shipped_qty);
    connect(m_details_button, &QPushButton::clicked, this, [this] { open_spec_window(); });
    // Needs both labels and the button above. No contract is current during the build, so this
    // puts in the dashes and leaves the button disabled.
    refresh_execution_summary();
    return box;
}

// ---- workspace and list ----------------------------------------------------

void ContractsModuleWidget::set_session_factory(const db::SessionFactory &factory, AppContextBase *app_context)
{
    // A call without a context keeps the one the page already has.
    if (app_context)
        m_context = app_context;
    // The explicit optional picks the overload below, which does the actual switch.
    set_session_factory(std::optional<db::SessionFactory>(factory));
}

// Moves the page to another database. The store and the specification model get the new factory
// before reload(), since everything reload() shows is read through them. Tokens given out earlier
// compare against m_factory, so this assignment is also what outdates them.
void ContractsModuleWidget::set_session_factory(std::optional<db::SessionFactory> factory)
{
    m_factory = std::move(factory);
    // With a context, its store replaces the page's outright, even when the context has none.
    // take_store() then finds m_store empty and can build one on the new factory.
    if (m_context)
        m_store = m_context->contracts;
    take_store();
    m_spec_model->set_session_factory(m_factory);
    reload();
}

// Reads the list anew and empties the panel. The selection is lost on the way, so a flow that
// wants its contract shown calls select_contract_row() afterwards.
void ContractsModuleWidget::reload()
{
    // The window keeps its workspace shut (the server edition's, before a
    // sign-in or while the organisation database is not bound): no contract
    // of the open file is shown.
    if (!workspace_readable(this, QStringLiteral("contracts_reload")))
        return clear();
    // A page without a store and a failed read both end in an empty list. The failure is logged,
    // and rows read earlier do not stay on screen as if they were current.
    QList<Contract> contracts;
    try {
        if (std::shared_ptr<ContractsModel> store = flow_store())
            contracts = store->get_active_contracts();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось загрузить список контрактов: {}", e.what());
        contracts.clear();
    }
    apply_contracts(contracts);
}

void ContractsModuleWidget::apply_contracts(const QList<Contract> &contracts)
{
    // Taken once for the whole list, so that all rows are judged against the same day even if
    // midnight passes during the loop.
    const QDate today = QDate::currentDate();
    m_contracts_by_id.clear();
    // Room made once: growing a hash of whole contracts moves them all again.
    m_contracts_by_id.reserve(contracts.size());
    m_all_rows.clear();
    m_all_rows.reserve(contracts.size());
    for (const Contract &c : contracts) {
        // Zero is no usable key. Such a contract is still listed, but contract_of_row() finds
        // nothing for it, so its row offers neither the editor nor the menu entries that need a
        // contract.
        if (c.id != 0)
            m_contracts_by_id.insert(c.id, c);
        m_all_rows.append(ContractRow::of(c, today));
    }
    apply_filter();
    // Has to be called in its own right: apply_filter() keeps selection changes from reaching the
    // panel, which would go on showing a contract of the former list.
    reset_details();
    apply_column_sizes();
}

// Follows the order of apply_contracts() with nothing to show: the stored rows go first, because
// apply_filter() fills the table from them.
void ContractsModuleWidget::clear()
{
    m_contracts_by_id.clear();
    m_all_rows.clear();
    apply_filter();
    reset_details();
}

// The signal carries an int, the slot takes a qint64, and the lambda widens it. The connection
// ends with the page or the receiver, whichever goes first; the returned handle lets the caller
// end it earlier.
QMetaObject::Connection ContractsModuleWidget::connect_go_to_project_requested(
    QObject *receiver, std::function<void(qint64 project_id)> slot)
{
    return connect(this, &ContractsModuleWidget::go_to_project_requested, receiver,
        [slot = std::move(slot)](int id) { slot(static_cast<qint64>(id)); });
}

// Works on the rows kept in m_all_rows and does not read the database, so `expiring_soon` is as of
// the last load.
void ContractsModuleWidget::apply_filter()
{
    QList<ContractRow> rows;
    if (m_urgent_filter->isChecked()) {
        std::copy_if(m_all_rows.cbegin(), m_all_rows.cend(), std::back_inserter(rows),
            [](const ContractRow &r) { return r.expiring_soon; });
    } else {
        rows = m_all_rows;
    }
    // The panel keeps the contract it shows while the filter changes.
    m_filtering = true;
    m_model->reset_rows(std::move(rows));
    // The reset and the clearing may both report a selection change, so both stand between the two
    // assignments of m_filtering. The highlight goes, and the panel stays as it was.
    m_table->clearSelection();
    m_filtering = false;
}

// Passes no text, so the panel is simply blank. load_contract_spec() without a contract differs
// here: it puts up the "no specification" text.
void ContractsModuleWidget::reset_details()
{
    m_title->setText(kNoTitle);
    reset_spec(std::nullopt);
}

// Expects a row of m_model, not of the sorted table. The row yields the contract id and the id
// yields the contract; if either step fails there is no contract. The result is a copy, which
// stays valid when a reload rebuilds m_contracts_by_id.
std::optional<Contract> ContractsModuleWidget::contract_of_row(int model_row) const
{
    const std::optional<ContractRow> row = m_model->contract_at(model_row);
    if (!row || !row->contract_id)
        return std::nullopt;
    const auto it = m_contracts_by_id.constFind(*row->contract_id);
    if (it == m_contracts_by_id.constEnd())
        return std::nullopt;
    return *it;
}

// The position is in viewport coordinates, as both indexAt() and the table's context menu signal
// use them. Below the last row there is no index, and the menu then offers just the adding of a
// contract.
std::optional<Contract> ContractsModuleWidget::contract_at(const QPoint &viewport_pos) const
{
    const QModelIndex index = m_table->indexAt(viewport_pos);
    if (!index.isValid())
        return std::nullopt;
    return contract_of_row(m_proxy->mapToSource(index).row());
}

void ContractsModuleWidget::on_selection_changed()
{
    // apply_filter() is replacing the rows; the panel is to keep its contract.
    if (m_filtering)
        return;
    const QModelIndexList selected = m_table->selectionModel()->selectedIndexes();
    std::optional<ContractRow> row;
    // One index is enough: with single selection, whatever cells are selected lie in the same row.
    if (!selected.isEmpty())
        row = m_model->contract_at(m_proxy->mapToSource(selected.first()).row());
    if (!row) {
        m_title->setText(kNoTitle);
        load_contract_spec(std::nullopt);
        return;
    }
    // The title comes from the row itself, so it is right even when no contract is found for the
    // row and the specification below stays empty.
    show_row_title(*row);
    std::optional<Contract> contract;
    if (row->contract_id) {
        const auto it = m_contracts_by_id.constFind(*row->contract_id);
        if (it != m_contracts_by_id.constEnd())
            contract = *it;
    }
    load_contract_spec(contract);
}

void ContractsModuleWidget::show_row_title(const ContractRow &row)
{
    const auto or_dash = [](const QString &s) { return s.isEmpty() ? QStringLiteral("—") : s; };
    m_title->setText(QStringLiteral("Контракт: ") + or_dash(row.number) + QStringLiteral(" | Реестровый №: ")
        + or_dash(row.registry_number));
}

// Used after a reload to return to the contract just written. The search covers the rows now in
// the model: with the urgent filter on, a new contract that is not urgent is not found and nothing
// is selected.
void ContractsModuleWidget::select_contract_row(qint64 contract_id)
{
    const int model_row = m_model->find_row_by_contract_id(contract_id);
    if (model_row < 0)
        return;
    // The model's row number is not the table's once the user has sorted. With the contract at
    // source row 0 and sorted to the bottom of five rows, the view index is row 4.
    const QModelIndex view_index = m_proxy->mapFromSource(m_model->index(model_row, 0));
    // The selection change raises on_selection_changed(), which loads the specification into the
    // panel.
    m_table->selectionModel()->select(view_index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Keyboard movement starts from the current index, not from the selection, so both are put on
    // the same row.
    m_table->setCurrentIndex(view_index);
    if (const std::optional<ContractRow> row = m_model->contract_at(model_row))
        show_row_title(*row);
}

// ---- menu and flows --------------------------------------------------------

std::shared_ptr<ContractsModel> ContractsModuleWidget::flow_store() const
{
    if (m_store)
        return m_store;
    // With neither a store nor a factory the result is null, which the callers check. A store
    // built here is not kept, as the method is const; on_lookup_result() keeps the one it has used
    // successfully.
    if (!m_factory)
        return nullptr;
    return std::make_shared<ContractsModel>(*m_factory);
}

// Call it before anything that lets events run, such as a dialog, and check it afterwards with
// still_on_workspace().
WorkspaceToken ContractsModuleWidget::workspace_token() const
{
    // The page's own factory names its workspace, with or without a context:
    // the windows hand every page the new factory on a switch.
    QPointer<const ContractsModuleWidget> page(this);
    // The token pairs the factory of this moment with a function that reads the page's factory at
    // the time of the check. The guarded pointer turns null when the page is destroyed, and the
    // function then reports no workspace instead of touching a dead page.
    return WorkspaceToken(m_factory, [page]() -> std::optional<db::SessionFactory> {
        if (!page)
            return std::nullopt;
        return page->m_factory;
    });
}

// `outcome` is a whole sentence saying what was not done; it follows the fixed opening in the
// warning. A caller that gets false has nothing left to report and just returns.
bool ContractsModuleWidget::still_on_workspace(const WorkspaceToken &token, const QString &outcome)
{
    return still_on_workspace_or_warn(this, token, QStringLiteral("Сменилась рабочая база данных. ") + outcome);
}

void ContractsModuleWidget::on_context_menu_requested(const QPoint &pos)
{
    VY_UI_GUARD(ContractsModuleWidget, [&] {
        // exec() returns when the menu is closed, and the slot of the chosen action has run by
        // then, so the menu can be destroyed at the end of this block.
        std::unique_ptr<QMenu> menu = build_context_menu(contract_at(pos));
        menu->exec(m_table->viewport()->mapToGlobal(pos));
    });
}

// Builds the menu without showing it. Without a contract, as over the empty part of the table, it
// holds a single entry.
std::unique_ptr<QMenu> ContractsModuleWidget::build_context_menu(const std::optional<Contract> &contract)
{
    auto menu = std::make_unique<QMenu>(this);
    menu->setObjectName(QStringLiteral("contractsMenu"));
    menu->addAction(QStringLiteral("Добавить контракт"), this, [this] { create_contract(); });
    if (!contract)
        return menu;
    // The actions capture this copy by value: a reload while an action's dialog is open replaces
    // the stored contracts, and a reference would be left dangling.
    const Contract c = *contract;
    QAction *go = menu->addAction(QStringLiteral("Перейти к проекту"), this, [this, c] { go_to_project(c); });
    // For a contract without a project id of its own this asks the database each time the menu
    // opens.
    go->setEnabled(has_linked_project(c));
    menu->addAction(QStringLiteral("Документы исполнения"), this, [this, c] { open_execution_documents(c); });
    menu->addAction(QStringLiteral("Редактировать"), this, [this, c] { edit_contract(c); });
    menu->addAction(QStringLiteral("Удалить"), this, [this, c] { delete_contract(c); });
    return menu;
}

// Every key is put in whatever the dialog gave; an absent value goes in as an invalid QVariant.
// The number lookup, by contrast, passes a map with the one field it has found.
QVariantMap ContractsModuleWidget::contract_payload(const ContractDialogResult &r)
{
    const auto opt = [](const auto &value) -> QVariant {
        if (!value)
            return QVariant();
        return QVariant::fromValue(*value);
    };
    QVariantMap payload;
    payload.insert(QStringLiteral("contract_number"), r.contract_number);
    payload.insert(QStringLiteral("date_start"), opt(r.date_start));
    payload.insert(QStringLiteral("date_end"), opt(r.date_end));
    payload.insert(QStringLiteral("purchase_number"), opt(r.purchase_number));
    payload.insert(QStringLiteral("contract_reestr_number"), opt(r.contract_reestr_number));
    payload.insert(QStringLiteral("project_id"), opt(r.project_id));
    payload.insert(QStringLiteral("project_name"), opt(r.project_name));
    // An empty project number counts as missing and is filled from the purchase number:
    // project_number "" with purchase_number "123" gives "123" for both keys.
    const std::optional<QString> project_number
        = r.project_number && !r.project_number->isEmpty() ? r.project_number : r.purchase_number;
    payload.insert(QStringLiteral("project_number"), opt(project_number));
    payload.insert(QStringLiteral("contract_price"), opt(r.contract_price));
    payload.insert(QStringLiteral("performance_security_amount"), opt(r.performance_security_amount));
    return payload;
}

void ContractsModuleWidget::create_contract()
{
    VY_UI_GUARD(ContractsModuleWidget, [&] {
        if (!m_factory)
            return warn(this, kNoDatabase);
        if (!workspace_writable(this, QStringLiteral("Создание контракта")))
            return;
        // Taken before exec(), whose event loop can let a workspace switch through while the
        // dialog is open.
        const WorkspaceToken token = workspace_token();
        ContractDialog dialog(*m_factory, std::nullopt, this);
        if (dialog.exec() != QDialog::Accepted)
            return;
        const std::optional<ContractDialogResult> result = dialog.get_result();
        // Checked before the store is touched: the project chosen in the dialog belongs to the
        // database the dialog was opened on.
        if (!result || !still_on_workspace(token, QStringLiteral("Контракт не создан.")))
            return;
        // Fetched after the dialog, not before it, as set_session_factory() may have replaced
        // m_store in the meantime.
        const std::shared_ptr<ContractsModel> store = flow_store();
        const std::optional<Contract> created
            = store ? store->create_contract(contract_payload(*result)) : std::nullopt;
        if (!created)
            return warn(this,
                QStringLiteral(
                    "Не удалось создать контракт. Возможно, контракт для выбранного проекта уже существует."));
        // The list must be read first: the new contract has no row to select until then.
        reload();
        select_contract_row(created->id);
    });
}

// Takes the same steps as create_contract(), writing to the given contract's id. The reference is
// read again after the dialog, so it must not point into m_contracts_by_id, which a reload during
// the dialog would rebuild; the double click and the menu both pass copies.
void ContractsModuleWidget::edit_contract(const Contract &contract)
{
    VY_UI_GUARD(ContractsModuleWidget, [&] {
        if (!m_factory)
            return warn(this, kNoDatabase);
        if (!workspace_writable(this, QStringLiteral("Изменение контракта")))
            return;
        const WorkspaceToken token = workspace_token();
        ContractDialog dialog(*m_factory, contract, this);
        if (dialog.exec() != QDialog::Accepted)
            return;
        const std::optional<ContractDialogResult> result = dialog.get_result();
        if (!result || !still_on_workspace(token, QStringLiteral("Контракт не изменён.")))
            return;
        const std::shared_ptr<ContractsModel> store = flow_store();
        const std::optional<Contract> updated
            = store ? store->update_contract(contract.id, contract_payload(*result)) : std::nullopt;
        if (!updated)
            return warn(this,
                QStringLiteral(
                    "Не удалось обновить контракт. Возможно, контракт для выбранного проекта уже существует."));
        reload();
        select_contract_row(updated->id);
    });
}

void ContractsModuleWidget::delete_contract(const Contract &contract)
{
    VY_UI_GUARD(ContractsModuleWidget, [&] {
        if (!m_factory)
            return warn(this, kNoDatabase);
        if (!workspace_writable(this, QStringLiteral("Удаление контракта")))
            return;
        // The question box runs an event loop as the dialogs do, so the token is taken before it.
        // After a switch the same id could name another contract, and the deletion is refused.
        const WorkspaceToken token = workspace_token();
        if (!ask_yes_no(this, QStringLiteral("Удалить контракт"), QStringLiteral("Удалить выбранный контракт?")))
            return;
        if (!still_on_workspace(token, QStringLiteral("Контракт не удалён.")))
            return;
        const std::shared_ptr<ContractsModel> store = flow_store();
        if (!store || !store->delete_contract(contract.id))
            return warn(this, QStringLiteral("Не удалось удалить контракт."));
        reload();
        m_table->clearSelection();
        m_title->setText(kNoTitle);
    });
}

// `for_menu` changes the wording of the log line and nothing else. A failed query counts as no
// project: the menu entry is then disabled, or go_to_project() says that none was found.
std::optional<qint64> ContractsModuleWidget::linked_project_id(const Contract &contract, bool for_menu) const
{
    // A stored link wins and costs no query; the number is tried just when there is none.
    if (contract.project_id)
        return contract.project_id;
    const std::optional<QString> number = purchase_number_of(contract);
    if (!number || !m_factory)
        return std::nullopt;
    try {
        db::Session session = m_factory->open();
        // Several projects may carry the same number; the order and the limit make the lowest id
        // the answer, so repeated calls agree. The number is bound as a parameter and not pasted
        // into the text.
        const QVariant id = session.fetch_value(
            QStringLiteral("SELECT id FROM projects WHERE number = ? ORDER BY id LIMIT 1"), { *number });
        // No matching row is an ordinary outcome, reported as no project without a log entry.
        if (!id.isValid() || id.isNull())
            return std::nullopt;
        return id.toLongLong();
    } catch (const std::exception &e) {
        if (for_menu)
            VY_LOG_WARNING("Не удалось проверить связанный проект для контракта id={}: {}", contract.id, e.what());
        else
            VY_LOG_WARNING("Не удалось найти проект для контракта id={}: {}", contract.id, e.what());
        return std::nullopt;
    }
}

bool ContractsModuleWidget::has_linked_project(const Contract &contract) const
{
    return linked_project_id(contract, true).has_value();
}

void ContractsModuleWidget::go_to_project(const Contract &contract)
{
    VY_UI_GUARD(ContractsModuleWidget, [&] {
        // The menu kept a yes or no, not the id, and the project may have been removed since, so
        // the link is looked up again.
        const std::optional<qint64> id = linked_project_id(contract, false);
        if (!id)
            return inform(this, QStringLiteral("Проект не найден"), QStringLiteral("Связанный проект не найден."));
        Q_EMIT go_to_project_requested(static_cast<int>(*id));
    });
}

void ContractsModuleWidget::open_documents_dialog(const Contract &contract)
{
    ExecutionDocumentsDialog dialog(contract, m_factory, this);
    dialog.exec();
}

// The checks run from the general to the particular: the sign-in, the workspace, then the numbers.
// A contract with a registry number opens its documents at once; otherwise the purchase number
// goes to a background lookup, and on_lookup_result() opens them later.
void ContractsModuleWidget::open_execution_documents(const Contract &contract)
{
    VY_UI_GUARD(ContractsModuleWidget, [&] {
        if (!m_auth->is_authenticated())
            return show_message_box(this, QMessageBox::Warning, QStringLiteral("Требуется авторизация"),
                QStringLiteral("Войдите в систему для скачивания документов исполнения."));
        if (!workspace_writable(this, QStringLiteral("Документы исполнения")))
            return;
        if (contract.contract_reestr_number && !contract.contract_reestr_number->trimmed().isEmpty())
            return open_documents_dialog(contract);
        const std::optional<QString> number = purchase_number_of(contract);
        if (!number)
            return inform(this, QStringLiteral("Требуется номер"),
                QStringLiteral("Не указан номер закупки/уведомления. Заполните его в карточке контракта."));
        const WorkspaceToken token = workspace_token();
        // The number is moved into the task by value, since the task may still run after this
        // method has returned. The token is taken first and travels with the answer, so that a
        // late one is checked against the workspace it was asked on.
        const TaskHandlePtr handle = submit([purchase = *number] { return resolve_registry_number(purchase); },
            QVariant(QStringLiteral("resolve-reestr-") + *number));
        // Tied to the page: a page that is gone hears nothing of a late answer.
        connect(
            handle.get(), &TaskHandle::result, this,
            [this, contract, token](const QVariant &, const QVariant &answer) {
                VY_UI_GUARD(ContractsModuleWidget, [&] { on_lookup_result(contract, token, answer); });
            },
            Qt::QueuedConnection);
        // Queued like the one above, so the handler runs in the page's thread, where a message box
        // may be shown.
        connect(
            handle.get(), &TaskHandle::error, this,
            [this](const QVariant &, const TaskError &error) {
                show_error_text_box(this, kErrorTitle, error.message, kLookupFailed);
            },
            Qt::QueuedConnection);
    });
}

void ContractsModuleWidget::on_lookup_result(
    const Contract &contract, const WorkspaceToken &token, const QVariant &answer)
{
    // Anything but a map means that there is no answer, as with the invalid value
    // resolve_registry_number() returns in an edition without a backend.
    if (answer.typeId() != QMetaType::QVariantMap)
        return warn(this, kLookupFailed);
    const QVariantMap map = answer.toMap();
    // A failure's own text reaches the user only when it is a Russian
    // sentence; library and English texts go to the box's details.
    const QString fatal = map.value(QStringLiteral("fatal")).toString();
    if (!fatal.isEmpty())
        return show_error_text_box(this, kErrorTitle, fatal, kLookupFailed);
    // A missing key and a blank value both become an empty string here, and the user is asked to
    // enter the number himself.
    const QString number = map.value(QStringLiteral("reestr_number")).toString().trimmed();
    if (number.isEmpty())
        return inform(this, QStringLiteral("Номер не найден"),
            QStringLiteral("Не удалось автоматически определить реестровый номер. Укажите его вручную через "
                           "редактирование контракта."));
    // The number belongs to the database the lookup started on; after a
    // switch its contract id names another contract or none.
    if (!still_on_workspace(
            token, QStringLiteral("Найденный реестровый номер ") + number + QStringLiteral(" не сохранён.")))
        return;
    // Stays empty when there is no factory, no store, or the update gives nothing back. The
    // documents are then opened with the copy made below.
    std::optional<Contract> saved;
    if (m_factory) {
        std::shared_ptr<ContractsModel> store = flow_store();
        if (store)
            saved = store->update_contract(contract.id, { { QStringLiteral("contract_reestr_number"), number } });
        // A store flow_store() built for this call is kept once an update through it has worked,
        // which saves building another for the next flow.
        if (saved && !m_store)
            m_store = store;
    }
    inform(this, QStringLiteral("Номер найден"), QStringLiteral("Определён реестровый номер контракта: ") + number);
    if (saved)
        return open_documents_dialog(*saved);
    // The number is set on this copy in memory for the dialog's use; nothing is written by it.
    Contract copy = contract;
    copy.contract_reestr_number = number;
    open_documents_dialog(copy);
}

// ---- details panel ---------------------------------------------------------

int ContractsModuleWidget::details_target_width() const
{
    // The minimum is applied first and the cap last, so on a narrow page the cap decides. With a
    // saved width of 500 and a cap that comes to 400, the target is 400.
    int target = std::max(m_saved_details_width, DETAILS_MIN_WIDTH);
    const int width = m_splitter->width();
    // Before the first layout there may be no width to take a share of, and a cap of zero would
    // wipe out the target.
    if (width > 0)
        target = std::min(target, static_cast<int>(MAX_DETAILS_RATIO * width));
    return target;
}

int ContractsModuleWidget::spec_fitting_side_width() const
{
    // Around the grid's viewport: the toggle, the panel's and the block's
    // margins, the block's frame, the grid's frame and its scroll bar.
    const QMargins panel = m_details_panel->layout()->contentsMargins();
    const QMargins block = m_spec_box->layout()->contentsMargins();
    const QMargins frame = m_spec_box->contentsMargins();
    // The scroll bar is counted whether or not it is showing, so that the last column is not cut
    // when enough lines arrive to need one.
    const int scroll_bar = m_spec_view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_spec_view);
    return PANEL_TOGGLE_WIDTH + panel.left() + panel.right() + block.left() + block.right() + frame.left()
        + frame.right() + 2 * m_spec_view->frameWidth() + scroll_bar + m_spec_fitter->fitting_viewport_width();
}

// Gives the panel its target width and the list the rest. It reads the splitter's present width,
// so it has to be called again when that first becomes known.
void ContractsModuleWidget::apply_default_splitter_sizes()
{
    const int target = details_target_width();
    // The handle takes its share of the width too; sizes that leave no room
    // for it would be scaled down, the panel's with them.
    const int room = m_splitter->width() - m_splitter->handleWidth();
    // With a splitter 1006 wide, a handle of 6 and a target of 400, the room is 1000 and the list
    // gets 600. If the rest is below LIST_MIN_WIDTH_ON_OPEN, the list asks for that minimum and
    // the splitter fits the two to the space there is.
    m_splitter->setSizes({ std::max(room - target, LIST_MIN_WIDTH_ON_OPEN), target });
}

void ContractsModuleWidget::toggle_details()
{
    set_details_collapsed(!m_details_collapsed);
}

void ContractsModuleWidget::set_details_collapsed(bool collapsed)
{
    // Also protects the remembered width: folding a folded panel again would store the strip's
    // width, raised to the minimum, in place of the user's.
    if (collapsed == m_details_collapsed)
        return;
    m_details_collapsed = collapsed;
    if (collapsed) {
        // Read before the panel is hidden and the side is limited, while the side still has the
        // width to come back to.
        m_saved_details_width = std::max(m_details_side->width(), DETAILS_MIN_WIDTH);
        m_details_panel->hide();
        set_panel_toggle_open(m_toggle, false);
        // The close limits hold the side to a strip just wider than the toggle, whatever the
        // splitter or a resize would give it.
        m_details_side->setMinimumWidth(PANEL_TOGGLE_WIDTH + 4);
        m_details_side->setMaximumWidth(PANEL_TOGGLE_WIDTH + 6);
        m_splitter->setSizes({ m_splitter->width(), PANEL_TOGGLE_WIDTH + 4 });
    } else {
        m_details_panel->show();
        set_panel_toggle_open(m_toggle, true);
        // The strip's limits are lifted before the sizes are set. In the other order the splitter
        // would still hold the side to the old maximum and the panel would reopen as a strip.
        m_details_side->setMinimumWidth(PANEL_TOGGLE_WIDTH + DETAILS_MIN_WIDTH);
        m_details_side->setMaximumWidth(QWIDGETSIZE_MAX);
        apply_default_splitter_sizes();
    }
    apply_column_sizes();
}

void ContractsModuleWidget::on_splitter_moved()
{
    // A folded side has the strip's width, which must not replace the remembered one.
    if (!m_details_collapsed) {
        QList<int> sizes = m_splitter->sizes();
        if (sizes.size() == 2) {
            // sizes() covers the two widgets without the handle, so the total is the room they
            // share. With a total of 900 and a cap of 500, a drag to 300 and 600 is put back to
            // 400 and 500.
            const int total = sizes[0] + sizes[1];
            const int cap = static_cast<int>(MAX_DETAILS_RATIO * total);
            if (sizes[1] > cap) {
                // A snap back is the page's own move, not another drag.
                const QSignalBlocker blocker(m_splitter);
                m_splitter->setSizes({ std::max(0, total - cap), cap });
                // Read again, because the splitter may have adjusted the request to the widgets'
                // minimum widths, and what it really gave is what should be remembered.
                sizes = m_splitter->sizes();
            }
            m_saved_details_width = std::max(sizes[1], DETAILS_MIN_WIDTH);
        }
    }
    apply_column_sizes();
}

// Both grids are fitted together: width gained by one side of the splitter is lost by the other.
void ContractsModuleWidget::apply_column_sizes()
{
    m_columns->apply();
    m_spec_fitter->fit();
}

void ContractsModuleWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Built before the window lays it out, the splitter had no width to take
    // the panel's share from; its stretch would have given the panel a
    // quarter of the page instead.
    if (m_default_sizes_pending && m_splitter->width() > 0 && !m_details_collapsed) {
        // Done once. Later resizes leave the splitter where the user has put it.
        m_default_sizes_pending = false;
        apply_default_splitter_sizes();
    }
    apply_column_sizes();
}

void ContractsModuleWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The list is filled while the page is still hidden, when the columns
    // cannot be fitted; the first showing is the first chance.
    apply_column_sizes();
}

// ---- specification block and execution summary ----------------------------

namespace {

// The statistics of the given lines (one grouped query); empty without a
// contract id or lines, and after a logged failure.
SpecShipmentStatsMap lines_shipment_stats(
    const std::optional<db::SessionFactory> &factory, qint64 contract_id, const ContractSpecLines &lines)
{
    // Null lines and lines with id 0 have no key to match statistics with. If nothing is left, the
    // database is not opened at all.
    QSet<qint64> ids;
    for (const ContractSpecItemPtr &line : lines) {
        if (line && line->id != 0)
            ids.insert(line->id);
    }
    if (!factory || contract_id == 0 || ids.isEmpty())
        return {};
    try {
        db::Session session = factory->open();
        // The query covers the whole contract; the loop then drops the entries whose lines were
        // not given. erase() already returns the next entry, so the iterator is advanced by hand
        // only for those that stay.
        SpecShipmentStatsMap all = read_contract_shipment_stats(session, contract_id);
        for (auto it = all.begin(); it != all.end();) {
            if (ids.contains(it.key()))
                ++it;
            else
                it = all.erase(it);
        }
        return all;
    } catch (const std::exception &e) {
        VY_LOG_WARNING("Не удалось загрузить данные об отгрузках для спецификации: {}", e.what());
        return {};
    }
}

} // namespace

// `user_id` is set on every path: a signed-out user, missing user details and an empty id all
// become "guest". The e-mail and the display name are added just for a user whose details are
// known.
QVariantMap ContractsModuleWidget::user_context() const
{
    const std::optional<UserInfo> user = m_auth->is_authenticated() ? m_auth->current_user_info() : std::nullopt;
    if (!user)
        return { { QStringLiteral("user_id"), QStringLiteral("guest") } };
    const QString id = user->id_text();
    return { { QStringLiteral("user_id"), id.isEmpty() ? QStringLiteral("guest") : id },
        { QStringLiteral("user_email"), user->email },
        { QStringLiteral("display_name"), user->full_name.value_or(QString()) } };
}

// Empties the panel's specification and its state. With a text the empty label shows it; without
// one the label stays hidden.
void ContractsModuleWidget::reset_spec(const std::optional<QString> &empty_text)
{
    m_spec_model->reset_rows({});
    m_spec_model->set_shipment_stats({});
    m_spec_empty->setText(empty_text.value_or(QString()));
    // The two flags must be right before apply_spec_visibility(), which decides from them what to
    // show.
    m_spec_empty_visible = empty_text.has_value();
    m_spec_warning_visible = false;
    // Cleared before refresh_execution_summary(), which shows dashes and disables its button
    // because no contract is current.
    m_current_contract.reset();
    m_current_spec_items.clear();
    m_spec_source->setText(kNoSource);
    apply_spec_visibility();
    m_spec_log_button->setEnabled(false);
    m_spec_open_button->setEnabled(false);
    refresh_execution_summary();
}

// Reads everything first and fills the panel afterwards, so that a failed read ends in a wholly
// emptied panel, not in one contract's lines under another's state.
void ContractsModuleWidget::load_contract_spec(const std::optional<Contract> &contract)
{
    if (!m_factory || !contract)
        return reset_spec(kNoProjectSpec);
    ContractSpecLines lines;
    bool project_found = false;
    try {
        db::Session session = m_factory->open();
        // Kept apart from the lines because it picks the text for an empty grid: a contract
        // without a project and a project without usable data read differently.
        project_found = resolve_project_for_contract(session, *contract).has_value();
        lines = get_or_build_spec_for_contract(session, *contract);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось загрузить спецификацию контракта id={}: {}", contract->id, e.what());
        return reset_spec(kSpecLoadFailed);
    }
    m_spec_model->reset_rows(lines);
    // A failure to read the shipments is handled inside the call and gives empty statistics; the
    // lines are shown all the same.
    m_spec_model->set_shipment_stats(lines_shipment_stats(m_factory, contract->id, lines));
    // The list holds pointers to the same line records as the model, so the totals and the
    // separate window work on the records the grid edits.
    m_current_spec_items = lines;
    if (lines.isEmpty()) {
        m_spec_empty->setText(project_found ? kNoTzSpec : kNoProjectSpec);
        m_spec_empty_visible = true;
        m_spec_warning_visible = false;
    } else {
        m_spec_empty_visible = false;
        m_spec_warning_visible = true;
    }
    // Set once the lines are in place and before refresh_execution_summary(), which computes
    // nothing without it.
    m_current_contract = *contract;
    m_spec_source->setText(lines.isEmpty() ? kNoSource : QStringLiteral("Источник: ТЗ/ООЗ проекта"));
    m_spec_source->setToolTip(m_spec_source->text());
    apply_spec_visibility();
    // Enabled for an empty specification too: the change log and the window need a contract, not
    // lines.
    m_spec_log_button->setEnabled(true);
    m_spec_open_button->setEnabled(true);
    refresh_execution_summary();
    apply_column_sizes();
}

void ContractsModuleWidget::set_spec_collapsed(bool collapsed)
{
    m_spec_collapsed = collapsed;
    {
        // The button's toggled signal leads back to this method. It is blocked so that a call from
        // elsewhere can set the button right without running the method a second time.
        const QSignalBlocker blocker(m_spec_collapse);
        m_spec_collapse->setChecked(!collapsed);
    }
    m_spec_collapse->setArrowType(collapsed ? Qt::RightArrow : Qt::DownArrow);
    m_spec_collapse->setToolTip(
        collapsed ? QStringLiteral("Развернуть спецификацию") : QStringLiteral("Свернуть спецификацию"));
    apply_spec_visibility();
}

// The single place that turns the fold state and the two label flags into visible widgets. Folding
// leaves the flags alone, so unfolding brings back the label that belongs to the present contract.
void ContractsModuleWidget::apply_spec_visibility()
{
    const bool open = !m_spec_collapsed;
    m_spec_content->setVisible(open);
    m_spec_view->setVisible(open);
    m_spec_empty->setVisible(open && m_spec_empty_visible);
    m_spec_warning->setVisible(open && m_spec_warning_visible);
    if (m_spec_collapsed) {
        // The box's margins are its layout's and its own frame's: without
        // the frame the header's buttons lose their bottom.
        const QMargins layout = m_spec_box->layout()->contentsMargins();
        const QMargins frame = m_spec_box->contentsMargins();
        m_spec_content->setFixedHeight(0);
        // A header 24 high, layout margins of 4 and 4 and a frame of 1 and 1 give a block 34 high.
        m_spec_box->setFixedHeight(
            m_spec_header->sizeHint().height() + layout.top() + layout.bottom() + frame.top() + frame.bottom());
    } else {
        // setFixedHeight() sets the minimum and the maximum alike, so both have to be released, on
        // the content and on the box, before the block can grow again.
        m_spec_content->setMinimumHeight(0);
        m_spec_content->setMaximumHeight(QWIDGETSIZE_MAX);
        m_spec_box->setMinimumHeight(0);
        m_spec_box->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    m_spec_box->updateGeometry();
    // The panel is laid out now, not at the next event, so the blocks below move together with the
    // fold.
    if (QLayout *panel = m_details_panel->layout()) {
        panel->invalidate();
        panel->activate();
    }
}

// Computes from the panel's own lines and the statistics held by its model, so a caller has to
// update those first. Without a database, a stored contract or a current one it shows dashes.
void ContractsModuleWidget::refresh_execution_summary()
{
    if (!m_factory || !m_current_contract || m_current_contract->id == 0) {
        const ExecutionSummaryTexts dashes = execution_summary_dashes();
        m_shipped_sum->setText(dashes.shipped_sum);
        m_shipped_qty->setText(dashes.shipped_qty);
        m_details_button->setEnabled(false);
        return;
    }
    const ExecutionSummaryTexts texts
        = execution_summary_texts(execution_totals(m_current_spec_items, m_spec_model->shipment_stats()));
    m_shipped_sum->setText(texts.shipped_sum);
    m_shipped_qty->setText(texts.shipped_qty);
    m_details_button->setEnabled(true);
}

void ContractsModuleWidget::open_spec_window()
{
    VY_UI_GUARD(ContractsModuleWidget, [&] {
        if (!m_current_contract)
            return inform(this, QStringLiteral("Спецификация"), QStringLiteral("Нет выбранного контракта."));
        if (!workspace_writable(this, QStringLiteral("Спецификация контракта")))
            return;
        // A copy, because the page stays alive under the window's event loop and
        // m_current_contract can change or be cleared there.
        const Contract contract = *m_current_contract;
        ContractSpecWindow window(
            m_factory, m_current_spec_items, [this] { return user_context(); }, workspace_token(), this);
        if (contract.id != 0) {
            ContractSpecTableModel *window_model = window.model();
            // The callback keeps the factory the window was opened with, so its statistics come
            // from the database its lines belong to even if the page has moved to another.
            const std::optional<db::SessionFactory> factory = m_factory;
            // Run by the window's model after a shipment change: it reads the statistics again,
            // gives them to the window, and then brings the panel's totals up to date. The model
            // pointer stays good because the callback is held by that very model.
            const auto refresh = [this, window_model, factory, contract_id = contract.id] {
                const SpecShipmentStatsMap stats = lines_shipment_stats(factory, contract_id, window_model->lines());
                window_model->set_shipment_stats(stats);
                // The panel may show another contract by now; its grid takes
                // only the statistics of its own contract.
                if (m_current_contract && m_current_contract->id == contract_id)
                    m_spec_model->set_shipment_stats(stats);
                refresh_execution_summary();
            };
            // Both grids start from freshly read statistics, which may have changed since the
            // contract was selected. They are set before exec(), so the window opens with its
            // quantities filled.
            const SpecShipmentStatsMap stats = lines_shipment_stats(factory, contract.id, window_model->lines());
            window_model->set_shipment_stats(stats);
            m_spec_model->set_shipment_stats(stats);
            window_model->set_shipment_changed_callback(refresh);
        }
        window.exec();
    });
}

// Needs a stored contract, as the log is read by its id.
void ContractsModuleWidget::open_change_log()
{
    VY_UI_GUARD(ContractsModuleWidget, [&] {
        if (!m_factory || !m_current_contract || m_current_contract->id == 0)
            return inform(this, QStringLiteral("Журнал изменений"), QStringLiteral("Нет выбранного контракта."));
        QList<ContractSpecAuditRow> rows;
        // The session lives within this block and is closed before the dialog opens; the dialog
        // works on the rows moved into it and keeps no connection busy.
        try {
            db::Session session = m_factory->open();
            rows = read_spec_audit_rows(session, m_current_contract->id);
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Не удалось загрузить журнал изменений спецификации: {}", e.what());
            return warn(this, QStringLiteral("Не удалось загрузить журнал изменений."));
        }
        ContractSpecLogDialog dialog(std::move(rows), this);
        dialog.exec();
    });
}

} // namespace vy
