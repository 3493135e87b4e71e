/*
 * Builds a main window that works on a local file on top of the shared base: the constructor runs
 * the base's build steps in order, and the three account signals all end in the header's account
 * label. The overrides then adapt reloading, opening a project, the about box and the update
 * check, which here only asks the edition services whether the feature is available.
 */
#include "ui/main_window_single.h"

#include "platform/edition.h"
#include "modules/core/auth_manager.h"
#include "modules/core/edition_services.h"
#include "ui/navigation_panel.h"
#include "modules/ui/workspace_gate.h"

#include <QAction>

namespace vy {

MainWindowSingle::MainWindowSingle(AppContextBase &app_context, QWidget *parent, std::shared_ptr<const PageFactory> pages)
    : MainWindowBase(app_context, "MainWindowSingle", std::make_unique<OpenWorkspaceGate>(), std::move(pages), parent)
{
    init_window_basics();
    // Must be set before the constructor's last call, because _check_for_updates dereferences it.
    m_edition_services = get_edition_services();

    connect_context_signals();
    connect_about_to_quit();

    build_navigation();
    build_pages();
    build_header_and_layout();
    _set_active_module(0);

    // Signing in or out changes only the header; the local file stays.
    take_session_manager();
    AuthManager &auth = auth_manager();
    connect(&auth, &AuthManager::logged_in, this, [this](const QString &) { _update_account_label(); });
    connect(&auth, &AuthManager::logged_out, this, [this] { _update_account_label(); });
    connect(&auth, &AuthManager::account_info_changed, this, [this](const auto &) { _update_account_label(); });
    _update_account_label();
    set_unread_notifications(0);

    build_status_bar();
    _build_menu();
    // The first false keeps an unavailable feature silent at start-up; this override ignores the
    // other two arguments.
    _check_for_updates(false, true, true);
}

MainWindowSingle::~MainWindowSingle() = default;

void MainWindowSingle::reload_all_data(const QString &reason)
{
    request_reload(reason);
}

void MainWindowSingle::check_nav_button_for(int index)
{
    nav()->match_buttons(index);
}

void MainWindowSingle::_open_project_by_id(qint64 project_id)
{
    // The calendar page is shown before the base opens the project.
    show_calendar_page();
    MainWindowBase::_open_project_by_id(project_id);
}

void MainWindowSingle::_show_about_dialog()
{
    show_message(
        QMessageBox::Information, QStringLiteral("Vornaly"), about_box_text(std::nullopt), QStringLiteral("aboutBox"));
}

void MainWindowSingle::_check_for_updates(bool show_no_update_message, bool, bool)
{
    // The answer comes as an exception: a normal return does nothing more, and exceptions of other
    // types pass on to the caller.
    try {
        m_edition_services->require_online_feature(QStringLiteral("updates"));
    } catch (const FeatureUnavailableInSingle &) {
        if (show_no_update_message)
            show_message(QMessageBox::Information, QStringLiteral("Недоступно"),
                QStringLiteral("Функция недоступна в Single версии"), QStringLiteral("updatesUnavailableBox"));
    }
}

void MainWindowSingle::on_settings_dialog_accepted(const LocalDatabaseSettings &, QDialog &)
{
    _update_db_indicator();
}

} // namespace vy
