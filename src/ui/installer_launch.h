#pragma once

// Starting a downloaded installer: both checks (hash, then signature), the
// window's own shut-down, then the elevated silent start and the end of the
// program. Runs on the GUI thread; the waiting dialog is painted once before
// the blocking work.

#include <QString>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace vy {

class InstallerLauncher;
class SignatureQuery;

// "Установка обновления": window-modal on parent, no close or help button, a
// word-wrapped wait text and a disabled "ОК", 360 px wide. Built, not shown.
QDialog *create_restarting_dialog(QWidget *parent = nullptr);

struct InstallerLaunchOptions {
    // Unset: the system's (PowerShell and the Windows shell, unavailable elsewhere).
    SignatureQuery *signature_query = nullptr;
    InstallerLauncher *launcher = nullptr;
    // Runs once both checks passed, right before the start: the window shuts
    // its work down here, so a refused installer leaves the program running.
    std::function<void()> before_start {};
    // Tells the application to quit after a start; unset: QCoreApplication::quit.
    std::function<void()> quit {};
};

// True when the installer was started and the application told to quit; false
// after a refusal or a failed start, each shown in a box without a parent. An
// installer refused for its hash or its signature is deleted, so the next
// check fetches it again.
bool launch_installer_and_quit(const QString &installer_path, const std::optional<QString> &expected_sha256,
    const std::optional<QString> &installer_url = std::nullopt, const std::optional<QString> &manifest_url = std::nullopt,
    QDialog *restarting_dialog = nullptr, const InstallerLaunchOptions &options = {});

} // namespace vy
