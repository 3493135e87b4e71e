// The contracts page over a workspace database of either dialect: the list
// and its filter, the details panel and its splitter, the menu and the flows
// it starts, the specification block, the execution summary, the
// specification window and the change log. The registry lookup talks to the
// backend stand-in.

#include "platform/edition.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "backend_test_support.h"
#include "box_answerer.h"
#include "contracts_workspace.h"
#include "fake_secret_store.h"
#include "modules/contracts/view/contract_dialog.h"
#include "modules/contracts/contract_rules.h"
#include "modules/contracts/contract_service.h"
#include "modules/contracts/view/contract_spec_log_dialog.h"
#include "modules/contracts/view/contract_spec_window.h"
#include "modules/contracts/contracts_model.h"
#include "modules/contracts/view/contracts_module_widget.h"
#include "modules/contracts/view/execution_documents_dialog.h"
#include "modules/core/auth_manager.h"
#include "modules/core/edition_services.h"
#include "modules/core/secure_store.h"
#include "session_test_support.h"
#include "test_support.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace vy;

namespace {

const QString kEmail = QStringLiteral("anna@example.ru");
const QString kPassword = QStringLiteral("secret-pass");

// Keeps the menu's own order, so comparing the list checks the order of the entries as well as
// their presence. A separator would appear as an empty string.
QStringList action_texts(QMenu *menu)
{
    QStringList texts;
    for (QAction *a : menu->actions())
        texts << a->text();
    return texts;
}

// Returns nullptr when no entry has exactly this text. The callers use the result at once, so ask
// only for entries the menu is known to contain.
QAction *action(QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// The table shows the sort proxy, not the table model, so a model row has to be mapped before it
// can be selected. ClearAndSelect with Rows replaces the earlier selection by the whole row, and
// the page reacts to that selection change as it would to a click.
void select_model_row(ContractsModuleWidget &page, int model_row)
{
    const QModelIndex index = page.sort_proxy()->mapFromSource(page.table_model()->index(model_row, 0));
    page.table()->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// The row is valid only for the model's present contents: the urgent filter takes rows out of this
// very model, and a reload refills it. Look the row up again after either instead of keeping the
// number.
int model_row_of(ContractsModuleWidget &page, qint64 contract_id)
{
    return page.table_model()->find_row_by_contract_id(contract_id);
}

// Counted from today, so that a contract stays urgent, distant or overdue whatever day the tests
// run. A negative number gives a date in the past.
QVariantMap date_end_in(int days)
{
    return { { QStringLiteral("date_end"), QDate::currentDate().addDays(days) } };
}

// An empty optional leaves the line without a unit. Quantity and price go in as doubles; the tests
// rely on the code under test to turn them into exact decimal sums.
test::SpecLineRow spec_line(int line_no, const QString &name, std::optional<QString> unit, double qty, double price)
{
    test::SpecLineRow row;
    row.line_no = line_no;
    row.name_original = name;
    row.unit = std::move(unit);
    row.qty = qty;
    row.unit_price = price;
    return row;
}

// Quantity and sum are set independently, nothing is multiplied here. A test can therefore ship 1
// piece of a 10.555 line for a sum of 10.00 and see that the summary takes the stored sum.
test::ShipmentRow shipment(double qty, double sum, QDate date)
{
    test::ShipmentRow row;
    row.shipped_qty = qty;
    row.shipped_sum = sum;
    row.shipped_date = date;
    return row;
}

} // namespace

class TestContractsModuleWidget : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // This and the next member are built together with the test object, so they are in place
    // before initTestCase() starts the server and writes the config file.
    test::Sandbox m_sandbox;
    test::LocalBackendEnv m_localBackend;
    // One server for the whole run. Its address goes into the config once, so it must not be
    // restarted between tests.
    stub::BackendStub m_stub;
    // A pointer, because the store is installed in initTestCase() and has to outlive that
    // function; a local object would be destroyed on return.
    std::unique_ptr<ScopedSecretStore> m_secrets;

    // Opens a shown page over the given workspace, or returns nullptr if the window does not
    // appear in time. The caller checks the result, since QVERIFY can't be used in a function that
    // returns a value. The page has its contract list on return, so add contracts before calling
    // this or reload afterwards. Declare the workspace before the page, so that the page is
    // destroyed first.
    std::unique_ptr<ContractsModuleWidget> page_on(const test::ContractsWorkspace &ws)
    {
        auto page = std::make_unique<ContractsModuleWidget>(ws.factory());
        page->resize(1400, 700);
        // Showing is necessary: isVisible() is false for any child of a hidden window, and the
        // column and splitter widths settle only in a laid-out one.
        page->show();
        if (!QTest::qWaitForWindowExposed(page.get()))
            return nullptr;
        return page;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Started first, because its base_url() is written into the config two steps below.
        m_stub.start();
        install_backend_client_provider();
        // The lookup finds the backend through this config entry. The temporary string lives until
        // the call ends, so passing its c_str() is fine.
        test::write_file(
            get_config_path(), nlohmann::ordered_json { { "base_url", m_stub.base_url() } }.dump().c_str());
        m_secrets = std::make_unique<ScopedSecretStore>(std::make_shared<test::FakeSecretStore>());
        m_stub.add_user(kEmail.toStdString(), kPassword.toStdString(), "Анна");
    }
    // QtTest runs this after each test function and each data row, also after a failed one. A
    // session left open would break the signed-out check at the start of
    // executionDocumentsAndLookup(), and an unused scripted answer could be given to a later test.
    void cleanup()
    {
        test::sign_out();
        m_stub.clear_scripts();
    }

    // A test with these data rows runs once per database dialect. Tests declared without a data
    // function run once: they name their dialect themselves or use no database at all.
    void emptyDatabase_data() { test::add_dialect_rows(); }
    void emptyDatabase();
    void listFilterAndColours_data() { test::add_dialect_rows(); }
    void listFilterAndColours();
    void selectionAndTitles_data() { test::add_dialect_rows(); }
    void selectionAndTitles();
    void detailsPanelWidths();
    void menuAndLinkedProject_data() { test::add_dialect_rows(); }
    void menuAndLinkedProject();
    void createEditAndDelete_data() { test::add_dialect_rows(); }
    void createEditAndDelete();
    void unchangedSaveKeepsTheProjectLink_data() { test::add_dialect_rows(); }
    void unchangedSaveKeepsTheProjectLink();
    void specificationBlock_data() { test::add_dialect_rows(); }
    void specificationBlock();
    void gridAndSummaryShowOneSum_data();
    void gridAndSummaryShowOneSum();
    void specificationWindow_data() { test::add_dialect_rows(); }
    void specificationWindow();
    void changeLog_data() { test::add_dialect_rows(); }
    void changeLog();
    void readFailures_data() { test::add_dialect_rows(); }
    void readFailures();
    void executionDocumentsAndLookup();
    void lookupAfterWorkspaceSwitchSavesNothing();
    void headerSortKeepsLookups();
    void localEditionLookup();
    void twoClientsOnPostgres();
};

// Checks the page before anything is selected, then the refusals: a page with no selection names
// the missing contract, and a page with no database names the missing connection.
void TestContractsModuleWidget::emptyDatabase()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    auto page = page_on(ws);
    QVERIFY(page);
    QCOMPARE(page->table_model()->rowCount(), 0);
    QCOMPARE(page->table_model()->columnCount(), 9);
    QCOMPARE(page->title_label()->text(), QStringLiteral("Контракт: —"));
    QCOMPARE(page->shipped_sum_label()->text(), QStringLiteral("Отгружено (₽): —"));
    QCOMPARE(page->shipped_qty_label()->text(), QStringLiteral("Отгружено (кол-во): —"));
    QVERIFY(!page->spec_log_button()->isEnabled());
    QVERIFY(!page->spec_open_button()->isEnabled());
    QVERIFY(!page->details_button()->isEnabled());
    QCOMPARE(page->spec_source_label()->text(), QStringLiteral("Источник: —"));
    // With no contract selected the block shows neither its "no specification" text nor the
    // warning. That text describes a selected contract, as specificationBlock() shows.
    QVERIFY(!page->spec_empty_label()->isVisible());
    QVERIFY(!page->spec_warning_label()->isVisible());
    QCOMPARE(page->add_button()->text(), QStringLiteral("Добавить контракт"));
    QCOMPARE(page->urgent_filter()->text(), QStringLiteral("Показать только срочные"));
    QVERIFY(!page->urgent_filter()->isChecked());
    QCOMPARE(page->registry_box()->title(), QStringLiteral("Документы ЕИС"));
    // An unnamed findChild() returns a label inside the box; the title is drawn by the group box
    // itself and is not a QLabel, so the two can't be confused.
    QCOMPARE(page->registry_box()->findChild<QLabel *>()->text(), QStringLiteral("Здесь будет информация из ЕИС"));
    QCOMPARE(page->details_toggle()->text(), QStringLiteral("⟨"));
    QCOMPARE(page->details_toggle()->width(), 22);
    QCOMPARE(page->details_panel()->minimumWidth(), 260);
    QVERIFY(page->table()->alternatingRowColors());
    QCOMPARE(page->table()->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(!page->table()->verticalHeader()->isVisible());
    QCOMPARE(page->splitter()->handleWidth(), 6);

    // Nothing selected: both panel windows say so.
    test::BoxAnswerer boxes;
    // The order of these two calls is the order of the two records compared below.
    page->open_spec_window();
    page->open_change_log();
    QCOMPARE(boxes.seen,
        QStringList({ QStringLiteral("Спецификация|Нет выбранного контракта."),
            QStringLiteral("Журнал изменений|Нет выбранного контракта.") }));

    // Without a database the flows refuse at once.
    ContractsModuleWidget bare;
    QCOMPARE(bare.table_model()->rowCount(), 0);
    bare.create_contract();
    Contract c;
    c.id = 1;
    bare.delete_contract(c);
    bare.edit_contract(c);
    // The first two records belong to the other page. The remaining three must be the same
    // refusal, which also shows that deletion asked no confirmation question before noticing the
    // missing database.
    QCOMPARE(boxes.seen.mid(2), QStringList(3, QStringLiteral("Ошибка|Нет подключения к базе данных.")));
}

// Covers the row contents and colours, then the difference between filtering the list, which keeps
// the panel, and replacing it, which resets the panel.
void TestContractsModuleWidget::listFilterAndColours()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    // The days are chosen around the urgency limit: 5 and 3 days ahead and 2 days overdue pass the
    // filter, 30 days and no end date don't.
    const qint64 soon = ws.add_contract(date_end_in(5));
    const qint64 far = ws.add_contract(date_end_in(30));
    const qint64 none = ws.add_contract();
    const qint64 overdue = ws.add_contract(date_end_in(-2));
    // Ends in 3 days, so by its date alone it would take the expiring colour. It must get the
    // shipped colour instead: the status goes before the date.
    QVariantMap shipped_cols = date_end_in(3);
    shipped_cols.insert(QStringLiteral("status"), QStringLiteral("Исполнен"));
    const qint64 shipped = ws.add_contract(shipped_cols);
    // Gives the row its values from the project and from the older date fields. The list is
    // expected to show project_number as the number, project_name as the subject, date_signed as
    // the signing date and deadline as the completion date.
    QVariantMap fallback { { QStringLiteral("contract_number"), QString::fromLatin1("") },
        { QStringLiteral("project_number"), QStringLiteral("0373200000126000042") },
        { QStringLiteral("project_name"), QStringLiteral("Поставка бумаги") },
        { QStringLiteral("date_signed"), QDate(2026, 2, 3) }, { QStringLiteral("deadline"), QDate(2030, 1, 9) } };
    const qint64 by_fallback = ws.add_contract(fallback);

    auto page = page_on(ws);
    QVERIFY(page);
    ContractsTableModel *model = page->table_model();
    // Stays attached to the proxy for the rest of the test and rechecks it on each model change,
    // so a wrong insert, remove or reset signal during the filter switches fails the test at that
    // point.
    QAbstractItemModelTester tester(page->sort_proxy(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model->rowCount(), 6);
    // A copy, because the model's rows are replaced further down.
    const ContractRow row = *model->contract_at(model_row_of(*page, by_fallback));
    QCOMPARE(row.number, QStringLiteral("0373200000126000042"));
    QCOMPARE(row.subject, QStringLiteral("Поставка бумаги"));
    QCOMPARE(row.signed_at, QStringLiteral("03.02.2026"));
    QCOMPARE(row.completion_deadline, QStringLiteral("09.01.2030"));
    // An invalid value, not white: the view then paints its own background and the alternating row
    // colours remain visible.
    QVERIFY(!model->data(model->index(model_row_of(*page, far), 0), Qt::BackgroundRole).isValid());
    QCOMPARE(model->data(model->index(model_row_of(*page, soon), 0), Qt::BackgroundRole).value<QBrush>().color(),
        QColor(QString::fromLatin1(EXPIRING_ROW_BG)));
    QCOMPARE(model->data(model->index(model_row_of(*page, shipped), 0), Qt::BackgroundRole).value<QBrush>().color(),
        QColor(QString::fromLatin1(SHIPPED_ROW_BG)));

    // A contract shown in the panel stays there while the filter changes.
    select_model_row(*page, model_row_of(*page, far));
    const QString title = page->title_label()->text();
    QVERIFY(page->current_contract());
    page->urgent_filter()->setChecked(true);
    // Collected as a set, so the check does not depend on the order of the rows.
    QSet<qint64> shown;
    for (int r = 0; r < model->rowCount(); ++r)
        shown.insert(*model->contract_at(r)->contract_id);
    QCOMPARE(shown, QSet<qint64>({ soon, overdue, shipped }));
    QVERIFY(!shown.contains(none));
    // The hidden row takes the selection with it, yet the panel keeps its contract. The page must
    // tell this from a selection cleared by the user, which does reset the panel in
    // selectionAndTitles().
    QVERIFY(page->table()->selectionModel()->selectedIndexes().isEmpty());
    QCOMPARE(page->title_label()->text(), title);
    QCOMPARE(page->current_contract()->id, far);
    // Turning the filter off brings back all six rows without a new read being asked for, and the
    // panel still holds the same contract.
    page->urgent_filter()->setChecked(false);
    QCOMPARE(model->rowCount(), 6);
    QCOMPARE(page->current_contract()->id, far);

    // A list from the reload cycle replaces everything and resets the panel.
    page->apply_contracts(page->contracts_store()->get_active_contracts());
    QVERIFY(!page->current_contract());
    QCOMPARE(page->title_label()->text(), QStringLiteral("Контракт: —"));
    // Must empty the lookup by id as well as the table; a record left there could still be opened
    // after the workspace is gone.
    page->clear();
    QCOMPARE(model->rowCount(), 0);
    QVERIFY(page->contracts_by_id().isEmpty());
}

// The title has two parts for a selected contract, each with a dash for a missing value, and a
// single dash when nothing is selected. "Контракт: — | Реестровый №: —" therefore still means that
// a contract is selected.
void TestContractsModuleWidget::selectionAndTitles()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 numbered = ws.add_contract({ { QStringLiteral("contract_number"), QStringLiteral("К-7") },
        { QStringLiteral("contract_reestr_number"), QStringLiteral("2770000000026000001") } });
    const qint64 bare = ws.add_contract({ { QStringLiteral("contract_number"), QString::fromLatin1("") } });
    auto page = page_on(ws);
    QVERIFY(page);
    select_model_row(*page, model_row_of(*page, numbered));
    QCOMPARE(page->title_label()->text(), QStringLiteral("Контракт: К-7 | Реестровый №: 2770000000026000001"));
    select_model_row(*page, model_row_of(*page, bare));
    QCOMPARE(page->title_label()->text(), QStringLiteral("Контракт: — | Реестровый №: —"));
    // A plain deselection, with the filter untouched, drops the current contract as well as the
    // title.
    page->table()->clearSelection();
    QCOMPARE(page->title_label()->text(), QStringLiteral("Контракт: —"));
    QVERIFY(!page->current_contract());
}

// Follows one width through closing, reopening, dragging and shrinking. The page needs no
// database, as the layout is the same without contracts.
void TestContractsModuleWidget::detailsPanelWidths()
{
    ContractsModuleWidget page;
    page.resize(1100, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QSplitter *splitter = page.splitter();
    const int width = splitter->width();
    // Opened as wide as the compact grid needs, never below the default 320 px.
    const int opened = splitter->sizes().value(1);
    QVERIFY2(opened >= 320, qPrintable(QString::number(opened)));

    page.details_toggle()->click();
    QVERIFY(page.details_collapsed());
    QCOMPARE(page.details_toggle()->text(), QStringLiteral("⟩"));
    QVERIFY(!page.details_panel()->isVisible());
    // The width is saved at the moment of closing; read later, it would be that of the narrow
    // strip.
    QCOMPARE(page.saved_details_width(), opened);
    // The strip must still hold the 22 px toggle, or the panel could not be opened again. The
    // range leaves room for differences between styles.
    const int closed = page.details_side()->width();
    QVERIFY2(closed >= 26 && closed <= 28, qPrintable(QString::number(closed)));

    page.details_toggle()->click();
    QCOMPARE(page.details_toggle()->text(), QStringLiteral("⟨"));
    QVERIFY(page.details_panel()->isVisible());
    QCOMPARE(splitter->sizes().value(1), opened);

    // Dragged wider than 55 % of the splitter: back to 55 %, remembered.
    const int cap = static_cast<int>(0.55 * (splitter->sizes().value(0) + splitter->sizes().value(1)));
    // setSizes() does not emit splitterMoved, so the signal that a real drag would send is emitted
    // by hand below. The page hears of the new width only through it.
    splitter->setSizes({ 100, width - 100 });
    QSignalSpy moved(splitter, &QSplitter::splitterMoved);
    Q_EMIT splitter->splitterMoved(100, 1);
    QCOMPARE(moved.size(), 1); // the snap is not reported as another move
    QCOMPARE(splitter->sizes().value(1), cap);
    QCOMPARE(page.saved_details_width(), cap);

    // Reopening never gives more than 55 % of a splitter that shrank meanwhile.
    page.details_toggle()->click();
    page.resize(800, 600);
    // Lets the layout take the smaller size before the panel opens, because the limit is computed
    // from the splitter's width at that moment.
    QCoreApplication::processEvents();
    page.details_toggle()->click();
    // On reopening the limit comes from the full splitter width, handle included: an 800 px
    // splitter allows 440 px. The width saved from the wider page is above that, so the limit
    // wins.
    QCOMPARE(splitter->sizes().value(1), static_cast<int>(0.55 * splitter->width()));
}

// A contract finds its project either by the stored link or by its purchase number. The three
// contracts stand for the link, the number alone and a number that no project has.
void TestContractsModuleWidget::menuAndLinkedProject()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 project = ws.add_project(QStringLiteral("0373200000126000077"));
    const qint64 linked = ws.add_contract_for_project(project, QStringLiteral("0373200000126000077"));
    const qint64 by_number
        = ws.add_contract({ { QStringLiteral("purchase_number"), QStringLiteral("0373200000126000077") } });
    const qint64 unknown
        = ws.add_contract({ { QStringLiteral("purchase_number"), QStringLiteral("0000000000000000000") } });
    auto page = page_on(ws);
    QVERIFY(page);

    std::unique_ptr<QMenu> empty = page->build_context_menu(std::nullopt);
    QCOMPARE(action_texts(empty.get()), QStringList({ QStringLiteral("Добавить контракт") }));
    // Right-clicking below the rows finds no contract.
    QVERIFY(!page->contract_at(QPoint(5, page->table()->viewport()->height() - 2)));

    // Returns a copy from the page's own records. A missing id would give an empty contract rather
    // than an error.
    const auto record = [&](qint64 id) { return page->contracts_by_id().value(id); };
    std::unique_ptr<QMenu> menu = page->build_context_menu(record(unknown));
    QCOMPARE(action_texts(menu.get()),
        QStringList({ QStringLiteral("Добавить контракт"), QStringLiteral("Перейти к проекту"),
            QStringLiteral("Документы исполнения"), QStringLiteral("Редактировать"), QStringLiteral("Удалить") }));
    // The entry stays in the menu and is only disabled, so the menu has the same five entries for
    // linked and unlinked contracts.
    QVERIFY(!action(menu.get(), QStringLiteral("Перейти к проекту"))->isEnabled());
    // The temporary menu lives until the end of the full statement, so the action is still valid
    // when isEnabled() reads it.
    QVERIFY(action(page->build_context_menu(record(linked)).get(), QStringLiteral("Перейти к проекту"))->isEnabled());
    QVERIFY(
        action(page->build_context_menu(record(by_number)).get(), QStringLiteral("Перейти к проекту"))->isEnabled());

    QSignalSpy go(page.get(), &ContractsModuleWidget::go_to_project_requested);
    page->go_to_project(record(linked));
    page->go_to_project(record(by_number));
    QCOMPARE(go.size(), 2);
    // The signal carries the project's id, not its number, and the contract linked only by number
    // must resolve to the same id.
    QCOMPARE(go.at(0).at(0).toInt(), int(project));
    QCOMPARE(go.at(1).at(0).toInt(), int(project));
    test::BoxAnswerer boxes;
    // Called directly, past the disabled menu entry: the method checks the link itself, tells the
    // user and emits nothing, so the count stays at two.
    page->go_to_project(record(unknown));
    QCOMPARE(boxes.seen, QStringList({ QStringLiteral("Проект не найден|Связанный проект не найден.") }));
    QCOMPARE(go.size(), 2);
}

// Takes one contract through creation, a refused change and deletion. A project may have one
// contract at most, and the contract added first occupies the only project, so that attempts to
// link a second one are refused.
void TestContractsModuleWidget::createEditAndDelete()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 project = ws.add_project(QStringLiteral("0373200000126000088"));
    const qint64 taken = ws.add_contract_for_project(project, QStringLiteral("0373200000126000088"));
    auto page = page_on(ws);
    QVERIFY(page);
    QCOMPARE(page->table_model()->rowCount(), 1);

    // The dialog fills in a new number and accepts; the new contract is selected.
    test::BoxAnswerer boxes;
    QString number_to_type = QStringLiteral("К-100");
    // Runs while create_contract() is waiting inside the dialog's event loop. Each path has to
    // close the window, otherwise the call would not return and the test would hang instead of
    // failing.
    boxes.on_other_modal = [&](QWidget &w) {
        auto *dialog = qobject_cast<ContractDialog *>(&w);
        if (!dialog) {
            w.close();
            return;
        }
        auto *number = dialog->findChild<QLineEdit *>(QLatin1String(ContractDialog::kNumberName));
        // With the field missing the dialog is cancelled, so the row count below fails with a
        // clear message.
        if (!number) {
            dialog->reject();
            return;
        }
        number->setText(number_to_type);
        dialog->accept();
    };
    page->create_contract();
    // An empty list means success without a word: the page reports only failures here.
    QCOMPARE(boxes.seen, QStringList());
    QCOMPARE(page->table_model()->rowCount(), 2);
    // The selection holds proxy indexes, so the row goes back through mapToSource() before the
    // table model is asked.
    const QModelIndexList selected = page->table()->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    const ContractRow created
        = *page->table_model()->contract_at(page->sort_proxy()->mapToSource(selected.first()).row());
    QCOMPARE(created.number, QStringLiteral("К-100"));
    QCOMPARE(page->title_label()->text(), QStringLiteral("Контракт: К-100 | Реестровый №: —"));
    QVERIFY(created.contract_id);
    // Read from the database itself, to show that the contract was stored and not merely put into
    // the list.
    const std::optional<Contract> stored = ws.contract(*created.contract_id);
    QVERIFY(stored);
    QCOMPARE(stored->contract_number, QStringLiteral("К-100"));

    // A second contract for the project that has one: the store refuses, the
    // page says so and the list stays as it was.
    boxes.seen.clear();
    // Types the purchase number of the occupied project. The link follows from that number, so the
    // dialog can be accepted and the refusal comes only from the store.
    boxes.on_other_modal = [&](QWidget &w) {
        auto *dialog = qobject_cast<ContractDialog *>(&w);
        if (!dialog) {
            w.close();
            return;
        }
        auto *number = dialog->findChild<QLineEdit *>(QLatin1String(ContractDialog::kNumberName));
        auto *purchase = dialog->findChild<QLineEdit *>(QLatin1String(ContractDialog::kPurchaseName));
        if (!number || !purchase) {
            dialog->reject();
            return;
        }
        number->setText(QStringLiteral("К-101"));
        purchase->setText(QStringLiteral("0373200000126000088"));
        // The project preview runs 400 ms after the last key.
        QTest::qWait(700);
        dialog->accept();
    };
    page->create_contract();
    QCOMPARE(boxes.seen,
        QStringList(
            { QStringLiteral("Ошибка|Не удалось создать контракт. Возможно, контракт для выбранного проекта уже "
                             "существует.") }));
    // Two contracts as before, in the database and in the list, so the refused one left nothing
    // behind.
    QCOMPARE(ws.count(QStringLiteral("contracts")), 2);
    QCOMPARE(page->table_model()->rowCount(), 2);
    boxes.seen.clear();
    // The handler above is still in place, so the edit tries to turn К-100 into К-101 on the
    // occupied project.
    page->edit_contract(page->contracts_by_id().value(*created.contract_id));
    QCOMPARE(boxes.seen,
        QStringList(
            { QStringLiteral("Ошибка|Не удалось обновить контракт. Возможно, контракт для выбранного проекта уже "
                             "существует.") }));
    // The number was changed in the same form as the link. It must stay К-100: a refused update
    // stores none of its fields.
    QCOMPARE(ws.contract(*created.contract_id)->contract_number, QStringLiteral("К-100"));
    QVERIFY(!ws.contract(*created.contract_id)->project_id);
    boxes.on_other_modal = [](QWidget &w) { w.close(); };
    boxes.seen.clear();

    // Editing another contract onto a project that has one fails, nothing changes.
    const Contract second = page->contracts_by_id().value(*created.contract_id);
    ContractDialogResult onto_taken;
    onto_taken.contract_number = QStringLiteral("К-100");
    onto_taken.project_id = project;
    const QVariantMap payload = ContractsModuleWidget::contract_payload(onto_taken);
    // QVariantMap returns its keys sorted, hence the alphabetical list. The payload has all ten
    // keys even though only two fields were filled in; the others are present as null values, like
    // date_start below.
    QCOMPARE(payload.keys(),
        QStringList({ "contract_number", "contract_price", "contract_reestr_number", "date_end", "date_start",
            "performance_security_amount", "project_id", "project_name", "project_number", "purchase_number" }));
    QVERIFY(payload.value(QStringLiteral("date_start")).isNull());
    // Goes straight to the store, without the dialog, to show that the one-contract rule is kept
    // there and reported as false.
    QVERIFY(!page->contracts_store()->update_contract(second.id, payload));

    // Hand-made contracts fall back to the project name for the subject and
    // the purchase number for the project number.
    ContractDialogResult by_purchase;
    by_purchase.contract_number = QStringLiteral("К-1");
    by_purchase.purchase_number = QStringLiteral("0373");
    QCOMPARE(ContractsModuleWidget::contract_payload(by_purchase).value(QStringLiteral("project_number")).toString(),
        QStringLiteral("0373"));

    // Delete: "Нет" keeps the contract, "Да" removes it.
    boxes.answers = { false, true, true };
    page->delete_contract(second);
    QCOMPARE(ws.count(QStringLiteral("contracts")), 2);
    page->delete_contract(second);
    QCOMPARE(ws.count(QStringLiteral("contracts")), 1);
    QCOMPARE(boxes.seen, QStringList(2, QStringLiteral("Удалить контракт|Удалить выбранный контракт?")));
    // The list is refreshed after the deletion and the panel no longer shows the deleted contract.
    QCOMPARE(page->table_model()->rowCount(), 1);
    QCOMPARE(page->title_label()->text(), QStringLiteral("Контракт: —"));
    // Uses the old copy. The page asks first and finds out only from the store that there is
    // nothing to delete, so the question comes before the error.
    page->delete_contract(second);
    QCOMPARE(boxes.seen.last(), QStringLiteral("Ошибка|Не удалось удалить контракт."));
    Q_UNUSED(taken);
}

// A contract's project was renumbered after the contract copied its number:
// opening the contract and saving it unchanged keeps it on that project, so
// the project's next status change refreshes it instead of making a second.
void TestContractsModuleWidget::unchangedSaveKeepsTheProjectLink()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const QString old_number = QStringLiteral("0373200000126000055");
    const QString new_number = QStringLiteral("0373200000126000056");
    const qint64 project = ws.add_project(old_number);
    const qint64 contract_id = ws.add_contract_for_project(project, old_number);
    // Changes only the project's row, so the contract still carries the copied old number.
    ws.exec({ QStringLiteral("UPDATE projects SET number = ? WHERE id = ?") }, { new_number, project });
    auto page = page_on(ws);
    QVERIFY(page);

    test::BoxAnswerer boxes;
    // Captured by reference, so the same handler serves both edits: the first leaves the form
    // alone, the second types this value.
    QString purchase_to_type; // empty: the form is left as it opened
    QString shown;
    boxes.on_other_modal = [&](QWidget &w) {
        auto *dialog = qobject_cast<ContractDialog *>(&w);
        if (!dialog) {
            w.close();
            return;
        }
        // The form must show the project under its new number, found through the link and not
        // through the old number in the purchase field.
        shown = dialog->findChild<QPlainTextEdit *>(QLatin1String(ContractDialog::kProjectBoxName))->toPlainText();
        if (!purchase_to_type.isEmpty())
            dialog->findChild<QLineEdit *>(QLatin1String(ContractDialog::kPurchaseName))->setText(purchase_to_type);
        dialog->accept();
    };
    page->edit_contract(page->contracts_by_id().value(contract_id));
    QCOMPARE(boxes.seen, QStringList());
    std::optional<Contract> saved = ws.contract(contract_id);
    QCOMPARE(saved->project_id, std::optional<qint64>(project));
    // Saving refreshes the copied project number through the link, while the purchase number
    // remains the user's own field.
    QCOMPARE(saved->project_number, std::optional<QString>(new_number));
    QCOMPARE(saved->purchase_number, std::optional<QString>(old_number)); // as the form showed it
    QCOMPARE(shown, new_number + QStringLiteral(" — Поставка товара"));

    {
        // Committed and closed within this block, so the count below reads the finished state
        // through another session.
        db::Session s = ws.open();
        ContractProjectFields fields;
        fields.id = project;
        fields.number = new_number;
        fields.status = QStringLiteral("Исполнение контракта");
        // Stands for the project's next status change. It must find the contract by its project id
        // and update it, which the count of one confirms.
        QVERIFY(upsert_from_project(s, fields));
        s.commit();
    }
    QCOMPARE(ws.count(QStringLiteral("contracts")), 1);

    // A purchase number the user changes links by that number: here to none.
    purchase_to_type = QStringLiteral("0373200000126000099");
    page->edit_contract(page->contracts_by_id().value(contract_id));
    QCOMPARE(boxes.seen, QStringList());
    saved = ws.contract(contract_id);
    // An edited number replaces the link even if it matches no project; the old link is not kept
    // as a fallback.
    QVERIFY(!saved->project_id);
    QCOMPARE(saved->purchase_number, std::optional<QString>(purchase_to_type));
}

// Goes through the states of the block by selecting contracts of different kinds: no project, a
// project with stored lines, and a project that can give no lines. The two empty states have
// different texts, so the user can tell what is missing.
void TestContractsModuleWidget::specificationBlock()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 lone = ws.add_contract();
    const qint64 project = ws.add_project(QStringLiteral("0373200000126000055"));
    const qint64 priced = ws.add_contract_for_project(project, QStringLiteral("0373200000126000055"));
    // The line's id is kept because the shipment below is recorded against it.
    const qint64 l1
        = ws.add_spec_line(priced, spec_line(1, QStringLiteral("Бумага"), QStringLiteral("пачка"), 3, 10.555));
    ws.add_spec_line(priced, spec_line(2, QStringLiteral("Скрепки"), QStringLiteral("пачка"), 2, 5.0));
    // One of three packs shipped. Its sum of 10.00 differs from the unit price of 10.555, so the
    // label shows which of the two is used.
    ws.add_shipment(priced, l1, shipment(1, 10.0, QDate(2026, 3, 1)));
    const qint64 other = ws.add_project(QStringLiteral("0373200000126000056"));
    const qint64 unpriced = ws.add_contract_for_project(other, QStringLiteral("0373200000126000056"));
    auto page = page_on(ws);
    QVERIFY(page);

    // A contract without a project: its own text, both buttons on, zero sums.
    select_model_row(*page, model_row_of(*page, lone));
    QCOMPARE(page->spec_empty_label()->text(), QStringLiteral("Нет спецификации: контракт не связан с проектом"));
    QVERIFY(page->spec_empty_label()->isVisible());
    QVERIFY(!page->spec_warning_label()->isVisible());
    QVERIFY(page->spec_log_button()->isEnabled());
    QVERIFY(page->spec_open_button()->isEnabled());
    QVERIFY(page->details_button()->isEnabled());
    // With no lines the planned sum is a dash, meaning unknown, while the quantities are plain
    // zeros without a unit.
    QCOMPARE(page->shipped_sum_label()->text(), QStringLiteral("Отгружено (₽): 0.00 из —"));
    QCOMPARE(page->shipped_qty_label()->text(), QStringLiteral("Отгружено (кол-во): 0 из 0"));

    // Stored, priced lines: shown with their source, the warning and the summary.
    select_model_row(*page, model_row_of(*page, priced));
    QCOMPARE(page->spec_model()->rowCount(), 2);
    // The panel uses the compact layout of 6 columns; the specification window shows 11 for the
    // same lines.
    QCOMPARE(page->spec_model()->columnCount(), 6);
    QCOMPARE(page->current_spec_items().size(), 2);
    QVERIFY(page->current_spec_items().first() == page->spec_model()->lines().first());
    QCOMPARE(page->spec_source_label()->text(), QStringLiteral("Источник: ТЗ/ООЗ проекта"));
    QVERIFY(!page->spec_empty_label()->isVisible());
    QVERIFY(page->spec_warning_label()->isVisible());
    QVERIFY(page->spec_warning_label()->text().startsWith(QStringLiteral("⚠ Спецификация сформирована из ТЗ/ООЗ")));
    // The first line is 3 * 10.555 = 31.665, rounded half to even to 31.66; with 2 * 5.00 the plan
    // is 41.66.
    QCOMPARE(page->shipped_sum_label()->text(), QStringLiteral("Отгружено (₽): 10.00 из 41.66"));
    // 3 + 2 = 5 planned. The unit is shown here with both lines counted in the same one.
    QCOMPARE(page->shipped_qty_label()->text(), QStringLiteral("Отгружено (кол-во): 1 из 5 пачка"));

    // Collapsed: only the header row; it stays collapsed for another contract.
    page->spec_collapse_button()->click();
    QVERIFY(page->spec_collapsed());
    QCOMPARE(page->spec_collapse_button()->arrowType(), Qt::RightArrow);
    QCOMPARE(page->spec_collapse_button()->toolTip(), QStringLiteral("Развернуть спецификацию"));
    QVERIFY(!page->spec_view()->isVisible());
    QVERIFY(!page->spec_warning_label()->isVisible());
    // The block gives its height back to the panel instead of leaving an empty area where the grid
    // was.
    QVERIFY(page->spec_block()->height() < 60);
    select_model_row(*page, model_row_of(*page, lone));
    QVERIFY(page->spec_collapsed());
    // The selected contract has no specification, but the text stays hidden while the block is
    // collapsed. It appears on expanding without a new selection, so the block has to remember
    // what it would show.
    QVERIFY(!page->spec_empty_label()->isVisible());
    page->spec_collapse_button()->click();
    QCOMPARE(page->spec_collapse_button()->toolTip(), QStringLiteral("Свернуть спецификацию"));
    QVERIFY(page->spec_empty_label()->isVisible());
    QVERIFY(page->spec_view()->isVisible());

    // A project whose positions cannot be had: no lines, its own text.
    select_model_row(*page, model_row_of(*page, unpriced));
    QCOMPARE(page->spec_empty_label()->text(), QStringLiteral("Нет спецификации: отсутствуют данные ТЗ/ООЗ"));
    QCOMPARE(page->spec_source_label()->text(), QStringLiteral("Источник: —"));
}

// The grid's "Сумма" and the summary's planned amount are one exact decimal
// product on one screen, never a kopeck apart.
void TestContractsModuleWidget::gridAndSummaryShowOneSum_data()
{
    QTest::addColumn<double>("qty");
    QTest::addColumn<double>("price");
    QTest::addColumn<QString>("sum");
    // Exactly 1.005, which half to even makes 1.00. The double product lies slightly above the
    // half and would give 1.01.
    QTest::newRow("double product above") << 3.0 << 0.335 << "1.00";
    // Exactly 0.435, which half to even makes 0.44, since 3 is odd. The double product lies
    // slightly below and would give 0.43.
    QTest::newRow("double product below") << 3.0 << 0.145 << "0.44";
    // 31.665 becomes 31.66, because 6 is even; rounding half up would give 31.67.
    QTest::newRow("half to even") << 3.0 << 10.555 << "31.66";
}

// Compares the grid cell and the summary label with the same expected text, so a different
// rounding in either one fails. A single line is used to keep the total equal to that line's sum.
void TestContractsModuleWidget::gridAndSummaryShowOneSum()
{
    QFETCH(double, qty);
    QFETCH(double, price);
    QFETCH(QString, sum);
    test::ContractsWorkspace ws(QStringLiteral("sqlite"), m_dir.path());
    const QString number = QStringLiteral("0373200000126000071");
    const qint64 contract = ws.add_contract_for_project(ws.add_project(number), number);
    ws.add_spec_line(contract, spec_line(1, QStringLiteral("Бумага"), QStringLiteral("пачка"), qty, price));
    auto page = page_on(ws);
    QVERIFY(page);
    select_model_row(*page, model_row_of(*page, contract));
    QCOMPARE(page->spec_model()->rowCount(), 1);
    // The column is looked up by its key, so the test does not depend on its position in the
    // compact layout.
    const QModelIndex total = page->spec_model()->index(0, page->spec_model()->column_of(spec_columns::TOTAL));
    QCOMPARE(total.data().toString(), sum);
    QCOMPARE(page->shipped_sum_label()->text(), QStringLiteral("Отгружено (₽): 0.00 из ") + sum);
}

// Edits a shipped quantity in the modal window and checks that the page behind it follows at once.
// The window and the page must work on the same lines and shipment figures.
void TestContractsModuleWidget::specificationWindow()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 project = ws.add_project(QStringLiteral("0373200000126000066"));
    const qint64 contract = ws.add_contract_for_project(project, QStringLiteral("0373200000126000066"));
    const qint64 line
        = ws.add_spec_line(contract, spec_line(1, QStringLiteral("Бумага"), QStringLiteral("пачка"), 10, 100.0));
    auto page = page_on(ws);
    QVERIFY(page);
    select_model_row(*page, model_row_of(*page, contract));
    QCOMPARE(page->shipped_sum_label()->text(), QStringLiteral("Отгружено (₽): 0.00 из 1000.00"));

    test::BoxAnswerer boxes;
    QString title;
    QRect geometry;
    int columns = 0;
    QStringList shipped_cells;
    QString summary_meanwhile;
    bool shared_lines = false, accepted = false;
    // Only copies values into locals. The window is gone once open_spec_window() returns, and a
    // failed QVERIFY in here would leave just the lambda, not the test.
    boxes.on_other_modal = [&](QWidget &w) {
        auto *window = qobject_cast<ContractSpecWindow *>(&w);
        if (!window) {
            w.close();
            return;
        }
        title = window->windowTitle();
        geometry = window->geometry();
        ContractSpecTableModel *model = window->model();
        columns = model->columnCount();
        shared_lines = model->lines().first() == page->current_spec_items().first();
        const int shipped = model->column_of(spec_columns::SHIPPED_QTY);
        // Sent with the edit role and as text, the way the cell editor would deliver it. A false
        // result would mean that the model refused the value.
        accepted = model->setData(model->index(0, shipped), QStringLiteral("4"), Qt::EditRole);
        for (const QString &key : { spec_columns::SHIPPED_QTY, spec_columns::REMAINING_QTY, spec_columns::SHIPPED_SUM,
                 spec_columns::REMAINING_SUM, spec_columns::LAST_SHIPPED })
            shipped_cells << model->data(model->index(0, model->column_of(key))).toString();
        // Read before the window closes, to show that the summary follows the edit itself and not
        // the closing.
        summary_meanwhile = page->shipped_sum_label()->text();
        window->close();
    };
    page->open_spec_window();
    QCOMPARE(title, QStringLiteral("Спецификация контракта"));
    QCOMPARE(columns, 11);
    QVERIFY(shared_lines);
    QVERIFY(accepted);
    const QRect available = page->screen()->availableGeometry();
    // The same 75 % by 70 % rule as in spec_window_geometry(), on the screen that holds the page,
    // with fractions cut off.
    QCOMPARE(geometry.size(), QSize(int(available.width() * 0.75), int(available.height() * 0.70)));
    QVERIFY(available.contains(geometry));
    // 4 of 10 pieces at 100.00 give 400.00 shipped, and 6 pieces for 600.00 remain. An edited
    // quantity is dated today.
    QCOMPARE(shipped_cells,
        QStringList({ "4", "6", "400.00", "600.00", QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")) }));
    QCOMPARE(summary_meanwhile, QStringLiteral("Отгружено (₽): 400.00 из 1000.00"));
    QCOMPARE(page->shipped_qty_label()->text(), QStringLiteral("Отгружено (кол-во): 4 из 10 пачка"));
    // The panel's own model has the new figure too, stored under the line's database id.
    QCOMPARE(page->spec_model()->shipment_stats().value(line).shipped_qty, 4.0);
    QCOMPARE(boxes.seen, QStringList());
}

// Writes audit entries by hand and checks how they are read: newest first, with labels for the
// fields and with substitutes for missing users and lines.
void TestContractsModuleWidget::changeLog()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 project = ws.add_project(QStringLiteral("0373200000126000067"));
    const qint64 contract = ws.add_contract_for_project(project, QStringLiteral("0373200000126000067"));
    const qint64 line = ws.add_spec_line(contract, spec_line(1, QStringLiteral("Бумага"), std::nullopt, 1, 1.0));
    const qint64 gone = ws.add_spec_line(contract, spec_line(2, QStringLiteral("Скрепки"), std::nullopt, 1, 1.0));
    const QString insert = QStringLiteral("INSERT INTO contract_spec_audit (contract_id, spec_item_id, field_name, "
                                          "old_value, new_value, user_id, user_email, created_at) "
                                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    // Has both a user id and an e-mail; the log prefers the e-mail. At 23:30 UTC a conversion to
    // local time could move the entry to the next day, so the expected text also proves that none
    // is made.
    ws.exec({ insert },
        { contract, line, "unit_price", "10.00", "10.50", "17", "anna@example.ru",
            contract_timestamp_value(QDateTime(QDate(2026, 3, 1), QTime(23, 30), Qt::UTC)) });
    ws.exec({ insert },
        { contract, gone, "shipped_qty_manual", "0.0", "5.0", "guest", QVariant(),
            contract_timestamp_value(QDateTime(QDate(2026, 3, 2), QTime(8, 5), Qt::UTC)) });
    // The oldest entry is inserted last, so insertion order can't pass for time order. It has
    // neither a user id nor an e-mail and must be shown as "guest".
    ws.exec({ insert },
        { contract, line, "name_user", QVariant(), "Бумага А4", QVariant(), QVariant(),
            contract_timestamp_value(QDateTime(QDate(2026, 2, 28), QTime(9, 0), Qt::UTC)) });
    // PostgreSQL keeps the audit's reference: there an entry loses its line
    // only once the reference is cleared; SQLite leaves it dangling.
    if (ws.is_postgres())
        ws.exec(
            { QStringLiteral("UPDATE contract_spec_audit SET spec_item_id = NULL WHERE spec_item_id = ?") }, { gone });
    ws.exec({ QStringLiteral("DELETE FROM contract_spec_items WHERE id = ?") }, { gone });

    db::Session session = ws.open();
    const QList<ContractSpecAuditRow> rows = read_spec_audit_rows(session, contract);
    QCOMPARE(rows.size(), 3);
    // The entry outlives its deleted line. A dash takes the place of the line's number and name.
    QCOMPARE(rows[0], (ContractSpecAuditRow { "02.03.2026 08:05", "guest", "—", "Отгр.", "0.0", "5.0" }));
    QCOMPARE(rows[1],
        (ContractSpecAuditRow {
            "01.03.2026 23:30", "anna@example.ru", "1 — Бумага", "Цена за ед.", "10.00", "10.50" }));
    // A null old value is shown as empty text. The line is still called "Бумага", because only the
    // audit entry was written here, not the renaming itself.
    QCOMPARE(
        rows[2], (ContractSpecAuditRow { "28.02.2026 09:00", "guest", "1 — Бумага", "Наименование", "", "Бумага А4" }));

    auto page = page_on(ws);
    QVERIFY(page);
    select_model_row(*page, model_row_of(*page, contract));
    test::BoxAnswerer boxes;
    QString title;
    QSize size;
    int shown = 0;
    // Any window that turns up is closed, but only the log dialog fills the locals. A wrong window
    // therefore leaves them empty and the comparisons fail.
    boxes.on_other_modal = [&](QWidget &w) {
        if (auto *dialog = qobject_cast<ContractSpecLogDialog *>(&w)) {
            title = dialog->windowTitle();
            size = dialog->size();
            shown = dialog->model()->rowCount();
        }
        w.close();
    };
    page->open_change_log();
    QCOMPARE(title, QStringLiteral("Журнал изменений спецификации"));
    QCOMPARE(size, QSize(820, 420));
    QCOMPARE(shown, 3);
}

// A database that fails under the panel: its own text in the block and no
// current contract; a change log that cannot be read says so.
void TestContractsModuleWidget::readFailures()
{
    VY_OPEN_CONTRACTS_WORKSPACE(ws, m_dir.path());
    const qint64 project = ws.add_project(QStringLiteral("0373200000126000068"));
    const qint64 contract = ws.add_contract_for_project(project, QStringLiteral("0373200000126000068"));
    ws.add_spec_line(contract, spec_line(1, QStringLiteral("Бумага"), QStringLiteral("пачка"), 2, 3.0));
    auto page = page_on(ws);
    QVERIFY(page);
    select_model_row(*page, model_row_of(*page, contract));
    QVERIFY(page->current_contract());

    test::BoxAnswerer boxes;
    ws.exec({ QStringLiteral("ALTER TABLE contract_spec_audit RENAME TO contract_spec_audit_gone") });
    page->open_change_log();
    QCOMPARE(boxes.seen, QStringList({ QStringLiteral("Ошибка|Не удалось загрузить журнал изменений.") }));

    ws.exec({ QStringLiteral("ALTER TABLE contract_spec_items RENAME TO contract_spec_items_gone") });
    // Selecting the row that is already selected would change nothing and so start no new read;
    // the selection has to be cleared first.
    page->table()->clearSelection();
    select_model_row(*page, model_row_of(*page, contract));
    QCOMPARE(page->spec_empty_label()->text(), QStringLiteral("Нет спецификации: не удалось загрузить данные"));
    QVERIFY(page->spec_empty_label()->isVisible());
    // After a failed read the contract is not current, so its buttons are off and no flow can work
    // on half-loaded data.
    QVERIFY(!page->current_contract());
    QCOMPARE(page->spec_model()->rowCount(), 0);
    QVERIFY(!page->spec_log_button()->isEnabled());
    QCOMPARE(page->shipped_sum_label()->text(), QStringLiteral("Отгружено (₽): —"));
    // The one box is still that of the change log.
    QCOMPARE(boxes.seen.size(), 1); // shown in the block, no message box
}

// Covers the way to a contract's execution documents: sign-in first, then a registry number taken
// from the record or looked up by the purchase number. The lookup is asynchronous, so its results
// are awaited with QTRY.
void TestContractsModuleWidget::executionDocumentsAndLookup()
{
    test::ContractsWorkspace ws(QStringLiteral("sqlite"), m_dir.path());
    const qint64 with_number
        = ws.add_contract({ { QStringLiteral("contract_reestr_number"), QStringLiteral("2770000000026000009") },
            { QStringLiteral("purchase_number"), QStringLiteral("0373200000126000091") } });
    const qint64 without_numbers = ws.add_contract();
    const qint64 to_look_up
        = ws.add_contract({ { QStringLiteral("purchase_number"), QStringLiteral("0373200000126000092") } });
    auto page = page_on(ws);
    QVERIFY(page);
    const auto record = [&](qint64 id) { return page->contracts_by_id().value(id); };

    test::BoxAnswerer boxes;
    QStringList dialogs;
    boxes.on_other_modal = [&](QWidget &w) {
        if (auto *docs = qobject_cast<ExecutionDocumentsDialog *>(&w))
            dialogs << docs->contract().contract_reestr_number.value_or(QString());
        w.close();
    };
    // Signed out at this point. Even a contract with a known number is stopped here.
    page->open_execution_documents(record(with_number));
    QCOMPARE(boxes.seen,
        QStringList(
            { QStringLiteral("Требуется авторизация|Войдите в систему для скачивания документов исполнения.") }));

    QVERIFY(test::sign_in(kEmail, kPassword));
    boxes.seen.clear();
    page->open_execution_documents(record(with_number));
    QCOMPARE(dialogs, QStringList({ QStringLiteral("2770000000026000009") }));
    // The record already has its registry number, so no request goes out.
    QVERIFY(m_stub.requests_to("/api/v1/contracts/resolve-reestr-number").empty());

    // Neither a registry number nor a purchase number: there is nothing to search by, and the user
    // is told which field to fill in.
    page->open_execution_documents(record(without_numbers));
    QCOMPARE(boxes.seen,
        QStringList({ QStringLiteral(
            "Требуется номер|Не указан номер закупки/уведомления. Заполните его в карточке контракта.") }));

    // Found: saved at once, told, and the documents open for the saved record;
    // the list keeps its old row until the next application.
    boxes.seen.clear();
    page->open_execution_documents(record(to_look_up));
    // The documents open only after the answer has been saved and told, so waiting for the second
    // dialog covers the whole chain.
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.size(), 2, 20000);
    QCOMPARE(m_stub.requests_to("/api/v1/contracts/resolve-reestr-number").size(), std::size_t(1));
    QCOMPARE(boxes.seen.size(), 1);
    QVERIFY(boxes.seen.first().startsWith(QStringLiteral("Номер найден|Определён реестровый номер контракта: ")));
    const QString found = boxes.seen.first().section(QStringLiteral(": "), 1);
    QVERIFY(!found.isEmpty());
    QCOMPARE(dialogs.last(), found);
    QCOMPARE(ws.contract(to_look_up)->contract_reestr_number, std::optional<QString>(found));
    // Because the page's record still has no number, the calls below with the same record start a
    // lookup again.
    QVERIFY(!record(to_look_up).contract_reestr_number);

    // Not found, and a failing backend.
    boxes.seen.clear();
    // Scripted just before the call it is meant for. A null number in a successful answer means
    // "not found", which is not an error.
    m_stub.script("POST", "/api/v1/contracts/resolve-reestr-number",
        stub::CannedAnswer::text(200, R"({"reestr_number": null})", "application/json"));
    page->open_execution_documents(record(to_look_up));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 20000);
    QCOMPARE(boxes.seen.first(),
        QStringLiteral("Номер не найден|Не удалось автоматически определить реестровый номер. Укажите его вручную "
                       "через редактирование контракта."));
    boxes.seen.clear();
    // A "fatal" text from the backend is meant for the user and is shown as it is.
    m_stub.script("POST", "/api/v1/contracts/resolve-reestr-number",
        stub::CannedAnswer::text(200, R"({"fatal": "ЕИС недоступна"})", "application/json"));
    page->open_execution_documents(record(to_look_up));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 20000);
    QCOMPARE(boxes.seen.first(), QStringLiteral("Ошибка|ЕИС недоступна"));

    // Odd answers: a list in place of an object, a server failure, a number
    // given as an object. Each is told, nothing is saved, no documents open.
    const QList<stub::CannedAnswer> odd { stub::CannedAnswer::text(200, "[]", "application/json"),
        stub::CannedAnswer::text(500, R"({"detail": "internal"})", "application/json"),
        stub::CannedAnswer::text(200, "not json", "text/plain") };
    for (const stub::CannedAnswer &answer : odd) {
        boxes.seen.clear();
        m_stub.script("POST", "/api/v1/contracts/resolve-reestr-number", answer);
        Contract looked_up = record(to_look_up);
        // The id is switched to a contract that still has no registry number, because the first
        // lookup has filled in the other one. A number saved by mistake would now show in the
        // database.
        looked_up.id = without_numbers;
        page->open_execution_documents(looked_up);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 20000);
        // Library and English texts stay in the details.
        QCOMPARE(boxes.seen.last(), QStringLiteral("Ошибка|Не удалось получить номер контракта"));
    }
    QVERIFY(!ws.contract(without_numbers)->contract_reestr_number);
    // Still the two dialogs from the successful cases.
    QCOMPARE(dialogs.size(), 2);
}

// Starts a lookup in one workspace and switches the page to another before the answer is handled.
// The result belongs to the old workspace, so it must be dropped and the user told.
void TestContractsModuleWidget::lookupAfterWorkspaceSwitchSavesNothing()
{
    // Two directories, so the workspaces are separate database files.
    QTemporaryDir first_dir, second_dir;
    test::ContractsWorkspace first(QStringLiteral("sqlite"), first_dir.path());
    test::ContractsWorkspace second(QStringLiteral("sqlite"), second_dir.path());
    const qint64 id
        = first.add_contract({ { QStringLiteral("purchase_number"), QStringLiteral("0373200000126000093") } });
    // Ids restart in every file: the other database has a contract of the same id.
    QCOMPARE(second.add_contract(), id);
    auto page = page_on(first);
    QVERIFY(page);
    QVERIFY(test::sign_in(kEmail, kPassword));

    test::BoxAnswerer boxes;
    boxes.on_other_modal = [](QWidget &w) { w.close(); };
    // Returns while the request is still under way; the answer is handled only when the event loop
    // runs again, in QTRY below.
    page->open_execution_documents(page->contracts_by_id().value(id));
    // The switch happens before the answer is handled.
    page->clear();
    page->set_session_factory(second.factory());
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 20000);
    QVERIFY2(boxes.seen.first().startsWith(QStringLiteral("Изменения не сохранены|")), qPrintable(boxes.seen.first()));
    // Both databases are checked: the number must reach neither the new workspace nor the old one.
    QVERIFY(!second.contract(id)->contract_reestr_number);
    QVERIFY(!first.contract(id)->contract_reestr_number);
}

// After sorting, the view's rows and the model's rows differ, so the selection and the menu have
// to translate through the proxy.
void TestContractsModuleWidget::headerSortKeepsLookups()
{
    test::ContractsWorkspace ws(QStringLiteral("sqlite"), m_dir.path());
    const qint64 a = ws.add_contract({ { QStringLiteral("contract_number"), QStringLiteral("Б-1") } });
    const qint64 b = ws.add_contract({ { QStringLiteral("contract_number"), QStringLiteral("А-1") } });
    auto page = page_on(ws);
    QVERIFY(page);
    // Store order until the first click on a header.
    QCOMPARE(page->table()->horizontalHeader()->sortIndicatorSection(), -1);
    QCOMPARE(page->sort_proxy()->data(page->sort_proxy()->index(0, 0)).toString(),
        page->table_model()->contract_at(0)->number);
    page->table()->sortByColumn(0, Qt::AscendingOrder);
    // "А-1" was added after "Б-1", and sorting by number puts it first.
    QCOMPARE(page->sort_proxy()->data(page->sort_proxy()->index(0, 0)).toString(), QStringLiteral("А-1"));
    // The view's first row is the contract "А-1" for selection and the menu alike.
    page->table()->selectRow(0);
    QCOMPARE(page->current_contract()->id, b);
    // visualRect() gives viewport coordinates, the same that contract_at() expects. The middle of
    // the cell keeps clear of the borders.
    const QPoint first_row = page->table()->visualRect(page->sort_proxy()->index(0, 0)).center();
    QCOMPARE(page->contract_at(first_row)->id, b);
    Q_UNUSED(a);
}

// Two server-edition clients on one organisation database: a contract born
// by a project's status change on one shows on both; a specification edit on
// one reaches the other at its next selection.
void TestContractsModuleWidget::twoClientsOnPostgres()
{
    if (!test::pg_server())
        QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");
    test::ContractsWorkspace ws(QStringLiteral("postgres"), m_dir.path());
    // A second factory on the same schema, so the second page opens its own sessions like another
    // client.
    db::SessionFactory other(ws.schema()->owner_engine());
    const qint64 project = ws.add_project(QStringLiteral("0373200000126000111"), QStringLiteral("Поставка мебели"));
    auto first = page_on(ws);
    QVERIFY(first);
    // Built by hand, since page_on() takes its factory from the workspace.
    auto second = std::make_unique<ContractsModuleWidget>(other);
    second->resize(1200, 600);
    second->show();
    // Both pages have read the list by now, before any contract exists.
    QCOMPARE(second->table_model()->rowCount(), 0);

    {
        db::Session session = ws.open();
        ContractProjectFields fields;
        fields.id = project;
        fields.number = QStringLiteral("0373200000126000111");
        fields.name = QStringLiteral("Поставка мебели");
        fields.status = QStringLiteral("Исполнение контракта");
        // The project reaches the execution status without having a contract, so this call creates
        // one.
        QVERIFY(upsert_from_project(session, fields));
        session.commit();
    }
    QTest::qWait(600); // past the stores' half-second list cache
    first->reload();
    second->reload();
    QCOMPARE(first->table_model()->rowCount(), 1);
    QCOMPARE(second->table_model()->rowCount(), 1);
    const qint64 contract = *first->table_model()->contract_at(0)->contract_id;
    QCOMPARE(second->table_model()->contract_at(0)->contract_id, std::optional<qint64>(contract));
    QCOMPARE(second->table_model()->contract_at(0)->subject, QStringLiteral("Поставка мебели"));

    // Added behind both pages after they loaded. The lines are read at selection, so the selection
    // below finds this one without a reload.
    ws.add_spec_line(contract, spec_line(1, QStringLiteral("Стол"), QStringLiteral("шт"), 2, 5000.0));
    select_model_row(*first, 0);
    ContractSpecTableModel *grid = first->spec_model();
    QCOMPARE(grid->rowCount(), 1);
    // The edit is stored by setData() itself; there is no separate save step before the other
    // client looks.
    QVERIFY(grid->setData(
        grid->index(0, grid->column_of(spec_columns::NAME)), QStringLiteral("Стол письменный"), Qt::EditRole));
    select_model_row(*second, 0);
    ContractSpecTableModel *seen = second->spec_model();
    QCOMPARE(
        seen->data(seen->index(0, seen->column_of(spec_columns::NAME))).toString(), QStringLiteral("Стол письменный"));
    // One edit makes one audit entry; adding the line directly has left none.
    QCOMPARE(ws.audit_rows(contract).size(), 1);
}

// Run with VY_EDITION=single: the local edition has no backend client, so a
// signed-in lookup gets no mapping and sends nothing.
void TestContractsModuleWidget::localEditionLookup()
{
    if (get_edition() != Edition::SINGLE)
        QSKIP("local edition only (VY_EDITION=single)");
    test::ContractsWorkspace ws(QStringLiteral("sqlite"), m_dir.path());
    const qint64 id = ws.add_contract({ { QStringLiteral("purchase_number"), QStringLiteral("0373200000126000094") } });
    auto page = page_on(ws);
    QVERIFY(page);
    QVERIFY(test::sign_in(kEmail, kPassword));
    test::BoxAnswerer boxes;
    page->open_execution_documents(page->contracts_by_id().value(id));
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 20000);
    QCOMPARE(boxes.seen.first(), QStringLiteral("Ошибка|Не удалось получить номер контракта"));
    // The message alone would look the same after a failed request; this shows that none was sent.
    QVERIFY(m_stub.requests_to("/api/v1/contracts/resolve-reestr-number").empty());
    QVERIFY(!ws.contract(id)->contract_reestr_number);
}

QTEST_MAIN(TestContractsModuleWidget)
#include "tst_contracts_module_widget.moc"
