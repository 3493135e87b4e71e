#pragma once

// Reading a record's fields by name for the helpers that accept "a project, a
// task record or a dictionary with the same keys". A helper copies the fields
// it reads into a QVariantMap once and works on that map only, so there is one
// implementation for every kind of subject. A field the record lacks is simply
// not put into the map and counts as absent.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>
#include <type_traits>

namespace vy::record {

inline QVariant value(const QString &v)
{
    return v.isNull() ? QVariant() : QVariant(v);
}
inline QVariant value(const QVariant &v)
{
    return v;
}
inline QVariant value(const QDate &v)
{
    return v.isValid() ? QVariant(v) : QVariant();
}
inline QVariant value(const QDateTime &v)
{
    return v.isValid() ? QVariant(v) : QVariant();
}
template <class T>
requires std::is_arithmetic_v<T> QVariant value(T v)
{
    return QVariant::fromValue(v);
}
template <class T> QVariant value(const std::optional<T> &v)
{
    return v ? value(*v) : QVariant();
}

// True when the value is absent: null, invalid, or text that is blank after
// trimming.
inline bool is_blank(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return true;
    if (v.typeId() == QMetaType::QString)
        return v.toString().trimmed().isEmpty();
    return false;
}

// The trimmed text of the first key whose value is not blank; "" when none.
inline QString first_text(const QVariantMap &fields, std::initializer_list<const char *> keys)
{
    for (const char *k : keys) {
        const QVariant v = fields.value(QString::fromLatin1(k));
        if (!is_blank(v))
            return v.toString().trimmed();
    }
    return QString();
}

} // namespace vy::record

// Copies `subject.field` into `map` under the field's name when the subject's
// type has such a member. Only usable inside a template over the subject type.
#define VY_RECORD_PUT(map, subject, field)                                                                             \
    do {                                                                                                               \
        if constexpr (requires { (subject).field; })                                                                   \
            (map).insert(QStringLiteral(#field), ::vy::record::value((subject).field));                                \
    } while (false)
