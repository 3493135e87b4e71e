/*
 * Builds the SQL that makes a PostgreSQL schema announce its row changes; nothing here runs it.
 * The schema name is settled first, then quoted and put before the function and every table.
 * build_workspace_notify_statements() writes the statements and the other two builders only
 * reshape its list, so a change to the SQL belongs there. The order counts: the function lives in
 * the schema, and the triggers name the function.
 */
#include "app/workspace_notify.h"

#include "storage/dialect.h"

namespace vy {

namespace {

QString schema_or_default(const QString &schema)
{
    const QString trimmed = schema.trimmed();
    return trimmed.isEmpty() ? get_org_schema_name() : trimmed;
}

} // namespace

QString get_org_schema_name()
{
    const QString name = qEnvironmentVariable("VY_ORG_SCHEMA").trimmed();
    return name.isEmpty() ? ORG_SCHEMA_DEFAULT : name;
}

QString workspace_notify_trigger_name(const QString &table)
{
    return QStringLiteral("notify_workspace_change_") + table;
}

QStringList build_workspace_notify_statements(const QString &schema)
{
    const QString s = db::quote_identifier(schema_or_default(schema));
    // Quoted part by part: quoting the joined text would give one identifier with a dot in it.
    const QString function = s + QLatin1Char('.') + db::quote_identifier(VY_NOTIFY_FUNCTION_NAME);

    QStringList statements;
    statements << QStringLiteral("CREATE SCHEMA IF NOT EXISTS %1").arg(s);
    // NEW is null on DELETE and OLD on INSERT, so COALESCE names the row either way.
    statements << QStringLiteral("\nCREATE OR REPLACE FUNCTION %1() RETURNS trigger LANGUAGE plpgsql AS $vy$\n"
                                 "BEGIN\n"
                                 "    PERFORM pg_notify('%2', json_build_object(\n"
                                 "        'schema', TG_TABLE_SCHEMA,\n"
                                 "        'table', TG_TABLE_NAME,\n"
                                 "        'op', TG_OP,\n"
                                 "        'id', COALESCE(NEW.id, OLD.id),\n"
                                 "        'ts', NOW())::text);\n"
                                 "    RETURN NULL;\n"
                                 "END;\n"
                                 "$vy$\n")
                      .arg(function, VY_NOTIFY_CHANNEL);
    for (const QString &table : ORG_WORKSPACE_NOTIFY_TABLES) {
        const QString trigger = db::quote_identifier(workspace_notify_trigger_name(table));
        const QString target = s + QLatin1Char('.') + db::quote_identifier(table);
        // CREATE TRIGGER fails on a name the table already has, so this drop lets the whole list
        // run again over an earlier installation.
        statements << QStringLiteral("DROP TRIGGER IF EXISTS %1 ON %2").arg(trigger, target);
        statements << QStringLiteral("CREATE TRIGGER %1 AFTER INSERT OR UPDATE OR DELETE ON %2 "
                                     "FOR EACH ROW EXECUTE FUNCTION %3()")
                          .arg(trigger, target, function);
    }
    return statements;
}

QStringList iter_workspace_notify_statements(const QString &schema)
{
    QStringList statements = build_workspace_notify_statements(schema);
    for (QString &sql : statements)
        sql = sql.trimmed();
    return statements;
}

QString build_workspace_notify_sql(const QString &schema)
{
    QStringList lines;
    // The function body holds semicolons of its own, so this script cannot be cut back into
    // statements at each ";".
    for (const QString &sql : iter_workspace_notify_statements(schema))
        lines << sql + QLatin1Char(';');
    return lines.join(QLatin1Char('\n'));
}

} // namespace vy
