/*
 * Asks a company-data web service about one taxpayer number and lists the texts in its answer that
 * may name the company's city. from_environment() yields settings or nothing, and a DadataClient
 * built from them sends one POST per find_party() call. The answer comes back as a JSON object,
 * while a failed exchange or an unusable answer ends in a DadataError. party_city_candidates()
 * then works on that object alone, without a further request.
 */
#include "modules/project/dadata_client.h"

#include "log/log.h"
#include "modules/core/http_transport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>

namespace vy {

namespace {

// A token is sent as a header value: only printable ASCII without blanks, so
// it can never break the header block.
bool usable_token(const QByteArray &token)
{
    // Holds whether char is signed or not: a byte of 0x80 or more is negative and caught by the
    // first test, or large and caught by the second.
    for (const char c : token) {
        if (c <= 0x20 || c >= 0x7f)
            return false;
    }
    // The loop lets an empty token through, so it is refused here.
    return !token.isEmpty();
}

bool is_loopback_host(const QString &host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1")
        || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

// Plain http only towards this machine (a test stand-in); anything else must
// be https, so the key never crosses a network in clear text.
http::Protocols protocols_for(const QString &url)
{
    const QUrl u(url);
    // Both conditions must hold: http towards another host falls through to HttpsOnly.
    if (u.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 && is_loopback_host(u.host()))
        return http::Protocols::HttpAndHttps;
    return http::Protocols::HttpsOnly;
}

QString text_at(const QJsonObject &object, const char *key)
{
    // A missing key or a value that is not a string, such as null, gives an empty text, which the
    // candidate list skips.
    const QJsonValue v = object.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

} // namespace

std::optional<DadataSettings> DadataSettings::from_environment()
{
    const QByteArray token = qgetenv("DADATA_TOKEN").trimmed();
    if (token.isEmpty())
        return std::nullopt;
    if (!usable_token(token)) {
        VY_LOG_WARNING("DADATA_TOKEN содержит недопустимые символы; поиск города по ИНН отключён");
        return std::nullopt;
    }
    QString url = QString::fromUtf8(qgetenv("DADATA_URL")).trimmed();
    if (url.isEmpty())
        url = DADATA_DEFAULT_URL;
    return DadataSettings { url, token };
}

DadataClient::DadataClient(DadataSettings settings)
    : m_settings(std::move(settings))
{
}

QJsonObject DadataClient::find_party(const QString &inn) const
{
    http::ClientOptions options;
    options.timeout = http::TimeoutSet::all(TIMEOUT_SECONDS);
    // Set after all(), so that the whole exchange keeps its own longer limit.
    options.timeout.total = TOTAL_TIMEOUT_SECONDS;
    options.protocols = protocols_for(m_settings.url);
    options.max_connections = 1;
    http::HttpClient client(QString(), options);

    http::RequestOptions request;
    request.headers = {
        { "Authorization", "Token " + m_settings.token },
        { "Accept", "application/json" },
    };
    request.content_type = "application/json";
    // Built as JSON rather than joined as text, so quotes or backslashes in inn are escaped.
    request.body = QJsonDocument(QJsonObject { { QStringLiteral("query"), inn } }).toJson(QJsonDocument::Compact);

    http::Response response;
    try {
        response = client.send_url("POST", m_settings.url, request);
    } catch (const http::TransportError &e) {
        throw DadataError(e.message().toStdString());
    } catch (const http::InvalidHeader &e) {
        // A token with a line break or other unusable characters.
        throw DadataError(e.what());
    }
    // The status is tested before the body is parsed, so an error page is reported by its HTTP
    // code and not as bad JSON.
    if (response.status < 200 || response.status > 299)
        throw DadataError("HTTP " + std::to_string(response.status));
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(response.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw DadataError("the answer is not a JSON object");
    return doc.object();
}

QStringList party_city_candidates(const QJsonObject &answer)
{
    QStringList out;
    // Missing or wrongly typed levels turn into empty arrays and objects here, so an unexpected
    // answer gives no candidates instead of an error.
    const QJsonArray suggestions = answer.value(QLatin1String("suggestions")).toArray();
    for (const QJsonValue &item : suggestions) {
        const QJsonObject address
            = item.toObject().value(QLatin1String("data")).toObject().value(QLatin1String("address")).toObject();
        const QJsonObject data = address.value(QLatin1String("data")).toObject();
        // The order is the preference, and the break keeps one candidate per suggestion: with an
        // empty city and a filled settlement, the settlement is taken and the rest ignored.
        for (const QString &candidate : { text_at(data, "city"), text_at(data, "settlement"), text_at(address, "value"),
                 text_at(data, "city_with_type"), text_at(data, "settlement_with_type") }) {
            if (!candidate.isEmpty()) {
                out << candidate;
                break;
            }
        }
    }
    return out;
}

} // namespace vy
