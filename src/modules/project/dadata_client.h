#pragma once

// The one client of the DaData company-data service: a findById/party request
// by taxpayer number, from which the project fields take a customer's city.
// It is asked only when the DADATA_TOKEN variable holds a key; the key goes
// into the request header and nowhere else (never into a log line).

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

namespace vy {

inline const QString DADATA_DEFAULT_URL
    = QStringLiteral("https://suggestions.dadata.ru/suggestions/api/4_1/rs/findById/party");

struct DadataSettings {
    QString url; // the full address the request is posted to
    QByteArray token; // secret

    // DADATA_TOKEN (trimmed) and DADATA_URL (trimmed; the service's own
    // address when unset or empty). Nothing when the token is unset or empty,
    // or holds characters a header cannot carry (then a warning says so,
    // without the value).
    static std::optional<DadataSettings> from_environment();
};

class DadataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DadataClient {
public:
    // Limit for the connection and for each wait for the answer's bytes.
    static constexpr double TIMEOUT_SECONDS = 5.0;
    // The whole lookup, however its answer trickles in.
    static constexpr double TOTAL_TIMEOUT_SECONDS = 20.0;

    explicit DadataClient(DadataSettings settings);

    // POSTs {"query": inn} with "Authorization: Token ...". Certificates are
    // always verified; plain http is spoken only to a loopback address (a
    // local stand-in), never to another host. Throws DadataError when no
    // answer arrives, the status is outside 200-299, or the answer is not a
    // JSON object.
    QJsonObject find_party(const QString &inn) const;

private:
    DadataSettings m_settings;
};

// For each element of the answer's "suggestions", in order, the first
// non-empty of data.address.data.city, .settlement, data.address.value,
// data.address.data.city_with_type and .settlement_with_type; elements
// without one add nothing.
QStringList party_city_candidates(const QJsonObject &answer);

} // namespace vy
