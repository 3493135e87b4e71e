/*
 * Builds a contract's specification lines from its project's positions, fills in missing prices
 * later, and applies user edits and shipped totals with an audit trail.
 * get_or_build_spec_for_contract prefers stored lines and asks the backend only when there are
 * none or a price is missing. Building, line edits and manual totals lock the contract row, read
 * again under the lock, write and commit, so clients take turns. These functions commit the
 * session they are given, which also commits whatever the caller had pending in it. Shipment
 * statistics are summed from contract_shipment_facts at each read.
 */
#include "modules/contracts/contract_spec_service.h"

#include "log/log.h"
#include "modules/project/field_values.h"
#include "modules/project/money.h"
#include "modules/project/tz_data.h"

#include <QCryptographicHash>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace vy {

using Json = nlohmann::ordered_json;

namespace {

// Both texts are stored in source columns. A manual total is found again by its text, so changing
// that one would cut the existing rows off from update_manual_shipment_total.
const QString SOURCE_PROJECT_TZ = QStringLiteral("project_tz");
const QString SOURCE_MANUAL_TOTAL = QStringLiteral("manual_total");

QString from_std(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The member of an object, or null for a missing key and for a value that is
// not an object at all.
const Json &member(const Json &position, const char *key)
{
    // Static because a reference is returned: a local null would be gone before the caller could
    // look at it.
    static const Json none;
    if (!position.is_object())
        return none;
    const auto it = position.find(key);
    return it == position.end() ? none : *it;
}

// Blank text counts as empty, so " " is treated like a missing value; the number 0 and an empty
// array do not.
bool is_empty(const Json &value)
{
    return value.is_null() || (value.is_string() && from_std(value.get_ref<const std::string &>()).trimmed().isEmpty());
}

// Only a JSON number can be zero here; the text "0" is not.
bool is_zero(const Json &value)
{
    return value.is_number() && value.get<double>() == 0.0;
}

// `first` when set and not empty, else the first of `others` that is neither
// empty nor zero; null when none is.
const Json &pick(const Json &position, const char *first, std::initializer_list<const char *> others)
{
    // The first key is tested for emptiness alone, so its zero is kept: price 0 with unit_price 5
    // gives 0. With price blank, unit_price 0 and unitPrice 7, the zero is passed over and the
    // result is 7.
    const Json &head = member(position, first);
    if (!is_empty(head))
        return head;
    for (const char *key : others) {
        const Json &v = member(position, key);
        if (!is_empty(v) && !is_zero(v))
            return v;
    }
    static const Json none;
    return none;
}

// A price or total as money: numbers as they are, text by the money parser.
std::optional<Decimal> position_money(const Json &value)
{
    // Integers have their own branch ahead of the general one, because a large integer would lose
    // digits on its way through a double.
    if (value.is_number_integer())
        return Decimal::from_integer(value.get<qint64>());
    if (value.is_number())
        return Decimal::from_double(value.get<double>());
    if (value.is_string())
        return _to_money(from_std(value.get_ref<const std::string &>()));
    // Booleans, arrays, objects and null are no money.
    return std::nullopt;
}

// Drops NaN and the infinities, which a division or a conversion can yield, before they reach a
// column or a sum.
std::optional<double> finite(std::optional<double> value)
{
    return value && std::isfinite(*value) ? value : std::nullopt;
}

// The text of a name or unit: empty when absent or empty. Never a null
// QString, which the database would store as NULL (and the name may not be).
QString position_text(const Json &value)
{
    const QString text = value.is_null() ? QString() : value_text(value);
    return text.isNull() ? QStringLiteral("") : text;
}

QVariant bound(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant();
}

QVariant bound(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant();
}

// The order of the keys is their priority. Null and empty values are passed over, and a number is
// taken as its text, so an id of 7 gives "7".
std::optional<QString> first_text(const SpecUserContext &context, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QVariant v = context.value(QLatin1String(key));
        if (v.isNull())
            continue;
        const QString text = v.toString();
        if (!text.isEmpty())
            return text;
    }
    return std::nullopt;
}

std::optional<QDate> date_of(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    if (value.typeId() == QMetaType::QDate)
        return value.toDate();
    if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime().date();
    // A date may also come as text. The first ten characters are the ISO day, so text that goes on
    // with a time still reads; anything else gives nothing.
    const QDate d = QDate::fromString(value.toString().left(10), Qt::ISODate);
    return d.isValid() ? std::optional<QDate>(d) : std::nullopt;
}

// A stored or passed value read as a decimal number; nothing for null and
// for anything that does not read.
std::optional<Decimal> decimal_of(const QVariant &value)
{
    return read_money(value, MoneyText::Plain);
}

std::optional<Decimal> decimal_of(const std::optional<double> &value)
{
    return value ? Decimal::from_double(*value) : std::nullopt;
}

// Makes a blank name equal to no name and ignores outer spaces, so " Bolt " against a stored
// "Bolt" is no change in update_spec_item.
std::optional<QString> normalised_name(const std::optional<QString> &name)
{
    if (!name)
        return std::nullopt;
    const QString trimmed = name->trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

std::optional<ContractSpecItem> read_line(db::Session &session, qint64 spec_item_id)
{
    const auto row
        = session.fetch_one(QStringLiteral("SELECT * FROM contract_spec_items WHERE id = ?"), { spec_item_id });
    if (!row)
        return std::nullopt;
    return contract_spec_item_from_row(*row);
}

// Writes one audit row and does not commit: the caller commits it together with the change it
// records. The time is passed in so that the rows of one edit share it with the edited line.
void add_audit(db::Session &session, qint64 contract_id, std::optional<qint64> spec_item_id, const QString &field,
    const std::optional<QString> &old_value, const std::optional<QString> &new_value,
    const std::optional<SpecUserContext> &user_context, const QDateTime &at)
{
    session.exec(QStringLiteral("INSERT INTO contract_spec_audit (contract_id, spec_item_id, field_name, old_value, "
                                "new_value, user_id, user_email, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
        { contract_id, spec_item_id ? QVariant(*spec_item_id) : QVariant(), field, bound(old_value), bound(new_value),
            spec_audit_user_id(user_context), bound(spec_audit_user_email(user_context)),
            contract_timestamp_value(at) });
}

// The positions as the backend gives them, or nothing after logging why not.
std::optional<Json> fetch_positions(const Project &project)
{
    // No exception leaves this function. An empty optional means the call failed, which callers
    // can tell from an answer without positions.
    try {
        return get_project_tz_items(project);
    } catch (const std::exception &e) {
        VY_LOG_ERROR("{}: {}\n  {}", SPEC_TZ_LOAD_FAILED, e.what(), log::describe_exception(e));
    } catch (...) {
        VY_LOG_ERROR("{}: unknown error", SPEC_TZ_LOAD_FAILED);
    }
    return std::nullopt;
}

// Only objects describe positions; anything else in the list is left out.
std::vector<const Json *> position_objects(const Json &positions, const Project &project)
{
    // The pointers lead into positions, which must outlive the result. Order is kept but gaps
    // close up: from the list [A, 5, B] B becomes the second entry, and build_lines gives it line
    // number 2.
    std::vector<const Json *> out;
    if (!positions.is_array())
        return out;
    int skipped = 0;
    for (const Json &p : positions) {
        if (p.is_object())
            out.push_back(&p);
        else
            ++skipped;
    }
    if (skipped > 0)
        VY_LOG_WARNING("ТЗ/ООЗ проекта {}: пропущено позиций не в виде объекта: {}", project.id, skipped);
    return out;
}

void log_position_keys(const std::vector<const Json *> &positions)
{
    // Two positions are enough to show the shape of the answer; only key names are logged, not
    // their values.
    for (std::size_t i = 0; i < std::min<std::size_t>(2, positions.size()); ++i) {
        QStringList keys;
        for (auto it = positions[i]->begin(); it != positions[i]->end(); ++it)
            keys << from_std(it.key());
        keys.sort();
        VY_LOG_DEBUG("Spec position {} keys: {}", i + 1, keys.join(QStringLiteral(", ")).toStdString());
    }
}

// Fills missing prices of stored lines; true when any line changed.
bool fill_missing_prices(
    db::Session &session, ContractSpecLines &lines, const std::vector<const Json *> &positions, const QDateTime &now)
{
    const qsizetype count = qsizetype(positions.size());
    std::map<QString, double> by_key;
    // Equal counts let lines and positions be paired by place: with 3 of each, line_no 2 takes the
    // second position. With 3 lines and 4 positions the places can no longer be relied on, so
    // lines are paired by origin_key instead.
    const bool by_place = lines.size() == count;
    if (!by_place) {
        for (const Json *p : positions) {
            const std::optional<QString> key = spec_origin_key(*p);
            const std::optional<double> price = spec_position_unit_price(*p);
            if (key && price)
                by_key[*key] = *price; // a later position with the same key wins
        }
    }
    bool filled = false;
    for (const ContractSpecItemPtr &line : lines) {
        // A stored price of 0 is a price too and is left alone; only an absent one is filled.
        if (line->unit_price)
            continue;
        std::optional<double> price;
        if (by_place) {
            // Stored line numbers start at 1 and may have gaps, so the number is checked against
            // the list before it is used as an index.
            if (line->line_no >= 1 && line->line_no <= count)
                price = finite(coerce_number(member(*positions[std::size_t(line->line_no - 1)], "price")));
        } else if (line->origin_key) {
            const auto it = by_key.find(*line->origin_key);
            if (it != by_key.end())
                price = it->second;
        }
        if (!price)
            continue;
        // Guarded by the null price, so a price a user set meanwhile stays.
        session.exec(QStringLiteral("UPDATE contract_spec_items SET unit_price = ?, updated_at = ? "
                                    "WHERE id = ? AND unit_price IS NULL"),
            { *price, contract_timestamp_value(now), line->id });
        // The items are shared pointers, so the list that get_or_build_spec_for_contract returns
        // shows the filled price without another read.
        line->unit_price = price;
        line->updated_at = now;
        filled = true;
    }
    return filled;
}

// Makes the first lines of a contract that has none. When the backend fails or gives no usable
// position, nothing is stored and the result is empty, so the next call tries again.
ContractSpecLines build_lines(db::Session &session, const Contract &contract, const Project &project)
{
    // Nothing of this session's reading stays open during the backend call.
    session.commit();
    const std::optional<Json> positions = fetch_positions(project);
    if (!positions)
        return {};
    const std::vector<const Json *> objects = position_objects(*positions, project);
    if (objects.empty()) {
        VY_LOG_WARNING(SPEC_TZ_NO_POSITIONS, project.id);
        return {};
    }
    log_position_keys(objects);

    // Another client may have built the lines while the backend answered.
    lock_contract_row(session, contract.id);
    // This read must come after the lock. Done before it, two clients could both find no lines and
    // both insert a full set.
    ContractSpecLines existing = read_contract_spec_lines(session, contract.id);
    if (!existing.isEmpty()) {
        // Nothing was written; the commit is there to let go of the lock.
        session.commit();
        return existing;
    }
    const QVariant now = contract_timestamp_value(contract_utc_now());
    int line_no = 0;
    for (const Json *p : objects) {
        // Numbers run from 1 in the order of the positions, which is what fill_missing_prices
        // relies on when it pairs by place.
        ++line_no;
        // name_user starts as null, so the source's name stays in name_original and a user's own
        // name is held apart from it.
        session.exec(QStringLiteral("INSERT INTO contract_spec_items (contract_id, line_no, source, origin_key, "
                                    "name_original, name_user, unit, qty, unit_price, created_at, updated_at) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            { contract.id, line_no, SOURCE_PROJECT_TZ, bound(spec_origin_key(*p)), position_text(member(*p, "name")),
                QVariant(), position_text(member(*p, "unit")), bound(spec_position_quantity(*p)),
                bound(spec_position_unit_price(*p)), now, now });
    }
    session.commit();
    // Read back rather than assembled here, so that the items carry the ids the database gave
    // them.
    return read_contract_spec_lines(session, contract.id);
}

} // namespace

// Gives a position an identity that can be found again in a later answer: its trimmed
// raw_xml_path, or else a hash of name, unit and quantity. The key is stored with the line, so any
// change to how the text is put together would stop stored lines from matching in
// fill_missing_prices.
std::optional<QString> spec_origin_key(const Json &position)
{
    const Json &path = member(position, "raw_xml_path");
    if (path.is_string()) {
        const QString trimmed = from_std(path.get_ref<const std::string &>()).trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    const Json &quantity = member(position, "quantity");
    // The parts are joined with bars, as in "Bolt|pcs|5". An absent quantity is written as None,
    // so a position with neither name, unit nor quantity gives "||None" and still gets a key.
    const QString text = position_text(member(position, "name")) + QLatin1Char('|')
        + position_text(member(position, "unit")) + QLatin1Char('|')
        + (quantity.is_null() ? QStringLiteral("None") : value_text(quantity));
    // The stripped copy serves only to find out whether anything but bars is there: blank parts
    // all round leave "||", which strips to nothing and gives no key.
    QStringView core(text);
    while (core.startsWith(QLatin1Char('|')))
        core = core.mid(1);
    while (core.endsWith(QLatin1Char('|')))
        core.chop(1);
    if (core.isEmpty())
        return std::nullopt;
    // Hashed with its bars, not the stripped copy, so an empty name and an empty unit stay
    // distinct. The key is 64 hexadecimal characters.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<double> spec_position_quantity(const Json &position)
{
    return finite(coerce_number(member(position, "quantity")));
}

// A price given outright wins and the total is not looked at, even when that price is 0. Without a
// readable price it is worked out from total and quantity: 100 for 8 gives 12.5.
std::optional<double> spec_position_unit_price(const Json &position)
{
    if (const std::optional<Decimal> price = position_money(pick(position, "price", { "unit_price", "unitPrice" })))
        return finite(price->rounded(2).to_double());
    const std::optional<Decimal> total = position_money(pick(position, "total", { "amount", "sum" }));
    const std::optional<double> quantity = spec_position_quantity(position);
    // A zero quantity has no unit price, and dividing by it must not happen.
    if (!total || !quantity || *quantity == 0.0)
        return std::nullopt;
    // A huge total over a tiny quantity can overflow to infinity, which finite() turns into no
    // price.
    const std::optional<double> price = finite(total->to_double() / *quantity);
    return price ? round_money_value(*price) : std::nullopt;
}

// The audit row always gets some user id: "guest" stands in when there is no context or it holds
// neither key with text.
QString spec_audit_user_id(const std::optional<SpecUserContext> &context)
{
    if (!context)
        return QStringLiteral("guest");
    return first_text(*context, { "user_id", "id" }).value_or(QStringLiteral("guest"));
}

// Falls back from an address to a display name and then a full name, so the column may hold a
// name. Unlike the user id, it may stay empty.
std::optional<QString> spec_audit_user_email(const std::optional<SpecUserContext> &context)
{
    if (!context)
        return std::nullopt;
    return first_text(*context, { "user_email", "email", "display_name", "full_name" });
}

std::optional<QString> spec_audit_price_text(const std::optional<double> &price)
{
    const std::optional<Decimal> d = decimal_of(price);
    return d ? std::optional<QString>(d->rounded(2).to_plain_text()) : std::nullopt;
}

// Quantities are not cut to two decimals as prices are, so the audit shows the value as entered.
QString spec_audit_quantity_text(double quantity)
{
    return float_text(quantity);
}

std::optional<Project> resolve_project_for_contract(db::Session &session, const Contract &contract)
{
    // A linked project is final: when project_id is set but finds nothing, the numbers below are
    // not tried.
    if (contract.project_id && *contract.project_id != 0)
        return find_project(session, *contract.project_id);
    std::optional<QString> number;
    // The first number that is not empty decides. If purchase_number is set and matches no
    // project, project_number is not tried after it.
    for (const std::optional<QString> &candidate : { contract.purchase_number, contract.project_number }) {
        if (candidate && !candidate->isEmpty()) {
            number = candidate;
            break;
        }
    }
    if (!number)
        return std::nullopt;
    const QList<Project> found
        = fetch_projects(session, QStringLiteral("SELECT * FROM projects WHERE number = ? LIMIT 1"), { *number });
    return found.isEmpty() ? std::nullopt : std::optional<Project>(found.first());
}

// The id settles the order of lines that share a line_no, so repeated reads give the same
// sequence.
ContractSpecLines read_contract_spec_lines(db::Session &session, qint64 contract_id)
{
    ContractSpecLines lines;
    for (const QVariantMap &row : session.fetch_all(
             QStringLiteral("SELECT * FROM contract_spec_items WHERE contract_id = ? ORDER BY line_no, id"),
             { contract_id }))
        lines << std::make_shared<ContractSpecItem>(contract_spec_item_from_row(row));
    return lines;
}

// The lock lasts until the transaction ends, so the caller has to finish it on every path, also
// when it wrote nothing. Anything the lock is meant to guard must be read after this call.
void lock_contract_row(db::Session &session, qint64 contract_id)
{
    if (session.dialect().kind() == db::Dialect::Kind::Postgres)
        session.fetch_value(QStringLiteral("SELECT id FROM contracts WHERE id = ? FOR UPDATE"), { contract_id });
    else // a write takes SQLite's one write lock until the transaction ends
        session.exec(QStringLiteral("UPDATE contracts SET id = id WHERE id = ?"), { contract_id });
}

ContractSpecLines get_or_build_spec_for_contract(db::Session &session, const Contract &contract)
{
    // An id of 0 belongs to no stored contract, so there is nothing to read or to attach lines to.
    if (contract.id == 0)
        return {};
    ContractSpecLines lines = read_contract_spec_lines(session, contract.id);
    if (lines.isEmpty()) {
        const std::optional<Project> project = resolve_project_for_contract(session, contract);
        return project ? build_lines(session, contract, *project) : ContractSpecLines();
    }
    // With a price on each line the backend has nothing to add, and the slow call is spared.
    if (std::all_of(
            lines.cbegin(), lines.cend(), [](const ContractSpecItemPtr &l) { return l->unit_price.has_value(); }))
        return lines;
    const std::optional<Project> project = resolve_project_for_contract(session, contract);
    if (!project)
        return lines;
    // Ends the transaction before the backend call, as build_lines does, so that no database work
    // stays open while waiting.
    session.commit();
    const std::optional<Json> positions = fetch_positions(*project);
    if (!positions)
        return lines;
    // Commits only when a price was written. The positions have to stay alive through this call,
    // since the list made from them holds pointers into it.
    if (fill_missing_prices(session, lines, position_objects(*positions, *project), contract_utc_now()))
        session.commit();
    return lines;
}

// Each field of the update has three states: not set leaves the column alone, set to null clears
// it, set to a value stores it. Returns the line as stored afterwards, or nothing when it does not
// exist.
std::optional<ContractSpecItem> update_spec_item(db::Session &session, qint64 spec_item_id,
    const SpecItemUpdate &update, const std::optional<SpecUserContext> &user_context)
{
    // The line is read under its contract's lock, as a shipped total is: two
    // clients editing one line then each audit the value the other left. A
    // line never moves to another contract, so its contract is read first.
    const QVariant contract_id = session.fetch_value(
        QStringLiteral("SELECT contract_id FROM contract_spec_items WHERE id = ?"), { spec_item_id });
    if (contract_id.isNull())
        return std::nullopt;
    lock_contract_row(session, contract_id.toLongLong());
    std::optional<ContractSpecItem> line = read_line(session, spec_item_id);
    // The line was there a moment ago but may have been deleted while this client waited for the
    // lock.
    if (!line) {
        session.commit(); // nothing written: only the lock ends
        return std::nullopt;
    }

    // Changes are collected first and audited after the UPDATE, so one statement writes the line
    // and each changed field gets its own audit row.
    struct Change {
        QString field;
        std::optional<QString> old_text, new_text;
    };
    std::vector<Change> changes;
    QStringList sets;
    QVariantList params;

    if (update.name_user) {
        // A null or blank name clears name_user; both count as equal to a stored null, so clearing
        // an already empty name changes nothing.
        const std::optional<QString> new_name
            = normalised_name(update.name_user->isNull() ? std::nullopt : std::optional(update.name_user->toString()));
        const std::optional<QString> old_name = normalised_name(line->name_user);
        if (new_name != old_name) {
            sets << QStringLiteral("name_user = ?");
            params << bound(new_name);
            changes.push_back({ QStringLiteral("name_user"), old_name, new_name });
        }
    }
    if (update.unit_price) {
        // Compared as decimals, not as text. A value that does not read counts as null, and null
        // against null is no change.
        const std::optional<Decimal> new_price = decimal_of(*update.unit_price);
        const std::optional<Decimal> old_price = decimal_of(line->unit_price);
        if (new_price != old_price) {
            sets << QStringLiteral("unit_price = ?");
            // The stored price keeps the digits given, while the audit texts are rounded to two
            // decimals.
            params << (new_price ? QVariant(new_price->to_double()) : QVariant());
            changes.push_back({ QStringLiteral("unit_price"),
                old_price ? std::optional(old_price->rounded(2).to_plain_text()) : std::nullopt,
                new_price ? std::optional(new_price->rounded(2).to_plain_text()) : std::nullopt });
        }
    }
    // Checked before updated_at is added, so saving a line unchanged neither moves its timestamp
    // nor leaves an audit row.
    if (changes.empty()) {
        session.commit(); // nothing written: only the lock ends
        return line;
    }

    const QDateTime now = contract_utc_now();
    sets << QStringLiteral("updated_at = ?");
    // Parameters must follow the order of sets, with the id last. With both fields changed that is
    // name_user, unit_price, updated_at and then id. Only column names written in this function
    // enter the statement's text.
    params << contract_timestamp_value(now) << spec_item_id;
    session.exec(
        QStringLiteral("UPDATE contract_spec_items SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", "))), params);
    for (const Change &c : changes)
        add_audit(session, line->contract_id, spec_item_id, c.field, c.old_text, c.new_text, user_context, now);
    session.commit();
    return read_line(session, spec_item_id);
}

// Sets the total shipped quantity typed by a user; it is no increment. The total lives in a single
// fact row marked manual_total, which is inserted, updated or deleted as needed. Returns the
// manual total before and after.
std::pair<double, double> update_manual_shipment_total(db::Session &session, qint64 contract_id, qint64 spec_item_id,
    double shipped_qty, const std::optional<SpecUserContext> &user_context, const std::optional<QDate> &shipped_date)
{
    // Written as a negated comparison because NaN compares false with everything and would slip
    // through shipped_qty < 0.
    if (!(shipped_qty >= 0.0) || !std::isfinite(shipped_qty))
        throw ContractSpecError("shipped_qty must be non-negative");
    const QDate date = shipped_date ? *shipped_date : QDate::currentDate();

    // One manual total per line, even when two clients type at once.
    lock_contract_row(session, contract_id);
    // A total of a line that is gone would be a shipment of nothing (and
    // breaks the line's foreign key on PostgreSQL): refused on both dialects.
    const std::optional<ContractSpecItem> line = read_line(session, spec_item_id);
    if (!line)
        throw ContractSpecError("spec item not found");
    std::optional<double> shipped_sum;
    const std::optional<Decimal> price = decimal_of(line->unit_price);
    const std::optional<Decimal> quantity = Decimal::from_double(shipped_qty);
    // Without a unit price the sum stays null rather than 0, which the statistics can tell apart.
    // With one, 2.5 at 10.20 gives 25.50.
    if (price && quantity)
        shipped_sum = (*quantity * *price).rounded(2).to_double();
    // Facts from other sources are left out, so the old quantity is that of the manual row alone,
    // although the statistics below add up all sources.
    const auto row = session.fetch_one(QStringLiteral("SELECT id, shipped_qty FROM contract_shipment_facts "
                                                      "WHERE contract_id = ? AND spec_item_id = ? AND source = ? "
                                                      "ORDER BY id"),
        { contract_id, spec_item_id, SOURCE_MANUAL_TOTAL });
    const double old_qty = row && !row->value(QStringLiteral("shipped_qty")).isNull()
        ? row->value(QStringLiteral("shipped_qty")).toDouble()
        : 0.0;
    const QDateTime now = contract_utc_now();

    // A total of zero is kept as no row at all, so the line's last shipment date does not come
    // from an empty shipment.
    if (shipped_qty == 0.0) {
        if (row)
            session.exec(QStringLiteral("DELETE FROM contract_shipment_facts WHERE id = ?"),
                { row->value(QStringLiteral("id")) });
    } else if (row) {
        // Runs for an unchanged quantity too, which brings the sum up to the current unit price
        // and stores the new date.
        session.exec(QStringLiteral("UPDATE contract_shipment_facts SET shipped_qty = ?, shipped_sum = ?, "
                                    "shipped_date = ? WHERE id = ?"),
            { shipped_qty, bound(shipped_sum), date, row->value(QStringLiteral("id")) });
    } else {
        session.exec(QStringLiteral("INSERT INTO contract_shipment_facts (contract_id, spec_item_id, source, "
                                    "shipped_date, shipped_qty, shipped_sum, created_at, created_by) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            { contract_id, spec_item_id, SOURCE_MANUAL_TOTAL, date, shipped_qty, bound(shipped_sum),
                contract_timestamp_value(now), QVariant() });
    }
    // Only a different quantity is audited: 5 over 5 with another date updates the row but adds no
    // audit entry.
    if (old_qty != shipped_qty)
        add_audit(session, contract_id, spec_item_id, QStringLiteral("shipped_qty_manual"),
            spec_audit_quantity_text(old_qty), spec_audit_quantity_text(shipped_qty), user_context, now);
    // The fact, its audit row and the end of the lock all come with this one commit.
    session.commit();
    return { old_qty, shipped_qty };
}

namespace {

// stats_from reads these four columns by position, so their order must match there. COUNT skips
// nulls and so tells an unknown sum from a zero one: sums of null and 40 give 40 and a count of 1,
// while nulls alone give a null sum and a count of 0.
const QString STATS_COLUMNS = QStringLiteral("COALESCE(SUM(COALESCE(shipped_qty, 0.0)), 0.0), SUM(shipped_sum), "
                                             "COUNT(shipped_sum), MAX(shipped_date)");

// The offset is where the four columns begin: 0 when they stand alone, 1 when spec_item_id comes
// before them.
SpecShipmentStats stats_from(const db::IndexedRow &row, int first)
{
    SpecShipmentStats s;
    s.shipped_qty = row.value(first).isNull() ? 0.0 : row.value(first).toDouble();
    s.shipped_sum = row.value(first + 1).isNull() ? 0.0 : row.value(first + 1).toDouble();
    // Lets a caller tell a sum of 0.0 that was recorded from one that stands for no sum at all.
    s.shipped_sum_present = row.value(first + 2).toLongLong() > 0;
    s.last_date = date_of(row.value(first + 3));
    return s;
}

} // namespace

SpecShipmentStats read_line_shipment_stats(db::Session &session, qint64 contract_id, qint64 spec_item_id)
{
    SpecShipmentStats stats;
    // An aggregate without GROUP BY returns one row even when no fact matches, so a line never
    // shipped comes out with zero quantity and no date.
    session.for_each_row(QStringLiteral("SELECT %1 FROM contract_shipment_facts WHERE contract_id = ? "
                                        "AND spec_item_id = ?")
                             .arg(STATS_COLUMNS),
        { contract_id, spec_item_id }, [&](const db::IndexedRow &row) { stats = stats_from(row, 0); });
    return stats;
}

// Lines without facts have no entry in the map, because grouping yields rows only for ids that
// occur. Callers have to treat a missing id as nothing shipped.
SpecShipmentStatsMap read_contract_shipment_stats(db::Session &session, qint64 contract_id)
{
    SpecShipmentStatsMap out;
    // Facts tied to no line are left out, since a null id would be read as 0 and turn up as a line
    // of its own.
    session.for_each_row(QStringLiteral("SELECT spec_item_id, %1 FROM contract_shipment_facts WHERE contract_id = ? "
                                        "AND spec_item_id IS NOT NULL GROUP BY spec_item_id")
                             .arg(STATS_COLUMNS),
        { contract_id }, [&](const db::IndexedRow &row) { out.insert(row.value(0).toLongLong(), stats_from(row, 1)); });
    return out;
}

} // namespace vy
