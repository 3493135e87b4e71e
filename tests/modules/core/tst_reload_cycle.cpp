/*
 * Checks the bookkeeping that groups named durations between the start and the finish of a reload
 * cycle. Timings go in by name and come back as a map of counts and totals when
 * finish_reload_cycle() closes the cycle. The open cycle lives outside the test object and belongs
 * to the thread that started it, so each test has to begin with none open.
 */
#include "modules/core/reload_cycle.h"

#include <QTest>
#include <thread>

class TestReloadCycle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test function, so a cycle left open by a failed check can't leak into the
    // next test.
    void cleanup() { vy::finish_reload_cycle(); }

    void timings_are_summed_per_name()
    {
        const qint64 id = vy::start_reload_cycle();
        QCOMPARE(vy::get_reload_cycle_id(), std::optional<qint64>(id));
        vy::record_reload_timing(QStringLiteral("get_all_notes"), 0.1);
        vy::record_reload_timing(QStringLiteral("get_all_notes"), 0.2);
        vy::record_reload_timing(QStringLiteral("get_all_projects"), 0.05);

        const auto summary = vy::finish_reload_cycle();
        QCOMPARE(summary.keys(), (QStringList { "get_all_notes", "get_all_projects" }));
        QCOMPARE(summary["get_all_notes"].count, 2);
        // 0.1 + 0.2 isn't exactly 0.3 in binary floating point, hence the comparison with a
        // tolerance.
        QVERIFY(qFuzzyCompare(summary["get_all_notes"].total_s, 0.3));
        QCOMPARE(summary["get_all_projects"].count, 1);
        QVERIFY(!vy::get_reload_cycle_id());
    }

    void outside_a_cycle_nothing_is_kept()
    {
        QVERIFY(!vy::get_reload_cycle_id());
        vy::record_reload_timing(QStringLiteral("get_all_notes"), 0.1);
        QVERIFY(vy::finish_reload_cycle().isEmpty());

        // A new cycle starts with empty timings and the next id.
        const qint64 first = vy::start_reload_cycle();
        vy::record_reload_timing(QStringLiteral("x"), 1.0);
        vy::finish_reload_cycle();
        const qint64 second = vy::start_reload_cycle();
        QVERIFY(second > first);
        QVERIFY(vy::finish_reload_cycle().isEmpty());
        QVERIFY(vy::finish_reload_cycle().isEmpty()); // finishing twice is harmless
    }

    void each_thread_has_its_own_cycle()
    {
        const qint64 mine = vy::start_reload_cycle();
        vy::record_reload_timing(QStringLiteral("main"), 0.5);

        // Starts out holding -1, so the check for an empty value passes only if the thread really
        // assigned one.
        std::optional<qint64> seenByOther = -1;
        qint64 otherId = 0;
        QMap<QString, vy::ReloadTimingSummary> otherSummary;
        std::thread other([&] {
            seenByOther = vy::get_reload_cycle_id();
            vy::record_reload_timing(QStringLiteral("ignored"), 1.0);
            otherId = vy::start_reload_cycle();
            vy::record_reload_timing(QStringLiteral("other"), 2.0);
            otherSummary = vy::finish_reload_cycle();
        });
        // After join() the thread's writes to the captured locals are visible here, so they need
        // no lock.
        other.join();

        QVERIFY(!seenByOther);
        QVERIFY(otherId != mine);
        QCOMPARE(otherSummary.keys(), QStringList { "other" });
        QCOMPARE(vy::get_reload_cycle_id(), std::optional<qint64>(mine));
        const auto summary = vy::finish_reload_cycle();
        QCOMPARE(summary.keys(), QStringList { "main" });
        QCOMPARE(summary["main"], (vy::ReloadTimingSummary { 1, 0.5 }));
    }
};

QTEST_GUILESS_MAIN(TestReloadCycle)
#include "tst_reload_cycle.moc"
