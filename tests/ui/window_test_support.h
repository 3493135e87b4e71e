#pragma once

// Shared pieces of the main-window tests: a private home with both editions'
// contexts, dialogs that record what the windows open, and an answerer for
// the modal boxes a window runs.

#include "app/app_context.h"
#include "app/app_context_local.h"
#include "test_support.h"
#include "ui/main_window.h"
#include "ui/main_window_single.h"
#include "ui/page_factory.h"
#include "ui/placeholder_page.h"
#include "ui/update_service.h"
#include "ui/workspace_reload.h"
#include "update_service_double.h"
#include "ui/window_dialogs.h"
#include "ui/workspace_reload.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QSize>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace vy::test {

enum class WindowKind { Server, Local };

// A private home, LOCALAPPDATA for the installation record, no session bus
// (the credential store answers "unavailable" at once) and both contexts.
// Placeholder pages in place of the program's real ones, so that a test sees
// exactly which page operations the window calls.
class PlaceholderPageFactory final : public PageFactory {
public:
    QWidget *build_home_page(QWidget *window) const override
    {
        return new PlaceholderPage(QStringLiteral("Главная"), PlaceholderPage::Extras::None, window);
    }
    QWidget *build_calendar_page(AppContextBase &, bool, QWidget *window) const override
    {
        return new PlaceholderPage(QStringLiteral("Календарь"), PlaceholderPage::Extras::CalendarToolbar, window);
    }
    QWidget *build_contracts_page(
        const std::optional<db::SessionFactory> &, AppContextBase &, bool, QWidget *window) const override
    {
        return new PlaceholderPage(QStringLiteral("Контракты"), PlaceholderPage::Extras::None, window);
    }
    QWidget *build_project_list_page(
        const std::optional<db::SessionFactory> &, AppContextBase &, bool, QWidget *window) const override
    {
        return new PlaceholderPage(QStringLiteral("Список проектов"), PlaceholderPage::Extras::BackButton, window);
    }
    QWidget *build_archive_page(
        const std::optional<db::SessionFactory> &, AppContextBase &, bool, QWidget *window) const override
    {
        return new PlaceholderPage(QStringLiteral("Архив проектов"), PlaceholderPage::Extras::BackButton, window);
    }
    QWidget *build_notes_page(std::shared_ptr<NoteModel>, bool, QWidget *window) const override
    {
        return new PlaceholderPage(QStringLiteral("Список заметок"), PlaceholderPage::Extras::BackButton, window);
    }
    QWidget *build_tasks_page(QWidget *window) const override
    {
        return new PlaceholderPage(QStringLiteral("Мои задачи"), PlaceholderPage::Extras::BackButton, window);
    }
    QObject *build_tasks_provider(const std::optional<db::SessionFactory> &, QWidget *) const override
    {
        return nullptr;
    }
};

class WindowEnvironment {
public:
    WindowEnvironment()
        : m_localAppData("LOCALAPPDATA", QFile::encodeName(m_sandbox.file(QStringLiteral("localappdata"))))
        , m_display("DISPLAY", std::nullopt)
        , m_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt)
        , m_runtime("XDG_RUNTIME_DIR", QFile::encodeName(m_runtimeDir.path()))
    {
    }

    // Built on first use, after the Qt application object exists.
    AppContextBase &context(WindowKind kind)
    {
        if (kind == WindowKind::Server) {
            if (!m_server)
                m_server = std::make_unique<AppContext>();
            return *m_server;
        }
        if (!m_local)
            m_local = std::make_unique<AppContextLocal>();
        return *m_local;
    }

    // A server window's update checks go to `updates`; by default to one that
    // never answers, so that no test reaches a real backend.
    std::unique_ptr<MainWindowBase> window(WindowKind kind, std::shared_ptr<const PageFactory> pages = nullptr,
        std::shared_ptr<UpdateService> updates = nullptr)
    {
        if (kind == WindowKind::Server)
            return std::make_unique<MainWindow>(context(kind), nullptr, std::move(pages),
                updates ? std::move(updates) : std::make_shared<SilentUpdateService>());
        return std::make_unique<MainWindowSingle>(context(kind), nullptr, std::move(pages));
    }

    // A window whose every page is a placeholder that records the calls the
    // window makes on it.
    std::unique_ptr<MainWindowBase> placeholder_window(WindowKind kind)
    {
        return window(kind, std::make_shared<const PlaceholderPageFactory>());
    }

    Sandbox &sandbox() { return m_sandbox; }

private:
    Sandbox m_sandbox;
    QTemporaryDir m_runtimeDir;
    EnvGuard m_localAppData;
    EnvGuard m_display;
    EnvGuard m_bus;
    EnvGuard m_runtime;
    std::unique_ptr<AppContext> m_server;
    std::unique_ptr<AppContextLocal> m_local;
};

// The window neither loads its workspace nor has a reload due. While it
// loads, its pages are disabled, and with them every dialog and box opened
// on them: a click a test sends then is lost.
inline bool workspace_settled(const MainWindowBase &window)
{
    const WorkspaceReloadController &cycle = window.reload_controller();
    return !cycle.workspace_loading() && !cycle.reload_in_progress() && !cycle.reload_timer()->isActive();
}

// A window's pages stay empty until its first reload, which starts after its
// first frame; true once that reload has run and the window has settled.
inline bool wait_for_first_load(MainWindowBase &window, int timeout_ms = 20000)
{
    return QTest::qWaitFor(
        [&] { return window.reload_controller().workspace_loaded_once() && workspace_settled(window); }, timeout_ms);
}

// The window sizes every page must fit: the default size and full screen,
// as rows of a "size" column.
inline void add_window_size_rows()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("default size") << QSize(1100, 760);
    QTest::newRow("full screen") << QSize(1920, 1080);
}

inline PlaceholderPage *placeholder(QWidget *page)
{
    return qobject_cast<PlaceholderPage *>(page);
}


// What the next modal widget showed. The answerer polls for the active
// modal widget, records it and runs `act` on it (default: close it).
struct ModalSeen {
    bool seen = false;
    QString object_name;
    QString title;
    QString text; // a message box's text, else the texts of its labels joined by "\n"
};

class ModalAnswerer {
public:
    explicit ModalAnswerer(std::function<void(QWidget *)> act = {})
        : m_act(std::move(act))
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    const ModalSeen &seen() const { return m_seen; }

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || m_seen.seen)
            return;
        m_seen.seen = true;
        m_seen.object_name = modal->objectName();
        m_seen.title = modal->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            m_seen.text = box->text();
        } else {
            QStringList texts;
            for (const QLabel *label : modal->findChildren<QLabel *>())
                texts << label->text();
            m_seen.text = texts.join(QLatin1Char('\n'));
        }
        m_timer.stop();
        if (m_act)
            m_act(modal);
        else
            modal->close();
    }

    std::function<void(QWidget *)> m_act;
    QTimer m_timer;
    ModalSeen m_seen;
};

// A settings dialog for the tests: reports the values it was given.
class FakeSettingsDialog : public QDialog, public SettingsDialogOutcome {
public:
    FakeSettingsDialog(
        QWidget *parent, QString data_directory, bool developer_mode, std::optional<QString> developer_db_path)
        : QDialog(parent)
        , m_dir(std::move(data_directory))
        , m_dev(developer_mode)
        , m_dev_path(std::move(developer_db_path))
    {
        setObjectName(QStringLiteral("fakeSettingsDialog"));
    }
    QString data_directory() const override { return m_dir; }
    bool developer_mode_enabled() const override { return m_dev; }
    std::optional<QString> developer_db_path() const override { return m_dev_path; }

private:
    QString m_dir;
    bool m_dev;
    std::optional<QString> m_dev_path;
};

// Dialogs that record what was asked for; the settings dialog comes from a
// maker the test sets.
class RecordingDialogs final : public WindowDialogs {
public:
    QStringList opened;
    QList<qint64> projects_opened;
    std::function<QDialog *(const SettingsDialogRequest &, QWidget *)> make_settings;
    std::optional<SettingsDialogRequest> last_settings_request;

    QDialog *create_account_dialog(AuthManager &, QWidget *parent) override { return made("account", parent); }
    QDialog *create_organization_dialog(AuthManager &, QWidget *parent) override
    {
        return made("organization", parent);
    }
    QDialog *create_login_dialog(AuthManager &, QWidget *parent) override { return made("login", parent); }
    QDialog *create_onboarding_wizard(AuthManager &, QWidget *parent) override { return made("onboarding", parent); }
    QDialog *create_settings_dialog(const SettingsDialogRequest &request, QWidget *parent) override
    {
        opened << QStringLiteral("settings:") + request.section;
        last_settings_request = request;
        return make_settings ? make_settings(request, parent) : new QDialog(parent);
    }
    void open_project_info(QWidget *, const Project &project) override { projects_opened << project.id; }

private:
    QDialog *made(const char *name, QWidget *parent)
    {
        opened << QString::fromLatin1(name);
        auto *dialog = new QDialog(parent);
        dialog->setObjectName(QString::fromLatin1(name));
        return dialog;
    }
};

} // namespace vy::test
