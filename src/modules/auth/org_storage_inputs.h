#pragma once

// What the organisation storage form shows and holds, without its widgets:
// the raw texts of its fields and which of its controls are shown and
// usable. Each owner of the form (the set-up wizard, the settings dialog)
// computes the controls from its own state and checks the inputs its way.

#include <QString>

namespace vy {

struct OrgStorageSettings;

// The field texts as typed (untrimmed).
struct OrgStorageInputs {
    QString host;
    QString port;
    QString dbname;
    QString user;
    QString password;
    QString share_path;

    bool operator==(const OrgStorageInputs &) const = default;
};

// The form's texts for a settings record: the port empty when absent or 0,
// the user "vy_app" when empty, the password always empty.
OrgStorageInputs org_storage_inputs_from(const OrgStorageSettings &settings);

struct OrgStorageControls {
    bool form_visible = false;
    bool form_enabled = false;
    bool block_visible = true;
    bool test_enabled = false;
    bool init_enabled = false;
    bool change_password_enabled = false;
    // The password row.
    bool password_edit_enabled = true;
    bool change_password_visible = false;
    QString password_state_text;

    bool operator==(const OrgStorageControls &) const = default;
};

inline const QString ORG_STORAGE_PASSWORD_SAVED_TEXT = QStringLiteral("Пароль сохранен на сервере");

// The password row: a password the server holds, and no new one asked for,
// locks the edit and offers "Изменить пароль".
void apply_password_state(OrgStorageControls &controls, bool saved_on_server, bool change_requested);

} // namespace vy
