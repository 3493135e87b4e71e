/*
 * Keeps the page as its QObject parent, so destroying the page deletes the check, and answers a
 * run by logging its mode and trigger.
 */
#include "modules/project/project_registry_check.h"

#include "log/log.h"

#include <QWidget>

namespace vy {

ProjectRegistryCheck::ProjectRegistryCheck(QWidget *page, QAbstractButton *sync_button)
    : QObject(page)
    , m_page(page)
    , m_sync_button(sync_button)
{
}

void ProjectRegistryCheck::run(const QString &mode, bool, const QString &trigger, ProjectReader)
{
    VY_LOG_WARNING("Project registry check is not available yet mode={} trigger={}", mode, trigger);
}

} // namespace vy
