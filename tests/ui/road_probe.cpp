// A second client of an organisation workspace, for the end-to-end road test:
// it binds the organisation database through the server edition's context
// and reports on standard output when a project with the watched number
// reaches it through the workspace change notification.
//
// Input: VY_PROBE_HOST, VY_PROBE_PORT, VY_PROBE_DBNAME, VY_PROBE_USER,
// VY_PROBE_NUMBER (and VY_ORG_SCHEMA) in the environment; the database
// password as the first line of standard input, so that it never shows in a
// process listing.
// Output lines: "bound" or "bind_failed <type>", "absent" (the project is
// not there yet), "listening", then "seen <id>" and exit 0. Exit 3 when
// nothing arrives within VY_PROBE_TIMEOUT_MS (default 60000).

#include "app/app_context.h"
#include "modules/project/project_model.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <string>

namespace {

void say(const QString &line)
{
    QTextStream out(stdout);
    out << line << Qt::endl;
}

QString env(const char *name)
{
    return qEnvironmentVariable(name).trimmed();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    std::string password;
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar())
        password.push_back(char(c));

    const QString number = env("VY_PROBE_NUMBER");
    const vy::OrgStorageConfig config {
        { QStringLiteral("host"), env("VY_PROBE_HOST") },
        { QStringLiteral("port"), env("VY_PROBE_PORT").toInt() },
        { QStringLiteral("dbname"), env("VY_PROBE_DBNAME") },
        { QStringLiteral("user"), env("VY_PROBE_USER") },
        { QStringLiteral("password"), QString::fromStdString(password) },
    };

    vy::AppContext context;
    const vy::OrgDbBindResult bound = context.bind_org_db(config);
    if (!bound.ok) {
        say(QStringLiteral("bind_failed ") + bound.error_type);
        return 2;
    }
    say(QStringLiteral("bound"));

    // Only a project that arrives after binding counts: the road under test
    // is the notification, not the first read.
    if (context.projects->get_project_by_number(number)) {
        say(QStringLiteral("present_before_change"));
        context.shutdown();
        return 2;
    }
    say(QStringLiteral("absent"));

    QObject::connect(&context, &vy::AppContext::workspace_notify_status_changed, &app, [](bool active) {
        if (active)
            say(QStringLiteral("listening"));
    });
    if (context.realtime() && context.realtime()->is_listener_active())
        say(QStringLiteral("listening"));
    QObject::connect(&context, &vy::AppContextBase::workspace_data_changed, &app, [&](const QVariantMap &) {
        if (const std::optional<vy::Project> project = context.projects->get_project_by_number(number)) {
            say(QStringLiteral("seen ") + QString::number(project->id));
            context.shutdown();
            app.exit(0);
        }
    });

    bool ok = false;
    const int timeout_ms = env("VY_PROBE_TIMEOUT_MS").toInt(&ok);
    QTimer::singleShot(ok ? timeout_ms : 60000, &app, [&] {
        say(QStringLiteral("timeout"));
        context.shutdown();
        app.exit(3);
    });
    return app.exec();
}
