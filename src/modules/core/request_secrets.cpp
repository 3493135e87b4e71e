/*
 * Finds the secret values a request carries and replaces them in other texts, by value or by field
 * name. secret_values_of gathers them from headers, query, body and multipart parts; a
 * SecretScrubber built from such a list joins them into one regular expression that also matches
 * their encoded spellings, and scrub puts the placeholder over the matches. mask_secret_members
 * and mask_secret_pairs need no list and go by name. The six name parts stand both in
 * is_secret_name and in the pattern of mask_secret_pairs, so a new one has to be added in both
 * places.
 */
#include "modules/core/request_secrets.h"

#include <QUrlQuery>
#include <algorithm>
#include <array>

namespace vy::http {

namespace {

using Json = nlohmann::ordered_json;

void add_value(QStringList &out, const QString &value)
{
    if (!value.isEmpty() && !out.contains(value))
        out.append(value);
}

// Every text and number under a secret name, at any depth.
void collect_json(const Json &value, bool secret, QStringList &out)
{
    if (value.is_object()) {
        // The flag passes down to everything nested under a secret name: {"token": {"value":
        // "abc"}} yields "abc" although "value" itself is no secret name.
        for (auto it = value.begin(); it != value.end(); ++it)
            collect_json(it.value(), secret || is_secret_name(QString::fromStdString(it.key())), out);
    } else if (value.is_array()) {
        for (const Json &item : value)
            collect_json(item, secret, out);
    } else if (secret && value.is_string()) {
        add_value(out, QString::fromStdString(value.get<std::string>()));
    } else if (secret && value.is_number()) {
        add_value(out, QString::fromStdString(value.dump()));
    }
}

void collect_pairs(const QList<std::pair<QString, QString>> &pairs, QStringList &out)
{
    for (const auto &[name, value] : pairs) {
        if (is_secret_name(name))
            add_value(out, value);
    }
}

void collect_body(const RequestOptions &request, QStringList &out)
{
    if (!request.body || request.body->isEmpty())
        return;
    const QByteArray &body = *request.body;
    // Most bodies name no secret at all; a large one (a pushed project state)
    // is then not parsed a second time.
    if (!is_secret_name(QString::fromLatin1(body)))
        return;
    if (request.content_type.contains("x-www-form-urlencoded")) {
        // A form body writes a blank as "+", which QUrlQuery leaves alone. Replacing it before
        // decoding keeps a real plus, sent as "%2B", intact.
        QByteArray spaced = body;
        spaced.replace('+', ' ');
        collect_pairs(QUrlQuery(QString::fromUtf8(spaced)).queryItems(QUrl::FullyDecoded), out);
        return;
    }
    // With exceptions switched off, a body that is not JSON gives a discarded value and adds no
    // secrets.
    const Json parsed = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (!parsed.is_discarded())
        collect_json(parsed, false, out);
}

// A hex digit in either letter case.
QString hex_digit_pattern(int digit)
{
    const QChar upper = QLatin1Char("0123456789ABCDEF"[digit]);
    if (digit < 10)
        return upper;
    return QStringLiteral("[") + upper + upper.toLower() + QStringLiteral("]");
}

QString hex_pattern(uint value, int digits)
{
    // Goes from the highest digit to the lowest: 0x2F with two digits gives "2[Ff]".
    QString out;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hex_digit_pattern(int((value >> shift) & 0xF));
    return out;
}

// One character (a code point: one or two UTF-16 units) in every way an
// answer may write it.
QString character_pattern(const QString &piece)
{
    QStringList ways { QRegularExpression::escape(piece) };

    // Works on the UTF-8 bytes, so U+0444 (bytes D1 84) becomes "%[Dd]1%84".
    QString percent;
    for (const char byte : piece.toUtf8())
        percent += QLatin1Char('%') + hex_pattern(uint(uchar(byte)), 2);
    ways << percent;

    QString json_escape;
    for (const QChar unit : piece)
        json_escape += QStringLiteral("\\\\u") + hex_pattern(unit.unicode(), 4);
    ways << json_escape;

    // References name the whole code point, so a surrogate pair is joined first. U+0444 is matched
    // as "&#0*1092;" or "&#[xX]0*444;", where "0*" takes up leading zeros.
    const uint code = piece.size() == 2 ? QChar::surrogateToUcs4(piece.at(0), piece.at(1)) : piece.at(0).unicode();
    const int hex_digits = int(QString::number(code, 16).size());
    ways << QStringLiteral("&#0*%1;").arg(code)
         << QStringLiteral("&#[xX]0*") + hex_pattern(code, hex_digits) + QLatin1Char(';');

    // The second members are regular expressions, not plain texts: a backslash to be matched is
    // doubled, and the plus that may stand for a blank is escaped.
    static const std::array<std::pair<QChar, const char *>, 13> named { {
        { QLatin1Char('"'), R"(\\"|&quot;)" },
        { QLatin1Char('\\'), R"(\\\\)" },
        { QLatin1Char('/'), R"(\\/)" },
        { QLatin1Char('\b'), R"(\\b)" },
        { QLatin1Char('\f'), R"(\\f)" },
        { QLatin1Char('\n'), R"(\\n)" },
        { QLatin1Char('\r'), R"(\\r)" },
        { QLatin1Char('\t'), R"(\\t)" },
        { QLatin1Char('&'), R"(&amp;)" },
        { QLatin1Char('<'), R"(&lt;)" },
        { QLatin1Char('>'), R"(&gt;)" },
        { QLatin1Char('\''), R"(&apos;)" },
        { QLatin1Char(' '), R"(\+)" },
    } };
    if (piece.size() == 1) {
        for (const auto &[c, way] : named) {
            if (c == piece.at(0))
                ways << QString::fromLatin1(way);
        }
    }
    return QStringLiteral("(?:") + ways.join(QLatin1Char('|')) + QLatin1Char(')');
}

QString secret_pattern(const QString &secret)
{
    QString out;
    for (qsizetype i = 0; i < secret.size(); ++i) {
        // A surrogate pair must stay together, since neither half has a UTF-8 form or a character
        // reference of its own. A lone surrogate goes through as a single unit.
        const bool pair = secret.at(i).isHighSurrogate() && i + 1 < secret.size() && secret.at(i + 1).isLowSurrogate();
        out += character_pattern(secret.mid(i, pair ? 2 : 1));
        if (pair)
            ++i;
    }
    return out;
}

} // namespace

bool is_secret_name(QStringView name)
{
    static const std::array<QLatin1String, 6> parts { QLatin1String("password"), QLatin1String("passwd"),
        QLatin1String("token"), QLatin1String("secret"), QLatin1String("authorization"), QLatin1String("cookie") };
    // A substring test, which is why collect_body can also run it over a whole body to see whether
    // parsing is worthwhile.
    return std::any_of(
        parts.begin(), parts.end(), [&](QLatin1String part) { return name.contains(part, Qt::CaseInsensitive); });
}

QStringList secret_values_of(const RequestOptions &request)
{
    QStringList out;
    for (const Header &header : request.headers) {
        const QString value = QString::fromUtf8(header.value).trimmed();
        const bool credential = header.name.compare("Authorization", Qt::CaseInsensitive) == 0
            || header.name.compare("Proxy-Authorization", Qt::CaseInsensitive) == 0;
        if (credential) {
            // "Bearer <token>": the token is the secret; the scheme word is not.
            const qsizetype blank = value.indexOf(QLatin1Char(' '));
            // For "Bearer abc" the blank is at 6 and "abc" is kept; a value without a blank counts
            // as the secret in full.
            add_value(out, blank < 0 ? value : value.mid(blank + 1).trimmed());
        } else if (is_secret_name(QString::fromLatin1(header.name))) {
            add_value(out, value);
        }
    }
    collect_pairs(QList<std::pair<QString, QString>>(request.query.begin(), request.query.end()), out);
    collect_body(request, out);
    for (const MimePart &part : request.multipart) {
        // Parts that refer to a file are passed over; the rest carry their value in data.
        if (part.file_path.isEmpty() && is_secret_name(QString::fromUtf8(part.name)))
            add_value(out, QString::fromUtf8(part.data));
    }
    return out;
}

void mask_secret_members(Json &value)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The whole value is overwritten, even an object or array, so there is nothing left to
            // descend into.
            if (is_secret_name(QString::fromStdString(it.key())))
                it.value() = SECRET_PLACEHOLDER.toStdString();
            else
                mask_secret_members(it.value());
        }
    } else if (value.is_array()) {
        for (Json &item : value)
            mask_secret_members(item);
    }
}

QString mask_secret_pairs(QString text)
{
    // Groups 1 and 2 hold the name and the separator with its quotes, and are put back; group 3,
    // the value, is dropped. "access_token=abc&x=1" becomes "access_token=***&x=1".
    static const QRegularExpression pair(
        QStringLiteral(
            R"(([A-Za-z0-9_\-]*(?:password|passwd|token|secret|authorization|cookie)[A-Za-z0-9_\-]*)("?\s*[:=]\s*"?)([^"\s&,;}]+))"),
        QRegularExpression::CaseInsensitiveOption);
    text.replace(pair, QStringLiteral("\\1\\2") + SECRET_PLACEHOLDER);
    return text;
}

SecretScrubber::SecretScrubber(const QStringList &secrets)
{
    QStringList wanted;
    for (const QString &secret : secrets)
        add_value(wanted, secret);
    // The longest first, so that a secret holding another goes whole.
    std::stable_sort(
        wanted.begin(), wanted.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    QStringList patterns;
    for (const QString &secret : wanted)
        patterns << secret_pattern(secret);
    // With no secrets the pattern stays empty, which is what empty() tests. Both scrub methods
    // return early then, because an empty expression would match at every position and scatter
    // placeholders through the text.
    if (!patterns.isEmpty())
        m_pattern.setPattern(patterns.join(QLatin1Char('|')));
}

QString SecretScrubber::scrub(const QString &text) const
{
    if (empty() || text.isEmpty())
        return text;
    QString out = text;
    out.replace(m_pattern, SECRET_PLACEHOLDER);
    return out;
}

void SecretScrubber::scrub(Json &value) const
{
    if (empty())
        return;
    if (value.is_object()) {
        // Keys cannot be changed in place, so the object is rebuilt in its old order. Two keys
        // that scrub to the same text end as one member with the later value.
        Json cleaned = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            Json member = std::move(it.value());
            scrub(member);
            cleaned[scrub(QString::fromStdString(it.key())).toStdString()] = std::move(member);
        }
        // Assigned after the loop, since the iterator still walks the old object until then.
        value = std::move(cleaned);
    } else if (value.is_array()) {
        for (Json &item : value)
            scrub(item);
    } else if (value.is_string()) {
        value = scrub(QString::fromStdString(value.get<std::string>())).toStdString();
    }
}

} // namespace vy::http
