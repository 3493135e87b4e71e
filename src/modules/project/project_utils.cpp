/*
 * Derives and shifts project dates, and builds short upper-case labels from free text. The date
 * functions take a payload map and return a changed copy; a value that is empty or does not read
 * as a day derives nothing. The text functions work in stages: spacing is normalised, set phrases
 * and stop words are dropped, and abbreviation cuts and joins the words left.
 * build_project_compact_mask puts such labels together into one mask, with a fallback for each
 * part that can come out empty.
 */
#include "modules/project/project_utils.h"

#include "storage/aware_datetime.h"
#include "modules/common/date_utils.h"
#include "modules/project/project_records.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

namespace vy {

namespace {

// Without Unicode properties \w and \b know only ASCII letters, so the Cyrillic patterns below
// would find no word boundaries or endings.
constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kUnicodeNoCase
    = QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;

bool is_empty(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return true;
    if (v.typeId() == QMetaType::QString)
        return v.toString().trimmed().isEmpty();
    return false;
}

// The calendar day of a date or date-time value, or of ISO text.
std::optional<QDate> day_of(const QVariant &v)
{
    if (v.typeId() == QMetaType::QDate)
        return v.toDate().isValid() ? std::optional(v.toDate()) : std::nullopt;
    // The day is taken in the value's own offset, without conversion: 00:30 on 2 May at +03:00
    // gives 2 May, although it is still 1 May in UTC.
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime().isValid() ? std::optional(v.toDateTime().date()) : std::nullopt;
    if (v.typeId() == QMetaType::QString) {
        if (const auto dt = db::AwareDateTime::parse(v.toString()))
            return dt->date();
    }
    return std::nullopt;
}

QStringList tokens_of(const QString &text)
{
    // Ё and ё are listed separately because they lie outside the ranges А-Я and а-я. Everything
    // else separates words: "ГКБ №5" gives "ГКБ" and "5".
    static const QRegularExpression non_word(QStringLiteral("[^A-Za-zА-Яа-яЁё0-9]+"));
    QString t = norm_text(text);
    t.replace(non_word, QStringLiteral(" "));
    return t.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Takes the first n words and m characters of each: with n 2 and m 3, "городская больница" gives
// "ГОР-БОЛ". No words give an empty text, which callers use as the sign to fall back.
QString abbreviation(const QStringList &tokens, int n, int m)
{
    QStringList parts;
    for (qsizetype i = 0; i < tokens.size() && i < n; ++i)
        parts << cut_to_characters(tokens.at(i), m).toUpper();
    return parts.join(QLatin1Char('-'));
}

// Words are compared whole and in lower case, so every inflected form needs its own entry:
// "поставка" is dropped, "поставкой" is not.
const QSet<QString> &stop_words()
{
    static const QSet<QString> words {
        QStringLiteral("на"),
        QStringLiteral("для"),
        QStringLiteral("нужд"),
        QStringLiteral("работ"),
        QStringLiteral("услуг"),
        QStringLiteral("запрос"),
        QStringLiteral("аукцион"),
        QStringLiteral("закупка"),
        QStringLiteral("конкурс"),
        QStringLiteral("оказание"),
        QStringLiteral("поставка"),
        QStringLiteral("поставки"),
        QStringLiteral("поставку"),
        QStringLiteral("котировок"),
        QStringLiteral("выполнение"),
        QStringLiteral("электронном"),
        QStringLiteral("электронный"),
        QStringLiteral("электронного"),
    };
    return words;
}

QStringList without_stop_words(const QStringList &tokens)
{
    QStringList kept;
    for (const QString &t : tokens) {
        if (!stop_words().contains(t.toLower()))
            kept << t;
    }
    return kept;
}

QVariant first_set(const QVariant &a, const QVariant &b, const QVariant &c, const QVariant &d, const QVariant &e)
{
    for (const QVariant *v : { &a, &b, &c, &d, &e }) {
        if (!is_empty(*v))
            return *v;
    }
    return {};
}

} // namespace

std::optional<QDate> compute_deadline_1_workday_before(const QVariant &submission_end)
{
    std::optional<QDate> day;
    // Only date and date-time values count here. Text is not parsed, although day_of could read
    // it, and passes on as an empty day.
    if (submission_end.typeId() == QMetaType::QDate || submission_end.typeId() == QMetaType::QDateTime)
        day = day_of(submission_end);
    return minus_1_working_day(day);
}

QVariantMap _apply_derived_dates(const QVariantMap &payload, bool require_submission_key)
{
    static const QString kPublication = QStringLiteral("publication_date");
    static const QString kStart = QStringLiteral("start_date");
    static const QString kSubmission = QStringLiteral("submission_end");
    static const QString kDeadline = QStringLiteral("application_deadline");
    static const QString kResults = QStringLiteral("results_datetime");
    static const QString kResultDate = QStringLiteral("result_date");

    QVariantMap out = payload;
    const QVariant publication = out.value(kPublication);
    if (!is_empty(publication)) {
        // Replaces a start_date already in the payload: a publication at 10:00 on 5 March sets it
        // to 5 March.
        if (const auto day = day_of(publication))
            out.insert(kStart, *day);
    }
    if (!require_submission_key || out.contains(kSubmission)) {
        const QVariant end = out.value(kSubmission);
        if (!is_empty(end)) {
            if (const auto deadline = compute_deadline_1_workday_before(end))
                out.insert(kDeadline, *deadline);
        }
    }
    const QVariant results = out.value(kResults);
    const QVariant result_date = out.value(kResultDate);
    // Unlike start_date and application_deadline, which are overwritten, result_date is filled
    // only when missing or null, so a day already given is kept.
    if (!is_empty(results) && (!result_date.isValid() || result_date.isNull())) {
        if (const auto day = day_of(results))
            out.insert(kResultDate, *day);
    }
    return out;
}

QVariant pick_project_focus_date(const Project &project)
{
    const QVariant start = project.start_date ? QVariant(*project.start_date) : QVariant();
    // The last place stays null because a Project holds the procedure time once, with
    // auction_date() as another name for tender_date.
    return first_set(start, project.submission_end, project.publication_date, project.tender_date, QVariant());
}

// A map may carry the procedure time under either name, so both keys are tried, tender_date first.
QVariant pick_project_focus_date(const QVariantMap &project)
{
    return first_set(project.value(QStringLiteral("start_date")), project.value(QStringLiteral("submission_end")),
        project.value(QStringLiteral("publication_date")), project.value(QStringLiteral("tender_date")),
        project.value(QStringLiteral("auction_date")));
}

QString norm_text(const QString &s)
{
    if (s.isEmpty())
        return QString(QLatin1String(""));
    static const QRegularExpression blanks(QStringLiteral("\\s+"), kUnicode);
    static const QRegularExpression before_punct(QStringLiteral("\\s+([,.;:!?])"), kUnicode);
    QString t = s;
    // Runs of blanks shrink to one space before the space ahead of punctuation goes: "бумага  ,
    // картон" becomes "бумага, картон".
    t.replace(blanks, QStringLiteral(" "));
    t.replace(before_punct, QStringLiteral("\\1"));
    return t.trimmed();
}

QString norm_title(const QString &s)
{
    static const QRegularExpression dashes(QStringLiteral("\\s*[-\u2013\u2014]\\s*"), kUnicode);
    static const QRegularExpression year(QStringLiteral("(\\d)\\s*г\\."), kUnicode);
    static const QRegularExpression ends(QStringLiteral("^[\\s\u2014]+|[\\s\u2014]+$"), kUnicode);
    QString t = norm_text(s);
    // A hyphen inside a word counts as a dash too: "бизнес-план" becomes "бизнес — план". The next
    // step turns "2024г." into "2024 г.".
    t.replace(dashes, QStringLiteral(" \u2014 "));
    t.replace(year, QStringLiteral("\\1 г."));
    // Needed after the dash step, which can leave a dash at either end: "- Бумага" has become " —
    // Бумага" by now and ends as "Бумага".
    t.remove(ends);
    return t;
}

QString suggest_customer_short(const QString &customer_name)
{
    // The closing \b makes the order of the alternatives harmless: on "гбуз" the shorter "гбу"
    // fails at the boundary and the longer form is tried.
    static const QRegularExpression forms(
        QStringLiteral("\\b(?:гбу|гбуз|гбоу|гау|мбу|мбоу|ао|пао|ооо|фгбу|фгбоу|гуп|муп|казенное|бюджетное)\\b"),
        kUnicodeNoCase);
    QString text = norm_text(customer_name);
    if (text.isEmpty())
        text = QStringLiteral("ЗАКАЗЧИК");
    text.replace(forms, QStringLiteral(" "));
    // "ГБУ Городская больница" loses its legal form and gives "ГОРОДСКА-БОЛЬНИЦА", eight
    // characters a word. A name made only of legal forms leaves no words and takes the fallback.
    const QString abbr = abbreviation(without_stop_words(tokens_of(text)), 3, 8);
    return abbr.isEmpty() ? QStringLiteral("ЗАКАЗЧИК") : abbr;
}

QString suggest_project_subject_short(const QString &project_name)
{
    static const QRegularExpression procedure(
        QStringLiteral(
            "^\\s*(?:электронн\\w*\\s+аукцион\\w*|аукцион\\w*|запрос\\w*\\s+котиров\\w*|конкурс\\w*)\\s+на\\s+"),
        kUnicodeNoCase);
    // norm_title has already turned line breaks into spaces, so .*$ reaches the end of the whole
    // name.
    static const QRegularExpression for_needs(QStringLiteral("\\s+для\\s+нужд.*$"), kUnicodeNoCase);
    QString text = norm_title(project_name);
    // "закупка" is itself a stop word, so this text is filtered out again and the result comes
    // from the fallback at the end.
    if (text.isEmpty())
        text = QStringLiteral("ЗАКУПКА");
    text.remove(procedure);
    text.remove(for_needs);
    // "Электронный аукцион на поставку бумаги для нужд школы" is down to "поставку бумаги" here;
    // the stop word goes and "БУМАГИ" remains.
    const QString abbr = abbreviation(without_stop_words(tokens_of(text)), 3, 10);
    return abbr.isEmpty() ? QStringLiteral("ЗАКУПКА") : abbr;
}

QString build_project_compact_mask(const QString &number, const QString &city_or_alias, const QString &customer_name,
    const QString &project_name, const QString &custom_subject)
{
    // Only the first word of the city is used: "Нижний Новгород" gives "НИЖНИЙ".
    QString city = abbreviation(tokens_of(city_or_alias), 1, 12);
    if (city.isEmpty())
        city = QStringLiteral("ГОРОД");
    QString subject;
    // A custom subject keeps its stop words, as the user chose them. One without letters or digits
    // abbreviates to nothing, and the project name is used instead.
    if (!custom_subject.isEmpty())
        subject = abbreviation(tokens_of(custom_subject), 3, 10);
    if (subject.isEmpty())
        subject = suggest_project_subject_short(project_name);
    QString digits;
    for (const QChar c : number) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
    }
    // The last four digits, ignoring other characters: "0373-12345" gives "2345". A shorter number
    // is not padded, so "12" stays "12".
    const QString tail = digits.isEmpty() ? QStringLiteral("0000") : digits.right(4);
    return QStringList { city, suggest_customer_short(customer_name), subject, tail }.join(QLatin1Char('_'));
}

QVariantMap normalize_project_dates_in_payload(const QVariantMap &payload)
{
    QVariantMap out = payload;
    for (const QString &key : { QStringLiteral("tender_date"), QStringLiteral("results_datetime") }) {
        const auto it = out.find(key);
        // A missing key is not added, and a working day stays exactly as given. The iterator
        // points into the copy, so the caller's payload is untouched.
        if (it == out.end() || !is_weekend(*it))
            continue;
        *it = ensure_workday(*it);
    }
    return out;
}

} // namespace vy
