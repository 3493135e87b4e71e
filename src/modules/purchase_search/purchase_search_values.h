#pragma once

// How the procurement search reads what the user types and what the server
// sends, and how it writes money, dates and file names. Money is written by
// hand with plain spaces and a point, never through QLocale, whose
// separators (no-break spaces, a comma) differ from the cards' own.

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace vy::purchase_search {

using Json = nlohmann::ordered_json;

// A filter field whose text cannot go into a request; the text is the user's.
class FilterValueError : public std::runtime_error {
public:
    explicit FilterValueError(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// A JSON number, or a text with spaces (also no-break and narrow no-break
// ones) and a decimal comma; nothing for anything else or a non-finite value.
std::optional<double> number_of(const Json &value);
// A whole number: a JSON integer, a finite JSON number cut toward zero, or a
// text of digits; nothing otherwise.
std::optional<qint64> whole_of(const Json &value);
// A text value trimmed, a number as written; empty for anything else.
QString text_of(const Json &value);

// 1234567 → "1 234 567".
QString group_thousands(qint64 value);
// A card's price cut to whole roubles: "1 234 567 ₽"; "-" when not a number.
QString format_card_price(const Json &value);
// Two decimals, ".00" dropped: "1 500 ₽", "1 234.50 ₽"; "-" when not a number.
QString format_money(const Json &value);
// An ISO 8601 date or date-time shown in the offset it carries ("Z" is UTC):
// "dd.MM.yyyy", with time "dd.MM.yyyy HH:mm"; "-" when empty; an unreadable
// value unchanged.
QString format_date(const Json &value, bool with_time);

// Keywords: blank-separated words and phrases in double quotes.
QStringList parse_terms(const QString &text);
// Taxpayer numbers and region ids: split at commas, semicolons and blanks.
QStringList parse_values(const QString &text);
// A price field: nothing when empty; spaces dropped, a comma read as the
// point, cut toward zero. Raises FilterValueError naming `field` otherwise.
std::optional<qint64> parse_price(const QString &text, const QString &field);

// "YYYY-MM-DDT00:00:00" and "YYYY-MM-DDT23:59:59".
QString start_of_day(const QDate &date);
QString end_of_day(const QDate &date);

// An absolute http or https address with a host.
bool is_web_address(const QString &address);

// The cleaned name of the first non-empty filename= of a Content-Disposition
// value (filename*= is not read); empty when none.
QString name_from_content_disposition(const QByteArray &header);
// The cleaned name of the first non-empty query value of filename, file,
// name, originalname and title, else of the path's last segment as written
// (escapes kept); empty when the path is empty.
QString name_from_address(const QString &address);

} // namespace vy::purchase_search
