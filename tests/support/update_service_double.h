#pragma once

// An update service that never answers: its checks and downloads never run,
// so a window under test stays as it started and reaches no backend.

#include "modules/core/task_pool.h"
#include "ui/update_service.h"

#include <memory>

namespace vy::test {

class SilentUpdateService final : public UpdateService {
public:
    TaskHandlePtr start_version_check(const QString &) override { return never_run("client-version-check"); }
    TaskHandlePtr start_download(const ClientVersionInfo &, const QString &, CancelFlag) override
    {
        return never_run("client-update-download");
    }
    void cleanup_old_installers(const QString &) override { }
    std::optional<QString> present_installer(const QString &, const QString &) override { return std::nullopt; }
    bool is_download_url_allowed(const QString &) override { return false; }
    bool launch_installer(const QString &, const std::optional<QString> &, const std::optional<QString> &,
        const std::optional<QString> &, QDialog *, std::function<void()>) override
    {
        return false;
    }
    void quit_application() override { }

private:
    static TaskHandlePtr never_run(const char *id)
    {
        return std::make_shared<TaskHandle>(0, QString::fromLatin1(id));
    }
};

} // namespace vy::test
