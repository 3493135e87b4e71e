/*
 * Chooses which of two fixed status sequences a project follows and answers questions built on
 * that choice. The procedure fields are reduced to one lower-cased text, status_flow tests it, and
 * the initial status and the available statuses are read from the flow it picks. Both sequences
 * are built once, at first use, and shared by reference.
 */
#include "modules/project/project_statuses.h"

namespace vy {

namespace status_helper {

const QStringList &AUCTION_STATUS_FLOW()
{
    static const QStringList flow {
        statuses::NEW,
        statuses::PREPARING_AUCTION,
        statuses::WON_SIGNING,
        statuses::CONTRACT_SIGNING,
        statuses::SUPPLIER_SIGNED,
        statuses::EXECUTING,
        statuses::ARCHIVED,
    };
    return flow;
}

const QStringList &QUOTATION_STATUS_FLOW()
{
    static const QStringList flow {
        statuses::QUOTATION_NEW,
        statuses::QUOTATION_SUBMITTED,
        statuses::WON_SIGNING,
        statuses::CONTRACT_SIGNING,
        statuses::SUPPLIER_SIGNED,
        statuses::EXECUTING,
        statuses::ARCHIVED,
    };
    return flow;
}

} // namespace status_helper

QString detect_tender_type(const ProcedureFields &subject)
{
    // The first non-empty field decides alone: a tender_type of "Аукцион" hides a regime that
    // mentions "котировок".
    for (const QString *text : { &subject.tender_type, &subject.regime, &subject.mode }) {
        if (!text->isEmpty())
            return text->toLower();
    }
    return QStringLiteral("");
}

bool is_auction(const ProcedureFields &subject)
{
    return detect_tender_type(subject).contains(u"аукцион");
}

bool is_quotation(const ProcedureFields &subject)
{
    const QString text = detect_tender_type(subject);
    return text.contains(u"котиров") || text.contains(u"request for quotations");
}

const QStringList &status_flow(const ProcedureFields *subject)
{
    // Only "котиров" picks the quotation flow; is_quotation's English
    // wording does not.
    if (subject && detect_tender_type(*subject).contains(u"котиров"))
        return status_helper::QUOTATION_STATUS_FLOW();
    return status_helper::AUCTION_STATUS_FLOW();
}

QStringList get_available_statuses(const ProcedureFields *subject)
{
    QStringList copy = status_flow(subject);
    copy.detach();
    return copy;
}

QString get_initial_status(const ProcedureFields *subject)
{
    // constFirst() needs a non-empty list, so each flow must keep at least one status, with the
    // starting one in first place.
    return status_flow(subject).constFirst();
}

QString get_status_label(const QString &status)
{
    return status.isEmpty() ? QStringLiteral("") : status;
}

QStringList iter_statuses()
{
    // The copy shares the static list's data until the first append detaches it, so the flow
    // itself stays unchanged. Seven statuses plus the two found only in the quotation flow give
    // nine.
    QStringList all = status_helper::AUCTION_STATUS_FLOW();
    for (const QString &s : status_helper::QUOTATION_STATUS_FLOW()) {
        if (!all.contains(s))
            all << s;
    }
    return all;
}

} // namespace vy
