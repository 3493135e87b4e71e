/*
 * Takes a downloaded installer from a file on disk to a running elevated process in one
 * synchronous call. Control passes the hash check, the signature check, the caller's before_start
 * hook and the launcher in that order, and a step that reports failure closes the waiting dialog,
 * shows a message box and returns false. A file refused by either check is deleted, while one that
 * merely failed to start stays on disk for a manual run. The signature query and the launcher come
 * from the options, or are created here and freed when the call ends.
 */
#include "ui/installer_launch.h"

#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/core/installer_verification.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

namespace vy {

namespace {

const QString REFUSED_TITLE = QStringLiteral("Обновление отклонено");

// Null is accepted, so the exits of the launch need no check of their own. The dialog is hidden,
// not deleted: create_restarting_dialog sets no delete-on-close attribute.
void close_dialog(QDialog *dialog)
{
    if (dialog != nullptr)
        dialog->close();
}

void show_waiting(QDialog *dialog)
{
    if (dialog == nullptr)
        return;
    // A dialog not shown yet has no size from its layout, and the centring below needs the real
    // one.
    dialog->adjustSize();
    if (const QWidget *parent = dialog->parentWidget()) {
        // With the parent's frame centred at (500, 400) and a dialog of 360 x 120, rect().center()
        // is (179, 59), so the dialog's top left corner goes to (321, 341).
        const QRect frame = parent->window()->frameGeometry();
        dialog->move(frame.center() - dialog->rect().center());
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    // The hashing and the signature query block the event loop: paint first.
    QCoreApplication::processEvents();
}

// A failed removal is logged and nothing more: the refusal stands whether or not the file could be
// deleted.
void delete_refused(const QString &path)
{
    QFile file(path);
    if (file.exists() && !file.remove())
        log::logger().warn("Failed to delete blocked installer {}: {}", path, file.errorString());
}

} // namespace

QDialog *create_restarting_dialog(QWidget *parent)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("restartingDialog"));
    dialog->setWindowTitle(QStringLiteral("Установка обновления"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setModal(true);
    Qt::WindowFlags flags = dialog->windowFlags();
    flags &= ~Qt::WindowCloseButtonHint;
    flags &= ~Qt::WindowContextHelpButtonHint;
    flags &= ~Qt::WindowStaysOnTopHint;
    // CustomizeWindowHint makes Qt honour the individual title bar hints, so that clearing the
    // close button takes effect.
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    dialog->setWindowFlags(flags);

    auto *layout = new QVBoxLayout(dialog);
    auto *label = new QLabel(QStringLiteral("Программа перезапускается. Пожалуйста, подождите..."), dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto *row = new QHBoxLayout;
    auto *ok = new QPushButton(QStringLiteral("ОК"), dialog);
    ok->setEnabled(false);
    row->addStretch();
    row->addWidget(ok);
    row->addStretch();
    layout->addLayout(row);
    dialog->setFixedWidth(360);
    return dialog;
}

bool launch_installer_and_quit(const QString &installer_path, const std::optional<QString> &expected_sha256,
    const std::optional<QString> &installer_url, const std::optional<QString> &manifest_url, QDialog *restarting_dialog,
    const InstallerLaunchOptions &options)
{
    show_waiting(restarting_dialog);

    // This digest goes to the log and decides nothing. A file that cannot be read is logged as
    // unavailable here and still goes on to verify_installer, which gives the verdict.
    QString computed;
    try {
        computed = sha256_file(installer_path);
    } catch (const InstallerReadError &error) {
        log::logger().error("Installer verification failed: cannot read {}: {}", installer_path, error.what());
        computed = QStringLiteral("<unavailable>");
    }
    const QString unknown = QStringLiteral("<unknown>");
    log::logger().info("Installer verification context: manifest_url={} installer_path={} installer_url={} "
                       "expected_sha256={} computed_sha256={}",
        manifest_url.value_or(unknown), installer_path, installer_url.value_or(unknown),
        expected_sha256.value_or(QStringLiteral("<missing>")), computed);

    const CheckResult hash = verify_installer(installer_path, expected_sha256);
    if (!hash.passed) {
        log::logger().error("Refused to execute installer {}: {}", installer_path, hash.reason);
        // A file that fails its hash can never pass: keeping it would offer it
        // again at every check (and loop a mandatory update).
        delete_refused(installer_path);
        close_dialog(restarting_dialog);
        // The reason (the hashes compared, say) is technical: the details
        // and the log hold it, the box says what it means.
        show_message_box(nullptr, QMessageBox::Critical, REFUSED_TITLE,
            QStringLiteral("Установщик обновления не прошёл проверку безопасности. Обновление отменено."), hash.reason);
        return false;
    }

    // Declared outside the block below because query is a plain pointer into it and must stay
    // valid for the check.
    std::unique_ptr<SignatureQuery> system_query;
    SignatureQuery *query = options.signature_query;
    if (query == nullptr) {
        system_query = make_system_signature_query();
        query = system_query.get();
    }
    const CheckResult signature = evaluate_signature_policy(query->query(installer_path));
    if (!signature.passed) {
        log::logger().warn("SECURITY: Installer execution blocked due to signature policy failure: {}", signature.reason);
        delete_refused(installer_path);
        close_dialog(restarting_dialog);
        show_message_box(nullptr, QMessageBox::Critical, REFUSED_TITLE,
            QStringLiteral("Проверка цифровой подписи установщика не пройдена. Обновление отменено."));
        return false;
    }

    // What the hook shuts down is not brought back here if the start then fails.
    if (options.before_start)
        options.before_start();

    std::unique_ptr<InstallerLauncher> system_launcher;
    InstallerLauncher *launcher = options.launcher;
    if (launcher == nullptr) {
        system_launcher = make_system_installer_launcher();
        launcher = system_launcher.get();
    }
    bool started = false;
    try {
        const qint64 result = launcher->start_elevated(installer_path, INSTALLER_ARGUMENTS.join(QLatin1Char(' ')), 1);
        // ShellExecute reports success with a value above 32: a result of 2 (file not found) or 5
        // (access denied) is a failure, 42 is a start. An exception leaves started false, so both
        // kinds of failure end in the branch below.
        started = result > 32;
        if (!started)
            log::logger().error("ShellExecute failed with code {} for {}", result, installer_path);
    } catch (const std::exception &error) {
        log::logger().error("Failed to launch installer via ShellExecute: {}", error.what());
    }
    if (!started) {
        close_dialog(restarting_dialog);
        show_message_box(nullptr, QMessageBox::Critical, QStringLiteral("Ошибка запуска обновления"),
            QStringLiteral("Не удалось запустить установщик обновления. Попробуйте запустить файл вручную: ")
                + installer_path);
        return false;
    }

    log::logger().info("Installer started: {}", installer_path);
    close_dialog(restarting_dialog);
    // A hook given by the caller replaces the application's quit and is not run in addition to it.
    // Without a hook and without an application object nothing is told to quit, and the result is
    // still true.
    if (options.quit)
        options.quit();
    else if (QCoreApplication::instance() != nullptr)
        QCoreApplication::quit();
    return true;
}

} // namespace vy
