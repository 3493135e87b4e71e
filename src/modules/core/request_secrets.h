#pragma once

// What of a request and its answer may reach the log. A request's secrets
// (a password in its body, the bearer token in its header) come back in
// validation answers under keys of any name ("input": "…"), inside longer
// texts, JSON-escaped or percent-encoded; so an answer is cleaned by the
// values its request carried, not only by the names of its keys.

#include "modules/core/http_transport.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <nlohmann/json.hpp>

namespace vy::http {

// The text that stands in for a removed secret.
inline const QString SECRET_PLACEHOLDER = QStringLiteral("***");

// Whether a JSON key, form or query field or header names a secret (password,
// passwd, token, secret, authorization, cookie; any letter case, any prefix or
// suffix: "refresh_token", "X-Admin-Token").
bool is_secret_name(QStringView name);

// The secret values a request carries: the credential of its Authorization and
// Proxy-Authorization headers, the value of every header named as a secret,
// and every value under a secret name in its JSON, form or multipart body and
// in its query. Empty values are left out.
QStringList secret_values_of(const RequestOptions &request);

// Replaces the values under secret names, at any depth, with the placeholder.
void mask_secret_members(nlohmann::ordered_json &value);
// The same for "name=value" and "name": "value" pairs in a text that is not
// JSON (a form answer, JSON broken off midway).
QString mask_secret_pairs(QString text);

// Removes given secret values from texts: each occurrence, also inside a
// longer text and also when any of its characters is written JSON-escaped
// ("\"", "\u0444"), percent-encoded in UTF-8 (either hex case, "+" for a
// blank) or as an HTML character reference, becomes the placeholder.
class SecretScrubber {
public:
    explicit SecretScrubber(const QStringList &secrets);

    bool empty() const { return m_pattern.pattern().isEmpty(); }

    QString scrub(const QString &text) const;
    // Every text and key of a JSON value, at any depth.
    void scrub(nlohmann::ordered_json &value) const;

private:
    QRegularExpression m_pattern;
};

} // namespace vy::http
