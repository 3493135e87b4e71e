#pragma once

// Checks of what a user types when creating an account or an organisation:
// the taxpayer number (INN) and the password policy. The texts are shown to
// the user as they stand.

#include <QString>
#include <QStringList>
#include <optional>

namespace vy {

inline constexpr int MIN_PASSWORD_LENGTH = 10;

// The caption of an INN field: "ИНН*" when the INN is required.
QString inn_label(bool required);

struct InnCheck {
    bool ok = true;
    std::optional<QString> message; // why it failed; nothing when ok

    bool operator==(const InnCheck &) const = default;
};

// An INN has 10 or 12 digits; an empty one passes unless required. No check
// digit is computed.
InnCheck validate_inn(const QString &inn, bool required);

// The rules the password breaks, in a fixed order; empty when it passes.
QStringList validate_password_policy(const QString &password);

} // namespace vy
