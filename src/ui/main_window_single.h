#pragma once

// The local edition's main window: the server window's frame without
// organisation storage, connectivity and client updates.

#include "ui/main_window_base.h"

#include <memory>

namespace vy {

class EditionServices;

class MainWindowSingle : public MainWindowBase {
    Q_OBJECT

public:
    // `pages` builds the window's pages; the program's own pages without one.
    explicit MainWindowSingle(AppContextBase &app_context, QWidget *parent = nullptr,
        std::shared_ptr<const PageFactory> pages = nullptr);
    ~MainWindowSingle() override;

    // Always a full reload; there is nothing to wait for.
    void reload_all_data(const QString &reason = QString());

    void _show_about_dialog() override;
    void _check_for_updates(bool show_no_update_message, bool initial_check, bool allow_mandatory) override;
    void _open_project_by_id(qint64 project_id) override;

protected:
    void check_nav_button_for(int index) override;
    bool about_menu_lists_version_first() const override { return true; }
    void on_refresh_menu_triggered() override { reload_all_data(QStringLiteral("menu")); }
    bool logs_thread_pool_state() const override { return false; }
    void on_settings_dialog_accepted(const LocalDatabaseSettings &before, QDialog &dialog) override;

private:
    std::unique_ptr<EditionServices> m_edition_services;
};

} // namespace vy
