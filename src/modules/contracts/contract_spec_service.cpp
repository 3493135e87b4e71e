#include "modules/contracts/contract_spec_service.h"

namespace vy {

std::optional<QString> spec_origin_key(const nlohmann::ordered_json &) { return std::nullopt; }
std::optional<double> spec_position_unit_price(const nlohmann::ordered_json &) { return std::nullopt; }
std::optional<double> spec_position_quantity(const nlohmann::ordered_json &) { return std::nullopt; }
QString spec_audit_user_id(const std::optional<SpecUserContext> &) { return QStringLiteral("guest"); }
std::optional<QString> spec_audit_user_email(const std::optional<SpecUserContext> &) { return std::nullopt; }
std::optional<QString> spec_audit_price_text(const std::optional<double> &) { return std::nullopt; }
QString spec_audit_quantity_text(double) { return {}; }
std::optional<Project> resolve_project_for_contract(db::Session &, const Contract &) { return std::nullopt; }
ContractSpecLines get_or_build_spec_for_contract(db::Session &, const Contract &) { return {}; }
std::optional<ContractSpecItem> update_spec_item(
    db::Session &, qint64, const SpecItemUpdate &, const std::optional<SpecUserContext> &)
{
    return std::nullopt;
}
std::pair<double, double> update_manual_shipment_total(
    db::Session &, qint64, qint64, double, const std::optional<SpecUserContext> &, const std::optional<QDate> &)
{
    return { 0.0, 0.0 };
}
SpecShipmentStats read_line_shipment_stats(db::Session &, qint64, qint64) { return {}; }
SpecShipmentStatsMap read_contract_shipment_stats(db::Session &, qint64) { return {}; }
ContractSpecLines read_contract_spec_lines(db::Session &, qint64) { return {}; }
void lock_contract_row(db::Session &, qint64) { }

} // namespace vy
