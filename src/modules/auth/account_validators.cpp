/*
 * Checks a typed INN and a typed password, counting code points, and returns texts ready to show.
 * The INN check stops at its first failure, while the password check collects every broken rule.
 */
#include "modules/auth/account_validators.h"

#include <QChar>
#include <algorithm>

namespace vy {

namespace {

// Characters, not UTF-16 units: a letter outside the basic plane counts once.
QList<uint> code_points(const QString &text)
{
    return text.toUcs4();
}

} // namespace

QString inn_label(bool required)
{
    return required ? QStringLiteral("ИНН*") : QStringLiteral("ИНН (опционально)");
}

InnCheck validate_inn(const QString &inn, bool required)
{
    // Outer spaces are dropped first, so a field of spaces counts as empty.
    const QList<uint> chars = code_points(inn.trimmed());
    if (chars.isEmpty()) {
        if (required)
            return { false, QStringLiteral("ИНН обязателен") };
        return {};
    }
    const bool digits_only
        = std::all_of(chars.cbegin(), chars.cend(), [](uint c) { return QChar::isDigit(char32_t(c)); });
    // Eleven digits fail just as letters do, and both get the same message.
    if (!digits_only || (chars.size() != 10 && chars.size() != 12))
        return { false, QStringLiteral("ИНН должен содержать 10 или 12 цифр") };
    return {};
}

QStringList validate_password_policy(const QString &password)
{
    // Not trimmed: spaces count towards the length.
    const QList<uint> chars = code_points(password);
    QStringList errors;
    if (chars.size() < MIN_PASSWORD_LENGTH)
        errors << QStringLiteral("Пароль должен быть не короче %1 символов").arg(MIN_PASSWORD_LENGTH);
    // On an empty list none_of is true, so an empty password reports all three rules.
    if (std::none_of(chars.cbegin(), chars.cend(), [](uint c) { return QChar::isLetter(char32_t(c)); }))
        errors << QStringLiteral("Пароль должен содержать хотя бы одну букву");
    if (std::none_of(chars.cbegin(), chars.cend(), [](uint c) { return QChar::isDigit(char32_t(c)); }))
        errors << QStringLiteral("Пароль должен содержать хотя бы одну цифру");
    return errors;
}

} // namespace vy
