#pragma once

// The one record every kind of workspace change travels in: a local write of
// a store, a database notification or a changed poll marker. The main window
// has this single input for all of them.
//
// A mask is a QVariantMap with the keys tables (QStringList, sorted), table,
// op, row_id (qlonglong), source, full_reload (bool) and raw_payload; a key
// that has no value holds a null QVariant.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace vy {

struct WorkspaceChangeMaskFields {
    QStringList tables {}; // sorted and without repeats in the mask
    std::optional<QString> table {};
    std::optional<QString> op {}; // upper-cased in the mask; empty counts as none
    std::optional<qint64> row_id {};
    QString source = QStringLiteral("notify");
    bool full_reload = false;
    std::optional<QString> raw_payload {};
};

QVariantMap build_workspace_change_mask(const WorkspaceChangeMaskFields &fields = {});

// The JSON object of a notification payload, or nothing: nothing for an empty
// text; a payload that is not JSON, or JSON that is not an object, is logged
// as a warning. Integers stay integers (qlonglong), other numbers are doubles.
std::optional<QVariantMap> parse_workspace_notify_payload(const std::optional<QString> &text);

// The mask of one message of the notify listener ({channel, payload, pid});
// any value that is not such a mapping is taken as the payload itself. A
// payload that cannot be read, or names a table outside the watched ones,
// asks for a full reload. Logs the message; never throws.
QVariantMap build_notify_change_mask(const QVariant &message);

// True when a payload's "schema" names a schema other than `schema`: the
// channel is one per database, so the triggers of every schema in it notify
// there, and another schema's row ids mean nothing here. A payload without a
// readable schema is not another schema's.
bool is_notify_of_other_schema(const QString &payload, const QString &schema);

} // namespace vy
