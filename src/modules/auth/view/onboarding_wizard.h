#pragma once

// "Мастер настройки": registers an organisation with its administrator and
// signs the administrator in, hands the organisation's storage settings to
// the backend, and lets a signed-in administrator test and set up the
// organisation database. It writes no setting and no secret itself: the
// typed database password lives only in the pending settings and the save's
// request. Which pages, captions and controls apply is decided by the
// functions of onboarding_state.h; this class only holds the state and the
// widgets.

#include "modules/auth/onboarding_state.h"
#include "modules/auth/view/session_dialog.h"
#include "modules/core/task_pool.h"

#include <QMap>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace vy {

class OrgStorageFormWidget;
struct OrgDbBindResult;

// Appends the onboarding style sheet (label roles, invalid fields) to the
// widget's own sheet, once.
void apply_onboarding_style(QWidget *widget);

// Marks a line edit invalid (or clears the mark) and re-applies its style.
void set_validation_state(QLineEdit *edit, bool invalid);

struct OnboardingWizardOptions {
    // Required mode: closing asks whether to quit while setup is required.
    bool required = false;
};

class OnboardingWizard : public SessionDialog {
    Q_OBJECT

public:
    explicit OnboardingWizard(
        AuthManager &auth_manager, QWidget *parent = nullptr, OnboardingWizardOptions options = {});
    ~OnboardingWizard() override;

    void accept() override;
    void reject() override;

    // What "Да" to the exit question of required mode does; quits the
    // application unless replaced (tests).
    void set_quit_handler(std::function<void()> quit) { m_quit = std::move(quit); }

    OnboardingState state() const;
    bool is_busy() const { return m_busy; }
    bool has_pending_storage() const { return m_pending.has_value(); }

private:
    QWidget *build_organization_page();
    QWidget *build_administrator_page();
    QWidget *build_storage_page();
    QWidget *build_summary_page();

    void refresh();
    void show_page(int index);
    void set_busy(bool busy);
    void on_back();
    void on_next();
    bool check_page(OnboardingPage page);
    void update_password_feedback();
    bool ask_skip_storage();
    void storage_step();
    // Builds the settings from the storage inputs and saves them.
    void save_storage_inputs();
    void save_storage(const OrgStorageSettings &settings);
    void submit_registration();
    void on_logged_in();
    void on_auth_error(const QString &message);
    void on_storage_changed(const std::optional<OrgStorageSettings> &settings);
    void on_storage_error(const QString &message);
    bool takes_storage_answers() const;
    void end_save_wait();
    void on_storage_saved(quint64 save);
    void on_storage_save_failed(quint64 save, const QString &message);
    void fill_storage_fields();
    bool storage_inputs_ready() const;
    void start_test();
    void start_init();
    void ask_init();
    void on_test_result(const OrgDbBindResult &result);
    void on_test_failure();
    void on_init_result(const OrgDbBindResult &result);
    void on_init_failure();
    void set_schema_missing(const QStringList &tables);
    void clear_schema_missing();
    TaskHandlePtr run_storage_task(const QString &task_id, bool initialize);
    // Whether a close may go on; asks the exit question in required mode.
    bool may_close(bool accepting);
    void on_closing() override;
    void warn(const QString &title, const QString &text);
    void inform(const QString &title, const QString &text);

    const bool m_required;
    const bool m_creating;
    const bool m_storage_enabled;
    const QList<OnboardingPage> m_pages;
    bool m_busy = false;
    bool m_registering = false;
    bool m_closing = false;
    bool m_registration_completed = false;
    std::optional<OrgStorageSettings> m_pending;
    // The number of the wizard's own storage save while it runs.
    std::optional<quint64> m_awaited_save;
    bool m_password_saved = false;
    bool m_change_requested = false;
    bool m_skip_confirmed = false;
    bool m_schema_missing = false;
    QStringList m_missing_tables;
    std::optional<OrgStorageConfig> m_test_config;
    bool m_test_after_init = false;
    TaskHandlePtr m_test_task;
    TaskHandlePtr m_init_task;
    bool m_exit_question_open = false;
    std::function<void()> m_quit;

    QStackedWidget *m_stack = nullptr;
    QMap<OnboardingPage, int> m_page_index;
    QLineEdit *m_org_name = nullptr;
    QLineEdit *m_inn = nullptr;
    QLineEdit *m_email = nullptr;
    QLineEdit *m_full_name = nullptr;
    QLineEdit *m_password = nullptr;
    QLineEdit *m_confirmation = nullptr;
    QLabel *m_feedback = nullptr;
    OrgStorageFormWidget *m_storage = nullptr;
    QLabel *m_summary = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_next = nullptr;
    QPushButton *m_cancel = nullptr;
};

} // namespace vy
