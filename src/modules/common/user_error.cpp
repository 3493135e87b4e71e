#include "modules/common/user_error.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

namespace vy {

namespace {

bool is_cyrillic(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0400 && u <= 0x04FF) || (u >= 0x0500 && u <= 0x052F);
}

} // namespace

bool is_user_sentence(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || !std::any_of(t.cbegin(), t.cend(), is_cyrillic))
        return false;
    static const QStringList internal_markers { QStringLiteral("json.exception"), QStringLiteral("std::"),
        QStringLiteral("Traceback"), QStringLiteral("what():") };
    for (const QString &marker : internal_markers) {
        if (t.contains(marker, Qt::CaseInsensitive))
            return false;
    }
    // Two Latin words in a row: an English phrase ("File name too long",
    // "Not Found") inside or instead of a Russian sentence. Names quoted in
    // «» (a folder, a file) are the user's own and do not count.
    static const QRegularExpression quoted(QStringLiteral("«[^»]*»"));
    static const QRegularExpression english_phrase(QStringLiteral(R"((?<![\w.])[A-Za-z]+[ \t]+[A-Za-z]+(?![\w.]))"));
    QString unquoted = t;
    unquoted.replace(quoted, QStringLiteral("«»"));
    return !english_phrase.match(unquoted).hasMatch();
}

UserFacingError user_facing_text(const QString &text, const QString &generic)
{
    if (is_user_sentence(text))
        return { text.trimmed(), QString() };
    return { generic, text.trimmed() };
}

UserFacingError user_facing_error(const std::exception_ptr &error, const QString &generic)
{
    if (!error)
        return { generic, QString() };
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return user_facing_text(QString::fromUtf8(e.what()), generic);
    } catch (...) {
        return { generic, QStringLiteral("unknown exception") };
    }
}

} // namespace vy
