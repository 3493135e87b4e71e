#pragma once

// Tasks: the next step of every open project with the date it is due. Tasks
// are never stored; they are derived from the project records, either read
// for the purpose or already read by the workspace reload.

#include "modules/project/project_records.h"

#include <QDate>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace vy {

namespace db {
class Session;
}

enum class TaskType {
    SUBMIT_APPLICATION,
    PREPARE_FOR_AUCTION,
    QUOTATION_SUBMITTED,
    APPLICATION_SUBMITTED,
    WAIT_FOR_PROCEDURE,
    WAIT_FOR_RESULTS,
    CHECK_RESULTS,
    SIGN_CONTRACT,
    EXECUTE_CONTRACT,
};

// The fixed text value of a task type ("submit_application", ...).
QString task_type_value(TaskType type);
// The Russian text shown for a task type ("Подать заявку", ...).
QString task_type_label(TaskType type);
// The type of a text value; nothing for an unknown text.
std::optional<TaskType> task_type_from_value(const QString &value);

// One task, owned by whoever holds the list. The deadline indicator reads it
// like a project: it finds `status` and `project_deadline` and no submission
// dates, which is what decides the tasks' red rows; keep it that way.
struct ProjectTask {
    qint64 project_id = 0; // 0: none
    QString project_number;
    QString title; // the project's name, else its number
    TaskType task_type = TaskType::SUBMIT_APPLICATION;
    QString status_label;
    std::optional<QString> status;
    std::optional<QDate> due_date;
    std::optional<QDate> project_deadline; // application deadline, else the submission end's date
    QString law_regime; // first non-empty of tender_type, regime, mode; "" when none
    std::optional<QString> tender_type;
    std::optional<QString> regime;
    std::optional<QString> mode;
    // "customer_name", "city", "platform": each present when the project's
    // field is not null (an empty text counts as present).
    QVariantMap extra;

    bool operator==(const ProjectTask &) const = default;
};

// The text a user sees when the task list could not be read.
inline const QString TASKS_LOAD_FAILED_TEXT = QStringLiteral("Не удалось загрузить задачи");

// The contract-signing due date: the result date plus 15 days for an
// auction, plus 5 otherwise; nothing without a result date.
std::optional<QDate> compute_contract_sign_deadline(const Project &project);

// The tasks of one project: always exactly one.
QList<ProjectTask> build_tasks_for_project(const Project &project);

// The tasks of every project that is neither finished nor archived (by its
// status), read in the caller's session: dated tasks in ascending order of
// the due date, then the undated ones; equal keys keep the order of the rows.
// Database failures escape as db::DbError.
QList<ProjectTask> build_all_tasks(db::Session &session);

// The tasks of the projects that are neither finished nor archived (by
// their status), in the order of build_all_tasks; the projects' own order
// stands for the order of the rows. Pure: the reload runs it on its worker.
QList<ProjectTask> build_open_tasks(const QList<Project> &projects);

// Orders a task list as build_all_tasks does (stable).
void sort_tasks_by_due_date(QList<ProjectTask> &tasks);

} // namespace vy

Q_DECLARE_METATYPE(vy::ProjectTask)
