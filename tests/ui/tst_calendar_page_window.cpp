// The calendar page as the program builds it: the local window with the real
// page factory, its list filled from the window's workspace file, the Delete
// key over three selected projects and the list's project menu.

#include "box_answerer.h"
#include "modules/calendar/view/calendar_module_widget.h"
#include "modules/calendar/view/calendar_project_list_widget.h"
#include "modules/calendar/view/calendar_widget.h"
#include "modules/contracts/contracts_model.h"
#include "modules/project/project_model.h"
#include "window_test_support.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QMenu>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

using vy::test::WindowKind;

class TestCalendarPageWindow : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;

private Q_SLOTS:
    void realPageInTheLocalWindow();
    void sortTextReadsWhole_data();
    void sortTextReadsWhole();
};

void TestCalendarPageWindow::realPageInTheLocalWindow()
{
    vy::AppContextBase &context = m_env.context(WindowKind::Local);
    QList<vy::Project> made;
    for (int i = 1; i <= 3; ++i) {
        const std::optional<vy::Project> p = context.projects->create_project(
            { { QStringLiteral("number"), QStringLiteral("037320000012600010%1").arg(i) },
                { QStringLiteral("name"), QStringLiteral("Поставка %1").arg(i) },
                { QStringLiteral("tender_type"), QStringLiteral("Электронный аукцион") },
                { QStringLiteral("start_date"), QDate(2026, 3, i + 1) } });
        QVERIFY(p);
        made << *p;
    }
    QVERIFY(context.contracts->create_contract({ { QStringLiteral("project_id"), made[1].id },
        { QStringLiteral("contract_number"), QStringLiteral("К-2") } }));

    auto window = m_env.window(WindowKind::Local);
    auto *page = qobject_cast<vy::CalendarModuleWidget *>(window->calendar_widget());
    QVERIFY2(page, "the real factory builds the calendar page");
    QCOMPARE(page->context(), &context);
    window->resize(1200, 760);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    page->load_projects();
    QCOMPARE(page->_project_rows().size(), 3);

    // Three selected, one question; the refused contract question of the
    // second project deletes nothing.
    vy::CalendarProjectListWidget *list = page->project_list();
    list->selectAll();
    vy::test::BoxAnswerer boxes;
    boxes.answers = { true, false };
    page->delete_selected_projects();
    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen.value(0), QStringLiteral("Подтвердить удаление|Удалить выбранные проекты (3 шт.)?"));
    QVERIFY(boxes.seen.value(1).startsWith(QStringLiteral("Связанные контракты|")));
    QCOMPARE(context.projects->get_all_projects()->size(), 3);
    QCOMPARE(page->_project_rows().size(), 3);

    // The list's menu offers the specification and both jumps; the jump to
    // the project's date turns the month view and lights the project.
    list->clearSelection();
    const QModelIndex first = list->model()->index(0, 0);
    list->selectionModel()->select(first, QItemSelectionModel::ClearAndSelect);
    page->calendar()->setCurrentPage(2025, 1);
    QStringList top, jumps;
    QTimer::singleShot(100, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *a : menu->actions())
            top << a->text();
        auto *nav = menu->findChild<QMenu *>(QStringLiteral("projectNavigationMenu"));
        if (nav) {
            for (QAction *a : nav->actions())
                jumps << a->text();
            nav->actions().value(0)->trigger();
        }
        menu->close();
    });
    Q_EMIT list->customContextMenuRequested(list->visualRect(first).center());
    QVERIFY(top.contains(QStringLiteral("Техническое задание (ТЗ/ООЗ)")));
    QCOMPARE(jumps,
        QStringList(
            { QStringLiteral("Перейти к дате проекта"), QStringLiteral("Перейти к дате окончания контракта") }));
    QCOMPARE(page->calendar()->yearShown(), 2026);
    QCOMPARE(page->calendar()->monthShown(), 3);
    QVERIFY(page->calendar()->highlight_active());

    // "Список проектов" leads to the window's project list page.
    page->btn_list()->click();
    QCOMPARE(window->stack()->currentWidget(), window->project_list_widget());
}

void TestCalendarPageWindow::sortTextReadsWhole_data()
{
    vy::test::add_window_size_rows();
}

// The sort combo shows its whole text, or, where the panel squeezes it, a
// cut text whose whole shows on hover.
void TestCalendarPageWindow::sortTextReadsWhole()
{
    QFETCH(QSize, size);
    auto window = m_env.window(WindowKind::Local);
    auto *page = qobject_cast<vy::CalendarModuleWidget *>(window->calendar_widget());
    QVERIFY(page);
    window->resize(size);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->show_calendar_page();
    QComboBox *combo = page->sort_combo();
    QVERIFY(combo->isVisible());
    const int needed = combo->sizeHint().width();
    if (combo->width() < needed)
        QVERIFY2(combo->toolTip() == combo->currentText(),
            qPrintable(
                QStringLiteral("%1 of %2 px, tool tip \"%3\"").arg(combo->width()).arg(needed).arg(combo->toolTip())));
    // The panel opens as wide as its sort row where the splitter allows it.
    QVERIFY(page->project_list()->isVisible());
    if (size.width() >= 1920)
        QCOMPARE(combo->width() >= needed, true);
}

QTEST_MAIN(TestCalendarPageWindow)
#include "tst_calendar_page_window.moc"
