/*
 * Files projects under calendar days and sorts them for the list. For the maps, ProjectDays works
 * out a project's five days once, then fill_map() runs once per map over those days and stores
 * references into one shared list. For sorting, sort_key() turns a project into a comparable key,
 * key_less() orders the keys, and the projects are moved into that order at the end. Absent dates
 * and prices are carried as empty optionals: such a project is left out of that map, but stays in
 * the sorted list.
 */
#include "modules/calendar/calendar_projects.h"

#include "modules/common/date_utils.h"
#include "modules/parser/parse_utils.h"
#include "modules/project/project_utils.h"

#include <QDateTime>
#include <algorithm>
#include <compare>
#include <memory>
#include <utility>
#include <variant>

namespace vy {

namespace {

// A day as the month view keys it: a date, a date-time's own day (in the
// offset it carries), or a text in one of the notice forms.
std::optional<QDate> map_day(const QVariant &value)
{
    if (value.isNull() || !value.isValid())
        return std::nullopt;
    // Text is parsed by to_date(); dates and date-times go through ensure_qdate().
    if (value.typeId() == QMetaType::QString)
        return to_date(value);
    return ensure_qdate(value);
}

std::optional<QDate> map_day(const std::optional<QDate> &value)
{
    return ensure_qdate(value);
}

// The days one project is filed under, one per map.
struct ProjectDays {
    std::optional<QDate> start;
    std::optional<QDate> deadline;
    std::optional<QDate> submission_end;
    std::optional<QDate> auction;
    std::optional<QDate> result;

    explicit ProjectDays(const Project &p)
        : start(map_day(p.start_date))
        , deadline(compute_deadline_1_workday_before(p.submission_end))
        , submission_end(map_day(p.submission_end))
        , auction(map_day(p.tender_date))
        , result(map_day(p.result_date))
    {
        // The computed day comes first here, the reverse of _nearest_deadline(), which prefers the
        // stored one. With a computed 13th and a stored 10th, the project is filed under the 13th
        // but sorted by the 10th.
        if (!deadline)
            deadline = map_day(p.application_deadline);
        if (!result)
            result = map_day(p.results_datetime);
    }
};

// One map from the days of every project: each day's list is made at its
// full size first, since appending one by one would move the day's projects
// at every growth.
void fill_map(CalendarProjectMap &map, const std::shared_ptr<const QList<Project>> &projects,
    const QList<ProjectDays> &days, std::optional<QDate> ProjectDays::*which)
{
    // The first pass counts projects per day. For days 3, 5, 3 it gives 3:2 and 5:1, and the last
    // loop then puts projects 0 and 2 under day 3.
    QMap<QDate, qsizetype> counts;
    for (const ProjectDays &d : days) {
        if (const std::optional<QDate> &day = d.*which)
            ++counts[*day];
    }
    // The counts come out in ascending date order and the map starts empty, so the end is the
    // right insertion hint for each new day.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        map.insert(map.cend(), it.key(), QList<SharedProject>())->reserve(it.value());
    // days.at(i) must belong to project i, so both lists need the same length and order. Walking
    // by index also keeps list order within a day.
    for (qsizetype i = 0; i < projects->size(); ++i) {
        if (const std::optional<QDate> &day = days.at(i).*which)
            map[*day].append(SharedProject::in(projects, i));
    }
}

// Exact order of two decimals by their plain digits.
std::strong_ordering compare_decimal(const Decimal &a, const Decimal &b)
{
    if (a.is_negative() != b.is_negative())
        return a.is_negative() ? std::strong_ordering::less : std::strong_ordering::greater;
    // Splits the digits without the sign at the point: -12.5 becomes "12" and "5", and a whole
    // number gets an empty fraction.
    const auto magnitude = [](const Decimal &d) {
        QString text = d.to_plain_text();
        if (text.startsWith(QLatin1Char('-')))
            text.remove(0, 1);
        const qsizetype point = text.indexOf(QLatin1Char('.'));
        return std::pair { point < 0 ? text : text.left(point), point < 0 ? QString() : text.mid(point + 1) };
    };
    auto [int_a, frac_a] = magnitude(a);
    auto [int_b, frac_b] = magnitude(b);
    // With no leading zeros, more integer digits mean a larger number: 950 is below 1200 because 3
    // is less than 4. Digits are compared as text only at equal length.
    std::strong_ordering order = int_a.size() <=> int_b.size();
    if (order == 0)
        order = QString::compare(int_a, int_b) <=> 0;
    if (order == 0) {
        // Fractions are padded to one width, so .5 against .45 compares "50" with "45" and comes
        // out larger.
        const qsizetype width = std::max(frac_a.size(), frac_b.size());
        order = QString::compare(
                    frac_a.leftJustified(width, QLatin1Char('0')), frac_b.leftJustified(width, QLatin1Char('0')))
            <=> 0;
    }
    // For two negatives the larger magnitude is the smaller number: 2 is below 3, so -2 is above
    // -3.
    if (a.is_negative())
        return 0 <=> order;
    return order;
}

// A sort key: group 0 with a value before group 1 without one.
struct SortKey {
    // A default key means "no value", which is what sort_key() returns with empty braces.
    int group = 1;
    std::variant<std::monostate, QDate, QDateTime, Decimal> value;
};

bool key_less(const SortKey &a, const SortKey &b)
{
    if (a.group != b.group)
        return a.group < b.group;
    // Two keys without a value are equivalent, so the stable sort leaves them in their given
    // order.
    if (a.group == 1)
        return false;
    // std::get throws if the other key holds a different type. That cannot happen within one sort,
    // since sort_key() yields one value type per field.
    if (const auto *da = std::get_if<QDate>(&a.value))
        return *da < std::get<QDate>(b.value);
    if (const auto *ta = std::get_if<QDateTime>(&a.value))
        return *ta < std::get<QDateTime>(b.value);
    if (const auto *na = std::get_if<Decimal>(&a.value))
        return compare_decimal(*na, std::get<Decimal>(b.value)) < 0;
    return false;
}

SortKey sort_key(const Project &project, const QString &field)
{
    if (field == u"created_at") {
        if (project.created_at.isValid())
            return { 0, project.created_at };
        return {};
    }
    if (field == u"nmck") {
        if (const std::optional<Decimal> price = _parse_nmck(project.nmck))
            return { 0, *price };
        return {};
    }
    if (const std::optional<QDate> day = _nearest_deadline(project))
        return { 0, *day };
    return {};
}

} // namespace

CalendarProjectMaps build_proj_caches(const QList<Project> &projects)
{
    // Worked out once per project, because all five fill_map() calls below read the same days.
    QList<ProjectDays> days;
    days.reserve(projects.size());
    for (const Project &p : projects)
        days.append(ProjectDays(p));
    // The caller's list itself, shared: no project is copied.
    const auto shared = std::make_shared<const QList<Project>>(projects);
    CalendarProjectMaps maps;
    fill_map(maps.by_start, shared, days, &ProjectDays::start);
    fill_map(maps.by_deadline, shared, days, &ProjectDays::deadline);
    fill_map(maps.by_submission_end, shared, days, &ProjectDays::submission_end);
    fill_map(maps.by_auction, shared, days, &ProjectDays::auction);
    fill_map(maps.by_result, shared, days, &ProjectDays::result);
    return maps;
}

QList<Project> sort_calendar_projects(QList<Project> projects, const CalendarProjectSort &sort)
{
    // Sorting small key and index pairs parses each price or deadline once and moves no project
    // during the sort.
    QList<std::pair<SortKey, qsizetype>> keys;
    keys.reserve(projects.size());
    for (qsizetype i = 0; i < projects.size(); ++i)
        keys.push_back({ sort_key(projects.at(i), sort.field), i });
    const auto before = [&sort](const auto &a, const auto &b) {
        // Descending swaps the arguments instead of reversing the result, so ties keep their given
        // order. Prices 5, none, 9 become none, 9, 5; ascending gives 5, 9, none.
        return sort.descending ? key_less(b.first, a.first) : key_less(a.first, b.first);
    };
    std::stable_sort(keys.begin(), keys.end(), before);
    QList<Project> ordered;
    ordered.reserve(projects.size());
    for (const auto &[key, index] : keys)
        ordered.push_back(std::move(projects[index]));
    return ordered;
}

QList<Project> _sort_projects(QList<Project> projects)
{
    return sort_calendar_projects(std::move(projects), get_calendar_project_sort());
}

std::optional<QDate> _nearest_deadline(const Project &project)
{
    // The submission end is consulted only when no stored deadline gives a date.
    if (const std::optional<QDate> stored = ensure_qdate(project.application_deadline))
        return stored;
    return compute_deadline_1_workday_before(project.submission_end);
}

std::optional<Decimal> _parse_nmck(const QString &text)
{
    return read_money(text, MoneyText::Grouped);
}

QStringList build_calendar_list_texts(const QList<Project> &projects, const LabelOverrides &overrides)
{
    QStringList texts;
    texts.reserve(projects.size());
    for (const Project &p : projects)
        texts.append(build_project_list_row(p, overrides));
    return texts;
}

} // namespace vy
