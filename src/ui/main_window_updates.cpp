// The server window's client update flow: the version check at start-up and
// from the menu, the prompt, the background download under the floating
// panel, the mandatory update and the hand-over to the installer launcher.

#include "platform/edition.h"
#include "log/log.h"
#include "modules/ui/ui.h"
#include "modules/core/connectivity.h"
#include "ui/floating_panel_room.h"
#include "ui/installer_launch.h"
#include "ui/main_window.h"
#include "modules/ui/modal_dialog.h"
#include "ui/update_notification.h"
#include "ui/update_service.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>

namespace vy {

namespace {

// Gap in pixels between the panel and the window's right and bottom edges, and also the smallest x
// and y the panel may get.
constexpr int kNotificationMargin = 16;

// A box without the window's close and help buttons.
QMessageBox *make_update_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
    const QString &object_name)
{
    QMessageBox *box = make_message_box(parent, icon, title, text, QString(), object_name);
    box->setStandardButtons(QMessageBox::NoButton);
    Qt::WindowFlags flags = box->windowFlags();
    // Leaving a hint out is not enough for Qt to drop the default title bar buttons;
    // CustomizeWindowHint turns those defaults off, and the title hint is then needed to keep the
    // title itself.
    flags &= ~(Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint);
    box->setWindowFlags(flags | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    return box;
}

// Runs a box with an accept and a reject button; true only for the accept one.
bool run_accept_reject(QMessageBox *box, const QString &accept_text, const QString &reject_text)
{
    ModalDialog<QMessageBox> modal(box);
    QPushButton *accept = box->addButton(accept_text, QMessageBox::AcceptRole);
    accept->setObjectName(QStringLiteral("updateAcceptButton"));
    QPushButton *reject = box->addButton(reject_text, QMessageBox::RejectRole);
    reject->setObjectName(QStringLiteral("updateRejectButton"));
    box->setDefaultButton(accept);
    // With the close button removed, the Escape key still needs a defined meaning; it counts as
    // the reject button.
    box->setEscapeButton(reject);
    // exec runs a nested event loop in which the box and its buttons can be destroyed. The guarded
    // pointer and the test of modal keep clickedButton from being called on a dead box, and a box
    // that vanished counts as rejected.
    QPointer<QPushButton> accepted_button(accept);
    modal.exec();
    return modal && accepted_button && modal->clickedButton() == accepted_button.data();
}

} // namespace

std::vector<qlonglong> MainWindow::_parse_ver(const QString &text)
{
    return parse_update_version(text);
}

int MainWindow::_compare_versions(const QString &left, const QString &right)
{
    // The callers below read a negative result as left being older than right, and a positive one
    // as left being newer.
    return compare_update_versions(left, right);
}

bool MainWindow::_is_valid_download_url(const QString &url) const
{
    return !url.isEmpty() && m_updates->is_download_url_allowed(url);
}

void MainWindow::_check_for_updates(bool show_no_update_message, bool initial_check, bool allow_mandatory)
{
    // The answer arrives later through a signal, so the options wait in members. There is one set
    // for the whole window, not one per check: a new call overwrites what a pending answer will
    // read.
    _show_no_update_message = show_no_update_message;
    _current_check_is_initial = initial_check;
    _allow_mandatory_update = allow_mandatory;

    // Without a connection no task is started; the user hears of it only if the check was asked to
    // report back.
    if (!m_connectivity_manager->is_online()) {
        VY_LOG_INFO("Skip update check: offline mode");
        if (_show_no_update_message) {
            _show_updates_unavailable_message();
            _show_no_update_message = false;
        }
        _current_check_is_initial = false;
        return;
    }

    const TaskHandlePtr handle = m_updates->start_version_check(Edition::MULTI);
    m_update_checks.append(handle);
    // The lambda below is stored in a connection of the handle itself. A shared pointer in it
    // would make the handle keep itself alive, so it holds a weak one and m_update_checks does the
    // owning.
    const std::weak_ptr<TaskHandle> weak = handle;
    // Takes the finished check off the list and tells whether its answer still counts; an expired
    // or stale handle gives false and the answer is dropped.
    auto done = [this, weak] {
        const TaskHandlePtr h = weak.lock();
        if (h)
            m_update_checks.removeAll(h);
        return h && !h->is_stale();
    };
    connect(handle.get(), &TaskHandle::result, this, [this, done](const QVariant &task_id, const QVariant &value) {
        if (!done())
            return;
        // A refused certificate counts only when no version data came; an answer with data clears
        // the flag left by an earlier check.
        const VersionCheck check = value.value<VersionCheck>();
        // Known before the state changes: the offline notice names the cause.
        m_server_certificate_refused = !check.info && check.certificate_refused;
        _on_version_info_received(task_id, check.info);
    });
    connect(handle.get(), &TaskHandle::error, this, [this, done](const QVariant &task_id, const TaskError &error) {
        if (done())
            _on_update_check_error(task_id, error.message);
    });
}

void MainWindow::_on_version_info_received(const QVariant &, const std::optional<ClientVersionInfo> &info)
{
    if (!info) {
        m_connectivity_manager->mark_offline();
        // The start-up case wins when both options are set, so the user gets the offline notice
        // and not a second box.
        if (_current_check_is_initial)
            _handle_update_check_failure();
        else if (_show_no_update_message)
            _show_updates_unavailable_message();
        _show_no_update_message = false;
        _current_check_is_initial = false;
        return;
    }
    // An exception from any step inside is logged and ends here, so the two flags after the block
    // are still cleared.
    try {
        m_connectivity_manager->mark_online();
        VY_LOG_INFO("Client version: {}, latest: {}, min_supported: {}", CLIENT_VERSION, info->latest_version,
            info->min_supported_version);
        if (_allow_mandatory_update && _compare_versions(CLIENT_VERSION, info->min_supported_version) < 0) {
            _mandatory_update_info = *info;
            _mandatory_update_active = true;
            // Cleared before the dialog opens, because it runs its own event loop and the return
            // afterwards skips the resets at the end.
            _show_no_update_message = false;
            _current_check_is_initial = false;
            _show_mandatory_update_dialog(*info);
            return;
        }
        if (_compare_versions(info->latest_version, CLIENT_VERSION) > 0) {
            // An installer already on disk goes straight to the ready panel, with no prompt and no
            // second download.
            if (const std::optional<QString> present = m_updates->present_installer(info->latest_version, Edition::MULTI))
                _show_update_ready_notification(*present, *info);
            else
                _prompt_update_dialog(*info);
        } else if (_show_no_update_message) {
            show_message(QMessageBox::Information, QStringLiteral("Обновления"),
                QStringLiteral("Установлена последняя версия Vornaly."), QStringLiteral("upToDateBox"));
        }
    } catch (const std::exception &error) {
        VY_LOG_ERROR("Failed to process version info: {}", error.what());
    }
    _show_no_update_message = false;
    _current_check_is_initial = false;
}

void MainWindow::_on_update_check_error(const QVariant &, const QString &error)
{
    VY_LOG_ERROR("Client version check failed: {}", error);
    // Cleared before the state changes, so that a certificate refusal from an earlier check is not
    // named as the cause of this failure.
    m_server_certificate_refused = false;
    m_connectivity_manager->mark_offline();
    if (_current_check_is_initial) {
        _handle_update_check_failure();
    } else if (_show_no_update_message) {
        _show_updates_unavailable_message();
        _show_no_update_message = false;
    }
    _current_check_is_initial = false;
}

void MainWindow::_handle_update_check_failure()
{
    VY_LOG_WARNING("Update check failed during startup; switching to offline mode");
    m_connectivity_manager->mark_offline();
    _show_offline_notice_once();
}

void MainWindow::_show_updates_unavailable_message()
{
    // The text follows the state at this moment. The callers here have found or marked the
    // connection offline first, so the general text appears only if the manager reports online
    // again.
    const QString text = m_connectivity_manager->is_online()
        ? QStringLiteral("Не удалось проверить наличие обновлений. Попробуйте позже.")
        : QStringLiteral("Нет соединения с сервером. Проверка обновлений недоступна.");
    show_message(QMessageBox::Information, QStringLiteral("Обновления"), text, QStringLiteral("updatesUnavailableBox"));
}

void MainWindow::_prompt_update_dialog(const ClientVersionInfo &info)
{
    if (!_is_valid_download_url(info.download_url)) {
        VY_LOG_WARNING("Received client update {} but download URL is not configured", info.latest_version);
        show_message(QMessageBox::Information, QStringLiteral("Обновление недоступно"),
            QStringLiteral("Сервер сообщил о новой версии, но ссылка на установщик не настроена. "
                           "Обратитесь к разработчику."),
            QStringLiteral("updateUnavailableBox"));
        return;
    }
    QMessageBox *box = make_message_box(this, QMessageBox::Information, QStringLiteral("Доступно обновление"),
        QStringLiteral("Доступна новая версия Vornaly %1. Скачать её в фоне?").arg(info.latest_version), QString(),
        QStringLiteral("updatePromptBox"));
    ModalDialog<QMessageBox> modal(box);
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box->setDefaultButton(QMessageBox::Yes);
    const std::optional<int> answer = modal.exec();
    // An empty answer also compares unequal to Yes, so a dialog that ended without a result counts
    // as a refusal.
    if (answer != QMessageBox::Yes) {
        VY_LOG_INFO("User skipped client update from version {}", CLIENT_VERSION);
        return;
    }
    _start_update_download(info);
}

void MainWindow::_start_update_download(const ClientVersionInfo &info)
{
    // One download at a time: a second request while one runs only shows it.
    if (_update_download_cancel_event) {
        VY_LOG_INFO("Client update download already running");
        _show_downloading_notification();
        return;
    }
    // Kept until the file arrives, because the task's result carries only a path while the install
    // step also needs the hash and the addresses.
    _pending_update_info = info;
    // The flag doubles as the marker of a running download: it is non-null from here until the
    // result, error or shutdown handler resets it.
    _update_download_cancel_event = make_cancel_flag();
    _show_downloading_notification();

    const TaskHandlePtr handle = m_updates->start_download(info, Edition::MULTI, _update_download_cancel_event);
    m_update_download = handle;
    const std::weak_ptr<TaskHandle> weak = handle;
    // An answer counts only if its handle is still the window's current download and not stale, so
    // a late signal from a replaced one changes nothing. The weak pointer again avoids a handle
    // that owns itself.
    auto current = [this, weak] {
        const TaskHandlePtr h = weak.lock();
        return h && h == m_update_download && !h->is_stale();
    };
    connect(handle.get(), &TaskHandle::progress, this, [this, current](const QVariant &value) {
        if (current())
            _on_update_download_progress(value);
    });
    connect(handle.get(), &TaskHandle::result, this, [this, current](const QVariant &task_id, const QVariant &path) {
        if (!current())
            return;
        m_update_download.reset();
        _on_update_downloaded(task_id, path);
    });
    connect(handle.get(), &TaskHandle::error, this, [this, current](const QVariant &task_id, const TaskError &error) {
        if (!current())
            return;
        // Reset before the handler runs: in mandatory mode the handler can start a new download
        // from its retry dialog, and a reset afterwards would throw away the new handle.
        m_update_download.reset();
        _on_update_download_error(task_id, error);
    });
}

void MainWindow::_on_update_download_progress(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
        break;
    default:
        return; // not a number
    }
    if (m_update_notification)
        m_update_notification->set_progress(value.toDouble());
}

void MainWindow::_on_update_downloaded(const QVariant &, const QVariant &path)
{
    // Frees the one download slot before any box or install step opens, so a download requested
    // from there can start.
    _update_download_cancel_event.reset();
    // A result of any other type becomes an empty string and takes the same error path as an empty
    // path.
    const QString installer = path.typeId() == QMetaType::QString ? path.toString() : QString();
    if (installer.isEmpty()) {
        VY_LOG_ERROR("Installer path is invalid: {}", path.toString());
        show_message(QMessageBox::Critical, QStringLiteral("Ошибка загрузки"),
            QStringLiteral("Не удалось подготовить обновление. Попробуйте позже."), QStringLiteral("updateErrorBox"));
        return;
    }
    if (!_pending_update_info) {
        VY_LOG_ERROR("Missing version metadata for downloaded installer");
        show_message(QMessageBox::Critical, QStringLiteral("Ошибка обновления"),
            QStringLiteral("Отсутствуют данные проверки обновления. Установка отменена."),
            QStringLiteral("updateErrorBox"));
        return;
    }
    // This call stores the path and metadata that the install step reads, so it has to come first.
    // A mandatory update then installs at once, without waiting for a click on the panel.
    _show_update_ready_notification(installer, *_pending_update_info);
    if (_mandatory_update_active)
        _install_downloaded_update();
}

void MainWindow::_on_update_download_error(const QVariant &, const TaskError &error)
{
    // Must precede the retry dialog: with the marker still set, a retry would only show the panel
    // and download nothing.
    _update_download_cancel_event.reset();
    VY_LOG_ERROR("Client update download failed: {}", error.message);
    // In mandatory mode each failure, a cancelled download included, leads to the choice between
    // retrying and quitting.
    if (_mandatory_update_active) {
        _show_mandatory_retry_dialog();
        return;
    }
    bool cancelled = false;
    try {
        // The stored error is thrown again only to learn its type. A cancellation gets an
        // information box; the catch-all leaves cancelled false, so anything else is reported as a
        // failure.
        error.rethrow();
    } catch (const ClientUpdateCancelledError &) {
        cancelled = true;
    } catch (...) {
    }
    if (cancelled) {
        show_message(QMessageBox::Information, QStringLiteral("Загрузка отменена"), error.message,
            QStringLiteral("updateCancelledBox"));
        return;
    }
    // Trimming makes a message of spaces or line breaks count as empty, which selects the general
    // text.
    const QString text = error.message.trimmed();
    show_message(QMessageBox::Critical, QStringLiteral("Ошибка загрузки"),
        text.isEmpty() ? QStringLiteral("Не удалось скачать обновление. Попробуйте позже.") : text,
        QStringLiteral("updateErrorBox"));
}

void MainWindow::_cancel_update_download()
{
    if (!_update_download_cancel_event)
        return;
    VY_LOG_INFO("User requested update download cancellation");
    // Only asks the task to stop. The pointer stays set until the task reports back, so a download
    // requested in between just shows the panel.
    _update_download_cancel_event->store(true);
}

UpdateNotification *MainWindow::_ensure_update_notification()
{
    // The panel is created on first use and kept, so its signals are connected once; hiding it
    // does not destroy it.
    if (m_update_notification)
        return m_update_notification;
    m_update_notification = new UpdateNotification(this);
    m_update_notification->hide();
    // The panel stands in the window's corner; the pages end above it.
    new FloatingPanelRoom(m_update_notification, stack_holder());
    connect(
        m_update_notification, &UpdateNotification::install_now_clicked, this, &MainWindow::_install_downloaded_update);
    // Later and close only hide the panel. A running download goes on, and its result passes
    // through _show_update_ready_notification, which works on the same panel.
    connect(m_update_notification, &UpdateNotification::later_clicked, this, &MainWindow::_hide_update_notification);
    connect(m_update_notification, &UpdateNotification::closed, this, &MainWindow::_hide_update_notification);
    connect(m_update_notification, &UpdateNotification::cancel_download_clicked, this, &MainWindow::_cancel_update_download);
    return m_update_notification;
}

void MainWindow::_show_downloading_notification()
{
    UpdateNotification *panel = _ensure_update_notification();
    panel->set_mandatory_mode(_mandatory_update_active);
    panel->show_downloading();
    panel->raise();
    // Placing comes last, because it skips a hidden panel and sizes it to the content it has by
    // then.
    _position_notification();
}

void MainWindow::_show_update_ready_notification(const QString &path, const ClientVersionInfo &info)
{
    // Path, hash and both addresses are replaced together, as launch_installer receives them as
    // one set; mixing two releases would pair a file with another one's hash.
    _downloaded_installer_path = path;
    _downloaded_installer_sha256 = info.installer_sha256;
    _downloaded_installer_url = info.download_url;
    _downloaded_manifest_url = info.manifest_url;
    UpdateNotification *panel = _ensure_update_notification();
    panel->set_mandatory_mode(_mandatory_update_active);
    panel->show_ready();
    panel->raise();
    _position_notification();
}

void MainWindow::_hide_update_notification()
{
    if (m_update_notification)
        m_update_notification->hide();
}

void MainWindow::_position_notification()
{
    if (!m_update_notification || !m_update_notification->isVisible())
        return;
    UpdateNotification *panel = m_update_notification;
    panel->adjustSize();
    // In a window 1000 wide, a panel of 300 gets x = 1000 - 300 - 16 = 684. In one only 300 wide
    // the sum gives -16, and the lower bound moves the panel to 16, so its left edge stays
    // visible. The height works the same way.
    const int x = std::max(kNotificationMargin, width() - panel->width() - kNotificationMargin);
    const int y = std::max(kNotificationMargin, height() - panel->height() - kNotificationMargin);
    panel->move(x, y);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    MainWindowBase::resizeEvent(event);
    _position_notification();
}

void MainWindow::_install_downloaded_update()
{
    if (!_downloaded_installer_path) {
        VY_LOG_WARNING("Install requested but installer path is missing");
        return;
    }
    // A copy, so that the launcher and the file test below use the same path even if the member
    // changes meanwhile.
    const QString path = *_downloaded_installer_path;
    ModalDialog<> dialog(create_restarting_dialog(this));
    // The callback sets this local by reference, so it may run only while launch_installer is
    // still on the stack.
    bool shut_down = false;
    // The window's work stops only once both checks passed: a refused
    // installer leaves the program running.
    const bool started = m_updates->launch_installer(path, _downloaded_installer_sha256, _downloaded_installer_url,
        _downloaded_manifest_url, dialog.get(), [this, &shut_down] {
            shut_down = true;
            _shutdown(QStringLiteral("update"));
        });
    if (started)
        return;
    // The launcher deleted a refused file; the next check fetches it again.
    if (!QFileInfo::exists(path)) {
        // Forgetting the path turns a further install request into a logged no-op. If the file is
        // still there, path and panel stay and the user can try again.
        _downloaded_installer_path.reset();
        _hide_update_notification();
    }
    if (_mandatory_update_active) {
        // Passing no info reuses the data stored by the version check, and the user again chooses
        // between updating and leaving.
        _show_mandatory_update_dialog(std::nullopt);
        return;
    }
    if (shut_down) {
        // The work is gone already; the box has been shown.
        m_updates->quit_application();
    }
}

void MainWindow::_show_mandatory_update_dialog(const std::optional<ClientVersionInfo> &info)
{
    // New data replaces the stored data; without it the last known release is used, and if there
    // is none no dialog appears.
    if (info)
        _mandatory_update_info = *info;
    if (!_mandatory_update_info)
        return;
    QMessageBox *box = make_update_box(this, QMessageBox::Warning, QStringLiteral("Обновление обязательно"),
        QStringLiteral("Установлена устаревшая версия Vornaly. Для продолжения работы необходимо установить обновление."),
        QStringLiteral("mandatoryUpdateBox"));
    // Anything but the accept button quits the application, including a box destroyed while it was
    // open.
    if (run_accept_reject(box, QStringLiteral("Обновить сейчас"), QStringLiteral("Выход")))
        _start_mandatory_download(*_mandatory_update_info);
    else
        m_updates->quit_application();
}

void MainWindow::_start_mandatory_download(const ClientVersionInfo &info)
{
    // Set before the download starts, because the panel's mode, the automatic install and the
    // retry dialog all depend on it.
    _mandatory_update_active = true;
    _start_update_download(info);
}

void MainWindow::_show_mandatory_retry_dialog()
{
    QMessageBox *box = make_update_box(this, QMessageBox::Critical, QStringLiteral("Ошибка загрузки"),
        QStringLiteral("Не удалось скачать обновление. Проверьте подключение к интернету и попробуйте ещё раз."),
        QStringLiteral("mandatoryRetryBox"));
    // Retry needs the stored release data; without it even the accept button leads to quitting. A
    // new failure comes back here through the task's error signal, so repeated retries do not nest
    // inside this call.
    if (run_accept_reject(box, QStringLiteral("Повторить"), QStringLiteral("Выход")) && _mandatory_update_info)
        _start_mandatory_download(*_mandatory_update_info);
    else
        m_updates->quit_application();
}

void MainWindow::on_shutdown_started()
{
    // A running download stops; answers that arrive later are dropped.
    if (_update_download_cancel_event)
        _update_download_cancel_event->store(true);
    if (m_update_download)
        m_update_download->mark_stale();
    // Marked before the list lets go of them: a handle kept alive elsewhere can still deliver, and
    // its staleness is what makes the result and error handlers ignore it.
    for (const TaskHandlePtr &check : std::as_const(m_update_checks))
        check->mark_stale();
    m_update_checks.clear();
    m_update_download.reset();
    _update_download_cancel_event.reset();
}

} // namespace vy
