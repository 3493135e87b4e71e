// The contracts page as the program builds it: the local window with the real
// page factory, its list filled from the window's workspace file, a
// specification shown, the reload cycle's list and "Перейти к проекту"
// opening the calendar.

#include "box_answerer.h"
#include "modules/contracts/contracts_model.h"
#include "modules/contracts/contracts_module_widget.h"
#include "modules/contracts/contracts_table_model.h"
#include "modules/project/project_model.h"
#include "window_test_support.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

using vy::test::WindowKind;

class TestContractsPageWindow : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;

private Q_SLOTS:
    void realPageInTheLocalWindow();
};

void TestContractsPageWindow::realPageInTheLocalWindow()
{
    vy::AppContextBase &context = m_env.context(WindowKind::Local);
    const std::optional<vy::Project> project
        = context.projects->create_project({ { QStringLiteral("number"), QStringLiteral("0373200000126000101") },
            { QStringLiteral("name"), QStringLiteral("Поставка бумаги") },
            { QStringLiteral("start_date"), QDate(2026, 3, 2) } });
    QVERIFY(project);
    const std::optional<vy::Contract> linked = context.contracts->create_contract(
        { { QStringLiteral("project_id"), project->id }, { QStringLiteral("contract_number"), QStringLiteral("К-1") },
            { QStringLiteral("project_number"), project->number },
            { QStringLiteral("date_end"), QDate::currentDate().addDays(3) } });
    QVERIFY(linked);
    QVERIFY(context.contracts->create_contract({ { QStringLiteral("contract_number"), QStringLiteral("К-2") } }));

    auto window = m_env.window(WindowKind::Local);
    auto *page = qobject_cast<vy::ContractsModuleWidget *>(window->contracts_widget());
    QVERIFY2(page, "the real factory builds the contracts page");
    QCOMPARE(page->context(), &context);
    QCOMPARE(page->contracts_store(), context.contracts);
    window->resize(1200, 760);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->_set_active_module(window->_contracts_index());
    QCOMPARE(window->stack()->currentWidget(), page);
    page->reload();
    QCOMPARE(page->table_model()->rowCount(), 2);

    // The linked contract: title, urgent colours, a specification block that
    // asks nothing of a backend the local edition has none of.
    const int row = page->table_model()->find_row_by_contract_id(linked->id);
    QVERIFY(page->table_model()->contract_at(row)->expiring_soon);
    page->table()->selectRow(page->sort_proxy()->mapFromSource(page->table_model()->index(row, 0)).row());
    QCOMPARE(page->title_label()->text(), QStringLiteral("Контракт: К-1 | Реестровый №: —"));
    QCOMPARE(page->spec_empty_label()->text(), QStringLiteral("Нет спецификации: отсутствуют данные ТЗ/ООЗ"));
    QVERIFY(page->spec_log_button()->isEnabled());

    // The reload cycle's list replaces the rows and resets the panel.
    page->apply_contracts(context.contracts->get_active_contracts());
    QCOMPARE(page->title_label()->text(), QStringLiteral("Контракт: —"));

    // "Перейти к проекту" leads to the calendar page.
    std::unique_ptr<QMenu> menu = page->build_context_menu(page->contracts_by_id().value(linked->id));
    QAction *go = nullptr;
    for (QAction *a : menu->actions())
        if (a->text() == QStringLiteral("Перейти к проекту"))
            go = a;
    QVERIFY(go && go->isEnabled());
    vy::test::BoxAnswerer boxes;
    go->trigger();
    QCOMPARE(window->stack()->currentWidget(), window->calendar_widget());

    // Signed out, the documents ask for a sign-in first.
    window->_set_active_module(window->_contracts_index());
    page->open_execution_documents(*linked);
    QCOMPARE(boxes.seen.value(boxes.seen.size() - 1),
        QStringLiteral("Требуется авторизация|Войдите в систему для скачивания документов исполнения."));
}

QTEST_MAIN(TestContractsPageWindow)
#include "tst_contracts_page_window.moc"
