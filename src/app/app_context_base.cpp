#include "app/app_context_base.h"

#include "app/local_db_context.h"
#include "log/log.h"
#include "modules/calendar/note_model.h"
#include "modules/contracts/contracts_model.h"
#include "modules/parser/procurement_model.h"
#include "modules/project/project_model.h"

namespace vy {

AppContextBase::AppContextBase(const char *class_name, QObject *parent)
    : QObject(parent)
    , m_class_name(class_name)
{
    qRegisterMetaType<db::SessionFactory>();
}

AppContextBase::~AppContextBase() = default;

void AppContextBase::init_local_workspace()
{
    db_context = &local_db_context();
    // Connected before any window exists, so the context handles a file switch first.
    connect(db_context, &LocalDbContext::db_changed, this,
            [this](const QString &path, const QString &reason) { _on_database_changed(path, reason); });

    db::SessionFactory factory = db_context->session_factory();
    _set_session_role(factory, QStringLiteral("local"));
    local_session_factory = factory;
    local_engine = factory.engine();
    workspace_session_factory = factory;
    db = factory;

    VY_LOG_INFO("LocalStateDB initialized at {}", db_context->current_path().value_or(QStringLiteral("<unknown>")));
    _bind_workspace_models(factory);
    VY_LOG_DEBUG("{} — модели calendar/projects/contracts/procurements инициализированы", m_class_name);
}

void AppContextBase::_bind_workspace_models(const db::SessionFactory &factory)
{
    calendar = std::make_shared<NoteModel>(factory);
    projects = std::make_shared<ProjectModel>(factory);
    contracts = std::make_shared<ContractsModel>(factory);
    procurements = std::make_shared<ProcurementModel>(factory);
}

void AppContextBase::_set_session_role(db::SessionFactory &factory, const QString &role)
{
    factory.set_vy_db_role(role);
}

void AppContextBase::rebind(const db::SessionFactory &factory)
{
    VY_LOG_INFO("Rebinding {} models to a new session factory", m_class_name);
    db = factory;
    _bind_workspace_models(factory);
}

db::Session AppContextBase::get_local_session()
{
    return local_session_factory.value_or(db_context->session_factory()).open();
}

void AppContextBase::_emit_workspace_change(const QSet<QString> &tables, const QString &source)
{
    QStringList sorted(tables.begin(), tables.end());
    sorted.sort();
    QVariantMap mask;
    mask.insert(QStringLiteral("tables"), sorted);
    mask.insert(QStringLiteral("source"), source);
    mask.insert(QStringLiteral("full_reload"), tables.isEmpty());
    Q_EMIT workspace_data_changed(mask);
}

bool AppContextBase::adopt_local_file()
{
    db::SessionFactory factory = db_context->session_factory();
    _set_session_role(factory, QStringLiteral("local"));
    local_session_factory = factory;
    local_engine = factory.engine();
    if (db && db->engine() == local_engine)
        return false;
    rebind(factory);
    workspace_session_factory = factory;
    db = factory;
    return true;
}

void AppContextBase::dispose_local_engine()
{
    try {
        if (local_engine)
            local_engine->dispose();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to dispose local DB engine: {}", e.what());
    }
}

} // namespace vy
