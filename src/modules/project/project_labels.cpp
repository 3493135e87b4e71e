/*
 * Builds the short Russian labels by which a project is recognised on stickers and in list rows.
 * Customer names and purchase titles are cleaned, split into words and stripped of legal forms,
 * generic words and the city, and ordered rules pick what remains. The project functions at the
 * end put the user's own names from LabelOverrides ahead of these guesses and fall back step by
 * step to the city or the title. An empty string means "no label" throughout, and each caller
 * tests for it before trying its next source. The word lists and patterns are function-local
 * statics, built on first use and only read afterwards.
 */
#include "modules/project/project_labels.h"

#include "modules/core/local_settings.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

namespace vy {

namespace {

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kUnicodeNoCase
    = QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;

// Splits a space-separated literal into a set. Adjacent literals are joined by the language
// without a gap, so every line of a list but the last must end in a space or two words would fuse
// into one.
QSet<QString> word_set(const QString &words)
{
    const QStringList list = words.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return QSet<QString>(list.cbegin(), list.cend());
}

// Entries must be lower case: tokens are lowered before the lookup, here and in the three lists
// that follow.
const QSet<QString> &legal_forms()
{
    static const QSet<QString> set = word_set(QStringLiteral(
        "ао ау бу ано аук бук гау гбу гку гуп зао мбу мку мук муп ноу оао ооо пао фку чуз гаоу гаук гбоу гбуз гбук "
        "гкук мбоу мбук оаоу обук фгбу фгку фгуп фкук чпоу гапоу гбпоу гкбук мбдоу огаук огбоу огбук огкук фгаоу "
        "фгбну фгбоу фгбук"));
    return set;
}

const QSet<QString> &generic_words()
{
    static const QSet<QString> set = word_set(QStringLiteral(
        "рф края города района россии высшего краевое научное области военного казенное культуры бюджетное "
        "минздрава областное унитарное автономное республики учреждение учреждения образования предприятие "
        "федеральное муниципальное государственное дополнительного здравоохранения образовательное "
        "республиканское профессиональное"));
    return set;
}

// Holds "им" and "имени" as well, so the marker before a surname is never itself taken for an
// informative word.
const QSet<QString> &service_words()
{
    static const QSet<QString> set = word_set(QStringLiteral(
        "им имени центр помощи скорой центра комитет больница больницы комитета районный городская городское "
        "городской районного городского управление управления департамент клиническая клинический клиническое "
        "клинической медицинская медицинский медицинское департамента клинического администрации администрация"));
    return set;
}

// Many of these end like surnames ("московский" in "ский", "детская" in "ская"), so
// has_surname_ending would accept them if they were not filtered out beforehand.
const QSet<QString> &never_name_adjectives()
{
    static const QSet<QString> set = word_set(QStringLiteral(
        "детская детский детское научная научное научный районная районное районный городская городское городской "
        "областная областное областной московская московский московское московской московском клиническая "
        "клинический клиническое московского центральная центральное центральный практическая практический "
        "практическое"));
    return set;
}

// Compared in upper case.
const QSet<QString> &kept_abbreviations()
{
    static const QSet<QString> set = word_set(QStringLiteral("ГКБ НИИ ДГКБ МНТК НМИЦ РОНЦ ФМБА ЦНИИ"));
    return set;
}

// Broad on purpose of matching by suffix alone: "ой" or "ая" also closes ordinary adjectives. The
// test is therefore useful only on words that the lists above have already thinned out.
const QStringList &surname_endings()
{
    static const QStringList list
        = QStringLiteral("ов ова ев ева ин ина ын ына ский ская цкий цкая енко ко ич ича ий ого ая ой")
              .split(QLatin1Char(' '));
    return list;
}

// Endings of a district stem that take a final "о" to give the place name, as "Пушкин" gives
// "Пушкино".
const QStringList &district_stems()
{
    static const QStringList list = QStringLiteral("ин ев ов ын ун ан ян ен").split(QLatin1Char(' '));
    return list;
}

// Characters as the user counts them: code points, not UTF-16 units.
int char_count(const QString &text)
{
    int n = 0;
    for (const QChar c : text)
        if (!c.isLowSurrogate())
            ++n;
    return n;
}

bool has_digit(const QString &text)
{
    for (const QChar c : text)
        if (c.isDigit())
            return true;
    return false;
}

bool all_digits(const QString &text)
{
    // Without this check an empty string would pass as a number, as the loop below would find
    // nothing to reject.
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (!c.isDigit())
            return false;
    return true;
}

// Trimmed, with white-space runs as single spaces; "" for null.
QString clean(const QString &text)
{
    return text.isNull() ? QString(QLatin1String("")) : text.simplified();
}

QString capitalised(const QString &token)
{
    return token.left(1).toUpper() + token.mid(1).toLower();
}

// Settles the case of one word, first match wins: a word with a digit stays as it is, "гкб"
// becomes "ГКБ", capitals of up to four characters stay as a likely abbreviation, and longer ones
// are toned down, "РОМАШКА" to "Ромашка". Mixed or lower case is left alone.
QString case_token(const QString &token)
{
    if (has_digit(token))
        return token;
    const QString upper = token.toUpper();
    if (kept_abbreviations().contains(upper))
        return upper;
    // The second comparison rules out tokens without letters, which equal their own upper case.
    const bool all_capitals = token == upper && token != token.toLower();
    if (all_capitals)
        return char_count(token) <= 4 ? token : capitalised(token);
    return token;
}

QString beautify(const QString &text)
{
    QStringList tokens = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (QString &t : tokens)
        t = case_token(t);
    return tokens.join(QLatin1Char(' '));
}

QString without_quotes(QString text)
{
    // Quotes become spaces rather than vanish, so that ООО"Ромашка" still splits into two words.
    for (const QChar c : { QChar(0x00AB), QChar(0x00BB), QChar(u'"') })
        text.replace(c, QLatin1Char(' '));
    return text;
}

bool is_trim_char(QChar c)
{
    return c.isSpace() || c == u',' || c == u'.' || c == u';' || c == u':' || c == u'-';
}

// Spaces, commas, dots, semicolons, colons and hyphens off both ends.
QString trim_punctuation(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && is_trim_char(text.at(start)))
        ++start;
    while (end > start && is_trim_char(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

// ---- customer label ----

bool is_court(const QString &lower_name)
{
    // Whole words of the court family only: the letters "суд" also occur
    // inside "государственное", which names hospitals and schools.
    static const QRegularExpression re(
        QStringLiteral(
            "\\b(?:суд|суда|суду|судом|суде|суды|судов|судам|судами|судах|судебн\\w*|судь[яиеюё]\\w*|судей)\\b"),
        kUnicode);
    // The pattern is case-sensitive, so the name has to arrive in lower case.
    return re.match(lower_name).hasMatch();
}

// Names a court after its district: "Пушкинского района" is captured as "Пушкинского", loses
// "ского", gains "о" and gives "Суд Пушкино". Without such a district the result is empty and the
// caller goes on with its word rules.
QString court_label(const QString &name)
{
    static const QRegularExpression district(QStringLiteral("\\b(\\w+ского)\\s+района\\b"), kUnicodeNoCase);
    const QRegularExpressionMatch m = district.match(name);
    if (!m.hasMatch())
        return QString();
    QString stem = m.captured(1);
    // Five characters are the "ского" that the pattern guarantees at the end of the capture.
    stem.chop(5);
    const QString lower_stem = stem.toLower();
    for (const QString &ending : district_stems()) {
        if (lower_stem.endsWith(ending)) {
            // Keep the case of a name written in capitals.
            const bool capitals = stem == stem.toUpper() && stem != lower_stem;
            // A small "о" after capitals would make the word mixed case, and case_token would then
            // leave it as "ПУШКИНо" instead of turning "ПУШКИНО" into "Пушкино".
            stem.append(capitals ? QChar(0x041E) : QChar(0x043E)); // "О" / "о"
            break;
        }
    }
    return beautify(QStringLiteral("Суд ") + stem);
}

// Collects the city's words in lower case so they can be dropped from a customer name. Only the
// last word is declined, and only when it ends in "а" or "я": "Москва" adds "москвы", "москве",
// "москву" and so on, while "Нижний Новгород" adds just its two words.
QSet<QString> city_noise(const QString &city_hint)
{
    QSet<QString> noise;
    QString city = clean(city_hint).toLower();
    city.replace(QLatin1Char('-'), QLatin1Char(' '));
    const QStringList words = city.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &w : words)
        noise.insert(w);
    // last() below needs a non-empty list, and a blank hint gives none.
    if (words.isEmpty())
        return noise;
    const QString &last = words.last();
    QStringList endings;
    if (last.endsWith(QChar(0x0430))) // а
        endings = { QStringLiteral("ы"), QStringLiteral("е"), QStringLiteral("у"), QStringLiteral("ой"),
            QStringLiteral("ою"), QStringLiteral("ам"), QStringLiteral("ах") };
    else if (last.endsWith(QChar(0x044F))) // я
        endings = { QStringLiteral("и"), QStringLiteral("е"), QStringLiteral("ю"), QStringLiteral("ей"),
            QStringLiteral("ям"), QStringLiteral("ях") };
    const QString stem = last.chopped(1);
    for (const QString &e : endings)
        noise.insert(stem + e);
    return noise;
}

// Anything but Latin or Russian letters, digits and hyphens separates words: "ГКБ №5" gives "ГКБ"
// and "5", and "С.П. Боткина" gives "С", "П" and "Боткина".
QStringList name_tokens(const QString &name)
{
    static const QRegularExpression token(QStringLiteral("[A-Za-z\\x{0410}-\\x{044F}\\x{0401}\\x{0451}0-9-]+"));
    QStringList tokens;
    auto it = token.globalMatch(without_quotes(name));
    while (it.hasNext()) {
        // A lone or hanging hyphen ("ООО - Ромашка") is punctuation, not a word.
        QString t = it.next().captured(0);
        while (t.startsWith(QLatin1Char('-')))
            t.remove(0, 1);
        while (t.endsWith(QLatin1Char('-')))
            t.chop(1);
        if (!t.isEmpty())
            tokens.append(t);
    }
    return tokens;
}

bool is_kept_abbreviation(const QString &token)
{
    return kept_abbreviations().contains(token.toUpper());
}

bool has_surname_ending(const QString &lower)
{
    for (const QString &e : surname_endings())
        if (lower.endsWith(e))
            return true;
    return false;
}

// ---- subject ----

QString sentence_clean(const QString &text)
{
    static const QRegularExpression space_before_mark(QStringLiteral("\\s+([,.:;!?])"), kUnicode);
    // Quotes go first because their removal can leave a space before a mark: «бинты», вата turns
    // into "бинты , вата", and the next step closes that gap.
    QString s = without_quotes(clean(text));
    s.replace(space_before_mark, QStringLiteral("\\1"));
    return trim_punctuation(s.simplified());
}

} // namespace

// ---- overrides ----

LabelOverrides LabelOverrides::load()
{
    // The label functions take this object as a parameter and do not read the settings themselves,
    // so one load can serve a whole list.
    LabelOverrides o;
    o.display_names_by_number = get_project_display_names_by_number();
    o.subject_display_names_by_number = get_project_subject_display_names_by_number();
    o.aliases_by_inn = get_project_aliases_by_inn();
    o.replace_city_with_alias = get_replace_city_with_alias();
    return o;
}

QString LabelOverrides::display_name(const QString &number) const
{
    // A blank number is never looked up, so an entry stored under an empty key cannot attach
    // itself to every project without a number. A stored name of spaces counts as none.
    const QString key = number.trimmed();
    return key.isEmpty() ? QString() : display_names_by_number.value(key).trimmed();
}

QString LabelOverrides::subject_display_name(const QString &number) const
{
    const QString key = number.trimmed();
    return key.isEmpty() ? QString() : subject_display_names_by_number.value(key).trimmed();
}

QString LabelOverrides::alias_for_inn(const QString &inn) const
{
    // Only digits form the key, so "77 01-23" looks up "770123"; a stored key with any other
    // character is not found.
    QString digits;
    for (const QChar c : inn.trimmed())
        if (c.isDigit())
            digits.append(c);
    return digits.isEmpty() ? QString() : aliases_by_inn.value(digits).trimmed();
}

// ---- automatic labels ----

QString infer_customer_namespace(const QString &customer_name, const QString &city_hint)
{
    const QString name = clean(customer_name);
    if (name.isEmpty())
        return QString();
    const QString lower = name.toLower();

    static const QRegularExpression fmba(QStringLiteral("\\bмедико-биологическ[\\w-]*\\s+агентств"), kUnicode);
    if (lower.contains(QStringLiteral("фмба")) || fmba.match(lower).hasMatch())
        return QStringLiteral("ФМБА");
    static const QRegularExpression tuberculosis(QStringLiteral("\\bтуберкул[её]з"), kUnicode);
    if (tuberculosis.match(lower).hasMatch())
        return QStringLiteral("Туберкулез");
    if (is_court(lower)) {
        const QString court = court_label(name);
        if (!court.isEmpty())
            return court;
    }

    const QSet<QString> noise = city_noise(city_hint);
    const QStringList tokens = name_tokens(name);
    // Single letters are dropped as initials, but a single digit stays because the hospital number
    // rule needs it.
    auto informative = [&](const QString &token) {
        const QString l = token.toLower();
        if (noise.contains(l) || never_name_adjectives().contains(l) || legal_forms().contains(l)
            || generic_words().contains(l) || service_words().contains(l))
            return false;
        return !(token.size() == 1 && token.at(0).isLetter());
    };

    qsizetype marker = -1;
    QStringList info; // informative tokens in order
    // The marker is an index into all tokens while info skips some, so the original positions are
    // kept to tell which words follow the marker.
    QList<qsizetype> info_pos; // their positions among all tokens
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const QString l = tokens.at(i).toLower();
        if (marker < 0 && (l == QStringLiteral("им") || l == QStringLiteral("имени")))
            marker = i;
        if (informative(tokens.at(i))) {
            info.append(tokens.at(i));
            info_pos.append(i);
        }
    }
    if (info.isEmpty())
        return QString();
    const QString &first = info.first();

    if (marker >= 0) {
        for (qsizetype k = 0; k < info.size(); ++k) {
            // For "ГКБ имени С.П. Боткина" info is "ГКБ" and "Боткина" at positions 0 and 4 with
            // the marker at 1, which gives "ГКБ Боткина". The minimum of four characters passes
            // over numbers and short remnants.
            if (info_pos.at(k) > marker && char_count(info.at(k)) >= 4) {
                const QString &surname = info.at(k);
                return beautify(is_kept_abbreviation(first) ? first + QLatin1Char(' ') + surname : surname);
            }
        }
    }

    // The first word with a surname ending decides. After a known abbreviation the two are joined,
    // so "ГКБ 5 Иванов" gives "ГКБ Иванов" and the number is lost. Among the first two words it
    // brings both along; further back it stands alone, as in "Ромашка Плюс Иванов", which gives
    // "Иванов".
    for (qsizetype k = 0; k < info.size(); ++k) {
        const QString l = info.at(k).toLower();
        if (!has_surname_ending(l) || never_name_adjectives().contains(l))
            continue;
        const QString &chosen = info.at(k);
        if (is_kept_abbreviation(first) && first != chosen)
            return beautify(first + QLatin1Char(' ') + chosen);
        if (k < 2)
            return beautify(info.mid(0, 2).join(QLatin1Char(' ')));
        return beautify(chosen);
    }

    // Puts back the "№" that name_tokens dropped: "ГКБ №5" arrives as "ГКБ" and "5". Other
    // abbreviations take the plain form below, such as "НИИ 5".
    if (info.size() >= 2 && all_digits(info.at(1))) {
        const QString abbreviation = first.toUpper();
        if (abbreviation == QStringLiteral("ГКБ") || abbreviation == QStringLiteral("ДГКБ"))
            return abbreviation + QStringLiteral(" №") + info.at(1);
    }
    return beautify(info.mid(0, 2).join(QLatin1Char(' ')));
}

// Strips a purchase title down to what is bought. "Электронный аукцион на поставку медицинских
// изделий" loses the procedure, then the leading "поставку", and matches the medical rule. The
// order matters, since the leading word is only recognised at the very start.
QString infer_subject_namespace(const QString &project_name)
{
    QString s = sentence_clean(project_name);
    if (s.isEmpty())
        return QString();

    static const QRegularExpression procedure(
        QStringLiteral(
            "^\\s*(?:электронн\\w*\\s+аукцион\\w*|аукцион\\w*|запрос\\w*\\s+котиров\\w*|конкурс\\w*)\\s+на\\s+"),
        kUnicodeNoCase);
    s.remove(procedure);

    // What stands before the first colon is treated as a heading: "Лот 1: бинты" leaves "бинты".
    const qsizetype colon = s.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        const QString rest = s.mid(colon + 1).trimmed();
        if (!rest.isEmpty())
            s = rest;
    }

    static const QRegularExpression separators(QStringLiteral("\\s*[;|]\\s*"), kUnicode);
    QString part;
    // Takes the first part that has text, so a leading separator does not empty the subject. If no
    // part has any, s becomes empty and the function returns nothing below.
    for (const QString &p : s.split(separators)) {
        part = trim_punctuation(p);
        if (!part.isEmpty())
            break;
    }
    s = part;

    static const QRegularExpression cut(QStringLiteral("\\b(?:для\\s+оказания|для\\s+нужд|в\\s+отделени\\w*|"
                                                       "департамента|гбуз|фгбу|по\\s+адресу)\\b"),
        kUnicodeNoCase);
    // Keeps what precedes the first of these phrases, "Бинты для нужд больницы" giving "Бинты". A
    // title that starts with one ends up empty.
    if (const QRegularExpressionMatch m = cut.match(s); m.hasMatch())
        s = trim_punctuation(s.left(m.capturedStart()));

    static const QRegularExpression lead_word(QStringLiteral("^(?:поставк|оказан|выполнен)\\w*\\s*"), kUnicodeNoCase);
    s.remove(lead_word);
    s = s.simplified();
    if (s.isEmpty())
        return QString();

    static const QRegularExpression medical(QStringLiteral("\\bмедицинск\\w*\\s+издел"), kUnicodeNoCase);
    if (medical.match(s).hasMatch())
        return QStringLiteral("Медицинские изделия");
    // The two stems may stand in either order and apart from each other.
    const QString lower = s.toLower();
    if (lower.contains(QStringLiteral("расходн")) && lower.contains(QStringLiteral("материал")))
        return QStringLiteral("Расходные материалы");

    QStringList words = s.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Three words are kept whole but four or more shrink to two: "бумага офисная белая" stays,
    // "бумага офисная белая плотная" becomes "Бумага офисная".
    if (words.size() > 3)
        words = words.mid(0, 2);
    QString out = beautify(words.join(QLatin1Char(' ')));
    // Only the first character is raised; lowering the rest would spoil abbreviations that
    // beautify has just kept.
    if (!out.isEmpty())
        out = out.left(1).toUpper() + out.mid(1);
    return out;
}

QString extract_purchase_tail(const QString &number)
{
    // Digits are gathered across separators before the cut: "0373-12/5" becomes "0373125" and
    // gives "3125". With fewer than four digits all of them are returned, with none an empty
    // string.
    QString digits;
    for (const QChar c : number)
        if (c.isDigit())
            digits.append(c);
    return digits.right(4);
}

// ---- labels of a project ----

namespace {

// Every label function below reads the number through this helper, so the manual name, the subject
// override and the tail refer to the same purchase.
QString number_of(const QVariantMap &p)
{
    return record::first_text(p, { "number", "project_number" });
}

QString title_of(const QVariantMap &p)
{
    return record::first_text(p, { "name", "title", "notice_name" });
}

} // namespace

// The first source that gives text wins: the manual name, the alias if the setting allows it, the
// inferred customer, the city, the label inferred from the title and last the title itself. The
// result is empty only when all of them are.
QString resolve_project_label_base(const QVariantMap &project, const LabelOverrides &overrides)
{
    if (const QString manual = overrides.display_name(number_of(project)); !manual.isEmpty())
        return manual;
    if (overrides.replace_city_with_alias) {
        if (const QString alias = overrides.alias_for_inn(record::first_text(project, { "inn" })); !alias.isEmpty())
            return alias;
    }
    const QString city = record::first_text(project, { "city" });
    if (const QString customer = infer_customer_namespace(record::first_text(project, { "customer_name" }), city);
        !customer.isEmpty())
        return customer;
    if (!city.isEmpty())
        return city;
    const QString title = title_of(project);
    if (title.isEmpty())
        return QString();
    // The city is empty by now, so no city words are filtered from the title.
    const QString inferred = infer_customer_namespace(title, city);
    return inferred.isEmpty() ? title : inferred;
}

std::pair<QString, QString> sticker_label_parts(const QVariantMap &project, const LabelOverrides &overrides)
{
    return { resolve_project_label_base(project, overrides), extract_purchase_tail(number_of(project)) };
}

QString build_project_sticker_caption(const QVariantMap &project, const LabelOverrides &overrides)
{
    // The underscore appears only between two present parts: "Ромашка" and "3125" give
    // "Ромашка_3125", and a lone part stands by itself.
    const auto [base, tail] = sticker_label_parts(project, overrides);
    if (!base.isEmpty() && !tail.isEmpty())
        return base + QLatin1Char('_') + tail;
    return base.isEmpty() ? tail : base;
}

QString build_project_list_row(const QVariantMap &project, const LabelOverrides &overrides)
{
    const QString number = number_of(project);
    const QString city = record::first_text(project, { "city" });
    QString base = resolve_project_label_base(project, overrides);
    // The base falls back to the city when no customer name can be inferred; clearing it keeps the
    // city from showing twice in the row.
    if (!city.isEmpty() && base.compare(city, Qt::CaseInsensitive) == 0)
        base.clear();
    QString subject = overrides.subject_display_name(number);
    if (subject.isEmpty())
        subject = infer_subject_namespace(title_of(project));

    // Empty parts are left out before joining, so the row never shows a dangling dash.
    QStringList parts;
    for (const QString &part : { number, city, base, subject })
        if (!part.isEmpty())
            parts.append(part);
    return parts.join(QStringLiteral(" — "));
}

} // namespace vy
