/*
 * Reads VY_EDITION once and derives the mode label, the title and the storage flag from that one
 * cached value. The statics are filled on first use, so changing the variable after that has no
 * effect.
 */
#include "platform/edition.h"

namespace vy {

QString normalize_edition(const QString *raw)
{
    if (raw == nullptr)
        return Edition::MULTI;
    // " Single " trims and lowers to "single"; a misspelling such as "singel" becomes multi
    // without an error.
    const QString value = raw->trimmed().toLower();
    return value == Edition::SINGLE ? Edition::SINGLE : Edition::MULTI;
}

const QString &BUILD_FLAVOR()
{
    static const QString flavor = [] {
        // Null stands for an unset variable; one set to blank text goes through the comparison and
        // also ends as multi.
        if (!qEnvironmentVariableIsSet("VY_EDITION"))
            return normalize_edition(nullptr);
        const QString raw = qEnvironmentVariable("VY_EDITION");
        return normalize_edition(&raw);
    }();
    return flavor;
}

const QString &BUILD_LABEL_RU()
{
    static const QString label = BUILD_FLAVOR() == Edition::SINGLE ? QStringLiteral("Локальный режим")
                                                                    : QStringLiteral("Серверный режим");
    return label;
}

const QString &BUILD_TITLE()
{
    static const QString title = QStringLiteral("Vornaly \u2014 ") + BUILD_LABEL_RU();
    return title;
}

bool ENABLE_ORG_STORAGE_UI()
{
    return BUILD_FLAVOR() == Edition::MULTI;
}

QString Edition::current()
{
    return BUILD_FLAVOR();
}

QString get_edition()
{
    return Edition::current();
}

FeatureUnavailableInSingle::FeatureUnavailableInSingle(const QString &feature)
    : std::runtime_error(QString("Feature '" + feature + "' is unavailable in Single edition").toStdString())
    , m_feature(feature)
{
}

} // namespace vy
