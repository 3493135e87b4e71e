#pragma once

// The modal form in which a contract is made by hand or edited. It links the
// contract to a workspace project by the purchase number (a preview 400 ms
// after the last keystroke), takes the project's deadline and amounts as
// defaults, and can fill the registry number, end date and amounts from the
// procurement registry through the backend. It writes to the database only
// when editing a saved contract and the registry lookup found a number;
// otherwise the caller reads get_result() and saves.

#include "storage/session.h"
#include "app/workspace_token.h"
#include "modules/contracts/contract_records.h"
#include "modules/core/task_pool.h"

#include <QDate>
#include <QDialog>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

class QDateEdit;
class QDialogButtonBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

namespace vy {

struct Project;

struct ContractDialogResult {
    QString contract_number; // trimmed, never empty
    // None when the field was left unset ("—"): saved as null.
    std::optional<QDate> date_start;
    std::optional<QDate> date_end;
    std::optional<QString> purchase_number;
    std::optional<QString> contract_reestr_number;
    std::optional<qint64> project_id;
    std::optional<QString> project_number;
    std::optional<QString> project_name;
    std::optional<double> contract_price;
    std::optional<double> performance_security_amount;
};

// Money as the form shows it: empty for none, text unchanged, a number with
// two decimals and a point, no grouping ("1234567.80").
QString format_contract_money(const QVariant &value);

// A date from a registry answer value: a date-like string in "yyyy-MM-dd",
// "dd.MM.yyyy" or "yyyy-MM-ddTHH:mm:ss", else the part before "T" as an ISO
// date; anything else (numbers, objects, blank text) gives none.
std::optional<QDate> read_answer_date(const nlohmann::ordered_json &value);

// "eis-resolve-" and ten hexadecimal digits of a fresh UUID.
QString make_resolve_request_id();

class ContractDialog : public QDialog {
    Q_OBJECT
public:
    explicit ContractDialog(std::optional<db::SessionFactory> session_factory,
        std::optional<Contract> contract = std::nullopt, QWidget *parent = nullptr);
    ~ContractDialog() override;

    // None unless the dialog was accepted.
    std::optional<ContractDialogResult> get_result() const;
    // The contract being edited (replaced by the stored one after an
    // immediate save of registry data); none when creating.
    const std::optional<Contract> &contract() const { return m_contract; }

    // Object names of the fields, for tests and styling.
    static constexpr const char *kNumberName = "contractNumberEdit";
    static constexpr const char *kDateStartName = "contractDateStartEdit";
    static constexpr const char *kDateEndName = "contractDateEndEdit";
    static constexpr const char *kPurchaseName = "contractPurchaseEdit";
    static constexpr const char *kReestrName = "contractReestrEdit";
    static constexpr const char *kResolveButtonName = "contractResolveButton";
    static constexpr const char *kPriceName = "contractPriceEdit";
    static constexpr const char *kSecurityName = "contractSecurityEdit";
    static constexpr const char *kProjectBoxName = "contractProjectBox";
    static constexpr const char *kBusyName = "contractProjectBusy";
    static constexpr const char *kDateClearSuffix = "Clear";

    void accept() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct FoundProjects;

    void build_form();
    void connect_signals();
    void fill_form();
    void on_purchase_text_changed(const QString &text);
    void run_project_preview();
    void preview_now();
    void show_project(const Project &project);
    void apply_project_defaults(const Project &project);
    void set_project_text(const QString &text);
    void fit_project_box();
    FoundProjects find_projects(const QString &number) const;
    std::optional<Project> read_project(qint64 id) const;
    // The edited contract's own project while the purchase number reads as it
    // did when the dialog opened: the stored link stands even when the
    // project's number has changed since, until the user changes the number.
    std::optional<Project> stored_project(const QString &purchase) const;

    void start_registry_fill();
    void on_resolve_result(const QString &request_id, const QVariant &value);
    void on_resolve_error(const QString &request_id, const TaskError &error);
    void restore_resolve_button();
    // With a registry number found: fills what the user has not set, and
    // stores the found data of a saved contract at once.
    void apply_found_fields(const nlohmann::ordered_json &answer);
    void store_found_fields(const nlohmann::ordered_json &answer, const std::optional<QDate> &found_end);

    void set_end_date_by_dialog(const QDate &date);
    void mark_invalid(QWidget *field, bool invalid);
    bool choose_project(const QList<Project> &projects, std::optional<Project> &chosen);

    std::optional<db::SessionFactory> m_factory;
    std::optional<Contract> m_contract;
    std::optional<ContractDialogResult> m_result;
    QString m_opened_purchase; // trimmed, as the edited contract filled it
    WorkspaceToken m_workspace;
    bool m_end_set_by_user = false;
    bool m_price_set_by_user = false;
    bool m_security_set_by_user = false;
    bool m_suppress_end_tracking = false;
    bool m_shown_once = false;

    QLineEdit *m_number = nullptr;
    QDateEdit *m_date_start = nullptr;
    QDateEdit *m_date_end = nullptr;
    QLineEdit *m_purchase = nullptr;
    QLineEdit *m_reestr = nullptr;
    QPushButton *m_resolve = nullptr;
    QLineEdit *m_price = nullptr;
    QLineEdit *m_security = nullptr;
    QPlainTextEdit *m_project_box = nullptr;
    QProgressBar *m_busy = nullptr;
    QDialogButtonBox *m_buttons = nullptr;
    QTimer *m_preview_timer = nullptr;
    QString m_resolve_text;
    TaskHandlePtr m_resolve_handle;
};

} // namespace vy
