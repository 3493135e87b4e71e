// The search page as the program builds it: the server window with the real
// page factory, against the backend stand-in. Before sign-in the first search
// fails quietly; signed in, a search fills the cards, scrolling loads more
// and a double click opens the purchase's card.
#include "../../../ui/window_test_support.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "box_answerer.h"
#include "fake_secret_store.h"
#include "modules/core/auth_manager.h"
#include "modules/core/edition_services.h"
#include "modules/purchase_search/view/purchase_result_card.h"
#include "modules/purchase_search/view/purchase_search_widget.h"
#include "session_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QtTest>
#include <nlohmann/json.hpp>

using vy::test::WindowKind;

class TestPurchaseSearchWindow : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;
    vy::test::LocalBackendEnv m_localBackend;
    vy::stub::BackendStub m_stub;
    std::unique_ptr<vy::ScopedSecretStore> m_store;

private Q_SLOTS:
    void initTestCase();
    void cleanup() { vy::test::sign_out(); }
    void searchPageInTheServerWindow();
    void statusLineInSight_data();
    void statusLineInSight();
};

void TestPurchaseSearchWindow::initTestCase()
{
    m_stub.start();
    vy::test::write_file(
        vy::get_config_path(), nlohmann::ordered_json { { "base_url", m_stub.base_url() } }.dump().c_str());
    m_store = std::make_unique<vy::ScopedSecretStore>(std::make_shared<vy::test::FakeSecretStore>());
    m_stub.add_user("buyer@example.ru", "Secret-Pass-1", "Покупатель");
    // As the program's start does: pages reach the session manager's client.
    vy::install_backend_client_provider();
}

void TestPurchaseSearchWindow::searchPageInTheServerWindow()
{
    vy::test::BoxAnswerer boxes;
    auto window = m_env.window(WindowKind::Server);
    // Asked for before the first frame, the page is built at once.
    auto *page = qobject_cast<vy::PurchaseSearchModuleWidget *>(window->search_widget());
    QVERIFY2(page && window->stack()->indexOf(page) == 1, "the real factory builds the search page as page 1");
    QVERIFY(vy::test::pool_idle());
    // Built before anyone signed in: the first search fails without a box.
    QCOMPARE(page->status_label->text(), QStringLiteral("Ошибка поиска"));
    QCOMPARE(boxes.seen, QStringList());

    QVERIFY(vy::test::sign_in(QStringLiteral("buyer@example.ru"), QStringLiteral("Secret-Pass-1")));
    window->resize(1100, 760);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->_set_active_module(1);
    QCOMPARE(window->stack()->currentWidget(), page);
    boxes.seen.clear();

    page->le_keywords->setText(QStringLiteral("бумаги"));
    page->btn_search->click();
    QTRY_COMPARE(page->status_label->text(), QStringLiteral("Найдено: 20. Загружено: 20."));
    QVERIFY(vy::test::pool_idle());
    page->btn_reset->click();
    QTRY_COMPARE(page->status_label->text(), QStringLiteral("Найдено: 120. Загружено: 50."));
    QVERIFY(vy::test::pool_idle());
    QScrollBar *bar = page->results_scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
    QTRY_COMPARE(page->cards().size(), 100);
    QVERIFY(vy::test::pool_idle());

    // The card of the first result, fetched with the session's token.
    QStringList dialogs;
    boxes.on_other_modal = [&](QWidget &modal) {
        dialogs << modal.windowTitle() + QLatin1Char('|') + modal.findChild<QLabel *>()->text();
        modal.close();
    };
    vy::PurchaseResultCard *card = page->cards().value(0);
    QTest::mouseDClick(card, Qt::LeftButton);
    QTRY_COMPARE(dialogs.size(), 1);
    QCOMPARE(dialogs[0], QStringLiteral("Карточка закупки|") + card->data().title);
    QCOMPARE(boxes.seen, QStringList());
    QVERIFY(vy::test::pool_idle());
    QCOMPARE(m_stub.requests_to("/api/v1/purchase-search/details").size(), size_t(1));
}

void TestPurchaseSearchWindow::statusLineInSight_data()
{
    vy::test::add_window_size_rows();
    QTest::newRow("1400x900") << QSize(1400, 900);
}

// The status line, the filter panel's last row, is on screen whatever part
// of the filters the window's height leaves in view.
void TestPurchaseSearchWindow::statusLineInSight()
{
    QFETCH(QSize, size);
    auto window = m_env.window(WindowKind::Server);
    auto *page = qobject_cast<vy::PurchaseSearchModuleWidget *>(window->search_widget());
    QVERIFY(page && window->stack()->indexOf(page) == 1);
    QVERIFY(vy::test::pool_idle());
    window->resize(size);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->_set_active_module(1);
    QLabel *status = page->status_label;
    QVERIFY(status->isVisible());
    const QRect whole = status->rect();
    QVERIFY2(status->visibleRegion().intersected(whole) == QRegion(whole),
        qPrintable(QStringLiteral("%1 of %2 px in sight")
                       .arg(status->visibleRegion().intersected(whole).boundingRect().height())
                       .arg(whole.height())));
}

QTEST_MAIN(TestPurchaseSearchWindow)
#include "tst_purchase_search_window.moc"
