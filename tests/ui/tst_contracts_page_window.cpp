// The contracts page as the program builds it: the local window with the real
// page factory, its list filled from the window's workspace file, a
// specification shown, the reload cycle's list and "Перейти к проекту"
// opening the calendar.

#include "storage/session.h"
#include "box_answerer.h"
#include "modules/contracts/contracts_model.h"
#include "modules/contracts/view/contracts_module_widget.h"
#include "modules/contracts/view/contracts_table_model.h"
#include "modules/project/project_model.h"
#include "window_test_support.h"

#include <QAction>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

using vy::test::WindowKind;

// Qt Test runs the slots in the order they are declared. The first one expects exactly two
// contracts in the list, so it has to stay ahead of the sizing test, which adds a project and a
// contract to the same environment for each data row.
class TestContractsPageWindow : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;

private Q_SLOTS:
    void realPageInTheLocalWindow();
    void pageFitsTheWindow_data();
    void pageFitsTheWindow();
};

void TestContractsPageWindow::realPageInTheLocalWindow()
{
    vy::AppContextBase &context = m_env.context(WindowKind::Local);
    const std::optional<vy::Project> project
        = context.projects->create_project({ { QStringLiteral("number"), QStringLiteral("0373200000126000101") },
            { QStringLiteral("name"), QStringLiteral("Поставка бумаги") },
            { QStringLiteral("start_date"), QDate(2026, 3, 2) } });
    QVERIFY(project);
    // The end date is counted from today, three days ahead, so the contract is still expiring soon
    // whenever the test runs. No registry number is given, which is why the title checked below
    // ends in a dash.
    const std::optional<vy::Contract> linked = context.contracts->create_contract(
        { { QStringLiteral("project_id"), project->id }, { QStringLiteral("contract_number"), QStringLiteral("К-1") },
            { QStringLiteral("project_number"), project->number },
            { QStringLiteral("date_end"), QDate::currentDate().addDays(3) } });
    QVERIFY(linked);
    // A second contract without a project or an end date brings the list to two rows, so finding
    // the linked one by its id is a real lookup.
    QVERIFY(context.contracts->create_contract({ { QStringLiteral("contract_number"), QStringLiteral("К-2") } }));

    auto window = m_env.window(WindowKind::Local);
    auto *page = qobject_cast<vy::ContractsModuleWidget *>(window->contracts_widget());
    QVERIFY2(page, "the real factory builds the contracts page");
    // Both comparisons are by pointer: the page has to work on the context and the store that the
    // rows above were created through, or the row count below would mean nothing.
    QCOMPARE(page->context(), &context);
    QCOMPARE(page->contracts_store(), context.contracts);
    window->resize(1200, 760);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->_set_active_module(window->_contracts_index());
    QCOMPARE(window->stack()->currentWidget(), page);
    // Loads the list directly, so the count on the next line does not depend on when the window's
    // own load runs.
    page->reload();
    QCOMPARE(page->table_model()->rowCount(), 2);

    // The linked contract: title, urgent colours, a specification block that
    // asks nothing of a backend the local edition has none of.
    const int row = page->table_model()->find_row_by_contract_id(linked->id);
    QVERIFY(page->table_model()->contract_at(row)->expiring_soon);
    // The table shows the sort proxy, while the row was found in the source model. The index is
    // mapped first, because under sorting the same row number can belong to the other contract.
    page->table()->selectRow(page->sort_proxy()->mapFromSource(page->table_model()->index(row, 0)).row());
    QCOMPARE(page->title_label()->text(), QStringLiteral("Контракт: К-1 | Реестровый №: —"));
    QCOMPARE(page->spec_empty_label()->text(), QStringLiteral("Нет спецификации: отсутствуют данные ТЗ/ООЗ"));
    QVERIFY(page->spec_log_button()->isEnabled());

    // The reload cycle's list replaces the rows and resets the panel.
    page->apply_contracts(context.contracts->get_active_contracts());
    // The title falls back to its empty form, so the contract selected before the new list arrived
    // is no longer shown in the panel.
    QCOMPARE(page->title_label()->text(), QStringLiteral("Контракт: —"));

    // "Перейти к проекту" leads to the calendar page.
    std::unique_ptr<QMenu> menu = page->build_context_menu(page->contracts_by_id().value(linked->id));
    // Stays null when the menu has no such item. The check after the loop tests the pointer before
    // isEnabled() is called on it.
    QAction *go = nullptr;
    for (QAction *a : menu->actions())
        if (a->text() == QStringLiteral("Перейти к проекту"))
            go = a;
    QVERIFY(go && go->isEnabled());
    // Created before the action is triggered and kept to the end of the test, so it covers the
    // boxes of both the jump to the project and the documents request.
    vy::test::BoxAnswerer boxes;
    go->trigger();
    QCOMPARE(window->stack()->currentWidget(), window->calendar_widget());

    // Signed out, the documents ask for a sign-in first.
    window->_set_active_module(window->_contracts_index());
    page->open_execution_documents(*linked);
    // Only the last box matters here. With nothing seen the index is -1, for which value() returns
    // an empty string, so the comparison fails cleanly instead of reading out of range.
    QCOMPARE(boxes.seen.value(boxes.seen.size() - 1),
        QStringLiteral("Требуется авторизация|Войдите в систему для скачивания документов исполнения."));
}

namespace {

// Collapsed, the block keeps its header's buttons whole inside its frame.
void verify_collapsed_block(vy::ContractsModuleWidget &page)
{
    page.set_spec_collapsed(true);
    QGroupBox *block = page.spec_block();
    for (QPushButton *button : { page.spec_log_button(), page.spec_open_button() }) {
        // mapTo() moves the button's corner into the block's coordinates, whatever layouts lie
        // between them. A button at y 30 that is 24 high has its bottom at 53, since QRect counts
        // the last pixel inside, and 53 must not lie below the bottom of the area within the
        // frame.
        const QRect shown(button->mapTo(block, QPoint(0, 0)), button->size());
        QVERIFY2(block->contentsRect().contains(shown),
            qPrintable(QStringLiteral("%1: bottom %2 of %3")
                           .arg(button->text())
                           .arg(shown.bottom())
                           .arg(block->contentsRect().bottom())));
    }
}

} // namespace

void TestContractsPageWindow::pageFitsTheWindow_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("part");
    for (const auto &[name, size] : { std::pair { "default size", QSize(1100, 760) },
             std::pair { "full screen", QSize(1920, 1080) } }) {
        // Two sizes by three parts make six rows, named like "default size, list columns". The
        // test compares the part with the first and third names and treats anything else as the
        // cell check, so a new part needs a branch of its own there.
        for (const char *part : { "list columns", "specification cells", "collapsed block" })
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(name), QLatin1String(part))))
                << size << QString::fromLatin1(part);
    }
}

// The first visit sizes the list's columns, and the specification block
// shows every cell it edits, its title whole, and its buttons whole while
// it is collapsed.
void TestContractsPageWindow::pageFitsTheWindow()
{
    QFETCH(QSize, size);
    QFETCH(QString, part);
    vy::AppContextBase &context = m_env.context(WindowKind::Local);
    // The data rows share one workspace, so each needs a project number of its own. The counter is
    // static to survive between rows and is padded to six digits: the first row gets
    // 0373200000126000001, the second 0373200000126000002.
    static int made = 0;
    const QString number = QStringLiteral("0373200000126%1").arg(++made, 6, 10, QLatin1Char('0'));
    const std::optional<vy::Project> project = context.projects->create_project(
        { { QStringLiteral("number"), number }, { QStringLiteral("name"), QStringLiteral("Поставка перчаток") } });
    QVERIFY(project);
    const std::optional<vy::Contract> contract
        = context.contracts->create_contract({ { QStringLiteral("project_id"), project->id },
            { QStringLiteral("contract_number"), number }, { QStringLiteral("project_number"), number } });
    QVERIFY(contract);
    {
        // The rows are written directly and committed in a scope of their own, so this session is
        // closed before the window opens and reads them.
        vy::db::Session s = context.workspace_session_factory->open();
        for (int line = 1; line <= 3; ++line)
            s.exec(QStringLiteral("INSERT INTO contract_spec_items (contract_id, line_no, source, name_original, unit, "
                                  "qty, unit_price, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                { contract->id, line, QStringLiteral("project_tz"), QStringLiteral("Перчатки смотровые нитриловые"),
                    QStringLiteral("шт"), 1000.0 * line, 12.35, QDateTime::currentDateTimeUtc(),
                    QDateTime::currentDateTimeUtc() });
        s.commit();
    }

    auto window = m_env.window(WindowKind::Local);
    auto *page = qobject_cast<vy::ContractsModuleWidget *>(window->contracts_widget());
    QVERIFY(page);
    window->resize(size);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(vy::test::wait_for_first_load(*window));
    // The page filled its list while hidden; the user opens it now.
    window->_set_active_module(window->_contracts_index());
    QVERIFY(page->isVisible());
    if (part == QLatin1String("list columns")) {
        const std::vector<vy::ContractColumn> &columns = vy::ContractsTableModel::columns();
        // The table's columns follow the order of columns(), so one index serves both. The widths
        // are lower bounds; a wider column passes.
        for (int c = 0; c < int(columns.size()); ++c)
            QVERIFY2(page->table()->columnWidth(c) >= columns.at(c).min_width,
                qPrintable(QStringLiteral("%1: %2 px").arg(columns.at(c).header).arg(page->table()->columnWidth(c))));
        // The column check needs no selected contract, so it ends before the specification is
        // brought up.
        return;
    }

    const int row = page->table_model()->find_row_by_contract_id(contract->id);
    page->table()->selectRow(page->sort_proxy()->mapFromSource(page->table_model()->index(row, 0)).row());
    // The three lines inserted above. An empty grid would make the cell check below pass on
    // headers alone.
    QCOMPARE(page->spec_view()->model()->rowCount(), 3);
    // A failed check inside the helper returns only from the helper, so its call is the last thing
    // done for this part.
    if (part == QLatin1String("collapsed block"))
        return verify_collapsed_block(*page);
    QTableView *grid = page->spec_view();
    for (int c = 0; c < grid->model()->columnCount(); ++c) {
        const QString header = grid->model()->headerData(c, Qt::Horizontal).toString();
        // A column's right edge is its position in the viewport plus its width: one that starts at
        // 900 and is 150 wide ends at 1050 and needs a viewport of at least 1050. Past that, the
        // user would have to scroll to reach the cell.
        QVERIFY2(grid->columnViewportPosition(c) + grid->columnWidth(c) <= grid->viewport()->width(),
            qPrintable(QStringLiteral("%1 ends at %2 of %3 px")
                           .arg(header)
                           .arg(grid->columnViewportPosition(c) + grid->columnWidth(c))
                           .arg(grid->viewport()->width())));
    }
    // The title is found by its text among the block's labels. sizeHint() is the width the label
    // asks for to show that text whole, so a narrower label would cut it.
    for (const QLabel *label : page->spec_block()->findChildren<QLabel *>()) {
        if (label->text() == QStringLiteral("Спецификация"))
            QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(QString::number(label->width())));
    }

}

QTEST_MAIN(TestContractsPageWindow)
#include "tst_contracts_page_window.moc"
