#include "storage/engine.h"
#include "storage/session.h"
#include "app/workspace_notify_listener.h"
#include "modules/core/task_pool.h"
#include "pg_test_support.h"
#include "workspace_test_support.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

using namespace vy;

namespace {

constexpr int kLong = 20000; // generous limit for anything that crosses the server

// libcrypto's blocks still allocated, each with the thread that allocated it.
// libcrypto takes another allocator only before its first allocation, so
// install() comes first in main().
class CryptoBlocks {
public:
    static bool install() { return CRYPTO_set_mem_functions(&allocate, &reallocate, &release) == 1; }

    static int live_from(std::thread::id thread)
    {
        State &s = state();
        const std::lock_guard lock(s.mutex);
        return int(std::count_if(s.owners.begin(), s.owners.end(), [&](const auto &b) { return b.second == thread; }));
    }

private:
    struct State {
        std::mutex mutex;
        std::unordered_map<void *, std::thread::id> owners;
    };

    static State &state()
    {
        // Never destroyed: OpenSSL frees its last blocks in its clean-up at exit.
        static State *const instance = new State;
        return *instance;
    }

    static void note(void *block)
    {
        State &s = state();
        const std::lock_guard lock(s.mutex);
        s.owners[block] = std::this_thread::get_id();
    }

    static void forget(void *block)
    {
        State &s = state();
        const std::lock_guard lock(s.mutex);
        s.owners.erase(block);
    }

    static void *allocate(size_t size, const char *, int)
    {
        void *block = std::malloc(size);
        if (block)
            note(block);
        return block;
    }

    static void *reallocate(void *block, size_t size, const char *, int)
    {
        if (!block)
            return allocate(size, nullptr, 0);
        if (size == 0) {
            release(block, nullptr, 0);
            return nullptr;
        }
        forget(block);
        void *moved = std::realloc(block, size);
        note(moved ? moved : block); // a failed realloc keeps the block
        return moved;
    }

    static void release(void *block, const char *, int)
    {
        if (block)
            forget(block);
        std::free(block);
    }
};

// Holds a thread at its very end, past the point where Qt reports it finished
// and wait() returns, before the C library runs its per-thread destructors
// (OpenSSL's among them), until release(): what the thread has not freed by
// then is what a program exiting at that moment would leave behind.
class ThreadEndHold {
public:
    ThreadEndHold()
        : m_released(m_release.get_future().share())
    {
    }
    ~ThreadEndHold() { release(); }
    ThreadEndHold(const ThreadEndHold &) = delete;
    ThreadEndHold &operator=(const ThreadEndHold &) = delete;

    // Called on the thread to hold.
    void hold_this_thread()
    {
        struct Holder {
            std::shared_future<void> released;
            ~Holder()
            {
                if (released.valid())
                    released.wait();
            }
        };
        static thread_local Holder holder;
        holder.released = m_released;
        m_thread = std::this_thread::get_id();
        m_holding.store(true);
    }

    bool holding() const { return m_holding.load(); }
    std::thread::id thread() const { return m_thread; }

    void release()
    {
        std::call_once(m_once, [this] { m_release.set_value(); });
    }

private:
    std::promise<void> m_release;
    std::shared_future<void> m_released;
    std::once_flag m_once;
    std::atomic<bool> m_holding { false };
    std::thread::id m_thread; // written before m_holding is set
};

QVariant select_one(const db::EnginePtr &engine)
{
    db::Session s(engine);
    return s.fetch_value(QStringLiteral("SELECT 1"));
}

} // namespace

enum class LibpqThread { PoolTask, OwnThread, NotifyListener };
Q_DECLARE_METATYPE(LibpqThread)

class TestLibpqThread : public QObject {
    Q_OBJECT

public:
    explicit TestLibpqThread(bool counting)
        : m_counting(counting)
    {
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_counting, "libcrypto allocated before the test could count its blocks");
        // libcrypto's shared state (its primary random generator, the loaded
        // algorithms) is built by its first user: let that be this thread, so
        // that a worker's live blocks are only its own.
        const auto pg = test::pg_server();
        if (!pg)
            return;
        test::PgSchema schema(*pg, QStringLiteral("lpq"));
        const db::EnginePtr engine = schema.owner_engine();
        QCOMPARE(select_one(engine).toInt(), 1);
        engine->dispose();
    }

    void endedThreadLeavesNoCryptoState_data()
    {
        QTest::addColumn<LibpqThread>("kind");
        QTest::newRow("pool task") << LibpqThread::PoolTask;
        QTest::newRow("own thread") << LibpqThread::OwnThread;
        QTest::newRow("notify listener") << LibpqThread::NotifyListener;
    }

    // A thread that signed in to the server frees libpq's OpenSSL state before
    // it reports its end, so none is left once the thread was waited for,
    // as the program waits for its threads before it exits.
    void endedThreadLeavesNoCryptoState()
    {
        QFETCH(LibpqThread, kind);
        VY_REQUIRE_PG(pg);
        test::PgSchema schema(pg, QStringLiteral("lpq"));
        const db::EnginePtr engine = schema.owner_engine();
        ThreadEndHold hold;

        switch (kind) {
        case LibpqThread::PoolTask: {
            const TaskHandlePtr handle = submit([engine, &hold] {
                hold.hold_this_thread();
                return select_one(engine);
            });
            QSignalSpy finished(handle.get(), &TaskSignals::finished);
            QVERIFY(finished.wait(kLong));
            // What the program does before it exits: the pool's threads end.
            QVERIFY(thread_pool()->waitForDone(kLong));
            break;
        }
        case LibpqThread::OwnThread: {
            const std::unique_ptr<QThread> thread(QThread::create([engine, &hold] {
                hold.hold_this_thread();
                select_one(engine);
            }));
            thread->start();
            QVERIFY(thread->wait(kLong));
            break;
        }
        case LibpqThread::NotifyListener: {
            test::open_workspace(engine);
            OrgDBNotifyListener listener(pg.options(pg.owner_user, pg.owner_password, schema.name()));
            // Called on the listener's thread, once it has signed in.
            connect(
                &listener, &OrgDBNotifyListener::status_changed, &listener,
                [&hold](bool) { hold.hold_this_thread(); }, Qt::DirectConnection);
            listener.start();
            QTRY_VERIFY_WITH_TIMEOUT(hold.holding(), kLong);
            listener.stop();
            QVERIFY(listener.wait(kLong));
            break;
        }
        }
        QVERIFY(hold.holding());
        QCOMPARE(CryptoBlocks::live_from(hold.thread()), 0);
        engine->dispose();
    }

private:
    const bool m_counting;
};

int main(int argc, char **argv)
{
    const bool counting = CryptoBlocks::install();
    QCoreApplication app(argc, argv);
    TestLibpqThread test(counting);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_libpq_thread.moc"
