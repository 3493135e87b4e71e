#pragma once

// The project fields that may be written from outside, and the one
// normalisation of raw project data into them. The form, the backend's
// purchase parser and the registry check all name the fields differently
// (record names, English keys, Russian labels from the notice, with or
// without a colon) and write values differently (blanks in amounts, rouble
// words, several date notations); every project create and update goes
// through build_db_payload so the store only ever sees typed values.
//
// The registry is constant; everything here may be called from any thread.

#include "modules/project/field_values.h"
#include "modules/project/money.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace vy {

struct Project;

// Value types of the fields; dtype_text gives each one's name ("str",
// "money", "int", "float", "date", "time", "datetime", "bool").
enum class DType { STR, MONEY, INT, FLOAT, DATE, TIME, DATETIME, BOOL };
QString dtype_text(DType dtype);
std::optional<DType> dtype_from_text(QStringView text);

struct FieldSpec {
    QString db_name; // the Project attribute
    DType dtype = DType::STR;
    QStringList aliases; // source keys accepted for the field, in order of preference
    std::function<QString(const QVariant &)> format; // display formatter; no field sets one
    QString ui_widget; // the project form's widget, or null
};

// The fields in registry order, their names, the field spec by name, the labels of
// the information window and the order of its rows (registry order with
// "inn" before "name").
const QList<FieldSpec> &REGISTRY();
const QStringList &ALLOWED_FIELDS();
const QHash<QString, FieldSpec> &SPEC_BY_NAME();
const QHash<QString, QString> &DISPLAY_LABELS();
const QStringList &DISPLAY_ORDER();

// One raw dictionary into registry fields: for each field the value under its
// own name, else the value picked by its aliases, read by the field's type;
// only fields with a non-empty result are kept. Strings are QString, money is
// plain decimal text (QString, "1234567.8"), dates QDate, date-times QDateTime
// with their offset (Qt::OffsetFromUTC), flags bool. When no city results, it
// is taken from the addresses, else from the company lookup by the taxpayer
// number. Never throws on a value: an unreadable one is left out.
//
// Raw keys are seen in QVariantMap order (sorted), which is the order the
// alias rules below mean by "raw keys in their order".
QVariantMap normalize_record(const QVariantMap &raw);
// The name the project store uses for normalize_record.
QVariantMap build_db_payload(const QVariantMap &raw);

// The typed value of one raw value, or a null QVariant; money as stored text.
QVariant normalize_value(DType dtype, const QVariant &value);

// The raw value for a field's aliases: the first alias that is a key with a
// non-empty value; else the first alias equal to a raw key once both are
// lower-cased and stripped of blanks and colons; else the first alias whose
// normal form lies inside a normalised raw key. A null QVariant when none.
QVariant _pick_value(const QVariantMap &raw, const QStringList &aliases);

// The display text of a field value: "-" for an empty one; money with two
// decimals and spaces between thousands ("1 234 567.80", "5 000"), dates as
// dd.mm.yyyy, date-times with their time and offset, flags "Да"/"Нет".
QString value_to_str(const QString &db_name, DType dtype, const QVariant &value);

// (label, text) for each field of DISPLAY_ORDER of the project.
QList<QPair<QString, QString>> iter_info_rows(const Project &project);

// The city named in a postal address, or nothing.
std::optional<QString> _extract_city_from_address(const QString &address);

// The customer's city from the company-data service by taxpayer number, or
// nothing. Asks only when DADATA_TOKEN is set and the number is one the
// service can find (10 or 12 digits); each number is asked at most once per
// process (at most 256 remembered, least recently used forgotten first), a
// failure included. Never throws.
std::optional<QString> _lookup_city_by_inn(const QString &inn);

} // namespace vy
