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

bool is_port_in_range(qlonglong port);

// What a port field's text holds: the trimmed text is a port when it is empty
// (5432) or ASCII digits for a number in 1..65535; else the fault says why not.
struct PortReading {
    enum class Fault { None, NotDigits, OutOfRange };

    std::optional<int> port;
    Fault fault = Fault::None;

    // The user's message for the fault ("Порт должен быть числом", "Порт
    // должен быть в диапазоне 1..65535"); empty for a port.
    QString message() const;
    // The port a connection test tries: a text that is no number tries 5432,
    // a number outside the range none.
    std::optional<int> port_to_test() const;
};

PortReading read_port(const std::optional<QString> &port_text);

// read_port's port: none for a text that is not one.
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
