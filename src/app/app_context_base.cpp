/*
 * Connects the local database file to the domain models and to whatever session factory is the
 * current workspace. init_local_workspace has to run first: it sets db_context, which the other
 * steps dereference. A later file switch arrives as db_changed and goes to the virtual
 * _on_database_changed; there a concrete context can take the new file and move the workspace onto
 * it as one step or as two. The optional factories and the engine pointer are the shared state
 * that these steps compare and replace.
 */
#include "app/app_context_base.h"

#include "app/local_db_context.h"
#include "app/workspace_change_mask.h"
#include "log/log.h"
#include "modules/calendar/note_model.h"
#include "modules/contracts/contracts_model.h"
#include "modules/parser/procurement_model.h"
#include "modules/project/project_model.h"

#include <QPointer>

namespace vy {

AppContextBase::AppContextBase(const char *class_name, QObject *parent)
    : QObject(parent)
    , m_class_name(class_name)
{
    // Registered so that a signal carrying a factory can also be delivered through a queued
    // connection.
    qRegisterMetaType<db::SessionFactory>();
}

AppContextBase::~AppContextBase() = default;

void AppContextBase::init_local_workspace()
{
    // Points at the process-wide object, which this context does not own.
    db_context = &local_db_context();
    // Connected before any window exists, so the context handles a file switch first.
    connect(db_context, &LocalDbContext::db_changed, this,
            [this](const QString &path, const QString &reason) { _on_database_changed(path, reason); });

    // When no file is open yet, this call opens one and emits db_changed, so _on_database_changed
    // already runs inside it, before the assignments below.
    db::SessionFactory factory = db_context->session_factory();
    // Set before the factory is copied into the fields, so that each copy is taken with the role
    // in place.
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
    // Replacing the pointers leaves the old models alive for as long as a worker still holds them.
    calendar = std::make_shared<NoteModel>(factory);
    projects = std::make_shared<ProjectModel>(factory);
    // A worker may still create a project after this context is gone.
    projects->set_change_notifier([self = QPointer<AppContextBase>(this)](
                                      const QSet<QString> &tables, const QString &source) {
        // The notifier belongs to one ProjectModel, so it is installed again on each rebuild.
        if (AppContextBase *context = self.data())
            context->_emit_workspace_change(tables, source);
    });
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
    // The argument of value_or is evaluated even when a local factory exists, so db_context must
    // be set in both cases.
    return local_session_factory.value_or(db_context->session_factory()).open();
}

void AppContextBase::_emit_workspace_change(const QSet<QString> &tables, const QString &source)
{
    // An empty set asks for a full reload; {"projects"} gives a mask with that one table and
    // full_reload false.
    Q_EMIT workspace_data_changed(build_workspace_change_mask({
        .tables = QStringList(tables.begin(), tables.end()),
        .source = source,
        .full_reload = tables.isEmpty(),
    }));
}

void AppContextBase::take_local_file()
{
    // Only the local fields change here, so the workspace and the models stay on their present
    // database until move_workspace_to_local_file runs.
    db::SessionFactory factory = db_context->session_factory();
    _set_session_role(factory, QStringLiteral("local"));
    local_session_factory = factory;
    local_engine = factory.engine();
}

bool AppContextBase::move_workspace_to_local_file()
{
    // Engines are compared by pointer: after a file switch the new engine differs and the models
    // move, while a second call finds them equal and returns false.
    if (!local_session_factory || (db && db->engine() == local_engine))
        return false;
    const db::SessionFactory factory = *local_session_factory;
    rebind(factory);
    workspace_session_factory = factory;
    db = factory;
    return true;
}

bool AppContextBase::adopt_local_file()
{
    take_local_file();
    return move_workspace_to_local_file();
}

void AppContextBase::dispose_local_engine()
{
    try {
        // The engine may be unset when construction failed early.
        if (local_engine)
            local_engine->dispose();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Failed to dispose local DB engine: {}", e.what());
    }
}

} // namespace vy
