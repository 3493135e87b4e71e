#include "app/app_context_local.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "app/workspace_token.h"
#include "test_support.h"

#include <QTest>
#include <memory>

using namespace vy;

// The token of an operation tells whether the workspace it started on is
// still the context's workspace: the same factory, not merely the same kind
// of database.
class TestWorkspaceToken : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;

private Q_SLOTS:
    void initTestCase() { set_data_directory(m_sandbox.file(QStringLiteral("data"))); }

    void followsTheContextsWorkspace()
    {
        auto context = std::make_unique<AppContextLocal>();
        const WorkspaceToken first = WorkspaceToken::of_context(context.get());
        QVERIFY(first.started_on());
        QVERIFY(first.started_on() == context->workspace_session_factory);
        QVERIFY(first.is_current());

        // Another local file (a switch of user): both are "local" files, yet
        // the first token no longer holds; one taken now does.
        local_db_context().switch_to(m_sandbox.file(QStringLiteral("data/other.db")), QStringLiteral("test"));
        QCOMPARE(context->workspace_session_factory->vy_db_role(), first.started_on()->vy_db_role());
        QVERIFY(!first.is_current());
        const WorkspaceToken second = WorkspaceToken::of_context(context.get());
        QVERIFY(second.is_current());

        // A context that is gone holds no workspace.
        context->shutdown();
        context.reset();
        QVERIFY(!second.is_current());
    }

    void withoutAWorkspaceNothingIsCurrent()
    {
        QVERIFY(!WorkspaceToken().is_current());
        QVERIFY(!WorkspaceToken::of_context(nullptr).is_current());
        QVERIFY(!WorkspaceToken(std::nullopt, [] { return std::optional<db::SessionFactory>(); }).is_current());
    }
};

QTEST_GUILESS_MAIN(TestWorkspaceToken)
#include "tst_workspace_token.moc"
