#pragma once

// The contract side of a project's status change: a contract follows its
// project into and out of "Исполнение контракта". Both functions work in the
// caller's open session and never commit; the caller commits the contract
// change together with the status change, or not at all.

#include "storage/session.h"
#include "modules/contracts/contract_records.h"

#include <QDate>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace vy {

// The project values a contract copies.
struct ContractProjectFields {
    std::optional<qint64> id;
    std::optional<QString> number;
    std::optional<QString> name;
    std::optional<QString> customer_name;
    std::optional<QString> city;
    std::optional<QDate> contract_deadline;
    std::optional<QString> status;

    // From a project given as a map of its field names; missing or null
    // fields stay empty.
    static ContractProjectFields from_map(const QVariantMap &project);

    // From any record that gives its fields by name through get(name).
    template <typename Record> static ContractProjectFields from_record(const Record &project)
    {
        QVariantMap fields;
        for (const char *key : { "id", "number", "name", "customer_name", "city", "contract_deadline", "status" })
            fields.insert(QString::fromLatin1(key), project.get(QString::fromLatin1(key)));
        return from_map(fields);
    }
};

// Creates the project's contract (active, with the copied fields) or brings
// the copied fields of the existing one to the project's values; is_active of
// an existing contract is left as it is. Nothing (after a warning) for a
// project without an id. A database error is thrown; the caller's session is
// left as it was before the call and stays usable.
std::optional<Contract> upsert_from_project(db::Session &session, const ContractProjectFields &project);

// Sets is_active of the project's contract and moves its updated_at. Nothing
// for a project without an id (after a warning) or without a contract.
// Database errors are thrown as above.
std::optional<Contract> set_active_for_project(db::Session &session, std::optional<qint64> project_id, bool is_active);

} // namespace vy
