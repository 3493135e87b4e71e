/*
 * Converts between loosely typed JSON or typed text and the values and strings the procurement
 * search works with. Readers such as number_of and whole_of return nothing for input they cannot
 * use, and the money formatters build on number_of and show "-" in that case. parse_price is the
 * exception: it throws FilterValueError, so that the user's mistake can be named. The functions
 * keep no state between calls beyond compiled constant patterns.
 */
#include "modules/purchase_search/purchase_search_values.h"

#include "modules/core/document_fetch.h"
#include "modules/project/project_folders.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>
#include <cmath>
#include <limits>

namespace vy::purchase_search {

namespace {

// Past this a double no longer holds every whole number, and cents overflow.
constexpr double kLargestAmount = 9.0e15;

QString without_spaces(QString text)
{
    text.remove(QChar(0x0020));
    text.remove(QChar(0x00A0));
    text.remove(QChar(0x202F));
    return text;
}

std::optional<double> number_from_text(const QString &raw)
{
    QString text = without_spaces(raw.trimmed());
    text.replace(QLatin1Char(','), QLatin1Char('.'));
    if (text.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QString signed_grouped(qint64 value)
{
    if (value < 0)
        return QStringLiteral("-") + group_thousands(-value);
    return group_thousands(value);
}

} // namespace

FilterValueError::FilterValueError(const QString &message)
    : std::runtime_error(message.toStdString())
    , m_message(message)
{
}

std::optional<double> number_of(const Json &value)
{
    if (value.is_number()) {
        const double v = value.get<double>();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    if (value.is_string())
        return number_from_text(QString::fromStdString(value.get<std::string>()));
    return std::nullopt;
}

std::optional<qint64> whole_of(const Json &value)
{
    if (value.is_number_integer()) {
        // An unsigned value above the qint64 maximum would come out negative after the conversion,
        // so it is dropped first.
        if (value.is_number_unsigned()
            && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!std::isfinite(v) || std::fabs(v) > kLargestAmount)
            return std::nullopt;
        return static_cast<qint64>(std::trunc(v));
    }
    if (value.is_string()) {
        // Fifteen digits at most keep toLongLong clear of overflow. The text "12.7" does not match
        // and gives nothing, although the JSON number 12.7 gives 12.
        static const QRegularExpression digits(QStringLiteral("^-?[0-9]{1,15}$"));
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
        if (digits.match(text).hasMatch())
            return text.toLongLong();
    }
    return std::nullopt;
}

QString text_of(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>()).trimmed();
    if (value.is_number())
        return QString::fromStdString(value.dump());
    return QString();
}

QString group_thousands(qint64 value)
{
    const QString digits = QString::number(value);
    QString out;
    out.reserve(digits.size() + digits.size() / 3);
    for (int i = 0; i < digits.size(); ++i) {
        // The difference is the number of characters still to write: for 1234567 a space goes in
        // at i = 1 (6 left) and i = 4 (3 left). Checking the previous character keeps a space from
        // following the minus sign, so -123456 gives "-123 456".
        if (i > 0 && (digits.size() - i) % 3 == 0 && digits.at(i - 1).isDigit())
            out += QLatin1Char(' ');
        out += digits.at(i);
    }
    return out;
}

QString format_card_price(const Json &value)
{
    const std::optional<double> v = number_of(value);
    if (!v || std::fabs(*v) > kLargestAmount)
        return QStringLiteral("-");
    return signed_grouped(static_cast<qint64>(std::trunc(*v))) + QStringLiteral(" ₽");
}

QString format_money(const Json &value)
{
    const std::optional<double> v = number_of(value);
    // The limit is divided by 100 because the amount is multiplied by 100 next, and the cents must
    // stay within kLargestAmount.
    if (!v || std::fabs(*v) > kLargestAmount / 100)
        return QStringLiteral("-");
    const qint64 cents = std::llround(*v * 100);
    const qint64 whole = (cents < 0 ? -cents : cents) / 100;
    const qint64 rest = (cents < 0 ? -cents : cents) % 100;
    // The sign comes from the cents, not from the whole part: -0.5 is -50 cents, whole 0 and rest
    // 50, and still shows as "-0.50 ₽".
    QString out = (cents < 0 ? QStringLiteral("-") : QString()) + group_thousands(whole);
    if (rest != 0)
        out += QStringLiteral(".%1").arg(rest, 2, 10, QLatin1Char('0'));
    return out + QStringLiteral(" ₽");
}

QString format_date(const Json &value, bool with_time)
{
    const QString text
        = value.is_string() ? QString::fromStdString(value.get<std::string>()).trimmed() : text_of(value);
    if (text.isEmpty())
        return QStringLiteral("-");
    // Ten characters is the length of a bare "2024-05-01". It is shown as "01.05.2024" even when
    // with_time is set, so no midnight is invented for it.
    if (text.size() == 10) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (date.isValid())
            return date.toString(QStringLiteral("dd.MM.yyyy"));
    }
    QDateTime moment = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!moment.isValid()) {
        // Fractions finer than milliseconds: only minutes are shown anyway.
        static const QRegularExpression fraction(QStringLiteral("(T\\d{2}:\\d{2}:\\d{2})\\.\\d+"));
        // Just the fraction is cut and the offset behind it stays: "2024-05-01T10:20:30.1234567Z"
        // becomes "2024-05-01T10:20:30Z".
        QString shorter = text;
        shorter.replace(fraction, QStringLiteral("\\1"));
        moment = QDateTime::fromString(shorter, Qt::ISODate);
    }
    if (!moment.isValid())
        return text;
    return moment.toString(with_time ? QStringLiteral("dd.MM.yyyy HH:mm") : QStringLiteral("dd.MM.yyyy"));
}

QStringList parse_terms(const QString &raw)
{
    const QString text = raw.trimmed();
    QStringList terms;
    int i = 0;
    const int n = int(text.size());
    while (i < n) {
        if (text.at(i).isSpace()) {
            ++i;
            continue;
        }
        if (text.at(i) == QLatin1Char('"')) {
            const int close = int(text.indexOf(QLatin1Char('"'), i + 2));
            if (close > 0) {
                const QString phrase = text.mid(i + 1, close - i - 1).trimmed();
                if (!phrase.isEmpty())
                    terms << phrase;
                i = close + 1;
                continue;
            }
        }
        // A quote that is never closed also ends up here and stays in the word: "red car with just
        // the opening quote gives two terms, the first still carrying the quote. A quote in the
        // middle of a word does not start a phrase either.
        int end = i;
        while (end < n && !text.at(end).isSpace())
            ++end;
        terms << text.mid(i, end - i);
        i = end;
    }
    return terms;
}

QStringList parse_values(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

std::optional<qint64> parse_price(const QString &text, const QString &field)
{
    if (without_spaces(text.trimmed()).isEmpty())
        return std::nullopt;
    const std::optional<double> v = number_from_text(text);
    // The upper limit also keeps the cast below within qint64. "1 500,90" passes and is cut to
    // 1500.
    if (!v || *v < 0 || *v > 1e15)
        throw FilterValueError(QStringLiteral("Цена «%1» указана неверно: %2").arg(field, text.trimmed()));
    return static_cast<qint64>(std::trunc(*v));
}

QString start_of_day(const QDate &date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("T00:00:00");
}

QString end_of_day(const QDate &date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("T23:59:59");
}

bool is_web_address(const QString &address)
{
    // StrictMode makes QUrl reject a malformed address instead of repairing it.
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

QString name_from_content_disposition(const QByteArray &header)
{
    const QString name = content_disposition_filename(header);
    return name.isEmpty() ? QString() : sanitize_filename(name);
}

QString name_from_address(const QString &raw)
{
    const QString address = raw.trimmed();
    const QUrl url(address);
    if (const QString named = query_file_name(url); !named.isEmpty())
        return sanitize_filename(named);
    // The path as written: QUrl would decode "%2F" into a slash.
    QString path
        = address.left(address.indexOf(QLatin1Char('#')) < 0 ? address.size() : address.indexOf(QLatin1Char('#')));
    if (const qsizetype q = path.indexOf(QLatin1Char('?')); q >= 0)
        path.truncate(q);
    if (const qsizetype scheme = path.indexOf(QLatin1String("://")); scheme >= 0) {
        const qsizetype slash = path.indexOf(QLatin1Char('/'), scheme + 3);
        path = slash < 0 ? QString() : path.mid(slash);
    } else {
        path = url.path(QUrl::FullyEncoded);
    }
    if (path.isEmpty())
        return QString();
    return sanitize_filename(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
}

} // namespace vy::purchase_search
