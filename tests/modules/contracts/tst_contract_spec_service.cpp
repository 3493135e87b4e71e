#include "contracts_workspace.h"
#include "modules/contracts/contract_spec_service.h"

#include <QTemporaryDir>
#include <QTest>

using namespace vy;

class TestContractSpecService : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void emptyWithoutLines_data() { test::add_dialect_rows(); }
    void emptyWithoutLines()
    {
        VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
        const qint64 contract_id = ws.add_contract();
        db::Session s = ws.open();
        QVERIFY(read_contract_spec_lines(s, contract_id).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestContractSpecService)
#include "tst_contract_spec_service.moc"
