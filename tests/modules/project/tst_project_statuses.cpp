/*
 * Checks the rules that turn a procedure type into a status flow, a first status and a label, with
 * no database involved. The functions are called on a Project, on a null pointer and on TaskLike,
 * a record of another shape, and the same rules must hold throughout. Table tests take their rows
 * from the matching _data function: Qt Test runs the test once per row, and the test fetches the
 * columns by name.
 */
#include "modules/project/project_records.h"
#include "modules/project/project_statuses.h"

#include <QTest>

using namespace vy;

namespace {

// A task record as the tasks page builds it: no status flow of its own, the
// procedure type under any of three names.
struct TaskLike {
    QString status;
    // Consulted first. It can be absent or hold an empty string, and both let the search go on to
    // regime.
    std::optional<QString> tender_type;
    // Consulted before mode, so "КОТИРОВКА" here with "Аукцион" in mode makes the record a
    // quotation.
    QVariant regime;
    QString mode;
};

} // namespace

class TestProjectStatuses : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void statusTexts()
    {
        // Stored as they stand and shown as they stand.
        QCOMPARE(statuses::NEW, QStringLiteral("Подать заявку"));
        QCOMPARE(statuses::QUOTATION_NEW, QStringLiteral("Подать котировочную заявку"));
        QCOMPARE(statuses::PREPARING_AUCTION, QStringLiteral("Подготовка к торгам"));
        QCOMPARE(statuses::QUOTATION_SUBMITTED, QStringLiteral("Котировка подана"));
        QCOMPARE(statuses::APPLICATION_SUBMITTED, QStringLiteral("Заявка подана"));
        QCOMPARE(statuses::WAITING_RESULTS, QStringLiteral("Ожидание итогового протокола"));
        QCOMPARE(statuses::WON_SIGNING, QStringLiteral("Победа в закупке"));
        QCOMPARE(statuses::CONTRACT_SIGNING, QStringLiteral("Подписание контракта"));
        QCOMPARE(statuses::SUPPLIER_SIGNED, QStringLiteral("Контракт подписан поставщиком"));
        QCOMPARE(statuses::EXECUTING, QStringLiteral("Исполнение контракта"));
        QCOMPARE(statuses::COMPLETED, QStringLiteral("Контракт исполнен"));
        QCOMPARE(statuses::ARCHIVED, QStringLiteral("Архив"));
    }

    void flows()
    {
        const QStringList auction { statuses::NEW, statuses::PREPARING_AUCTION, statuses::WON_SIGNING,
            statuses::CONTRACT_SIGNING, statuses::SUPPLIER_SIGNED, statuses::EXECUTING, statuses::ARCHIVED };
        const QStringList quotation { statuses::QUOTATION_NEW, statuses::QUOTATION_SUBMITTED, statuses::WON_SIGNING,
            statuses::CONTRACT_SIGNING, statuses::SUPPLIER_SIGNED, statuses::EXECUTING, statuses::ARCHIVED };
        QCOMPARE(status_helper::AUCTION_STATUS_FLOW(), auction);
        QCOMPARE(status_helper::QUOTATION_STATUS_FLOW(), quotation);
        // The full list is the seven auction statuses followed by the two that only the quotation
        // flow has, nine in all. The five statuses the flows share appear once, and the order is
        // part of the check.
        QCOMPARE(iter_statuses(), (auction + QStringList { statuses::QUOTATION_NEW, statuses::QUOTATION_SUBMITTED }));

        // A caller that edits its list must not change the flow.
        Project p;
        QStringList mine = get_available_statuses(p);
        mine.clear();
        QCOMPARE(get_available_statuses(p), auction);
        QCOMPARE(status_helper::AUCTION_STATUS_FLOW(), auction);
        // No subject at all follows the auction flow.
        QCOMPARE(get_available_statuses(static_cast<const Project *>(nullptr)), auction);
        QCOMPARE(get_initial_status(static_cast<const Project *>(nullptr)), statuses::NEW);
    }

    void flowOfProcedureType_data()
    {
        QTest::addColumn<QString>("tenderType");
        QTest::addColumn<QString>("initial");
        QTest::addColumn<bool>("auction");
        QTest::addColumn<bool>("quotation");

        QTest::newRow("Котировка") << "Котировка" << statuses::QUOTATION_NEW << false << true;
        // The stem is found inside a longer phrase and in another case form, here "котировок".
        QTest::newRow("notice wording") << "Запрос котировок в электронной форме" << statuses::QUOTATION_NEW << false
                                        << true;
        QTest::newRow("capitals") << "КОТИРОВКА" << statuses::QUOTATION_NEW << false << true;
        QTest::newRow("Аукцион") << "Аукцион" << statuses::NEW << true << false;
        QTest::newRow("Электронный аукцион") << "Электронный аукцион" << statuses::NEW << true << false;
        // Neither an auction nor a quotation, yet the project needs a first status, so the auction
        // flow is the fallback. An empty type takes the same path.
        QTest::newRow("Конкурс") << "Конкурс" << statuses::NEW << false << false;
        QTest::newRow("Запрос предложений") << "Запрос предложений" << statuses::NEW << false << false;
        QTest::newRow("Иное") << "Иное" << statuses::NEW << false << false;
        QTest::newRow("empty") << "" << statuses::NEW << false << false;
        // The flow choice knows only the Russian stem; is_quotation also the English words.
        QTest::newRow("request for quotations") << "Request for Quotations" << statuses::NEW << false << true;
        // Both words: the quotation flow, while is_auction holds as well.
        QTest::newRow("both words") << "Аукцион котировок" << statuses::QUOTATION_NEW << true << true;
    }

    void flowOfProcedureType()
    {
        QFETCH(QString, tenderType);
        QFETCH(QString, initial);
        QFETCH(bool, auction);
        QFETCH(bool, quotation);

        Project p;
        p.tender_type = tenderType;
        QCOMPARE(get_initial_status(p), initial);
        // The initial status and the head of the list must agree, or a new project would not start
        // at the beginning of its own flow.
        QCOMPARE(get_available_statuses(p).constFirst(), initial);
        QCOMPARE(is_auction(p), auction);
        QCOMPARE(is_quotation(p), quotation);
        // Detection lowers the case and otherwise keeps the wording; it does not reduce the text
        // to a fixed set of types.
        QCOMPARE(detect_tender_type(p), tenderType.toLower());
    }

    void taskRecordsReadTheFirstNonEmptyField()
    {
        TaskLike t;
        QCOMPARE(detect_tender_type(t), QString());
        t.regime = QStringLiteral("КОТИРОВКА");
        t.mode = QStringLiteral("Аукцион");
        QCOMPARE(detect_tender_type(t), QStringLiteral("котировка"));
        QCOMPARE(get_initial_status(t), statuses::QUOTATION_NEW);
        QVERIFY(!is_auction(t));
        t.tender_type = QString();
        QCOMPARE(detect_tender_type(t), QStringLiteral("котировка")); // empty counts as absent
        t.tender_type = QStringLiteral("Электронный аукцион");
        QVERIFY(is_auction(t));
        // The pointer form must answer like the reference form. The regime still says quotation
        // here, so the result also shows tender_type outranking it.
        QCOMPARE(get_initial_status(&t), statuses::NEW);
    }

    void labels_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("label");
        // A null QString compares equal to an empty one, so this row accepts either from the
        // function.
        QTest::newRow("null") << QString() << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("archive") << "Архив" << "Архив";
        // A status missing from the table is shown unchanged, so a row written elsewhere still has
        // a readable label.
        QTest::newRow("outside the table") << "Статус другой программы" << "Статус другой программы";
    }

    void labels()
    {
        QFETCH(QString, status);
        QFETCH(QString, label);
        QCOMPARE(get_status_label(status), label);
        Project p;
        p.status = status;
        QCOMPARE(get_project_status_label(p), label);
    }
};

// Runs the class without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestProjectStatuses)
#include "tst_project_statuses.moc"
