/*
 * Converts between the meta table's key and value pairs and a BindingInfo, and compares such a
 * record with a signed-in identity. Ids pass through the same text conversion when saved and when
 * compared, and the server through the same normalisation, so equal inputs give equal text. Writes
 * go through one session and are committed at the end.
 */
#include "app/db_binding.h"

#include "storage/session.h"
#include "modules/core/backend_config.h"

#include <QDateTime>
#include <QTimeZone>
#include <chrono>

namespace vy {

namespace {

std::optional<QString> meta_value(const MetaMap &meta, const QString &key)
{
    const auto it = meta.constFind(key);
    // Keeps a missing key apart from a key stored with empty text, which comes back as an empty
    // string.
    if (it == meta.constEnd())
        return std::nullopt;
    return *it;
}

// UTC now as ISO 8601 without offset, to the microsecond.
QString utc_now_iso()
{
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const qint64 us = now.time_since_epoch().count();
    // QDateTime holds only milliseconds, so it supplies the part down to the second and the
    // fraction is taken from the microsecond count. A count ending in 000042 gives ".000042",
    // padded to six digits.
    const qint64 ms = us / 1000;
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))
        + QStringLiteral(".%1").arg(us % 1000000, 6, 10, QLatin1Char('0'));
}

QString id_text(const QVariant &id)
{
    // A null id becomes empty text; the number 42 becomes "42".
    return id.isNull() ? QString() : id.toString();
}

} // namespace

BindingInfo BindingInfo::from_meta(const MetaMap &meta)
{
    BindingInfo info;
    info.bound_org_id = meta_value(meta, META_BOUND_ORG_ID);
    info.bound_user_id = meta_value(meta, META_BOUND_USER_ID);
    info.bound_server = meta_value(meta, META_BOUND_SERVER);
    info.bound_at = meta_value(meta, META_BOUND_AT);
    info.db_guid = meta_value(meta, META_DB_GUID);
    return info;
}

QVariantMap BindingInfo::as_dict() const
{
    QVariantMap out;
    const auto put = [&out](const QString &key, const std::optional<QString> &value) {
        // Missing and empty fields are both left out, so the map cannot tell them apart.
        if (value && !value->isEmpty())
            out.insert(key, *value);
    };
    put(META_BOUND_ORG_ID, bound_org_id);
    put(META_BOUND_USER_ID, bound_user_id);
    put(META_BOUND_SERVER, bound_server);
    put(META_BOUND_AT, bound_at);
    put(META_DB_GUID, db_guid);
    return out;
}

BindingInfo load_binding_from_path(const QString &db_path)
{
    return BindingInfo::from_meta(load_meta_from_path(db_path));
}

BindingInfo save_binding(
    const db::EnginePtr &engine, const QVariant &org_id, const QVariant &user_id, const QString &server)
{
    // Done before the session is opened, because it throws on an address it cannot normalise.
    const QString normalized = normalize_backend_base_url(server);
    const QString bound_at = utc_now_iso();

    db::Session session(engine);
    ensure_meta_table_exists(session);
    // A stored but empty guid counts as none and is replaced; a non-empty one is written back
    // unchanged, so binding again keeps the file's identity.
    QString guid = get_meta(session, META_DB_GUID).value_or(QString());
    if (guid.isEmpty())
        guid = new_db_guid();
    BindingInfo info;
    info.bound_org_id = id_text(org_id);
    info.bound_user_id = id_text(user_id);
    info.bound_server = normalized;
    info.bound_at = bound_at;
    info.db_guid = guid;
    set_meta(session, META_BOUND_ORG_ID, *info.bound_org_id);
    set_meta(session, META_BOUND_USER_ID, *info.bound_user_id);
    set_meta(session, META_BOUND_SERVER, normalized);
    set_meta(session, META_BOUND_AT, bound_at);
    set_meta(session, META_DB_GUID, guid);
    session.commit();
    return info;
}

void clear_binding(const db::EnginePtr &engine)
{
    db::Session session(engine);
    reset_binding(session);
    session.commit();
}

bool binding_matches(const BindingInfo &meta, const QVariant &org_id, const QVariant &user_id, const QString &server)
{
    // All three must be present before they are dereferenced below; bound_at and db_guid play no
    // part in the match.
    if (!meta.bound_org_id || !meta.bound_user_id || !meta.bound_server)
        return false;
    if (*meta.bound_org_id != id_text(org_id) || *meta.bound_user_id != id_text(user_id))
        return false;
    try {
        // Only the given address is normalised here; the stored one is compared as it is, relying
        // on save_binding having normalised it.
        return *meta.bound_server == normalize_backend_base_url(server);
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace vy
