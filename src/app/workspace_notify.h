#pragma once

// How an organisation database tells every client about a change: row
// triggers on the workspace tables call one PL/pgSQL function that sends a
// JSON payload {schema, table, op, id, ts} on one channel.

#include <QString>
#include <QStringList>

namespace vy {

inline const QString VY_NOTIFY_CHANNEL = QStringLiteral("vy_changes");
inline const QString ORG_WORKSPACE_NOTIFY_CHANNEL = VY_NOTIFY_CHANNEL;
inline const QString VY_NOTIFY_FUNCTION_NAME = QStringLiteral("vy_notify_change");
inline const QString ORG_SCHEMA_DEFAULT = QStringLiteral("vy");

// The watched tables, in the order their triggers are installed.
inline const QStringList ORG_WORKSPACE_NOTIFY_TABLES = {
    QStringLiteral("projects"),
    QStringLiteral("project_events"),
    QStringLiteral("notes"),
    QStringLiteral("contracts"),
    QStringLiteral("procurements"),
    QStringLiteral("contract_spec_items"),
    QStringLiteral("contract_spec_audit"),
    QStringLiteral("contract_shipment_facts"),
};

// VY_ORG_SCHEMA trimmed; "vy" when unset or blank. Read anew at every call.
QString get_org_schema_name();

// "notify_workspace_change_" followed by the table name.
QString workspace_notify_trigger_name(const QString &table);

// The 18 statements that install the notification: create the schema if
// missing, (re)create the trigger function, then drop and create the trigger
// of every watched table. The schema (get_org_schema_name() when empty after
// trimming) enters the SQL only as a quoted identifier.
QStringList build_workspace_notify_statements(const QString &schema = {});
// The same statements without surrounding white space; run one by one.
QStringList iter_workspace_notify_statements(const QString &schema = {});
// The same statements as one script, each ending in exactly one ";".
QString build_workspace_notify_sql(const QString &schema = {});

} // namespace vy
