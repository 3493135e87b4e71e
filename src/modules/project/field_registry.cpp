/*
 * Turns raw records with variously worded keys into typed database fields, and field values back
 * into display text. One static table drives it: the specs, name lists, hashes and compiled
 * aliases are derived from it on first use, and a field's position in it is the index shared by
 * key matches, picks and typed values. normalize_record() sends a record through RecordPicks and
 * normalize_value(); if no city results, it reads the addresses and at last asks by taxpayer
 * number. Two process-wide memories, for keys and for cities, are shared between threads, each
 * under its own mutex.
 */
#include "modules/project/field_registry.h"

#include "log/log.h"
#include "modules/project/dadata_client.h"
#include "modules/project/project_records.h"

#include <QRegularExpression>
#include <QVarLengthArray>
#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vy {

using namespace Qt::Literals::StringLiterals;

namespace {

// One row of the table. label is handed out through DISPLAY_LABELS(), the rest through REGISTRY().
// db_name has to be unique, because the hashes are keyed by it and a second row of the same name
// would replace the first there.
struct FieldRow {
    QString db_name;
    DType dtype;
    QStringList aliases;
    QString ui_widget;
    QString label;
};

// Row order matters: a row's position is the field's index throughout, and it also gives the
// display order apart from inn. Within a row, earlier aliases win over later ones at the same
// level of match. Adding or removing a row means changing FIELD_COUNT too, or compiled_registry()
// ends the process.
const QList<FieldRow> &field_rows()
{
    static const QList<FieldRow> rows {
        { u"number"_s, DType::STR, { u"Номер закупки"_s, u"Номер извещения"_s, u"purchase_number"_s }, u"le_number"_s,
            u"Номер:"_s },
        { u"name"_s, DType::STR, { u"Наименование закупки"_s, u"Наименование объекта закупки"_s }, u"le_name"_s,
            u"Название:"_s },
        { u"inn"_s, DType::STR, { u"ИНН заказчика"_s, u"ИНН"_s, u"inn"_s }, u"le_inn"_s, u"ИНН:"_s },
        { u"publication_date"_s, DType::DATETIME,
            { u"Размещено"_s, u"Опубликовано"_s, u"Дата публикации"_s, u"publication_date"_s }, u"dt_publication"_s,
            u"Размещено:"_s },
        { u"start_date"_s, DType::DATE, { u"start_date"_s }, u"de_start"_s, u"Старт:"_s },
        { u"submission_end"_s, DType::DATETIME,
            { u"Дата и время окончания подачи"_s, u"Дата и время окончания срока подачи заявок"_s,
                u"Окончание подачи заявок"_s, u"Дата окончания срока подачи заявок"_s, u"submission_end"_s },
            u"dt_submission_end"_s, u"Окончание подачи:"_s },
        { u"application_deadline"_s, DType::DATE, { u"application_deadline"_s }, u"de_deadline"_s, u"Дедлайн:"_s },
        { u"tender_date"_s, DType::DATETIME,
            { u"Дата/время закупки"_s, u"purchase_datetime"_s, u"Дата и время торгов"_s, u"Дата проведения закупки"_s,
                u"Дата и время проведения закупки"_s, u"Дата и время проведения торгов"_s, u"Дата торгов"_s,
                u"Дата проведения торгов"_s, u"Дата проведения процедуры"_s, u"Дата и время проведения процедуры"_s,
                u"auction_date"_s, u"tender_date"_s },
            u"dt_tender"_s, u"Дата/время закупки:"_s },
        { u"results_datetime"_s, DType::DATETIME,
            { u"Подведение итогов"_s, u"Дата подведения итогов"_s, u"Дата и время подведения итогов"_s,
                u"Дата подведения итогов определения поставщика (подрядчика, исполнителя)"_s, u"results_datetime"_s,
                u"result_date"_s, u"results_date"_s },
            u"dt_results"_s, u"Подведение итогов:"_s },
        { u"contract_deadline"_s, DType::DATE,
            { u"Срок исполнения контракта"_s, u"Срок исп. контракта"_s, u"contract_deadline"_s },
            u"de_contract_deadline"_s, u"Срок исп. контракта:"_s },
        { u"application_submitted"_s, DType::BOOL, { u"application_submitted"_s, u"Заявка подана"_s },
            u"cb_application_submitted"_s, u"Заявка подана:"_s },
        { u"tender_type"_s, DType::STR,
            { u"Тип торгов"_s, u"Способ закупки"_s, u"Способ определения поставщика (подрядчика, исполнителя)"_s,
                u"tender_type"_s },
            u"cb_tender_type"_s, u"Тип торгов:"_s },
        { u"city"_s, DType::STR, { u"Город"_s, u"Населённый пункт"_s }, u"le_city"_s, u"Город:"_s },
        { u"customer_name"_s, DType::STR, { u"Наименование заказчика"_s, u"Сведения о заказчике: Наименование"_s },
            u"le_customer_name"_s, u"Заказчик:"_s },
        { u"customer_address"_s, DType::STR,
            { u"Адрес заказчика"_s, u"customerAddress"_s, u"customer.address"_s,
                u"Место поставки товара, выполнения работы или оказания услуги"_s, u"Сведения о заказчике: Адрес"_s },
            u"le_customer_address"_s, u"Адрес заказчика:"_s },
        { u"customer_postal_address"_s, DType::STR,
            { u"Почтовый адрес заказчика"_s, u"Почтовый адрес"_s, u"customer_postal_address"_s,
                u"customer_post_address"_s },
            u"le_customer_post_address"_s, u"Почтовый адрес заказчика:"_s },
        { u"organizer_name"_s, DType::STR,
            { u"Организация, осуществляющая размещение"_s, u"Организация размещающая закупку"_s },
            u"le_organizer_name"_s, u"Организация размещающая закупку:"_s },
        { u"organizer_address"_s, DType::STR,
            { u"Место нахождения"_s, u"Адрес организатора"_s, u"Юридический адрес"_s }, u"le_organizer_address"_s,
            u"Адрес организатора:"_s },
        { u"organizer_post_address"_s, DType::STR,
            { u"Почтовый адрес организатора"_s, u"organizer_postal_address"_s, u"organizer_post_address"_s },
            u"le_organizer_post_address"_s, u"Почтовый адрес организатора:"_s },
        { u"platform"_s, DType::STR,
            { u"Электронная площадка"_s, u"Площадка торгов"_s, u"URL площадки"_s,
                u"Наименование электронной площадки"_s, u"Адрес электронной площадки"_s,
                u"Наименование электронной площадки в информационно-телекоммуникационной сети «Интернет»"_s },
            u"le_platform"_s, u"Площадка:"_s },
        { u"nmck"_s, DType::MONEY,
            { u"НМЦК"_s, u"Начальная (максимальная) цена контракта"_s, u"Начальная максимальная цена"_s,
                u"Начальная цена"_s, u"Начальная цена контракта"_s },
            u"le_nmck"_s, u"НМЦК:"_s },
        { u"bid_security"_s, DType::MONEY, { u"Обеспечение заявки"_s, u"Размер обеспечения заявки"_s },
            u"le_bid_security"_s, u"Обеспечение заявки:"_s },
        { u"contract_security"_s, DType::MONEY,
            { u"Обеспечение исполнения контракта"_s, u"Размер обеспечения исполнения контракта"_s,
                u"Обеспечение контракта"_s, u"contract_security"_s },
            u"le_contract_security"_s, u"Обеспечение контракта:"_s },
    };
    return rows;
}

// The lower-case text without white space and colons: "НМЦК:" and "нмцк",
// "ИНН заказчика" and "иннзаказчика" are the same key.
QString normal_key(const QString &key)
{
    QString out;
    out.reserve(key.size());
    for (const QChar c : key) {
        if (!c.isSpace() && c != QLatin1Char(':'))
            out += c;
    }
    return out.toLower();
}

// The registry's size, fixed so that one record's picks live on the stack.
constexpr qsizetype FIELD_COUNT = 23;

// A field with the normal forms of its aliases worked out once.
struct CompiledField {
    // Points into the static list of REGISTRY(), which is not changed after it is built, so the
    // address stays good.
    const FieldSpec *spec = nullptr;
    // Same length and order as spec->aliases; make_key_info() reads both lists with one index.
    QStringList normal_aliases;
};

const QList<CompiledField> &compiled_registry()
{
    static const QList<CompiledField> fields = [] {
        QList<CompiledField> out;
        for (const FieldSpec &spec : REGISTRY()) {
            CompiledField f;
            f.spec = &spec;
            for (const QString &alias : spec.aliases)
                f.normal_aliases << normal_key(alias);
            out << f;
        }
        // RecordPicks and normalize_record() index arrays of FIELD_COUNT elements by registry
        // position, so a longer registry would write past their end. The mismatch therefore stops
        // the program at first use.
        if (out.size() != FIELD_COUNT)
            qFatal("field registry holds %lld fields, expected %lld", qlonglong(out.size()), qlonglong(FIELD_COUNT));
        return out;
    }();
    return fields;
}

// ---- Picking raw values for the registry fields --------------------------

// Where a raw key may feed a registry field: the field's place in the
// registry and the alias's place in the field's list (-1: the field's name).
struct KeyMatch {
    int field;
    int alias;
};

// What one raw key means to the registry. Sources use a few dozen distinct
// keys over and over, so this is worked out once per key and remembered.
struct KeyInfo {
    QString normal;
    QList<KeyMatch> written; // the key as written is the field's name or an alias
    QList<KeyMatch> equal; // an alias has the same normal form
    QList<KeyMatch> inside; // an alias's normal form lies inside the key's
};

// Compares the key with the aliases of all fields and keeps each match, since one key may feed
// several fields. For "ИНН заказчика:" the normal form is "иннзаказчика": no alias is written that
// way, alias 0 of inn is equal to it, and aliases 0 and 1 ("инн") lie inside it.
std::unique_ptr<KeyInfo> make_key_info(const QString &key)
{
    auto info = std::make_unique<KeyInfo>();
    info->normal = normal_key(key);
    const QList<CompiledField> &fields = compiled_registry();
    for (int f = 0; f < int(fields.size()); ++f) {
        const FieldSpec &spec = *fields[f].spec;
        if (spec.db_name == key)
            info->written.append({ f, -1 });
        for (int a = 0; a < int(spec.aliases.size()); ++a) {
            const QString &alias = fields[f].normal_aliases[a];
            if (spec.aliases[a] == key)
                info->written.append({ f, a });
            // An equal form is also contained in the key, so such an alias lands in both lists;
            // by_alias() looks at the equal ones first.
            if (alias == info->normal)
                info->equal.append({ f, a });
            if (info->normal.contains(alias))
                info->inside.append({ f, a });
        }
    }
    return info;
}

// A key is looked up in the thread's own index, then in the shared map, and is worked out only
// when both miss. Neither level drops entries, so once the shared map holds 4096 keys, further
// ones are worked out again for each record.
class KeyInfoCache {
public:
    // The meaning of a key; remembered ones live as long as the process.
    // Past the bound a fresh one is handed over in `spill` instead: a source
    // that invents keys endlessly costs time, never memory.
    const KeyInfo *get(const QString &key, std::unique_ptr<KeyInfo> &spill)
    {
        // Each thread looks in its own index first, without taking the lock.
        thread_local QHash<QString, const KeyInfo *> seen;
        if (const auto it = seen.constFind(key); it != seen.constEnd())
            return *it;
        const KeyInfo *info = shared(key, spill);
        // A spilled info belongs to the caller and dies with its record, so its pointer must not
        // be kept in the thread's index.
        if (!spill && seen.size() < CAPACITY)
            seen.insert(key, info);
        return info;
    }

private:
    static constexpr qsizetype CAPACITY = 4096;

    // Looks under the shared lock, works the info out with no lock held so that other threads are
    // not blocked, then stores it under the exclusive lock.
    const KeyInfo *shared(const QString &key, std::unique_ptr<KeyInfo> &spill)
    {
        {
            std::shared_lock lock(m_mutex);
            if (const auto it = m_infos.constFind(key); it != m_infos.constEnd())
                return it->get();
        }
        auto info = make_key_info(key);
        std::unique_lock lock(m_mutex);
        // Another thread may have stored the same key between the two locks. Its entry is then
        // used and the fresh one dropped, because pointers to the stored one may already be in
        // use.
        if (const auto it = m_infos.constFind(key); it != m_infos.constEnd())
            return it->get();
        if (m_infos.size() >= CAPACITY) {
            spill = std::move(info);
            return spill.get();
        }
        // Taken before the move below, which leaves info null.
        const KeyInfo *kept = info.get();
        m_infos.insert(key, std::shared_ptr<const KeyInfo>(std::move(info)));
        return kept;
    }

    std::shared_mutex m_mutex;
    // Never erased, so the pointers handed out stay valid.
    QHash<QString, std::shared_ptr<const KeyInfo>> m_infos;
};

KeyInfoCache &key_infos()
{
    static KeyInfoCache cache;
    return cache;
}

// The raw value for every registry field of one record, by the rules of
// _pick_value, found in one pass over the record's keys.
class RecordPicks {
public:
    // Own names and exactly written aliases go straight to their slots. Values for the looser
    // matches wait in normals until the keys of one normal form have been merged, and are offered
    // after the walk.
    explicit RecordPicks(const QVariantMap &raw)
    {
        struct Normal {
            const KeyInfo *info;
            const QVariant *value;
        };
        // Up to 32 distinct normal keys need no heap memory; further ones make the array move
        // there.
        QVarLengthArray<Normal, 32> normals;
        for (auto it = raw.constBegin(); it != raw.constEnd(); ++it) {
            std::unique_ptr<KeyInfo> spill;
            const KeyInfo *info = key_infos().get(it.key(), spill);
            // normals keeps pointers to the infos until the end of the constructor, so a spilled
            // one has to outlive this iteration.
            if (spill)
                m_spill.push_back(std::move(spill));
            const QVariant &value = it.value();
            const bool empty = is_empty_value(value);
            // The own slot takes an empty value too, and value() tests it before use. An empty
            // value under an alias is not offered, so another alias can still supply the field.
            for (const KeyMatch &m : info->written) {
                if (m.alias < 0)
                    m_slots[m.field].own = &value;
                else if (!empty)
                    m_slots[m.field].written.offer(m.alias, &value);
            }
            if (empty)
                continue;
            // A later key of the same normal form replaces the value but keeps
            // the place of the first.
            bool seen = false;
            for (Normal &earlier : normals) {
                if (earlier.info->normal == info->normal) {
                    // Only the value is replaced. The equal and inside lists depend on the normal
                    // form alone, so those of the first key serve the later one as well: "ИНН" and
                    // "ИНН:" share one entry that holds the value of "ИНН:".
                    earlier.value = &value;
                    seen = true;
                    break;
                }
            }
            if (!seen)
                normals.append({ info, &value });
        }
        // Keys in their order, so among equal aliases the first key wins.
        for (const Normal &entry : normals) {
            for (const KeyMatch &m : entry.info->equal)
                m_slots[m.field].equal.offer(m.alias, entry.value);
            for (const KeyMatch &m : entry.info->inside)
                m_slots[m.field].inside.offer(m.alias, entry.value);
        }
    }

    // The value under the field's own name, or null.
    QVariant own(qsizetype field) const
    {
        const QVariant *own = m_slots[field].own;
        return own != nullptr ? *own : QVariant();
    }

    // The value under the field's own name, else the one its aliases pick.
    QVariant value(qsizetype field) const
    {
        const QVariant *own = m_slots[field].own;
        return own != nullptr && !is_empty_value(*own) ? *own : by_alias(field);
    }

    // The kind of match outranks the alias's place. With the keys "ИНН" and "ИНН заказчика:", the
    // inn field takes the value of "ИНН", which is alias 1 as written, although the other key
    // equals alias 0 in normal form.
    QVariant by_alias(qsizetype field) const
    {
        const Slot &slot = m_slots[field];
        for (const Best *best : { &slot.written, &slot.equal, &slot.inside }) {
            if (best->value != nullptr)
                return *best->value;
        }
        return {};
    }

private:
    // The value of the earliest alias offered so far.
    struct Best {
        int alias = std::numeric_limits<int>::max();
        const QVariant *value = nullptr;
        void offer(int a, const QVariant *v)
        {
            // Strictly less, so the first key offered for an alias keeps it. The initial maximum
            // lets the first real alias in.
            if (a < alias) {
                alias = a;
                value = v;
            }
        }
    };
    struct Slot {
        const QVariant *own = nullptr;
        Best written;
        Best equal;
        Best inside;
    };

    // Values point into the raw map, which outlives this object.
    std::array<Slot, FIELD_COUNT> m_slots {};
    // Infos past the cache's bound, owned for the life of this object. unique_ptr keeps their
    // addresses fixed while the vector grows.
    std::vector<std::unique_ptr<KeyInfo>> m_spill;
};

// Gives -1 for a name outside the registry. normalize_record() uses the result as an array index
// without a test, so the names it asks for must remain rows of the table.
qsizetype field_index(const QString &db_name)
{
    return ALLOWED_FIELDS().indexOf(db_name);
}

// Registry places in the order of their names, so the payload map is filled
// from its end.
const std::vector<qsizetype> &fields_by_name()
{
    static const std::vector<qsizetype> order = [] {
        std::vector<qsizetype> out(compiled_registry().size());
        for (qsizetype i = 0; i < qsizetype(out.size()); ++i)
            out[i] = i;
        // The same string order by which QVariantMap sorts its keys. With another one the
        // insertion hint in normalize_record() would no longer fit, and inserts would need a
        // search.
        std::sort(out.begin(), out.end(),
            [](qsizetype a, qsizetype b) { return ALLOWED_FIELDS().at(a) < ALLOWED_FIELDS().at(b); });
        return out;
    }();
    return order;
}

// ---- City from an address ----------------------------------------------

// "город", "г" or "г." or "гор." (also at a word's end), then a capitalised
// name running on through lower-case letters, hyphens and spaces. The letter
// classes are case-sensitive on purpose: the capital marks the name's start.
// A capital right after a hyphen continues the name, so "Санкт-Петербург"
// and "Ростов-на-Дону" are not cut at their second part.
const QRegularExpression &city_pattern()
{
    static const QRegularExpression re(u"(?:город|г\\.?|гор\\.)\\s*([А-ЯЁA-Z](?:[а-яёa-z\\- ]|(?<=-)[А-ЯЁA-Z])+)"_s,
        QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// Both loops stop when begin meets end, so a text made only of such characters gives an empty
// string.
QString strip_chars(const QString &text, QStringView chars)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && chars.contains(text[begin]))
        ++begin;
    while (end > begin && chars.contains(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// Takes the first match only. "г. Казань, ул. Мира" gives "Казань", because the comma is in none
// of the pattern's letter classes; blanks that the capture took in at its end are stripped.
std::optional<QString> city_in(const QString &text)
{
    // Every form of the pattern starts with "г".
    if (!text.contains(QChar(0x0433)))
        return std::nullopt;
    const QRegularExpressionMatch m = city_pattern().match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QString name = strip_chars(m.captured(1), u" .,");
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

// Already what QString::simplified() would make of it: single plain
// blanks between words, none at the ends.
bool is_simple(const QString &text)
{
    // An empty text counts as simple, a blank at either end does not. The empty test has to come
    // first, since front() and back() need a character.
    if (text.isEmpty() || text.front().isSpace() || text.back().isSpace())
        return text.isEmpty();
    bool previous_blank = false;
    for (const QChar c : text) {
        if (c == QLatin1Char(' ')) {
            if (previous_blank)
                return false;
            previous_blank = true;
        } else {
            // White space other than a plain blank, such as a tab or a line break, would be
            // replaced by simplified(), so the text is not simple yet.
            if (c.isSpace())
                return false;
            previous_blank = false;
        }
    }
    return true;
}

// Looking for "ф" in either case first spares names without it the lower-case copy.
bool names_federation(const QString &name)
{
    constexpr QChar ef_small(0x0444), ef_capital(0x0424);
    if (!name.contains(ef_small) && !name.contains(ef_capital))
        return false;
    return name.toLower().contains(u"федерац"_s);
}

// A true answer is only a hint: "Одесса" has a double "с" and passes, and the country search then
// removes nothing. A false answer has to be certain, because the search is then left out; a
// country name added to the pattern must satisfy this test as well.
bool may_name_country(const QString &text)
{
    constexpr QChar ef_small(0x0444), ef_capital(0x0424), es_small(0x0441), es_capital(0x0421);
    bool previous_es = false;
    for (const QChar c : text) {
        if (c == ef_small || c == ef_capital)
            return true;
        const bool es = c == es_small || c == es_capital;
        if (es && previous_es)
            return true;
        previous_es = es;
    }
    return false;
}

// A plain substring test with no case folding: the text and the needles must both be in lower case
// already.
bool contains_any(const QString &lower, const QStringList &needles)
{
    for (const QString &n : needles) {
        if (lower.contains(n))
            return true;
    }
    return false;
}

bool has_letter(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetter(); });
}

// Five or six digits pass, so "123456" counts as a postcode while "12" does not.
bool is_postcode(const QString &part)
{
    if (part.size() < 5 || part.size() > 6)
        return false;
    for (const QChar c : part) {
        if (!c.isDigit())
            return false;
    }
    return true;
}

// Accepts ASCII digits only, whereas isDigit() in is_postcode() also takes the digits of other
// scripts.
bool is_taxpayer_number(const QString &text)
{
    if (text.size() != 10 && text.size() != 12)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// ---- Remembered lookups --------------------------------------------------

// The cities found per taxpayer number. A number being asked right now is
// remembered as a pending result, so a second thread asking for it waits for
// that answer instead of sending a second request.
class CityMemory {
public:
    static constexpr qsizetype CAPACITY = 256;

    // The first caller for a key leaves a shared future in the map, runs ask() without the lock
    // and then fulfils the promise. Callers that find the entry wait on the future; once it is
    // fulfilled it answers at once, an empty result included, until the entry is evicted.
    template <typename Ask> std::optional<QString> get(const QString &key, Ask ask)
    {
        std::unique_lock lock(m_mutex);
        if (const auto it = m_entries.find(key); it != m_entries.end()) {
            // splice() relinks the node without copying it, so the iterator kept in the entry
            // stays valid while the key becomes the most recent one.
            m_order.splice(m_order.begin(), m_order, it->second.place);
            // A copy, because another thread may evict the entry as soon as the lock is released.
            // The wait has to happen unlocked, or one slow request would hold up the lookups of
            // other numbers.
            const std::shared_future<std::optional<QString>> result = it->second.result;
            lock.unlock();
            return result.get();
        }
        std::promise<std::optional<QString>> promise;
        m_order.push_front(key);
        m_entries.emplace(key, Entry { promise.get_future().share(), m_order.begin() });
        // The new key stands at the front, so older ones go first. The map entry is erased before
        // the list node because its key is read from that node. A pending entry may be evicted
        // too: its asker and waiters keep the shared state alive, but a new caller would then send
        // another request.
        while (qsizetype(m_order.size()) > CAPACITY) {
            m_entries.erase(m_order.back());
            m_order.pop_back();
        }
        lock.unlock();

        std::optional<QString> value;
        // An exception must end here. Leaving without set_value() would break the promise, and the
        // waiting threads would get a std::future_error.
        try {
            value = ask();
        } catch (...) {
            value.reset(); // ask() reports its own failures
        }
        promise.set_value(value);
        return value;
    }

private:
    struct Entry {
        std::shared_future<std::optional<QString>> result;
        // The key's node in m_order. List iterators survive insertions, splices and the removal of
        // other nodes.
        std::list<QString>::iterator place;
    };
    struct KeyHash {
        size_t operator()(const QString &s) const { return qHash(s); }
    };

    // Guards the list and the map, which hold the same keys whenever the mutex is free. It is not
    // held while ask() runs.
    std::mutex m_mutex;
    std::list<QString> m_order; // most recently used first
    std::unordered_map<QString, Entry, KeyHash> m_entries;
};

CityMemory &city_memory()
{
    static CityMemory memory;
    return memory;
}

// Candidates go through the address reader because they may be a bare name or a full address. "г
// Казань" gives "Казань" through the pattern, while "Казань" alone has no "г" and comes back as
// the first usable part. A failed request is logged and ends as no city, so saving a record does
// not fail with it.
std::optional<QString> ask_city(const DadataSettings &settings, const QString &inn, const QString &number)
{
    QJsonObject answer;
    try {
        answer = DadataClient(settings).find_party(number);
    } catch (const std::exception &e) {
        VY_LOG_DEBUG("INN lookup failed for {}: {}", inn, e.what());
        return std::nullopt;
    }
    for (const QString &candidate : party_city_candidates(answer)) {
        if (auto city = _extract_city_from_address(candidate))
            return city;
    }
    return std::nullopt;
}

// ---- Display texts -------------------------------------------------------

QString offset_text(int seconds)
{
    // The sign is split off so that the divisions work on a positive number: -12600 seconds are
    // 210 minutes, which gives "UTC-03:30". Seconds below a full minute are dropped.
    const QChar sign = seconds < 0 ? QLatin1Char('-') : QLatin1Char('+');
    const int minutes = qAbs(seconds) / 60;
    return u"UTC%1%2:%3"_s.arg(sign)
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString date_text(const QDate &date)
{
    return date.toString(u"dd.MM.yyyy"_s);
}

// The dash also stands for a value that QVariant cannot turn into text, since toString() is empty
// then.
QString trimmed_or_dash(const QVariant &value)
{
    const QString text = value.toString().trimmed();
    return text.isEmpty() ? u"-"_s : text;
}

// Only a fraction of exactly ".00" is cut off; ".50" stays.
QString grouped_money(const Decimal &value)
{
    QString text = value.to_grouped_text();
    if (text.endsWith(QLatin1String(".00")))
        text.chop(3);
    return text;
}

// Decimals and plain numbers are grouped directly; in a text the first number is looked for. "1
// 250,50 руб." matches as "1 250,50" and is parsed as "1250.50", and the words around it are not
// shown. A text without a number comes back unchanged.
QString money_display(const QVariant &value)
{
    // Decimal is a custom type with no constant of its own in QMetaType::Type, so it is compared
    // here and not in the switch.
    if (value.metaType() == QMetaType::fromType<Decimal>())
        return grouped_money(value.value<Decimal>());
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        if (const auto d = _to_money(value))
            return grouped_money(*d);
        return value.toString();
    default:
        break;
    }
    const QString text = value.toString();
    // A percentage such as "5%" is a share and not an amount, so it is kept whole instead of being
    // shown as the number 5.
    if (text.contains(QLatin1Char('%')))
        return text;
    static const QRegularExpression number(
        u"\\d[\\d\\s]*(?:[.,]\\d+)?"_s, QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch m = number.match(text);
    if (!m.hasMatch())
        return text;
    QString digits;
    for (const QChar c : m.capturedView(0)) {
        if (!c.isSpace())
            digits += c == QLatin1Char(',') ? QLatin1Char('.') : c;
    }
    const auto d = Decimal::parse(digits);
    return d ? grouped_money(*d) : text;
}

// A value with its own zone shows its offset: 10:30 at 10800 seconds gives the date, a tab and
// "10:30 UTC+03:00", and at midnight the time is left out. Values that are neither a date nor a
// date-time are not parsed, only trimmed.
QString datetime_display(const QVariant &value)
{
    if (value.typeId() == QMetaType::QDate)
        return date_text(value.toDate());
    if (value.typeId() != QMetaType::QDateTime)
        return trimmed_or_dash(value);
    const QDateTime dt = value.toDateTime();
    const QTime time = dt.time();
    const bool midnight = time == QTime(0, 0);
    if (dt.timeSpec() != Qt::LocalTime) {
        const QString zone = offset_text(dt.offsetFromUtc());
        if (midnight)
            return date_text(dt.date()) + QLatin1Char('\t') + zone;
        return date_text(dt.date()) + QLatin1Char('\t') + time.toString(u"HH:mm"_s) + QLatin1Char(' ') + zone;
    }
    if (midnight)
        return date_text(dt.date());
    // In local time exactly 03:00 is a special case: the fixed text "UTC+03:00" takes the place of
    // the time, whatever offset the machine has.
    if (time == QTime(3, 0))
        return date_text(dt.date()) + u"\tUTC+03:00"_s;
    return dt.toString(u"dd.MM.yyyy HH:mm"_s);
}

// A date-time gives the date in its own zone; nothing is converted to local time first.
QString date_display(const QVariant &value)
{
    if (value.typeId() == QMetaType::QDate)
        return date_text(value.toDate());
    if (value.typeId() == QMetaType::QDateTime)
        return date_text(value.toDateTime().date());
    return trimmed_or_dash(value);
}

// A value that normalize_bool() does not recognise is shown as its own text, not as "Нет".
QString bool_display(const QVariant &value)
{
    if (const auto b = normalize_bool(value))
        return *b ? u"Да"_s : u"Нет"_s;
    return trimmed_or_dash(value);
}

} // namespace

QString dtype_text(DType dtype)
{
    switch (dtype) {
    case DType::STR:
        return u"str"_s;
    case DType::MONEY:
        return u"money"_s;
    case DType::INT:
        return u"int"_s;
    case DType::FLOAT:
        return u"float"_s;
    case DType::DATE:
        return u"date"_s;
    case DType::TIME:
        return u"time"_s;
    case DType::DATETIME:
        return u"datetime"_s;
    case DType::BOOL:
        return u"bool"_s;
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // can warn when a new type is left out of it.
    return u"str"_s;
}

// Compares with dtype_text() instead of keeping a second table of names, so both directions agree.
// A new type must be added to this list too, or its name cannot be read back. The match is exact,
// including case.
std::optional<DType> dtype_from_text(QStringView text)
{
    for (const DType d : { DType::STR, DType::MONEY, DType::INT, DType::FLOAT, DType::DATE, DType::TIME,
             DType::DATETIME, DType::BOOL }) {
        if (text == dtype_text(d))
            return d;
    }
    return std::nullopt;
}

// Keeps the order of field_rows(). compiled_registry() holds pointers to these elements, so the
// list must not be altered or rebuilt after its first use.
const QList<FieldSpec> &REGISTRY()
{
    static const QList<FieldSpec> registry = [] {
        QList<FieldSpec> out;
        for (const FieldRow &row : field_rows())
            out << FieldSpec { row.db_name, row.dtype, row.aliases, {}, row.ui_widget };
        return out;
    }();
    return registry;
}

// Position i here is position i in REGISTRY(); field_index() and fields_by_name() rely on it.
const QStringList &ALLOWED_FIELDS()
{
    static const QStringList names = [] {
        QStringList out;
        for (const FieldSpec &spec : REGISTRY())
            out << spec.db_name;
        return out;
    }();
    return names;
}

const QHash<QString, FieldSpec> &SPEC_BY_NAME()
{
    static const QHash<QString, FieldSpec> specs = [] {
        QHash<QString, FieldSpec> out;
        for (const FieldSpec &spec : REGISTRY())
            out.insert(spec.db_name, spec);
        return out;
    }();
    return specs;
}

const QHash<QString, QString> &DISPLAY_LABELS()
{
    static const QHash<QString, QString> labels = [] {
        QHash<QString, QString> out;
        for (const FieldRow &row : field_rows())
            out.insert(row.db_name, row.label);
        return out;
    }();
    return labels;
}

// The table's order with inn moved directly before name, so it begins with number, inn, name. The
// place of name is looked up after the removal, which would shift it if inn ever stood earlier in
// the table.
const QStringList &DISPLAY_ORDER()
{
    static const QStringList order = [] {
        QStringList out = ALLOWED_FIELDS();
        out.removeAll(u"inn"_s);
        out.insert(out.indexOf(u"name"_s), u"inn"_s);
        return out;
    }();
    return order;
}

// A null result means that the value could not be read as the type. normalize_record() then leaves
// the field out instead of storing a default.
QVariant normalize_value(DType dtype, const QVariant &value)
{
    switch (dtype) {
    case DType::STR:
        if (auto s = normalize_str(value))
            return *s;
        break;
    case DType::MONEY:
        if (const auto d = _to_money(value))
            return money_to_text(*d);
        break;
    case DType::INT:
        if (const auto n = normalize_int(value))
            return *n;
        break;
    case DType::FLOAT:
        if (const auto n = normalize_float(value))
            return *n;
        break;
    case DType::DATE:
        if (const auto d = normalize_date(value))
            return *d;
        break;
    case DType::TIME:
        if (const auto t = normalize_time(value))
            return *t;
        break;
    case DType::DATETIME:
        if (const auto dt = normalize_datetime(value))
            return *dt;
        break;
    case DType::BOOL:
        if (const auto b = normalize_bool(value))
            return *b;
        break;
    }
    return {};
}

// The rules read straight off the dictionary, for any aliases; records are
// normalised through RecordPicks, which gives the same picks for the
// registry's aliases in one pass.
QVariant _pick_value(const QVariantMap &raw, const QStringList &aliases)
{
    // Three passes run from strict to loose: the key as written, an equal normal form, the alias
    // inside the key. A key "НМЦК, руб." becomes "нмцк,руб." and is found for the alias "НМЦК" in
    // the third pass only. The alias order leads in each pass, so an earlier alias beats an
    // earlier key.
    for (const QString &alias : aliases) {
        const auto it = raw.constFind(alias);
        if (it != raw.constEnd() && !is_empty_value(*it))
            return *it;
    }
    // Normalised keys of the non-empty entries; a later key of the same
    // normal form replaces the value but keeps the place of the first.
    QList<QPair<QString, QVariant>> entries;
    // Leads from a normal key to its place in entries. The list itself keeps the order of the
    // keys, which decides between several keys that contain the same alias.
    QHash<QString, qsizetype> index;
    for (auto it = raw.constBegin(); it != raw.constEnd(); ++it) {
        // Empty entries are dropped before merging, so an empty later key cannot wipe out the
        // value of an earlier one.
        if (is_empty_value(it.value()))
            continue;
        const QString key = normal_key(it.key());
        if (const auto found = index.constFind(key); found != index.constEnd()) {
            entries[*found].second = it.value();
        } else {
            index.insert(key, entries.size());
            entries.append({ key, it.value() });
        }
    }
    QStringList normal;
    for (const QString &alias : aliases)
        normal << normal_key(alias);
    for (const QString &alias : normal) {
        if (const auto found = index.constFind(alias); found != index.constEnd())
            return entries.at(*found).second;
    }
    for (const QString &alias : normal) {
        for (const auto &[key, value] : entries) {
            if (key.contains(alias))
                return value;
        }
    }
    return {};
}

// Absent, empty and unreadable fields are left out of the result rather than stored as null. The
// city is the one field that can be derived from others: first from the addresses, then by a
// request for the taxpayer number, which may block the calling thread.
QVariantMap normalize_record(const QVariantMap &raw)
{
    static const qsizetype CITY = field_index(u"city"_s);
    static const qsizetype INN = field_index(u"inn"_s);
    static const std::array<qsizetype, 4> ADDRESSES { field_index(u"customer_address"_s),
        field_index(u"customer_postal_address"_s), field_index(u"organizer_address"_s),
        field_index(u"organizer_post_address"_s) };

    QVariantMap out;
    // One value per registry position. Slots that the loop skips stay null, and the address and
    // number steps below read that as no value.
    std::array<QVariant, FIELD_COUNT> typed;
    const RecordPicks picks(raw);
    for (const qsizetype f : fields_by_name()) {
        const FieldSpec &spec = *compiled_registry()[f].spec;
        // Settles on one raw value per field. If that value cannot be normalised, the field is
        // logged and left out; values under other keys are not tried in its place.
        const QVariant value = picks.value(f);
        if (is_empty_value(value))
            continue;
        typed[f] = normalize_value(spec.dtype, value);
        if (!is_empty_value(typed[f]))
            out.insert(out.cend(), spec.db_name, typed[f]);
        else
            VY_LOG_DEBUG("Поле {} не распознано ({}): '{}'", spec.db_name, dtype_text(spec.dtype), value.toString());
    }

    const QString &city_name = ALLOWED_FIELDS().at(CITY);
    if (is_empty_value(typed[CITY])) {
        // The normalised addresses first, then the raw ones under the record's
        // names, then whatever their aliases pick.
        QStringList tried;
        // Returns true once a city is stored, which ends the loops below. The later rounds can
        // meet an address again, so texts already searched are remembered and skipped.
        const auto try_address = [&](const QVariant &candidate) {
            if (is_empty_value(candidate))
                return false;
            const QString text = candidate.toString();
            if (tried.contains(text))
                return false;
            tried << text;
            if (auto city = _extract_city_from_address(text)) {
                typed[CITY] = *city;
                out.insert(city_name, *city);
                return true;
            }
            return false;
        };
        bool found = false;
        for (qsizetype i = 0; !found && i < qsizetype(ADDRESSES.size()); ++i)
            found = try_address(typed[ADDRESSES[i]]);
        // This round reaches an address whose normalised form was empty or gave no city. The round
        // after it reaches values under aliases that a filled own name had hidden.
        for (qsizetype i = 0; !found && i < qsizetype(ADDRESSES.size()); ++i)
            found = try_address(picks.own(ADDRESSES[i]));
        for (qsizetype i = 0; !found && i < qsizetype(ADDRESSES.size()); ++i)
            found = try_address(picks.by_alias(ADDRESSES[i]));
    }

    // The request comes last because it costs time and needs a token. If the number did not
    // normalise, the raw value under the field's own name is used, and _lookup_city_by_inn()
    // checks its form.
    if (is_empty_value(typed[CITY])) {
        const QVariant inn = is_empty_value(typed[INN]) ? picks.own(INN) : typed[INN];
        if (!is_empty_value(inn)) {
            if (auto city = _lookup_city_by_inn(inn.toString()))
                out.insert(city_name, *city);
        }
    }
    return out;
}

QVariantMap build_db_payload(const QVariantMap &raw)
{
    return normalize_record(raw);
}

// A format set on the field's spec goes before the rules by type. For a name outside the registry,
// the dtype passed in decides alone.
QString value_to_str(const QString &db_name, DType dtype, const QVariant &value)
{
    if (is_empty_value(value))
        return u"-"_s;
    if (const auto it = SPEC_BY_NAME().constFind(db_name); it != SPEC_BY_NAME().constEnd() && it->format)
        return it->format(value);
    switch (dtype) {
    case DType::MONEY:
        return money_display(value);
    case DType::DATETIME:
        return datetime_display(value);
    case DType::DATE:
        return date_display(value);
    case DType::BOOL:
        return bool_display(value);
    default:
        return trimmed_or_dash(value);
    }
}

// Each name in DISPLAY_ORDER() gets a row, so an empty field appears with "-" and the rows keep
// the same places for each project.
QList<QPair<QString, QString>> iter_info_rows(const Project &project)
{
    QList<QPair<QString, QString>> rows;
    for (const QString &name : DISPLAY_ORDER()) {
        // operator[] on a const QHash returns a copy; binding it to the reference keeps it alive
        // until the end of the iteration.
        const FieldSpec &spec = SPEC_BY_NAME()[name];
        const QString label = DISPLAY_LABELS().value(name, name + QLatin1Char(':'));
        rows.append({ label, value_to_str(name, spec.dtype, project.get(name)) });
    }
    return rows;
}

// Looks for a marked city such as "г. Казань" first, then falls back to the first part between
// commas or semicolons that can be a place. "123456, Казань, д. 5" has no "г", so its parts are
// read: the postcode is skipped and "Казань" is returned.
std::optional<QString> _extract_city_from_address(const QString &address)
{
    const QString text = is_simple(address) ? address : address.simplified();
    if (text.isEmpty())
        return std::nullopt;
    static const QRegularExpression country(u"\\b(?:Российская\\s+Федерация|РФ|Россия)\\b[,\\s]*"_s,
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    // Each country name holds "ф" or a double "с" in some letter case;
    // addresses with neither are spared the search.
    const bool names_country = may_name_country(text);
    // Taking the country out frees a city written in the same part: "РФ Москва" becomes "Москва",
    // whereas uncut the whole part would be dropped for its "рф". The removal works on a copy,
    // since the full text is searched again below.
    const QString cleaned = names_country ? QString(text).remove(country) : text;

    // A capture with "федерац" in it belongs to the country's name and is no city, so the search
    // goes on.
    if (const auto name = city_in(cleaned); name && !names_federation(*name))
        return name;
    // A second search is worth it only when the removal changed something; on equal texts it would
    // give the same result.
    if (cleaned != text) {
        if (const auto name = city_in(text); name && !names_federation(*name))
            return name;
    }

    static const QStringList regions { u"федерац"_s, u"россия"_s, u"рф"_s, u"край"_s, u"область"_s, u"республика"_s,
        u"район"_s, u"округ"_s };
    static const QStringList street_words { u"ул"_s, u"улица"_s, u"пр-кт"_s, u"просп"_s, u"шос"_s, u"ш."_s, u"пер"_s,
        u"дом"_s, u"строение"_s, u"корпус"_s, u"д."_s };
    // The parts are views into cleaned, which must stay alive and unchanged until the loop ends.
    for (const QStringView raw_part : QStringView(cleaned).tokenize(QLatin1Char(';'))) {
        for (const QStringView piece : raw_part.tokenize(QLatin1Char(','))) {
            const QString part = strip_chars(piece.toString(), u" .");
            if (part.isEmpty() || is_postcode(part))
                continue;
            // A house number or any other part without a letter names no place.
            if (!has_letter(part))
                continue;
            const QString lower = part.toLower();
            // A region has letters and would otherwise be returned as a city: "Московская область"
            // is passed over and the next part is tried.
            if (contains_any(lower, regions))
                continue;
            // This can still succeed after the search of the whole text failed: city_in() stops at
            // the first match, and that one may have been rejected as the country's name while a
            // later part holds the city.
            if (auto name = city_in(part))
                return name;
            if (contains_any(lower, street_words))
                continue;
            // The part is returned as written, without the blanks and dots at its ends. Later
            // parts are not compared with it, so the first one that passes the tests wins.
            return part;
        }
    }
    return std::nullopt;
}

// The refusals come before the memory, so without a token or a well-formed number no request is
// sent and no place in the memory is taken. The settings are read from the environment on each
// call, so even a remembered city is returned only while a usable token is set.
std::optional<QString> _lookup_city_by_inn(const QString &inn)
{
    const QString number = inn.trimmed();
    if (number.isEmpty())
        return std::nullopt;
    const auto settings = DadataSettings::from_environment();
    if (!settings)
        return std::nullopt;
    // The service finds companies only by a 10- or 12-digit number; anything
    // else would cost a request (up to 5 s on the saving thread) for nothing.
    if (!is_taxpayer_number(number)) {
        VY_LOG_DEBUG("INN lookup skipped for {}: not a taxpayer number", inn);
        return std::nullopt;
    }
    // get() runs the lambda, if at all, on this thread before it returns, so the locals captured
    // by reference are still alive.
    return city_memory().get(inn, [&] { return ask_city(*settings, inn, number); });
}

} // namespace vy
