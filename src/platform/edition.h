#pragma once

#include <QString>

#include <stdexcept>

namespace vy {

// Which edition runs is fixed once per process from VY_EDITION; everything that
// differs between the editions asks here, nobody else reads the variable.
class Edition {
public:
    static inline const QString SINGLE = QStringLiteral("single");
    static inline const QString MULTI = QStringLiteral("multi");

    // The normalised edition of this run: "multi" or "single".
    static QString current();
};

QString get_edition();

// Normalises a raw VY_EDITION value (absent, blank or unknown gives "multi").
QString normalize_edition(const QString *raw);

// Build information, computed on first use and never changed afterwards.
const QString &BUILD_FLAVOR();
const QString &BUILD_LABEL_RU();
const QString &BUILD_TITLE();
inline const QString CLIENT_VERSION = QStringLiteral("1.0.4");

// Feature flags.
inline constexpr bool ENABLE_DB_BINDING_UI = false;
bool ENABLE_ORG_STORAGE_UI();

// What the user reads when the local edition refuses an online-only feature
// (an information box titled MULTI_ONLY_TITLE).
inline const QString MULTI_ONLY_TITLE = QStringLiteral("Недоступно");
inline const QString MULTI_ONLY_TEXT = QStringLiteral("Функция доступна только в Multi версии");

// Raised when the local edition is asked for an online-only feature.
class FeatureUnavailableInSingle : public std::runtime_error {
public:
    explicit FeatureUnavailableInSingle(const QString &feature);
    const QString &feature() const { return m_feature; }

private:
    QString m_feature;
};

} // namespace vy
