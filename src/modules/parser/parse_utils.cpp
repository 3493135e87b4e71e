#include "modules/parser/parse_utils.h"

#include "log/log.h"

#include <QRegularExpression>
#include <QTime>
#include <array>
#include <exception>

namespace vy {

namespace {

struct DateForm {
    QRegularExpression pattern;
    int day;
    int month;
    int year;
    int hour; // 0 when the form has no time
    int minute;
};

QRegularExpression anchored(const QString &pattern)
{
    // Digits of any script count, as they do elsewhere in our text rules.
    return QRegularExpression(
        QRegularExpression::anchoredPattern(pattern), QRegularExpression::UseUnicodePropertiesOption);
}

const std::array<DateForm, 3> &date_forms()
{
    static const std::array<DateForm, 3> forms { {
        { anchored(QStringLiteral(R"((\d{1,2})\.(\d{1,2})\.(\d{4}) (\d{1,2}):(\d{1,2}))")), 1, 2, 3, 4, 5 },
        { anchored(QStringLiteral(R"((\d{1,2})\.(\d{1,2})\.(\d{4}))")), 1, 2, 3, 0, 0 },
        { anchored(QStringLiteral(R"((\d{4})-(\d{1,2})-(\d{1,2}))")), 3, 2, 1, 0, 0 },
    } };
    return forms;
}

// The value of a run of decimal digits of any script; the pattern has
// already made sure every character is one.
int number(QStringView digits)
{
    int value = 0;
    for (const char32_t c : digits.toUcs4())
        value = value * 10 + QChar::digitValue(c);
    return value;
}

std::optional<QDate> match_form(const DateForm &form, const QString &text)
{
    const QRegularExpressionMatch m = form.pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    if (form.hour != 0 && !QTime(number(m.capturedView(form.hour)), number(m.capturedView(form.minute))).isValid())
        return std::nullopt;
    const QDate date(
        number(m.capturedView(form.year)), number(m.capturedView(form.month)), number(m.capturedView(form.day)));
    if (!date.isValid())
        return std::nullopt;
    return date;
}

} // namespace

std::optional<QDate> to_date(const QVariant &value)
{
    try {
        if (value.isNull())
            return std::nullopt;
        const QString raw = value.toString();
        if (raw.isEmpty())
            return std::nullopt;
        // simplified() treats every Unicode space (U+00A0, U+202F, ...) as
        // white space, collapses runs to one blank and trims the ends.
        const QString text = raw.simplified();
        for (const DateForm &form : date_forms()) {
            if (const auto date = match_form(form, text))
                return date;
        }
        VY_LOG_DEBUG("to_date: не распознано '{}'", raw);
        return std::nullopt;
    } catch (const std::exception &e) {
        VY_LOG_CRITICAL("to_date: {}", e.what());
    } catch (...) {
        VY_LOG_CRITICAL("to_date: unknown exception");
    }
    return std::nullopt;
}

} // namespace vy
