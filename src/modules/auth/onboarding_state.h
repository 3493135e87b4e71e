#pragma once

// The set-up wizard's decisions as plain functions of its state: which pages
// it has, what its navigation buttons read and allow, when the organisation's
// storage counts as complete or blocked, which storage controls are usable,
// and the checks of what the user typed. No widget is involved, so every rule
// is testable as a table.

#include "modules/core/local_settings.h"
#include "modules/auth/org_storage_inputs.h"
#include "modules/core/backend_records.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace vy {

enum class OnboardingPage { Organization, Administrator, Storage, Summary };

// The pages in stack order: creating an organisation gives organisation,
// administrator, storage (server edition only) and summary; a signed-in user
// gets the storage page in the server edition and none in the local one.
QList<OnboardingPage> onboarding_pages(bool storage_page_enabled, bool creating_organization);

struct OnboardingState {
    bool required = false;
    bool creating_organization = false; // nobody was signed in when the wizard opened
    bool storage_page_enabled = false; // server edition
    bool busy = false;
    bool registration_completed = false;
    bool is_admin = false; // the signed-in user's role
    int page_index = 0; // into onboarding_pages(); ignored without pages
    bool admin_password_valid = false;
    bool has_pending_storage = false;
    bool storage_inputs_complete = false;
    bool session_storage_exists = false;
    bool session_storage_complete = false;
    bool schema_missing = false;
    bool password_saved_on_server = false;
    bool password_change_requested = false;
};

QList<OnboardingPage> onboarding_pages(const OnboardingState &state);
// The page shown, or nothing for a wizard without pages.
std::optional<OnboardingPage> current_page(const OnboardingState &state);

// Anyone while the organisation is being created, else an administrator.
bool is_storage_administrator(const OnboardingState &state);
bool is_storage_complete(const OnboardingState &state);
// A signed-in member facing an organisation without complete storage.
bool is_storage_blocked(const OnboardingState &state);

struct OnboardingButtons {
    bool back_enabled = false;
    QString next_text;
    bool next_enabled = false;
    QString cancel_text;
    bool cancel_enabled = false;

    bool operator==(const OnboardingButtons &) const = default;
};

OnboardingButtons onboarding_buttons(const OnboardingState &state);

// The storage page's controls (meaningful with the storage page enabled).
OrgStorageControls onboarding_storage_controls(const OnboardingState &state);

// ---- checks of what was typed ------------------------------------------------

// A failed check: the warning box's title and text.
struct OnboardingIssue {
    QString title;
    QString message;

    bool operator==(const OnboardingIssue &) const = default;
};

std::optional<OnboardingIssue> check_organization_page(const QString &name, const QString &inn, bool inn_required);

// The administrator password: its errors one per line, which fields to mark.
struct PasswordFeedback {
    QStringList errors;
    bool password_invalid = false;
    bool confirmation_invalid = false;
    bool valid = false;

    bool operator==(const PasswordFeedback &) const = default;
};

// Both fields empty: invalid, with nothing listed and nothing marked.
PasswordFeedback check_admin_password(const QString &password, const QString &confirmation);

std::optional<OnboardingIssue> check_administrator_page(
    const QString &email, const QString &password, const PasswordFeedback &feedback);

// What the registration sends: trimmed texts, empty optional ones as null,
// the password as typed.
struct RegistrationRequest {
    QString org_name;
    std::optional<QString> inn;
    QString admin_email;
    QString password;
    std::optional<QString> full_name;

    bool operator==(const RegistrationRequest &) const = default;
};

RegistrationRequest registration_request(const QString &org_name, const QString &inn, const QString &admin_email,
    const QString &password, const QString &full_name);

// Host, database and share path filled, and a password ready: typed, or
// held by the server with no change asked for.
bool storage_inputs_complete(const OrgStorageInputs &inputs, bool password_saved_on_server, bool change_requested);

// The settings record to save, or the first input problem (title "Хранилище").
struct StorageRecord {
    std::optional<OrgStorageSettings> settings;
    std::optional<OnboardingIssue> issue;
};

StorageRecord storage_record_from_inputs(
    const OrgStorageInputs &inputs, bool password_saved_on_server, bool change_requested);

// The connection test's parameters (host, port, dbname, user, password), or
// why there are none (title "Проверка"). A port that is not all digits is
// tested as 5432; a password the server holds does not count.
struct StorageTestTarget {
    std::optional<OrgStorageConfig> config;
    std::optional<OnboardingIssue> issue;
};

StorageTestTarget storage_test_target(const OrgStorageInputs &inputs);

// "Подключение к PostgreSQL успешно, но база не инициализирована (нет таблиц: a, b)."
// without the closing full stop; "—" stands for an unknown list.
QString schema_missing_text(const QStringList &tables);

} // namespace vy
