#pragma once

// What the server window needs of client updates, as one object it takes at
// construction: start a version check or an installer download on the task
// pool (the answers arrive through the returned handle on the GUI thread),
// clean old installers up and hand a downloaded installer to the launcher.
// Tests pass doubles; the program uses SystemUpdateService.

#include "modules/core/client_update.h"
#include "modules/core/task_pool.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QDialog;

namespace vy {

class InstallerLauncher;
class SignatureQuery;

class UpdateService {
public:
    virtual ~UpdateService() = default;

    // The handle's result holds a VersionCheck.
    virtual TaskHandlePtr start_version_check(const QString &edition) = 0;
    // The handle's result holds the installer's path (QString); each fraction
    // comes as a progress signal; errors are ClientUpdateDownloadError or
    // ClientUpdateCancelledError.
    virtual TaskHandlePtr start_download(const ClientVersionInfo &info, const QString &edition, CancelFlag cancel) = 0;
    virtual void cleanup_old_installers(const QString &edition) = 0;
    // The installer of a version when it is present and not empty. Throws
    // UpdateValueError for a version no installer can be named after: the
    // answer that announced it is refused as a whole.
    virtual std::optional<QString> present_installer(const QString &version, const QString &edition) = 0;
    virtual bool is_download_url_allowed(const QString &url) = 0;
    // launch_installer_and_quit with this service's checks and launcher.
    virtual bool launch_installer(const QString &path, const std::optional<QString> &expected_sha256,
        const std::optional<QString> &installer_url, const std::optional<QString> &manifest_url, QDialog *dialog,
        std::function<void()> before_start) = 0;
    // Ends the program through its event loop (and so its shut-down).
    virtual void quit_application();
};

// The real thing: the backend's client/version, downloads into the updates
// folder, the system's signature query and shell (or the given ones).
class SystemUpdateService : public UpdateService {
public:
    struct Parts {
        UpdateOptions options {};
        std::shared_ptr<SignatureQuery> signature_query {};
        std::shared_ptr<InstallerLauncher> launcher {};
        std::function<void()> quit {};
        // Unset: the configured backend.
        std::optional<QString> backend_base_url {};
    };

    SystemUpdateService();
    explicit SystemUpdateService(Parts parts);
    ~SystemUpdateService() override;

    TaskHandlePtr start_version_check(const QString &edition) override;
    TaskHandlePtr start_download(const ClientVersionInfo &info, const QString &edition, CancelFlag cancel) override;
    void cleanup_old_installers(const QString &edition) override;
    std::optional<QString> present_installer(const QString &version, const QString &edition) override;
    bool is_download_url_allowed(const QString &url) override;
    bool launch_installer(const QString &path, const std::optional<QString> &expected_sha256,
        const std::optional<QString> &installer_url, const std::optional<QString> &manifest_url, QDialog *dialog,
        std::function<void()> before_start) override;
    void quit_application() override;

private:
    Parts m_parts;
};

} // namespace vy

Q_DECLARE_METATYPE(vy::VersionCheck)
