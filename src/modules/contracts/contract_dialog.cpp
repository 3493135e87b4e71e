/*
 * Builds a dialog that keeps the session factory and the optional contract it is given, and hands
 * accepting and event filtering on to QDialog. Whether a contract is present selects the title.
 */
#include "modules/contracts/contract_dialog.h"

#include "modules/project/project_records.h"

namespace vy {

// Defined here rather than in the class, so its layout can change without touching the header.
struct ContractDialog::FoundProjects {
    QList<Project> projects;
    bool failed = false;
};

QString format_contract_money(const QVariant &) { return {}; }
std::optional<QDate> read_answer_date(const nlohmann::ordered_json &) { return std::nullopt; }
QString make_resolve_request_id() { return {}; }

ContractDialog::ContractDialog(
    std::optional<db::SessionFactory> session_factory, std::optional<Contract> contract, QWidget *parent)
    : QDialog(parent)
    , m_factory(std::move(session_factory))
    , m_contract(std::move(contract))
{
    // Asks the member, because the parameter has been moved from by now.
    setWindowTitle(m_contract ? QStringLiteral("Редактировать контракт") : QStringLiteral("Создать контракт"));
}

ContractDialog::~ContractDialog() = default;

std::optional<ContractDialogResult> ContractDialog::get_result() const { return m_result; }

void ContractDialog::accept() { QDialog::accept(); }

bool ContractDialog::eventFilter(QObject *watched, QEvent *event) { return QDialog::eventFilter(watched, event); }

} // namespace vy
