#pragma once

// The organisation storage settings' small rules: what a port text means,
// when a saved configuration counts as set up, and which of the settings
// section's buttons are usable. Plain functions, shared by the settings
// section and the main window's readiness check.

#include <QString>
#include <QVariantMap>
#include <optional>

namespace vy {

struct OrgStorageButtonState {
    bool can_test_connection = false;
    bool can_initialize = false;
    bool can_save = false;

    bool operator==(const OrgStorageButtonState &) const = default;
};

// The trimmed text as a port: empty (or none) is 5432, anything but digits
// or a number outside 1..65535 is none.
std::optional<int> normalize_port(const std::optional<QString> &port_text);

// Host, database, user and share path non-empty (plain or storage_pg_* keys)
// and a port in 1..65535, a missing or zero port counting as 5432.
bool is_non_secret_configured(const std::optional<QVariantMap> &config);

struct OrgStorageButtonInputs {
    bool is_authenticated = false;
    bool is_admin = false;
    bool is_busy = false;
    bool is_valid = false;
    bool has_changes = false;
    bool server_configured = false;
    bool schema_missing = false;
};

// Signed out: nothing. Otherwise test for an idle administrator with valid
// input, set-up where test is possible and the schema is missing, save when
// idle, valid and changed or not yet configured on the server.
OrgStorageButtonState compute_button_state(const OrgStorageButtonInputs &in);

} // namespace vy
