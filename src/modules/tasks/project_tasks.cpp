/*
 * Derives to-do tasks from projects: each open project gives one task, whose type and due date
 * follow from the project's status and dates. build_all_tasks reads the projects and hands them to
 * build_open_tasks, which filters them, calls build_tasks_for_project for each and sorts the
 * result; callers that already hold projects can enter at build_open_tasks. Nothing is written to
 * the database, so tasks change only when the projects do. The texts of task types come from one
 * table used in both directions.
 */
#include "modules/tasks/project_tasks.h"

#include "storage/session.h"
#include "modules/common/date_utils.h"
#include "modules/project/project_statuses.h"

#include <algorithm>
#include <array>

namespace vy {

namespace {

struct TypeText {
    TaskType type;
    const char16_t *value;
    const char16_t *label;
};

// The second column is the key that task_type_from_value matches, so changing it breaks the
// reading of values kept elsewhere; the third is only for display.
constexpr std::array<TypeText, 9> TYPE_TEXTS { {
    { TaskType::SUBMIT_APPLICATION, u"submit_application", u"Подать заявку" },
    { TaskType::PREPARE_FOR_AUCTION, u"prepare_for_auction", u"Подготовка к торгам" },
    { TaskType::QUOTATION_SUBMITTED, u"quotation_submitted", u"Котировка подана" },
    { TaskType::APPLICATION_SUBMITTED, u"application_submitted", u"Заявка подана" },
    { TaskType::WAIT_FOR_PROCEDURE, u"wait_for_procedure", u"Ожидание процедуры" },
    { TaskType::WAIT_FOR_RESULTS, u"wait_for_results", u"Ожидание результатов" },
    { TaskType::CHECK_RESULTS, u"check_results", u"Проверить итоги" },
    { TaskType::SIGN_CONTRACT, u"sign_contract", u"Подписать контракт" },
    { TaskType::EXECUTE_CONTRACT, u"execute_contract", u"Исполнить контракт" },
} };

// The reference points into the static table and stays valid. A type without a row falls back to
// the first one, submit_application.
const TypeText &text_of(TaskType type)
{
    for (const TypeText &t : TYPE_TEXTS)
        if (t.type == type)
            return t;
    return TYPE_TEXTS.front();
}

// The first of two dates, else the second.
std::optional<QDate> first_of(const std::optional<QDate> &first, const std::optional<QDate> &second)
{
    return first ? first : second;
}

// The derived dates of one project; every date-time gives its day in the
// offset it was stored with.
struct ProjectDates {
    std::optional<QDate> submission_end;
    std::optional<QDate> application_deadline;
    std::optional<QDate> tender_date;
    // result_date wins; the day of results_datetime is used only when it is absent.
    std::optional<QDate> result;

    explicit ProjectDates(const Project &p)
        : submission_end(ensure_qdate(p.submission_end))
        , application_deadline(ensure_qdate(p.application_deadline))
        , tender_date(ensure_qdate(p.tender_date))
        , result(first_of(ensure_qdate(p.result_date), ensure_qdate(p.results_datetime)))
    {
    }

    // The two deadlines read the same pair of dates in opposite order. With submission_end on 10
    // March and application_deadline on 12 March, the submission deadline is the 10th and the
    // project deadline the 12th; with only one date set, they agree.
    std::optional<QDate> submission_deadline() const { return first_of(submission_end, application_deadline); }
    std::optional<QDate> project_deadline() const { return first_of(application_deadline, submission_end); }
};

std::optional<QString> optional_text(const QString &text)
{
    // Only a null string counts as absent; an empty one is kept as a value.
    return text.isNull() ? std::nullopt : std::optional<QString>(text);
}

void put_if_present(QVariantMap &extra, const QString &key, const QString &value)
{
    if (!value.isNull())
        extra.insert(key, value);
}

// The procedure text as stored (detect_tender_type gives it lower-cased).
QString first_procedure_text(const ProcedureFields &f)
{
    // The order is the priority: regime is used only if tender_type is empty, and mode only if
    // both are.
    for (const QString *text : { &f.tender_type, &f.regime, &f.mode })
        if (!text->isEmpty())
            return *text;
    return QStringLiteral("");
}

std::optional<QDate> sign_deadline(const Project &project, const ProjectDates &dates)
{
    if (!dates.result)
        return std::nullopt;
    // Calendar days from the result: a result on 1 June gives 16 June for an auction and 6 June
    // otherwise.
    return dates.result->addDays(is_auction(project) ? 15 : 5);
}

} // namespace

QString task_type_value(TaskType type)
{
    return QString::fromUtf16(text_of(type).value);
}

QString task_type_label(TaskType type)
{
    return QString::fromUtf16(text_of(type).label);
}

std::optional<TaskType> task_type_from_value(const QString &value)
{
    // Matches exactly and reports an unknown text as nullopt, unlike text_of, which falls back to
    // a type.
    for (const TypeText &t : TYPE_TEXTS)
        if (value == QString::fromUtf16(t.value))
            return t.type;
    return std::nullopt;
}

std::optional<QDate> compute_contract_sign_deadline(const Project &project)
{
    return sign_deadline(project, ProjectDates(project));
}

QList<ProjectTask> build_tasks_for_project(const Project &project)
{
    const ProjectDates dates(project);
    ProjectTask task;
    task.project_id = project.id;
    task.project_number = project.number;
    // A name of blanks alone counts as missing, but a usable name is taken untrimmed.
    task.title = project.name.trimmed().isEmpty() ? project.number : project.name;
    task.status_label = get_project_status_label(project);
    task.status = optional_text(project.status);
    task.project_deadline = dates.project_deadline();
    task.tender_type = optional_text(project.tender_type);
    task.law_regime = first_procedure_text(procedure_fields(project));
    put_if_present(task.extra, QStringLiteral("customer_name"), project.customer_name);
    put_if_present(task.extra, QStringLiteral("city"), project.city);
    put_if_present(task.extra, QStringLiteral("platform"), project.platform);

    const QString &status = project.status;
    // Each branch sets both the type and the due date. The auction and quotation branches fall
    // back to the submission deadline when their own date is missing; signing and execution have
    // no fallback, so their task may carry no due date.
    if (status == statuses::PREPARING_AUCTION) {
        task.task_type = TaskType::PREPARE_FOR_AUCTION;
        task.due_date = first_of(dates.tender_date, dates.submission_deadline());
    } else if (status == statuses::QUOTATION_SUBMITTED) {
        task.task_type = TaskType::QUOTATION_SUBMITTED;
        task.due_date = first_of(dates.result, dates.submission_deadline());
    } else if (status == statuses::WON_SIGNING || status == statuses::CONTRACT_SIGNING) {
        task.task_type = TaskType::SIGN_CONTRACT;
        task.due_date = sign_deadline(project, dates);
    } else if (status == statuses::SUPPLIER_SIGNED || status == statuses::EXECUTING) {
        task.task_type = TaskType::EXECUTE_CONTRACT;
        task.due_date = ensure_qdate(project.contract_deadline);
    } else {
        // "Подать заявку", the quotation's first step, a submitted application,
        // the wait for the protocol and any status this client does not know.
        task.task_type = TaskType::SUBMIT_APPLICATION;
        task.due_date = dates.submission_deadline();
    }
    return { task };
}

void sort_tasks_by_due_date(QList<ProjectTask> &tasks)
{
    // Tasks with a date come first, earliest first, and those without go last: none, 5 May, 3 May
    // becomes 3 May, 5 May, none. The stable sort keeps equal tasks in their incoming order.
    std::stable_sort(tasks.begin(), tasks.end(), [](const ProjectTask &a, const ProjectTask &b) {
        if (a.due_date.has_value() != b.due_date.has_value())
            return a.due_date.has_value();
        // Two undated tasks compare as equal, which the sort needs for a consistent order.
        return a.due_date && *a.due_date < *b.due_date;
    });
}

// A derivation that starts to read another project field needs its column added to this SELECT.
// The status filter runs here to avoid loading closed projects, and build_open_tasks applies the
// same rule again.
QList<ProjectTask> build_all_tasks(db::Session &session)
{
    // Only the columns a task reads: the others (long addresses, a publication
    // date to parse) would cost more than the derivation itself.
    const QList<Project> projects = fetch_projects(session,
        QStringLiteral("SELECT id, number, name, status, submission_end, application_deadline, auction_date, "
                       "results_datetime, result_date, contract_deadline, tender_type, customer_name, city, platform "
                       "FROM projects WHERE status NOT IN (?, ?)"),
        { statuses::ARCHIVED, statuses::COMPLETED });
    return build_open_tasks(projects);
}

QList<ProjectTask> build_open_tasks(const QList<Project> &projects)
{
    QList<ProjectTask> tasks;
    tasks.reserve(projects.size());
    for (const Project &p : projects) {
        // As the database's NOT IN: a row without a status is no open project.
        if (!p.status.isNull() && p.status != statuses::ARCHIVED && p.status != statuses::COMPLETED)
            tasks.append(build_tasks_for_project(p));
    }
    // Sorting waits until all projects are in, because the order runs across projects.
    sort_tasks_by_due_date(tasks);
    return tasks;
}

} // namespace vy
