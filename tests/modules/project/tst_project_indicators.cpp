/*
 * Checks when compute_project_indicator flags a project and with which reason, for dates fixed
 * around one weekend. The submission tests cover the warning on the eve of the internal deadline
 * and the overdue mark after it, by status and by the date field that supplies the deadline. The
 * contract tests cover projects in execution whose contract ends soon with goods still to ship.
 * Maps, Project records and a small task struct are passed to the same function, and "today" is a
 * parameter except in the last test, which relies on its default.
 */
#include "modules/project/project_indicators.h"
#include "modules/project/project_records.h"
#include "modules/project/project_statuses.h"

#include <QTest>

using namespace vy;

namespace {

// Submission ends on Monday 17 March 2025; the internal deadline is the
// Friday before, its eve the Thursday.
const QDate kWed(2025, 3, 12);
const QDate kThu(2025, 3, 13);
const QDate kFri(2025, 3, 14);
// Past the internal deadline but still before the submission itself, so an overdue result on this
// day shows that the internal date is what counts.
const QDate kSat(2025, 3, 15);
const QDate kMon(2025, 3, 17);

// The offset is written out as three hours, so the value does not depend on the time zone of the
// machine.
QDateTime submission_end()
{
    return QDateTime(kMon, QTime(10, 0), Qt::OffsetFromUTC, 3 * 3600);
}

// The record of the tasks page: a status and a project deadline, nothing else.
struct TaskLike {
    QString status;
    std::optional<QDate> project_deadline;
    QString tender_type;
};

// Turns a missing reason into an empty text, which lets one data column express both a reason and
// no indicator.
QString reason_text(const ProjectIndicator &i)
{
    return i.reason.value_or(QString());
}

} // namespace

class TestProjectIndicators : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The status has its own column and is added to the fields by submission(), so many rows can
    // share one map of dates.
    void submission_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QString>("reason"); // "" for no indicator

        const QVariantMap end { { QStringLiteral("submission_end"), submission_end() } };
        const QString overdue = indicator_reasons::SUBMISSION_OVERDUE;
        const QString warning = indicator_reasons::SUBMISSION_WARNING;

        QTest::newRow("new, two days before") << statuses::NEW << end << kWed << QString();
        QTest::newRow("new, eve of the deadline") << statuses::NEW << end << kThu << warning;
        // The deadline day itself is silent: the warning belongs to Thursday alone and the overdue
        // mark starts on Saturday.
        QTest::newRow("new, the deadline itself") << statuses::NEW << end << kFri << QString();
        QTest::newRow("new, after the deadline") << statuses::NEW << end << kSat << overdue;
        QTest::newRow("new, submission day") << statuses::NEW << end << kMon << overdue;
        QTest::newRow("quotation, eve") << statuses::QUOTATION_NEW << end << kThu << warning;
        // Thursday 20 March is well past both dates, yet this status gives nothing. Quotations and
        // auctions in preparation get the warning but never the overdue mark.
        QTest::newRow("quotation is never overdue") << statuses::QUOTATION_NEW << end << kMon.addDays(3) << QString();
        QTest::newRow("preparing, eve") << statuses::PREPARING_AUCTION << end << kThu << warning;
        QTest::newRow("preparing is never overdue") << statuses::PREPARING_AUCTION << end << kSat << QString();
        QTest::newRow("quotation submitted gets no warning")
            << statuses::QUOTATION_SUBMITTED << end << kThu << QString();
        QTest::newRow("waiting results") << statuses::WAITING_RESULTS << end << kSat << QString();

        // A copy, so the rows that use the plain map stay without the flag. A submitted
        // application silences both the warning and the overdue mark.
        QVariantMap submitted = end;
        submitted.insert(QStringLiteral("application_submitted"), true);
        QTest::newRow("submitted flag, eve") << statuses::NEW << submitted << kThu << QString();
        QTest::newRow("submitted flag, overdue") << statuses::NEW << submitted << kSat << QString();

        // The day counts in the value's own offset: 01:00 at +05:00 is Monday there.
        const QVariantMap other_offset { { QStringLiteral("submission_end"),
            QDateTime(kMon, QTime(1, 0), Qt::OffsetFromUTC, 5 * 3600) } };
        QTest::newRow("date-time in another offset") << statuses::NEW << other_offset << kThu << warning;
        // A QDate works as well as a QDateTime, because only the day matters.
        QTest::newRow("plain date") << statuses::NEW << QVariantMap { { QStringLiteral("submission_end"), kMon } }
                                    << kThu << warning;

        // This field already is the internal deadline. Friday is used as given and not moved back
        // again, so Thursday is the eve, just as with a submission end on Monday.
        const QVariantMap task { { QStringLiteral("project_deadline"), kFri } };
        QTest::newRow("project deadline, eve") << statuses::NEW << task << kThu << warning;
        QTest::newRow("project deadline, after") << statuses::NEW << task << kSat << overdue;
        const QVariantMap internal { { QStringLiteral("application_deadline"), kFri } };
        QTest::newRow("application deadline, after") << statuses::NEW << internal << kSat << overdue;
        // Unreadable submission text is no date: the next source decides.
        QVariantMap text_end { { QStringLiteral("submission_end"), QStringLiteral("17.03.2025 10:00") } };
        QTest::newRow("unreadable submission end alone") << statuses::NEW << text_end << kSat << QString();
        // The row above holds its own copy of the map, so adding the key here changes only the
        // next row.
        text_end.insert(QStringLiteral("project_deadline"), kFri);
        QTest::newRow("unreadable submission end, project deadline") << statuses::NEW << text_end << kSat << overdue;
        // Without a deadline no status can be judged, and the result is empty rather than an
        // error.
        QTest::newRow("no dates") << statuses::NEW << QVariantMap() << kSat << QString();

        QTest::newRow("won") << statuses::WON_SIGNING << end << kSat << QString();
        QTest::newRow("archived") << statuses::ARCHIVED << end << kThu << QString();
        // Statuses outside the rules, among them unknown and empty ones, give no indicator even on
        // days that would flag a new project.
        QTest::newRow("unknown status") << QStringLiteral("Черновик") << end << kThu << QString();
        QTest::newRow("no status") << QString() << end << kSat << QString();
    }

    void submission()
    {
        QFETCH(QString, status);
        QFETCH(QVariantMap, fields);
        QFETCH(QDate, today);
        QFETCH(QString, reason);
        // Added last, so the status column always decides, whatever the map holds.
        fields.insert(QStringLiteral("status"), status);
        const ProjectIndicator got = compute_project_indicator(fields, today);
        QCOMPARE(reason_text(got), reason);
        // Both flags always go together.
        QCOMPARE(got.is_warning, !reason.isEmpty());
        QCOMPARE(got.is_critical, !reason.isEmpty());
    }

    // A Project and a task record reach the same rules as a map.
    void recordsAndTasks()
    {
        Project p;
        p.status = statuses::NEW;
        p.submission_end = submission_end();
        QCOMPARE(reason_text(compute_project_indicator(p, kThu)), indicator_reasons::SUBMISSION_WARNING);
        QCOMPARE(reason_text(compute_project_indicator(p, kSat)), indicator_reasons::SUBMISSION_OVERDUE);
        p.application_submitted = true;
        // Comparing with a default ProjectIndicator checks the whole value, not just the missing
        // reason.
        QCOMPARE(compute_project_indicator(p, kSat), ProjectIndicator {});

        // The task has no submission end and no submitted flag, so its project deadline alone must
        // be enough. Thursday warns, and Saturday stays empty because a quotation is never
        // overdue.
        const TaskLike task { statuses::QUOTATION_NEW, kFri, QStringLiteral("Котировка") };
        QCOMPARE(reason_text(compute_project_indicator(task, kThu)), indicator_reasons::SUBMISSION_WARNING);
        QCOMPARE(compute_project_indicator(task, kSat), ProjectIndicator {});
        const TaskLike no_deadline { statuses::NEW, std::nullopt, QString() };
        QCOMPARE(compute_project_indicator(no_deadline, kSat), ProjectIndicator {});
    }

    // The window runs from 0 to 7 days ahead, both included: 8 days is too early, and a contract
    // that ended yesterday is no longer "soon".
    void contractDeadline_data()
    {
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<QString>("reason");
        const QDate today = kWed;
        auto executing = [&](int days_left, const QVariant &shipped_percent) {
            QVariantMap m { { QStringLiteral("status"), statuses::EXECUTING },
                { QStringLiteral("contract_deadline"), today.addDays(days_left) } };
            // An invalid QVariant leaves the key out, so "shipment unknown" is a different case
            // from a known percentage.
            if (shipped_percent.isValid())
                m.insert(QStringLiteral("shipped_percent"), shipped_percent);
            return m;
        };
        const QString soon = indicator_reasons::CONTRACT_DEADLINE_SOON;
        QTest::newRow("ends today, half shipped") << executing(0, 50) << soon;
        // The percentage is given as text here and must be read as the number 50.
        QTest::newRow("seven days, half shipped") << executing(7, QStringLiteral("50")) << soon;
        QTest::newRow("eight days") << executing(8, 50) << QString();
        QTest::newRow("ended yesterday") << executing(-1, 50) << QString();
        QTest::newRow("fully shipped") << executing(3, 100) << QString();
        // Unknown shipment does not count as unshipped, so three days before the end there is
        // still no indicator.
        QTest::newRow("shipment unknown") << executing(3, QVariant()) << QString();
        QVariantMap no_end = executing(3, 50);
        no_end.remove(QStringLiteral("contract_deadline"));
        QTest::newRow("no contract end") << no_end << QString();
        // Starts without a percentage, so the fully_shipped flag set to false must be enough by
        // itself to raise the indicator.
        QVariantMap flag = executing(3, QVariant());
        flag.insert(QStringLiteral("fully_shipped"), false);
        QTest::newRow("flag says not shipped") << flag << soon;
    }

    void contractDeadline()
    {
        QFETCH(QVariantMap, fields);
        QFETCH(QString, reason);
        // The day must be the same kWed from which the data slot counts its offsets, or the edges
        // at 0 and 7 days would shift.
        const ProjectIndicator got = compute_project_indicator(fields, kWed);
        QCOMPARE(reason_text(got), reason);
        QCOMPARE(got.is_critical, !reason.isEmpty());
    }

    // A project record carries no shipment state, so its contract end never
    // flags it, however near.
    void projectInExecutionIsNotFlagged()
    {
        // The contract ends one day ahead, inside the window, so the missing shipment state is
        // what keeps the result empty.
        Project p;
        p.status = statuses::EXECUTING;
        p.contract_deadline = kThu;
        QCOMPARE(compute_project_indicator(p, kWed), ProjectIndicator {});
    }

    // Three days back and thirty ahead lie far from the edges of the rules, so a change of date
    // during the run cannot alter either result.
    void todayDefaultsToTheLocalDate()
    {
        Project p;
        p.status = statuses::NEW;
        p.application_deadline = QDate::currentDate().addDays(-3);
        QCOMPARE(reason_text(compute_project_indicator(p)), indicator_reasons::SUBMISSION_OVERDUE);
        p.application_deadline = QDate::currentDate().addDays(30);
        QCOMPARE(compute_project_indicator(p), ProjectIndicator {});
    }
};

QTEST_GUILESS_MAIN(TestProjectIndicators)
#include "tst_project_indicators.moc"
