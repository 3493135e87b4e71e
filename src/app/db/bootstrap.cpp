/*
 * Repairs an opened database in two steps: the missing column first, then the missing deadlines.
 * The column step commits in a session of its own, so the final rollback of the caller's session
 * does not undo it. The deadlines are written through the caller's session.
 */
#include "app/db/bootstrap.h"

#include "app/db/session.h"
#include "log/log.h"
#include "modules/project/project_records.h"

namespace vy {

namespace {

// False when there is no projects table to repair.
bool ensure_tender_type_column(const db::EnginePtr &engine)
{
    db::Session fresh(engine);
    const QStringList columns = fresh.column_names(QStringLiteral("projects"));
    // An empty column list is taken to mean that the table does not exist.
    if (columns.isEmpty()) {
        VY_LOG_WARNING("bootstrap: таблица projects не найдена; пропуск тендерных колонок");
        return false;
    }
    if (!columns.contains(QLatin1String("tender_type"))) {
        fresh.exec(QStringLiteral("ALTER TABLE projects ADD COLUMN tender_type TEXT"));
        fresh.commit();
        VY_LOG_INFO("bootstrap: добавлена колонка projects.tender_type (TEXT)");
    }
    return true;
}

void run_bootstrap(db::Session &session, bool apply_deadlines)
{
    // The column is checked even when deadlines are not wanted; without the table both steps are
    // skipped.
    if (!ensure_tender_type_column(session.engine()) || !apply_deadlines)
        return;
    const int updated = fill_missing_application_deadlines(session);
    if (updated == 0) {
        VY_LOG_DEBUG("bootstrap: нет проектов для автозаполнения дедлайна");
        return;
    }
    session.commit();
    VY_LOG_INFO("bootstrap: обновлено дедлайнов — {}", updated);
}

} // namespace

void bootstrap_after_create(db::Session &session, bool apply_deadlines)
{
    try {
        run_bootstrap(session, apply_deadlines);
        return;
    } catch (const std::exception &e) {
        VY_LOG_CRITICAL("bootstrap_after_create failed: {}", log::describe_exception(e));
    } catch (...) {
        VY_LOG_CRITICAL("bootstrap_after_create failed: unknown error");
    }
    try {
        // Has its own try block, so a failing rollback cannot escape either.
        session.rollback();
    } catch (const std::exception &e) {
        VY_LOG_WARNING("bootstrap_after_create: rollback failed: {}", e.what());
    }
}

} // namespace vy
