/*
 * Tests a cache whose values stay valid for the reload cycle they were stored in, or else for less
 * than 500 ms. Cycles are state outside the cache objects: start_reload_cycle opens one, and
 * finish_reload_cycle closes it and returns a summary of the loads made in it. Time comes from a
 * hand-moved clock, so no test has to sleep. The last test holds that clock still and lets reader
 * threads race one writer.
 */
#include "modules/core/cycle_cache.h"
#include "test_support.h"

#include <QTest>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// What becomes of the reload cycle between the first read and the second: none is open any more,
// the same one goes on, or a fresh one has replaced it.
enum class Second { NoCycle, SameCycle, NewCycle };

// A cache on a hand-moved clock with a loader that counts its calls.
struct Fixture {
    // Declared before the cache, whose lambda reads it through this, so it is built first and
    // destroyed last. A copied Fixture would still read the original's clock.
    vy::test::ManualClock clock;
    vy::CycleCache<QStringList> cache { [this] { return clock.nowMs(); } };
    int loads = 0;

    std::shared_ptr<const QStringList> read()
    {
        return cache.get_or_load(QStringLiteral("get_all_notes"), [this] {
            // The answer carries the number of the load that made it, so "2" can only come from a
            // second call of the loader and not from the cache.
            ++loads;
            return QStringList { QString::number(loads) };
        });
    }
};

} // namespace

// Lets Second pass through addColumn and QFETCH, which handle column values as meta types. It
// stands outside the namespace because the macro specialises a global template.
Q_DECLARE_METATYPE(Second)

class TestCycleCache : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test and each data row. A failing QCOMPARE returns at once and may leave a
    // cycle open, which would change how long values live in the next row.
    void cleanup() { vy::finish_reload_cycle(); }

    void serves_within_cycle_or_half_second_data()
    {
        QTest::addColumn<bool>("firstInCycle");
        QTest::addColumn<Second>("second");
        QTest::addColumn<int>("laterMs");
        QTest::addColumn<int>("loads");
        // Within one cycle age does not count, so 600 ms still means one load. In the other rows
        // age decides: 499 ms is served, 500 ms is already too old, and a new cycle neither drops
        // a value of 100 ms nor saves one of 600 ms.
        QTest::newRow("same cycle, 600 ms later") << true << Second::SameCycle << 600 << 1;
        QTest::newRow("no cycle, 499 ms later") << false << Second::NoCycle << 499 << 1;
        QTest::newRow("no cycle, 500 ms later") << false << Second::NoCycle << 500 << 2;
        QTest::newRow("new cycle, 100 ms later") << true << Second::NewCycle << 100 << 1;
        QTest::newRow("new cycle, 600 ms later") << true << Second::NewCycle << 600 << 2;
        QTest::newRow("cycle, then none 600 ms later") << true << Second::NoCycle << 600 << 2;
        QTest::newRow("none, then a cycle 600 ms later") << false << Second::NewCycle << 600 << 2;
    }

    void serves_within_cycle_or_half_second()
    {
        QFETCH(bool, firstInCycle);
        QFETCH(Second, second);
        QFETCH(int, laterMs);
        QFETCH(int, loads);
        Fixture f;

        if (firstInCycle)
            vy::start_reload_cycle();
        QCOMPARE(*f.read(), QStringList { "1" });
        if (second != Second::SameCycle)
            vy::finish_reload_cycle();
        if (second == Second::NewCycle)
            vy::start_reload_cycle();
        f.clock.advanceMs(laterMs);

        QCOMPARE(*f.read(), QStringList { QString::number(loads) });
        QCOMPARE(f.loads, loads);
    }

    void only_reads_are_timed()
    {
        Fixture f;
        vy::start_reload_cycle();
        f.read();
        f.read();
        const auto summary = vy::finish_reload_cycle();
        QCOMPARE(summary.keys(), QStringList { "get_all_notes" });
        // Two reads but one load: the second is served from the cache and must not be counted.
        QCOMPARE(summary["get_all_notes"].count, 1);
    }

    void each_key_keeps_its_own_stamp()
    {
        vy::test::ManualClock clock;
        vy::CycleCache<QStringList, bool> cache([&clock] { return clock.nowMs(); });
        cache.store({ "active" }, false);
        QVERIFY(!cache.get(true));

        clock.setMs(400);
        cache.store({ "all" }, true);
        clock.setMs(700); // 700 ms after the first store, 300 ms after the last
        QVERIFY(!cache.get(false));
        QCOMPARE(*cache.get(true), QStringList { "all" });

        // The "all" value is now exactly 500 ms old (900 - 400), which is past the limit.
        clock.setMs(900);
        QVERIFY(!cache.get(true));
    }

    void each_key_keeps_its_own_cycle()
    {
        vy::test::ManualClock clock;
        vy::CycleCache<QStringList, bool> cache([&clock] { return clock.nowMs(); });
        vy::start_reload_cycle();
        cache.store({ "active" }, false);
        vy::finish_reload_cycle();

        vy::start_reload_cycle();
        clock.setMs(600);
        cache.store({ "all" }, true);
        // "all" is 900 ms old here and is served only because its cycle is still open.
        clock.setMs(1500);
        QVERIFY(!cache.get(false)); // stored in the cycle before
        QCOMPARE(*cache.get(true), QStringList { "all" });
    }

    void clear_forgets_and_keeps_out_a_read_in_flight()
    {
        Fixture f;
        f.read();
        f.cache.clear();
        QVERIFY(!f.cache.get());
        QCOMPARE(*f.read(), QStringList { "2" });

        // A write clears the cache while a read is under way: that read's
        // answer may predate the write, so it is returned but not kept.
        f.cache.clear();
        // Clearing from inside the loader stands in for a write on another thread. It also means
        // get_or_load must not hold a plain lock that clear needs while the loader runs.
        const auto answer = f.cache.get_or_load(QStringLiteral("get_all_notes"), [&f] {
            f.cache.clear();
            return QStringList { "old" };
        });
        QCOMPARE(*answer, QStringList { "old" });
        QVERIFY(!f.cache.get());
    }

    void failed_read_stores_nothing()
    {
        Fixture f;
        vy::start_reload_cycle();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
            f.cache.get_or_load(
                QStringLiteral("get_all_notes"), []() -> QStringList { throw std::runtime_error("db down"); }));
        QVERIFY(!f.cache.get());
        // A load that throws leaves no entry in the cycle's summary either.
        QVERIFY(vy::finish_reload_cycle().isEmpty());
    }

    // Each stored vector repeats one number 512 times, so two different numbers in one vector show
    // a torn read. The numbers only rise, so a reader that meets a smaller one than before has
    // been handed an older value.
    void readers_never_see_a_torn_value()
    {
        constexpr int kSize = 512;
        constexpr int kWrites = 3000;
        vy::test::ManualClock clock; // never moved: every stored value stays fresh
        vy::CycleCache<std::vector<int>> cache([&clock] { return clock.nowMs(); });
        cache.store(std::vector<int>(kSize, 0));

        std::atomic<bool> writing { true };
        std::atomic<int> torn { 0 };
        std::atomic<int> backwards { 0 };
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&] {
                int last = 0;
                while (writing.load()) {
                    const auto v = cache.get();
                    // An empty pointer counts as torn too: a value is stored before the readers
                    // start and can't expire while the clock stands still.
                    if (!v || int(v->size()) != kSize) {
                        ++torn;
                        continue;
                    }
                    const int first = v->front();
                    for (int x : *v)
                        torn += x != first ? 1 : 0;
                    backwards += first < last ? 1 : 0;
                    last = first;
                }
            });
        }
        for (int g = 1; g <= kWrites; ++g)
            cache.store(std::vector<int>(kSize, g));
        // The readers are joined before anything is checked, since a failing QCOMPARE returns and
        // destroying a thread that is still joinable ends the process.
        writing = false;
        for (auto &r : readers)
            r.join();

        QCOMPARE(torn.load(), 0);
        QCOMPARE(backwards.load(), 0);
        QCOMPARE(cache.get()->front(), kWrites);
    }
};

QTEST_GUILESS_MAIN(TestCycleCache)
#include "tst_cycle_cache.moc"
