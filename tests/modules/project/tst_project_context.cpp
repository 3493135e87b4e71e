#include "app/app_context_local.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "log/log.h"
#include "modules/core/task_pool.h"
#include "modules/project/project_model.h"
#include "test_support.h"

#include <QDir>
#include <QTest>
#include <QThread>

using namespace vy;

// The store reached through the local edition's context: a project created
// on a pool worker announces itself to GUI-thread receivers, queued.
class TestProjectContext : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    test::EnvGuard m_token { "DADATA_TOKEN", std::nullopt };

    struct Received {
        QVariantMap mask;
        QThread *thread = nullptr;
    };

    // What a worker reports back: its thread and the new project's id (0 when none).
    struct Outcome {
        QThread *worker = nullptr;
        qint64 id = 0;
    };

    TaskHandlePtr create_on_worker(
        const std::shared_ptr<ProjectModel> &model, const QString &number, QList<Outcome> &outcomes)
    {
        TaskHandlePtr handle = submit([model, number] {
            const std::optional<Project> p = model->create_project(
                { { QStringLiteral("number"), number }, { QStringLiteral("tender_type"), QStringLiteral("Аукцион") } });
            return QVariant(QVariantList {
                QVariant::fromValue(reinterpret_cast<quintptr>(QThread::currentThread())), p ? p->id : qint64(0) });
        });
        connect(handle.get(), &TaskSignals::result, this, [&outcomes](const QVariant &, const QVariant &value) {
            const QVariantList v = value.toList();
            outcomes.push_back({ reinterpret_cast<QThread *>(v.at(0).value<quintptr>()), v.at(1).toLongLong() });
        });
        return handle;
    }

private Q_SLOTS:
    void initTestCase()
    {
        log::init_logging(false, m_sandbox.file(QStringLiteral("logs")));
        set_data_directory(m_sandbox.file(QStringLiteral("data")));
    }

    void createOnWorkerReachesGuiQueued()
    {
        AppContextLocal context;
        QVERIFY(context.projects);
        QList<Received> received;
        connect(&context, &AppContextBase::workspace_data_changed, this, [&](const QVariantMap &mask) {
            received.push_back({ mask, QThread::currentThread() });
        });

        QList<Outcome> outcomes;
        auto first = create_on_worker(context.projects, QStringLiteral("0373200000125000001"), outcomes);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, 10000);
        QVERIFY(outcomes[0].id > 0);
        QVERIFY(outcomes[0].worker && outcomes[0].worker != QThread::currentThread());
        QCOMPARE(received[0].thread, QThread::currentThread());
        const QVariantMap &mask = received[0].mask;
        QCOMPARE(mask.value(QStringLiteral("source")).toString(), QStringLiteral("local.create_project"));
        QStringList tables = mask.value(QStringLiteral("tables")).toStringList();
        tables.sort();
        QCOMPARE(tables, (QStringList { QStringLiteral("project_events"), QStringLiteral("projects") }));
        QCOMPARE(mask.value(QStringLiteral("full_reload")).toBool(), false);

        // After a switch of the local file the new store announces as well.
        const std::shared_ptr<ProjectModel> before = context.projects;
        switch_local_db(QDir(m_sandbox.file(QStringLiteral("data"))).filePath(QStringLiteral("other.db")));
        QVERIFY(context.projects != before);
        auto second = create_on_worker(context.projects, QStringLiteral("0373200000125000002"), outcomes);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 2, 10000);
        QCOMPARE(received[1].thread, QThread::currentThread());
        QCOMPARE(context.projects->get_project(outcomes[1].id)->number, QStringLiteral("0373200000125000002"));
        QVERIFY(!before->get_project_by_number(QStringLiteral("0373200000125000002")));
        context.shutdown();
    }
};

QTEST_GUILESS_MAIN(TestProjectContext)
#include "tst_project_context.moc"
