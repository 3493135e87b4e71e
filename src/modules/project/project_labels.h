#pragma once

// Short display labels of a project: a customer label of one or two words and
// a subject of two or three words, derived from the long official names by
// fixed word lists and patterns, and overridden per purchase number or per
// customer taxpayer number through the local settings.
//
// The label functions take a Project, any record with the same field names,
// or a QVariantMap with the same keys. Keys read: "number" (else
// "project_number"), "inn", "customer_name", "city", and for titles "name"
// (else "title", else "notice_name"); a key counts only when its value is
// non-null and not blank after trimming.

#include "modules/project/record_fields.h"

#include <QMap>
#include <QString>
#include <QVariantMap>
#include <utility>

namespace vy {

// The user's label overrides as the settings hold them at one moment. Code
// that labels many projects at once loads them once and passes them in; the
// forms without overrides read the settings on every call.
struct LabelOverrides {
    QMap<QString, QString> display_names_by_number; // trimmed number -> customer label
    QMap<QString, QString> subject_display_names_by_number; // trimmed number -> subject label
    QMap<QString, QString> aliases_by_inn; // digits of the taxpayer number -> alias
    bool replace_city_with_alias = false;

    static LabelOverrides load();

    QString display_name(const QString &number) const;
    QString subject_display_name(const QString &number) const;
    QString alias_for_inn(const QString &inn) const;
};

// The automatic short customer label ("" when none). The city hint names the
// city whose word forms are not informative in the customer's name.
QString infer_customer_namespace(const QString &customer_name, const QString &city_hint = QString());
// The automatic short subject of a purchase name ("" when none).
QString infer_subject_namespace(const QString &project_name);
// The last four of the number's digits (fewer when it has fewer); "" when it
// has none.
QString extract_purchase_tail(const QString &number);

// The map forms; the record forms below copy the fields and call these.
QString resolve_project_label_base(const QVariantMap &project, const LabelOverrides &overrides);
std::pair<QString, QString> sticker_label_parts(const QVariantMap &project, const LabelOverrides &overrides);
QString build_project_sticker_caption(const QVariantMap &project, const LabelOverrides &overrides);
QString build_project_list_row(const QVariantMap &project, const LabelOverrides &overrides);

namespace detail {

template <class T> QVariantMap label_fields(const T &subject)
{
    if constexpr (std::is_same_v<T, QVariantMap>) {
        return subject;
    } else {
        QVariantMap m;
        VY_RECORD_PUT(m, subject, number);
        VY_RECORD_PUT(m, subject, project_number);
        VY_RECORD_PUT(m, subject, inn);
        VY_RECORD_PUT(m, subject, customer_name);
        VY_RECORD_PUT(m, subject, city);
        VY_RECORD_PUT(m, subject, name);
        VY_RECORD_PUT(m, subject, title);
        VY_RECORD_PUT(m, subject, notice_name);
        return m;
    }
}

} // namespace detail

// The customer part of a project's short label: the manual label of the
// purchase number; else, when aliases replace the label, the alias of the
// taxpayer number; else the label inferred from the customer with the city as
// hint; else the city; else the label inferred from the title, else the title.
template <class T> QString resolve_project_label_base(const T &project, const LabelOverrides &overrides)
{
    return resolve_project_label_base(detail::label_fields(project), overrides);
}
template <class T> QString resolve_project_label_base(const T &project)
{
    return resolve_project_label_base(detail::label_fields(project), LabelOverrides::load());
}

// (label base, tail of the purchase number); the calendar draws them.
template <class T> std::pair<QString, QString> sticker_label_parts(const T &project, const LabelOverrides &overrides)
{
    return sticker_label_parts(detail::label_fields(project), overrides);
}
template <class T> std::pair<QString, QString> sticker_label_parts(const T &project)
{
    return sticker_label_parts(detail::label_fields(project), LabelOverrides::load());
}

// Base and tail joined by "_" when both exist, else whichever exists.
template <class T> QString build_project_sticker_caption(const T &project, const LabelOverrides &overrides)
{
    return build_project_sticker_caption(detail::label_fields(project), overrides);
}
template <class T> QString build_project_sticker_caption(const T &project)
{
    return build_project_sticker_caption(detail::label_fields(project), LabelOverrides::load());
}

// The number, the city, the label base (left out when it equals the city
// without regard to letter case) and the subject, the non-empty ones joined
// by " — ".
template <class T> QString build_project_list_row(const T &project, const LabelOverrides &overrides)
{
    return build_project_list_row(detail::label_fields(project), overrides);
}
template <class T> QString build_project_list_row(const T &project)
{
    return build_project_list_row(detail::label_fields(project), LabelOverrides::load());
}

} // namespace vy
