#pragma once

// Which organisation, user and backend server a local database file belongs
// to, kept in the file's meta table.

#include "storage/engine.h"
#include "storage/meta.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace vy {

struct BindingInfo {
    std::optional<QString> bound_org_id;
    std::optional<QString> bound_user_id;
    std::optional<QString> bound_server;
    std::optional<QString> bound_at;
    std::optional<QString> db_guid;

    // Missing keys give nothing.
    static BindingInfo from_meta(const MetaMap &meta);
    // The non-empty fields under their key names.
    QVariantMap as_dict() const;

    bool operator==(const BindingInfo &) const = default;
};

// The binding recorded in a SQLite file, read without opening it as a
// workspace; a missing or unreadable file gives an empty record.
BindingInfo load_binding_from_path(const QString &db_path);

// Records the binding in one transaction, keeping the database's db_guid (or
// giving it one), and returns what was written. The ids are stored as text;
// the server is normalised first, and an empty or invalid address throws
// BackendConfigurationError before anything is written. Database failures
// throw db::DbError.
BindingInfo save_binding(
    const db::EnginePtr &engine, const QVariant &org_id, const QVariant &user_id, const QString &server);

// Removes the four bound_* keys in one transaction; db_guid stays.
void clear_binding(const db::EnginePtr &engine);

// True when the record's organisation and user equal the given ids as text and
// its server equals the given one after normalisation. A record without a
// binding, or a server that cannot be normalised, never matches.
bool binding_matches(const BindingInfo &meta, const QVariant &org_id, const QVariant &user_id, const QString &server);

} // namespace vy
