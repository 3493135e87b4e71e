/*
 * Ties the core's update functions and the installer launcher to one set of Parts given at
 * construction. The version check and the download are submitted as tasks that work on copies,
 * while the other calls run directly on the caller's thread. Parts left unset fall back to the
 * defaults of the functions called.
 */
#include "ui/update_service.h"

#include "log/log.h"
#include "modules/core/installer_verification.h"
#include "ui/installer_launch.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace vy {

// Without an application object there is no event loop to end, and the call does nothing.
void UpdateService::quit_application()
{
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::quit();
}

SystemUpdateService::SystemUpdateService()
    : SystemUpdateService(Parts {})
{
}

SystemUpdateService::SystemUpdateService(Parts parts)
    : m_parts(std::move(parts))
{
}

SystemUpdateService::~SystemUpdateService() = default;

TaskHandlePtr SystemUpdateService::start_version_check(const QString &edition)
{
    // The task holds a copy and not this service, so the service may be destroyed while the check
    // runs.
    const Parts parts = m_parts;
    return submit(
        [parts, edition]() -> QVariant {
            return QVariant::fromValue(parts.backend_base_url
                    ? check_client_version_from(*parts.backend_base_url, edition, parts.options)
                    : check_client_version(edition, parts.options));
        },
        QStringLiteral("client-version-check"));
}

TaskHandlePtr SystemUpdateService::start_download(const ClientVersionInfo &info, const QString &edition, CancelFlag cancel)
{
    const UpdateOptions options = m_parts.options;
    return submit(
        [info, edition, cancel, options](TaskHandle &handle) -> QVariant {
            const QString path = download_client_update(
                info, edition,
                [&handle](double fraction) {
                    // Fractions that arrive after the handle stopped being active are dropped.
                    if (handle.is_active())
                        Q_EMIT handle.progress(fraction);
                },
                cancel, options);
            return path;
        },
        QStringLiteral("client-update-download"));
}

// Clean-up is optional work: a failure is logged and not passed on, so the caller goes on with its
// update.
void SystemUpdateService::cleanup_old_installers(const QString &edition)
{
    try {
        vy::cleanup_old_installers(edition);
    } catch (const std::exception &error) {
        log::logger().warn("Old installer clean-up failed: {}", error.what());
    }
}

std::optional<QString> SystemUpdateService::present_installer(const QString &version, const QString &edition)
{
    const QString path = installer_target_path(version, edition);
    // Only the name, the kind and the size are looked at, not the contents. A folder of that name
    // counts as absent.
    const QFileInfo file(path);
    if (file.isFile() && file.size() > 0)
        return path;
    return std::nullopt;
}

// An empty address is refused before the host list is asked.
bool SystemUpdateService::is_download_url_allowed(const QString &url)
{
    return !url.isEmpty() && is_url_allowed(url, m_parts.options.allowed_hosts);
}

bool SystemUpdateService::launch_installer(const QString &path, const std::optional<QString> &expected_sha256,
    const std::optional<QString> &installer_url, const std::optional<QString> &manifest_url, QDialog *dialog,
    std::function<void()> before_start)
{
    // The two pointers stay owned by m_parts and are null for parts not given, so the service has
    // to live until the call returns.
    InstallerLaunchOptions options;
    options.signature_query = m_parts.signature_query.get();
    options.launcher = m_parts.launcher.get();
    options.before_start = std::move(before_start);
    options.quit = m_parts.quit;
    return launch_installer_and_quit(path, expected_sha256, installer_url, manifest_url, dialog, options);
}

// A given quit function replaces the event loop's end; launch_installer hands on the same
// function.
void SystemUpdateService::quit_application()
{
    if (m_parts.quit)
        m_parts.quit();
    else
        UpdateService::quit_application();
}

} // namespace vy
