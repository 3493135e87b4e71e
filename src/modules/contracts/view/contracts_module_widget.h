#pragma once

// The contracts page of both main windows: the list of active contracts with
// an only-urgent filter, and beside it a collapsible details panel with the
// selected contract's specification, its execution summary and the registry
// box. Contracts are created, edited and deleted here through the contract
// dialog and the contract store; all database work runs on the GUI thread,
// only the registry-number lookup goes to the task pool.

#include "storage/session.h"
#include "app/workspace_token.h"
#include "modules/contracts/contract_records.h"
#include "modules/contracts/view/contracts_table_model.h"
#include "modules/ui/page_interfaces.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>
#include <memory>
#include <optional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QMenu;
class QPoint;
class QPushButton;
class QSortFilterProxyModel;
class QSplitter;
class QTableView;
class QToolButton;

namespace vy {

class AdaptiveColumnController;
class AppContextBase;
class AuthManager;
class ContractsModel;
class ContractSpecTableModel;
class SpecGridFitter;
struct ContractDialogResult;

class ContractsModuleWidget : public QWidget,
                              public SessionFactoryAware,
                              public Reloadable,
                              public ContractsSink,
                              public Clearable,
                              public ProjectRequestSource {
    Q_OBJECT

public:
    // The details panel never takes more of the splitter when opened or dragged.
    static constexpr double MAX_DETAILS_RATIO = 0.55;
    static constexpr int DETAILS_MIN_WIDTH = 260;
    static constexpr int DETAILS_INITIAL_WIDTH = 320;
    static constexpr int LIST_MIN_WIDTH_ON_OPEN = 200;

    // With `defer_initial_load` the page starts empty (the window's first
    // reload fills it).
    explicit ContractsModuleWidget(std::optional<db::SessionFactory> session_factory = std::nullopt,
        AppContextBase *app_context = nullptr, QWidget *parent = nullptr, bool defer_initial_load = false);
    ~ContractsModuleWidget() override;

    // SessionFactoryAware: a context given here replaces the page's.
    void set_session_factory(const db::SessionFactory &factory, AppContextBase *app_context) override;
    void set_session_factory(std::optional<db::SessionFactory> factory);
    void reload() override;
    void apply_contracts(const QList<Contract> &contracts) override;
    void clear() override;
    QMetaObject::Connection connect_go_to_project_requested(
        QObject *receiver, std::function<void(qint64 project_id)> slot) override;

    // The context the page takes its store from (may be null).
    AppContextBase *context() const { return m_context; }
    const std::optional<db::SessionFactory> &session_factory() const { return m_factory; }
    const std::shared_ptr<ContractsModel> &contracts_store() const { return m_store; }

    // Widgets, for the windows and tests.
    QTableView *table() const { return m_table; }
    ContractsTableModel *table_model() const { return m_model; }
    QSortFilterProxyModel *sort_proxy() const { return m_proxy; }
    QPushButton *add_button() const { return m_add_button; }
    QCheckBox *urgent_filter() const { return m_urgent_filter; }
    QSplitter *splitter() const { return m_splitter; }
    QWidget *details_side() const { return m_details_side; }
    QWidget *details_panel() const { return m_details_panel; }
    QPushButton *details_toggle() const { return m_toggle; }
    QLabel *title_label() const { return m_title; }
    QGroupBox *spec_block() const { return m_spec_box; }
    QLabel *spec_source_label() const { return m_spec_source; }
    QLabel *spec_empty_label() const { return m_spec_empty; }
    QLabel *spec_warning_label() const { return m_spec_warning; }
    QPushButton *spec_log_button() const { return m_spec_log_button; }
    QPushButton *spec_open_button() const { return m_spec_open_button; }
    QToolButton *spec_collapse_button() const { return m_spec_collapse; }
    QTableView *spec_view() const { return m_spec_view; }
    ContractSpecTableModel *spec_model() const { return m_spec_model; }
    QPushButton *details_button() const { return m_details_button; }
    QLabel *shipped_sum_label() const { return m_shipped_sum; }
    QLabel *shipped_qty_label() const { return m_shipped_qty; }
    QGroupBox *registry_box() const { return m_eis_box; }

    bool details_collapsed() const { return m_details_collapsed; }
    int saved_details_width() const { return m_saved_details_width; }
    bool spec_collapsed() const { return m_spec_collapsed; }
    const std::optional<Contract> &current_contract() const { return m_current_contract; }
    const QList<std::shared_ptr<ContractSpecItem>> &current_spec_items() const { return m_current_spec_items; }
    const QList<ContractRow> &all_rows() const { return m_all_rows; }
    const QHash<qint64, Contract> &contracts_by_id() const { return m_contracts_by_id; }

    // The record of a list (model) row, or nothing.
    std::optional<Contract> contract_of_row(int model_row) const;
    // The record under a viewport position of the list, or nothing.
    std::optional<Contract> contract_at(const QPoint &viewport_pos) const;

    // The list's menu for a record (null: a place without a contract).
    std::unique_ptr<QMenu> build_context_menu(const std::optional<Contract> &contract);

    // The page's flows; each may show its message boxes.
    void create_contract();
    void edit_contract(const Contract &contract);
    void delete_contract(const Contract &contract);
    void go_to_project(const Contract &contract);
    void open_execution_documents(const Contract &contract);
    // Whether the menu's "Перейти к проекту" is enabled for the contract.
    bool has_linked_project(const Contract &contract) const;

    // Details panel.
    void toggle_details();
    void set_details_collapsed(bool collapsed);
    void set_spec_collapsed(bool collapsed);
    // Loads the contract's specification into the panel (nothing: no contract).
    void load_contract_spec(const std::optional<Contract> &contract);
    void refresh_execution_summary();
    // The specification window (modal) and the change log (modal).
    void open_spec_window();
    void open_change_log();

    // The audit user of a write, from the session manager.
    QVariantMap user_context() const;

    // The store payload of a dialog result.
    static QVariantMap contract_payload(const ContractDialogResult &result);

Q_SIGNALS:
    void go_to_project_requested(int project_id);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void build_ui();
    QWidget *build_details_panel();
    QGroupBox *build_spec_block();
    QGroupBox *build_execution_block();
    void take_store();
    // The page's store, else one made on the factory (nothing without either).
    std::shared_ptr<ContractsModel> flow_store() const;
    bool still_on_workspace(const WorkspaceToken &token, const QString &outcome);
    WorkspaceToken workspace_token() const;

    void apply_filter();
    void reset_details();
    void on_selection_changed();
    void show_row_title(const ContractRow &row);
    void select_contract_row(qint64 contract_id);
    void on_context_menu_requested(const QPoint &pos);
    void on_splitter_moved();
    void apply_column_sizes();
    void apply_default_splitter_sizes();
    int details_target_width() const;
    // The width of the open details side whose grid shows every column whole.
    int spec_fitting_side_width() const;
    void apply_spec_visibility();
    // Empties the block; the text, when given, says why there are no lines.
    void reset_spec(const std::optional<QString> &empty_text);
    void open_documents_dialog(const Contract &contract);
    void on_lookup_result(const Contract &contract, const WorkspaceToken &token, const QVariant &answer);
    std::optional<qint64> linked_project_id(const Contract &contract, bool for_menu) const;

    std::optional<db::SessionFactory> m_factory;
    AppContextBase *m_context = nullptr;
    std::shared_ptr<ContractsModel> m_store;
    AuthManager *m_auth = nullptr;

    QHash<qint64, Contract> m_contracts_by_id;
    QList<ContractRow> m_all_rows;
    std::optional<Contract> m_current_contract;
    QList<std::shared_ptr<ContractSpecItem>> m_current_spec_items;
    bool m_details_collapsed = false;
    int m_saved_details_width = DETAILS_INITIAL_WIDTH;
    bool m_spec_collapsed = false;
    bool m_spec_empty_visible = false;
    bool m_spec_warning_visible = false;
    bool m_filtering = false;
    bool m_default_sizes_pending = true; // until the splitter first has a width

    ContractsTableModel *m_model = nullptr;
    QSortFilterProxyModel *m_proxy = nullptr;
    QTableView *m_table = nullptr;
    AdaptiveColumnController *m_columns = nullptr;
    QPushButton *m_add_button = nullptr;
    QCheckBox *m_urgent_filter = nullptr;
    QSplitter *m_splitter = nullptr;
    QWidget *m_details_side = nullptr;
    QWidget *m_details_panel = nullptr;
    QPushButton *m_toggle = nullptr;
    QLabel *m_title = nullptr;

    QGroupBox *m_spec_box = nullptr;
    QWidget *m_spec_header = nullptr;
    QWidget *m_spec_content = nullptr;
    QLabel *m_spec_source = nullptr;
    QLabel *m_spec_empty = nullptr;
    QLabel *m_spec_warning = nullptr;
    QPushButton *m_spec_log_button = nullptr;
    QPushButton *m_spec_open_button = nullptr;
    QToolButton *m_spec_collapse = nullptr;
    QTableView *m_spec_view = nullptr;
    ContractSpecTableModel *m_spec_model = nullptr;
    SpecGridFitter *m_spec_fitter = nullptr;

    QPushButton *m_details_button = nullptr;
    QLabel *m_shipped_sum = nullptr;
    QLabel *m_shipped_qty = nullptr;
    QGroupBox *m_eis_box = nullptr;
};

} // namespace vy
