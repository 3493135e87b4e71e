#pragma once

// Reading a record's fields by name for the helpers that accept "a project, a
// task record or a dictionary with the same keys". A helper copies the fields
// it reads once, into a QVariantMap or into a struct of its own with a slot
// per field (cheaper where it runs per painted cell), and works on that copy
// only, so there is one implementation for every kind of subject. A field the
// record lacks is simply not copied and counts as absent.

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

// A yes/no field: absent when blank, else the value read as a flag.
inline std::optional<bool> flag(const QVariant &v)
{
    if (is_blank(v))
        return std::nullopt;
    return v.toBool();
}

// Sets a typed slot from a record's field: a QVariant slot takes the value as
// value() gives it, a flag slot reads it with flag().
template <class Source> void assign(QVariant &slot, const Source &source)
{
    slot = value(source);
}
template <class Source> void assign(std::optional<bool> &slot, const Source &source)
{
    slot = flag(value(source));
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

// Copies `subject.field` into the slot `target.field` (see record::assign)
// when the subject's type has such a member; the slot stays as it is when not.
#define VY_RECORD_TAKE(target, subject, field)                                                                         \
    do {                                                                                                               \
        if constexpr (requires { (subject).field; })                                                                   \
            ::vy::record::assign((target).field, (subject).field);                                                     \
    } while (false)
