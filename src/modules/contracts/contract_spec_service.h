#pragma once

// A contract's specification: its lines are built once from the purchase's
// technical specification (positions the backend parses out of the tender
// documents) and afterwards change only here, every user change logged per
// field in contract_spec_audit. Missing unit prices are filled again from the
// positions whenever the specification is read.
//
// Every function works in the caller's session, on the GUI thread, and commits
// in it on its own; database errors are thrown to the caller. Line records are
// shared (std::shared_ptr) so that the page and every grid showing a line see
// one record.

#include "storage/session.h"
#include "modules/contracts/contract_records.h"
#include "modules/project/project_records.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vy {

using ContractSpecItemPtr = std::shared_ptr<ContractSpecItem>;
using ContractSpecLines = QList<ContractSpecItemPtr>;

// Who made a change, as the page hands it in: user_id (or id), user_email
// (or email, display_name, full_name). An absent context is the guest.
using SpecUserContext = QVariantMap;

// Refused input of the specification service (a negative shipped quantity).
class ContractSpecError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Log texts of the service, for the callers' tests.
inline constexpr const char *SPEC_TZ_LOAD_FAILED = "Не удалось загрузить ТЗ/ООЗ для спецификации";
inline constexpr const char *SPEC_TZ_NO_POSITIONS = "ТЗ/ООЗ не содержит позиций для проекта {}";

// Shipment statistics of one line over all its shipment records.
struct SpecShipmentStats {
    double shipped_qty = 0.0; // null quantities count as 0
    double shipped_sum = 0.0; // over the records that carry a sum
    bool shipped_sum_present = false; // at least one record carries a sum
    std::optional<QDate> last_date; // the latest shipment date

    bool operator==(const SpecShipmentStats &) const = default;
};
using SpecShipmentStatsMap = QHash<qint64, SpecShipmentStats>;

// One field change of update_spec_item: absent leaves the field alone, a null
// QVariant clears it, anything else is the new value (text for the name; a
// number or text for the price).
struct SpecItemUpdate {
    std::optional<QVariant> name_user = std::nullopt;
    std::optional<QVariant> unit_price = std::nullopt;
};

// --- Reading positions ---------------------------------------------------

// The key that ties a stored line to its source position: the trimmed
// raw_xml_path, else the SHA-256 (lower-case hex) of "name|unit|quantity"
// with the quantity as its raw JSON text ("3", "3.0", "1e+16", "None" when
// absent or null); nothing when that text has only "|" around nothing.
std::optional<QString> spec_origin_key(const nlohmann::ordered_json &position);
// The unit price of a position: price (or unit_price, unitPrice), else total
// (or amount, sum) over the quantity; rounded to two places. Nothing when
// neither reads or the quantity is missing or zero.
std::optional<double> spec_position_unit_price(const nlohmann::ordered_json &position);
// The position's quantity (number reader); nothing when it does not read.
std::optional<double> spec_position_quantity(const nlohmann::ordered_json &position);

// --- Audit ----------------------------------------------------------------

// The user id recorded in the audit ("guest" when the context gives none).
QString spec_audit_user_id(const std::optional<SpecUserContext> &context);
// The user e-mail recorded in the audit, nothing when the context gives none.
std::optional<QString> spec_audit_user_email(const std::optional<SpecUserContext> &context);
// An audited price: two places, half to even ("10.50"); null stays null.
std::optional<QString> spec_audit_price_text(const std::optional<double> &price);
// An audited quantity: the shortest text with ".0" for a whole value ("5.0").
QString spec_audit_quantity_text(double quantity);

// --- Operations ------------------------------------------------------------

// The contract's project: by project_id when it is set (and nothing when that
// project is gone), else by purchase_number, else project_number.
std::optional<Project> resolve_project_for_contract(db::Session &session, const Contract &contract);

// The contract's lines by line_no, built on first use from the project's
// positions and with missing prices filled; empty for a contract without an
// id, project or positions. Backend failures are logged, never thrown.
ContractSpecLines get_or_build_spec_for_contract(db::Session &session, const Contract &contract);

// Renames a line and/or sets its unit price, one audit row per changed field.
// Nothing when the line does not exist; the line as stored otherwise.
std::optional<ContractSpecItem> update_spec_item(db::Session &session, qint64 spec_item_id,
    const SpecItemUpdate &update, const std::optional<SpecUserContext> &user_context = std::nullopt);

// Sets the line's manual shipped total (one "manual_total" record dated
// shipped_date or today; 0 removes it) and audits a changed quantity. Gives
// (old quantity, new quantity). Throws ContractSpecError
// "shipped_qty must be non-negative" for a negative quantity and
// "spec item not found" for a line that does not exist; nothing is written then.
std::pair<double, double> update_manual_shipment_total(db::Session &session, qint64 contract_id, qint64 spec_item_id,
    double shipped_qty, const std::optional<SpecUserContext> &user_context = std::nullopt,
    const std::optional<QDate> &shipped_date = std::nullopt);

// Statistics of one line, and of every line of a contract (by line id).
SpecShipmentStats read_line_shipment_stats(db::Session &session, qint64 contract_id, qint64 spec_item_id);
SpecShipmentStatsMap read_contract_shipment_stats(db::Session &session, qint64 contract_id);

// The contract's lines by line_no as shared records (no building, no filling).
ContractSpecLines read_contract_spec_lines(db::Session &session, qint64 contract_id);

// Takes the contract row's write lock for the rest of the session's
// transaction (PostgreSQL: SELECT … FOR UPDATE; SQLite: the database's write
// lock), so two clients cannot both build a specification or write a total.
void lock_contract_row(db::Session &session, qint64 contract_id);

} // namespace vy
