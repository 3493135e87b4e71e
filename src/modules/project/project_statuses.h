#pragma once

// Project statuses, their two flows and the procedure-type tests that choose
// a project's flow. A status text is both the stored value and the label the
// user sees.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <type_traits>

namespace vy {

namespace statuses {
inline const QString NEW = QStringLiteral("Подать заявку");
inline const QString QUOTATION_NEW = QStringLiteral("Подать котировочную заявку");
inline const QString PREPARING_AUCTION = QStringLiteral("Подготовка к торгам");
inline const QString QUOTATION_SUBMITTED = QStringLiteral("Котировка подана");
inline const QString APPLICATION_SUBMITTED = QStringLiteral("Заявка подана");
inline const QString WAITING_RESULTS = QStringLiteral("Ожидание итогового протокола");
inline const QString WON_SIGNING = QStringLiteral("Победа в закупке");
inline const QString CONTRACT_SIGNING = QStringLiteral("Подписание контракта");
inline const QString SUPPLIER_SIGNED = QStringLiteral("Контракт подписан поставщиком");
inline const QString EXECUTING = QStringLiteral("Исполнение контракта");
inline const QString COMPLETED = QStringLiteral("Контракт исполнен");
inline const QString ARCHIVED = QStringLiteral("Архив");
} // namespace statuses

namespace status_helper {
// The two ordered flows of seven statuses; they share their last five.
const QStringList &AUCTION_STATUS_FLOW();
const QStringList &QUOTATION_STATUS_FLOW();
} // namespace status_helper

// The procedure-type fields a subject may carry. A project has only
// `tender_type`; a task record also `regime` and `mode`.
struct ProcedureFields {
    QString tender_type;
    QString regime;
    QString mode;
};

namespace detail {

inline QString field_text(const QString &v)
{
    return v;
}
inline QString field_text(const std::optional<QString> &v)
{
    return v.value_or(QString());
}
inline QString field_text(const QVariant &v)
{
    return v.isNull() ? QString() : v.toString();
}

} // namespace detail

// A record passed by reference (pointers go to the pointer forms below).
template <class T>
concept ProcedureSubject = !std::is_pointer_v<T> && !std::is_null_pointer_v<T>;

// The procedure-type fields of any record that has some of `tender_type`,
// `regime` and `mode` (QString, optional QString or QVariant); a field the
// record lacks counts as null.
template <ProcedureSubject T> ProcedureFields procedure_fields(const T &subject)
{
    if constexpr (std::is_same_v<T, ProcedureFields>) {
        return subject;
    } else {
        static_assert(requires { subject.tender_type; } || requires { subject.regime; } || requires { subject.mode; },
            "a procedure-type subject needs tender_type, regime or mode");
        ProcedureFields f;
        if constexpr (requires { subject.tender_type; })
            f.tender_type = detail::field_text(subject.tender_type);
        if constexpr (requires { subject.regime; })
            f.regime = detail::field_text(subject.regime);
        if constexpr (requires { subject.mode; })
            f.mode = detail::field_text(subject.mode);
        return f;
    }
}

// The first non-empty of tender_type, regime and mode, lower-cased (Unicode
// rules, Cyrillic included); "" when all are empty.
QString detect_tender_type(const ProcedureFields &subject);
bool is_auction(const ProcedureFields &subject);   // contains "аукцион"
bool is_quotation(const ProcedureFields &subject); // "котиров" or "request for quotations"

// The project's flow: the quotation flow when the procedure-type text
// contains "котиров", else the auction flow (also for no subject).
const QStringList &status_flow(const ProcedureFields *subject);
QStringList get_available_statuses(const ProcedureFields *subject); // a fresh copy of the flow
QString get_initial_status(const ProcedureFields *subject);         // NEW or QUOTATION_NEW

// The record forms: pass a record (or a pointer to one, null for no subject).
template <ProcedureSubject T> QString detect_tender_type(const T &subject)
{
    return detect_tender_type(procedure_fields(subject));
}
template <ProcedureSubject T> bool is_auction(const T &subject)
{
    return is_auction(procedure_fields(subject));
}
template <ProcedureSubject T> bool is_quotation(const T &subject)
{
    return is_quotation(procedure_fields(subject));
}
template <class T> QStringList get_available_statuses(const T *subject)
{
    if (!subject)
        return get_available_statuses(static_cast<const ProcedureFields *>(nullptr));
    const ProcedureFields f = procedure_fields(*subject);
    return get_available_statuses(&f);
}
template <ProcedureSubject T> QStringList get_available_statuses(const T &subject)
{
    return get_available_statuses(&subject);
}
template <class T> QString get_initial_status(const T *subject)
{
    if (!subject)
        return get_initial_status(static_cast<const ProcedureFields *>(nullptr));
    const ProcedureFields f = procedure_fields(*subject);
    return get_initial_status(&f);
}
template <ProcedureSubject T> QString get_initial_status(const T &subject)
{
    return get_initial_status(&subject);
}

// The label of a status: the text itself; "" for null or empty.
QString get_status_label(const QString &status);
// get_status_label of any record's `status`.
template <ProcedureSubject T> QString get_project_status_label(const T &project)
{
    return get_status_label(detail::field_text(project.status));
}

// The statuses of both flows without repeats: the auction flow, then
// QUOTATION_NEW and QUOTATION_SUBMITTED.
QStringList iter_statuses();

} // namespace vy
