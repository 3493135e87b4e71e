// The main windows' frame: pages, navigation, host attributes, header,
// status bar and menus, for both editions.

#include "platform/edition.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "modules/core/connectivity.h"
#include "ui/account_header.h"
#include "modules/ui/host_window.h"
#include "ui/navigation_panel.h"
#include "window_test_support.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QVBoxLayout>
#include <QtTest>

using vy::MainWindowBase;
using vy::PlaceholderPage;
using vy::test::placeholder;
using vy::test::WindowKind;

// Lets the test tables carry WindowKind values, both in addColumn and in QFETCH. The macro
// specialises a Qt template, so it has to stay at global scope, outside the anonymous namespace
// below.
Q_DECLARE_METATYPE(WindowKind)

namespace {

// Flattens a menu into one string per entry so that a whole menu can be compared with a literal
// list. A submenu becomes a single string through recursion: "Организация" holding one item yields
// "Организация > Аккаунт организации", and further items would be joined with " | ". The menu is
// dereferenced at once, so it must not be null.
QStringList menu_entries(const QMenu *menu)
{
    QStringList out;
    for (const QAction *action : menu->actions()) {
        // Separators are tested for first; otherwise they would fall through to the last branch
        // and be listed by their text instead of "---".
        if (action->isSeparator())
            out << QStringLiteral("---");
        else if (action->menu())
            out << action->text() + QStringLiteral(" > ") + menu_entries(action->menu()).join(QStringLiteral(" | "));
        else
            out << action->text();
    }
    return out;
}

// Looks an action up by the exact texts a user sees: first the top-level title, then the direct
// entries of that menu. Submenus are not searched, and the first match wins. A null result means
// no such pair exists, so comparing it with a window's accessor also catches a renamed entry.
QAction *find_action(MainWindowBase &window, const QString &menu_title, const QString &text)
{
    for (QAction *top : window.menuBar()->actions()) {
        if (top->text() != menu_title || !top->menu())
            continue;
        for (QAction *action : top->menu()->actions()) {
            if (action->text() == text)
                return action;
        }
    }
    return nullptr;
}

// Picks the text expected for the edition of the running program, not for the WindowKind under
// test. Both rows of a test therefore expect the same literal. Mind the argument order: server
// text first, local text second.
QString edition_literal(const QString &server, const QString &local)
{
    return vy::get_edition() == vy::Edition::SINGLE ? local : server;
}

} // namespace

// Each test builds fresh windows from the shared m_env and drops them on return, so what carries
// over between tests is the environment and the process-wide state that cleanup() resets. Qt Test
// runs the private slots in declaration order, and a slot with a matching _data slot runs once per
// row of that table. Most tables hold a server row and a local row, which keeps both kinds of
// window to the same expectations unless a column says otherwise.
class TestMainWindow : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;

    // The table shared by the tests whose expectations do not differ between the two kinds. The
    // column name must stay "kind", because QFETCH looks it up by the name of the variable. As
    // this is not a slot, Qt Test does not run it as a test.
    void add_kinds()
    {
        QTest::addColumn<WindowKind>("kind");
        QTest::newRow("server") << WindowKind::Server;
        QTest::newRow("local") << WindowKind::Local;
    }

private Q_SLOTS:
    void cleanup();

    void frame_data() { add_kinds(); }
    void frame();
    void pageStack_data() { add_kinds(); }
    void pageStack();
    void pagesBuiltAfterTheFirstFrame_data() { add_kinds(); }
    void pagesBuiltAfterTheFirstFrame();
    void navigationButtons_data() { add_kinds(); }
    void navigationButtons();
    void subPagesAndTheCheckedButton_data();
    void subPagesAndTheCheckedButton();
    void tasksPageBuiltOnFirstUse_data() { add_kinds(); }
    void tasksPageBuiltOnFirstUse();
    void hostAttributesFromNestedWidgets_data() { add_kinds(); }
    void hostAttributesFromNestedWidgets();
    void pageLinks_data() { add_kinds(); }
    void pageLinks();
    void menus_data();
    void menus();
    void accountHeader();
    void unreadBadge_data();
    void unreadBadge();
    void databaseIndicator_data() { add_kinds(); }
    void databaseIndicator();
    // This must stay the first test to go offline: the notice it waits for appears once per
    // process, so an earlier offline switch would use it up.
    void offlineReaction();
};

// Qt Test calls this after every row of every test. Connectivity and developer mode belong to the
// process and outlive the windows. A failed check returns from the test early, and
// offlineReaction() ends while still offline, so the reset cannot be left to the tests themselves.
void TestMainWindow::cleanup()
{
    vy::get_connectivity_manager().mark_online();
    vy::set_developer_mode(false);
}

void TestMainWindow::frame()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.placeholder_window(kind);

    // Two checks with different jobs: this one ties the window to BUILD_TITLE(), the next one pins
    // the wording, so a changed title text is noticed even though the window still follows the
    // function.
    QCOMPARE(window->windowTitle(), vy::BUILD_TITLE());
    QCOMPARE(window->windowTitle(),
        edition_literal(QStringLiteral("Vornaly — Серверный режим"), QStringLiteral("Vornaly — Локальный режим")));
    QCOMPARE(window->minimumSize(), QSize(1100, 760));
    QCOMPARE(window->version_label()->text(),
        edition_literal(
            QStringLiteral("Версия: 1.0.4 (Серверный режим)"), QStringLiteral("Версия: 1.0.4 (Локальный режим)")));
    // The version label is a permanent status-bar widget, so temporary messages never hide it.
    QCOMPARE(window->version_label()->parentWidget(), window->statusBar());
    QCOMPARE(window->nav()->width(), 140);
    QCOMPARE(window->nav()->nav_layout()->contentsMargins().top(), 34);
    // The pages start level with the first navigation button.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QWidget *central = window->centralWidget();
    // Both positions are mapped into the central widget, since y() alone is relative to each
    // widget's own parent. The window has to be exposed first, because the layouts have not
    // settled the geometry before that.
    const int stack_top = window->stack()->mapTo(central, QPoint(0, 0)).y();
    const int nav_top = window->nav()->mapTo(central, QPoint(0, 0)).y();
    // The same 34 as the navigation layout's top margin above. If the panel began at y = 10, the
    // pages and the first button would both have to begin at y = 44, so the margin and this offset
    // have to change together.
    QCOMPARE(stack_top - nav_top, 34);
    QCOMPARE(window->nav()->buttons().first()->mapTo(central, QPoint(0, 0)).y(), stack_top);
}

void TestMainWindow::pageStack()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.placeholder_window(kind);
    QStackedWidget *stack = window->stack();

    QCOMPARE(stack->count(), 9);
    QCOMPARE(stack->currentIndex(), 0);
    // The window is never shown in this test, so asking for each page here is what gets it built.
    // The stack already counts nine entries before that, and the indexes must not move as the
    // pages are filled in.
    const QList<std::pair<QWidget *, int>> expected = {
        { window->home_widget(), 0 },
        { window->search_widget(), 1 },
        { window->calendar_widget(), 2 },
        { window->contracts_widget(), 3 },
        { window->analytics_widget(), 4 },
        { window->reports_widget(), 5 },
        { window->project_list_widget(), 6 },
        { window->archive_list_widget(), 7 },
        { window->notes_list_widget(), 8 },
    };
    for (const auto &[page, index] : expected) {
        QVERIFY(page);
        // indexOf() returns -1 for a widget outside the stack, so this also fails for a page that
        // was built but never put in its place.
        QCOMPARE(stack->indexOf(page), index);
    }
    QCOMPARE(window->_calendar_index(), 2);
    QCOMPARE(window->_contracts_index(), 3);
    QCOMPARE(window->_analytics_index(), 4);
    QCOMPARE(window->_reports_index(), 5);
    QCOMPARE(window->_project_list_index(), 6);
    QCOMPARE(window->_archive_list_index(), 7);
    QCOMPARE(window->_notes_list_index(), 8);
    // Unlike the pages above, the tasks page is not built by asking for it. Until show_my_tasks()
    // runs, the accessor gives null and the index is -1.
    QCOMPARE(window->_tasks_page(), nullptr);
    QCOMPARE(window->_tasks_page_index(), -1);

    QCOMPARE(placeholder(window->analytics_widget())->text_label()->text(),
        QStringLiteral("Аналитика\nСкоро будет доступно"));
    QCOMPARE(
        placeholder(window->reports_widget())->text_label()->text(), QStringLiteral("Отчеты\nСкоро будет доступно"));
    // Compares addresses: the window must refer to the environment's own context, not to a copy of
    // it.
    QCOMPARE(window->context(), &m_env.context(kind));
}

// Before the first frame only the home page is built; every other page keeps
// its index and is built after that frame, or at once when asked for.
void TestMainWindow::pagesBuiltAfterTheFirstFrame()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.placeholder_window(kind);
    QStackedWidget *stack = window->stack();
    // Counts the real placeholder pages anywhere below the window. Stack entries that are not
    // built yet are not of this type, which is why the stack can report 9 while this reports 1.
    const auto built = [&window] { return window->findChildren<PlaceholderPage *>().size(); };
    QCOMPARE(stack->count(), 9);
    QCOMPARE(built(), 1);
    QCOMPARE(stack->widget(0), window->home_widget());

    // Shown before its turn: built now, in its place.
    window->_set_active_module(window->_contracts_index());
    QWidget *contracts = stack->currentWidget();
    QCOMPARE(placeholder(contracts)->text_label()->text(), QStringLiteral("Контракты\nСкоро будет доступно"));
    // The page has to replace the entry at index 3. Appending it would leave the count of built
    // pages right but break every index the window hands out.
    QCOMPARE(stack->indexOf(contracts), 3);
    QCOMPARE(built(), 2);
    // Returns to the home page so that the last check of this test can show that building the
    // remaining pages does not change the current one.
    window->_set_active_module(0);

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The home page, the calendar, contracts, the two placeholders, the
    // project list, the archive and the notes page; the search page is the
    // program's own.
    QTRY_COMPARE(built(), 8);
    QCOMPARE(stack->count(), 9);
    QCOMPARE(stack->indexOf(window->search_widget()), 1);
    QCOMPARE(stack->indexOf(window->calendar_widget()), 2);
    // The same pointer as before: a page built on request must not be built again when the rest
    // follow, or state already put into it would be lost.
    QCOMPARE(window->contracts_widget(), contracts);
    QCOMPARE(stack->indexOf(window->notes_list_widget()), 8);
    QCOMPARE(stack->currentWidget(), window->home_widget());
}

void TestMainWindow::navigationButtons()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.placeholder_window(kind);
    const QList<QPushButton *> &buttons = window->nav()->buttons();

    // The order mirrors stack indexes 0 to 5, which lets the loop below use one number for both
    // button and page. The pages at 6 to 8 have no button.
    const QStringList texts = { "Главная", "Поиск закупок", "Календарь", "Контракты", "Аналитика", "Отчеты" };
    // Has to come before the loops: a failed QCOMPARE leaves the test, so neither list is indexed
    // past its end.
    QCOMPARE(buttons.size(), texts.size());
    QVERIFY(buttons[0]->isChecked());
    for (int i = 0; i < buttons.size(); ++i) {
        QCOMPARE(buttons[i]->text(), texts[i]);
        QCOMPARE(buttons[i]->height(), 56);
        QCOMPARE(buttons[i]->objectName(), QStringLiteral("navButton"));
    }
    // In an order that moves both ways, so each click really changes the page.
    for (int i : { 3, 1, 5, 0, 2, 4 }) {
        QTest::mouseClick(buttons[i], Qt::LeftButton);
        QCOMPARE(window->stack()->currentIndex(), i);
        for (int j = 0; j < buttons.size(); ++j)
            QCOMPARE(buttons[j]->isChecked(), i == j);
    }
}

void TestMainWindow::subPagesAndTheCheckedButton_data()
{
    QTest::addColumn<WindowKind>("kind");
    // The index of the button expected to be checked while a sub-page is open: 2 is "Календарь", 3
    // is "Контракты", which the test clicks beforehand.
    QTest::addColumn<int>("checkedOnSubPage");
    // The server window checks "Календарь" for every sub-page; the local one
    // matches no button, so the one checked before stays.
    QTest::newRow("server") << WindowKind::Server << 2;
    QTest::newRow("local") << WindowKind::Local << 3;
}

void TestMainWindow::subPagesAndTheCheckedButton()
{
    QFETCH(WindowKind, kind);
    QFETCH(int, checkedOnSubPage);
    auto window = m_env.placeholder_window(kind);
    auto *calendar = placeholder(window->calendar_widget());
    const QList<QPushButton *> &buttons = window->nav()->buttons();

    // Starting from button 3 keeps the two kinds apart: the server window must move the check to
    // 2, the local one must leave it at 3. Starting from the calendar would give 2 in both cases.
    QTest::mouseClick(buttons[3], Qt::LeftButton);
    // Maps each calendar toolbar button to the page it opens and the call that refreshes it. The
    // tasks row holds null because that page does not exist until its button is first clicked.
    const struct {
        vy::CalendarToolbarButton button;
        QWidget *page;
        const char *refresh;
    } routes[] = {
        { vy::CalendarToolbarButton::ProjectList, window->project_list_widget(), "reload" },
        { vy::CalendarToolbarButton::Archive, window->archive_list_widget(), "reload" },
        { vy::CalendarToolbarButton::Notes, window->notes_list_widget(), "reload" },
        { vy::CalendarToolbarButton::Tasks, nullptr, "refresh_tasks" },
    };
    for (const auto &route : routes) {
        // click() works on the button although the calendar is not the current page. Going to the
        // calendar first would check its button and hide the difference between the two kinds.
        calendar->toolbar_button(route.button)->click();
        // Read after the click, since the click is what builds the tasks page.
        QWidget *page = route.page ? route.page : window->_tasks_page();
        QVERIFY(page);
        QCOMPARE(window->stack()->currentWidget(), page);
        // Showing a sub-page re-reads it, once per showing.
        QCOMPARE(placeholder(page)->call_count(QString::fromLatin1(route.refresh)), 1);
        for (int j = 0; j < buttons.size(); ++j)
            QCOMPARE(buttons[j]->isChecked(), j == checkedOnSubPage);

        placeholder(page)->back_button()->click();
        QCOMPARE(window->stack()->currentIndex(), 2);
        QVERIFY(buttons[2]->isChecked());
        // Going back has just checked button 2 in both kinds of window, so button 3 is set again
        // before the next route; without this the local row would find 2 instead of 3.
        QTest::mouseClick(buttons[3], Qt::LeftButton);
    }
}

void TestMainWindow::tasksPageBuiltOnFirstUse()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.placeholder_window(kind);

    window->show_my_tasks();
    QWidget *page = window->_tasks_page();
    QVERIFY(page);
    // The nine fixed pages take 0 to 8, so the tasks page is appended as 9 and shifts none of
    // them.
    QCOMPARE(window->_tasks_page_index(), 9);
    QCOMPARE(window->stack()->indexOf(page), 9);
    QCOMPARE(window->stack()->currentWidget(), page);
    QCOMPARE(page->parentWidget(), window->stack()); // reparented by the stack, owned by the window
    PlaceholderPage *tasks = placeholder(page);
    QCOMPARE(tasks->call_count(QStringLiteral("set_session_factory")), 1);
    QCOMPARE(tasks->call_count(QStringLiteral("set_tasks_provider")), 1);
    QVERIFY(tasks->session_factory() == m_env.context(kind).workspace_session_factory);

    // Leaves the page and opens it again. The second opening must reuse it: the stack stays at 10
    // and the session factory is still set once, while refresh_tasks goes from 1 to 2.
    window->show_calendar_page();
    window->show_my_tasks();
    QCOMPARE(window->_tasks_page(), page);
    QCOMPARE(window->stack()->count(), 10);
    QCOMPARE(tasks->call_count(QStringLiteral("set_session_factory")), 1);
    QCOMPARE(tasks->call_count(QStringLiteral("refresh_tasks")), 2);
}

void TestMainWindow::hostAttributesFromNestedWidgets()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.placeholder_window(kind);
    // Builds the tasks page, which serves as one of the starting points below and would otherwise
    // be null.
    window->show_my_tasks();

    auto *outer = new QWidget(window->project_list_widget());
    auto *inner = new QWidget(outer);
    // A dialog is a top-level window of its own even with a parent, so its window() is the dialog
    // itself. The host can be found from here only by following parents: dialog, inner, outer,
    // project list and on up.
    auto *dialog = new QDialog(inner);

    // The casts give the three pointers one common type, which the braced list needs.
    for (const QObject *start : { static_cast<const QObject *>(inner), static_cast<const QObject *>(dialog),
             static_cast<const QObject *>(window->_tasks_page()) }) {
        vy::HostWindow *host = vy::find_host_window(start);
        QCOMPARE(host, static_cast<vy::HostWindow *>(window.get()));
        QCOMPARE(vy::find_host_context(start), &m_env.context(kind));
        QCOMPARE(host->calendar_widget(), window->calendar_widget());
        QCOMPARE(host->project_list_widget(), window->project_list_widget());
        QCOMPARE(host->archive_list_widget(), window->archive_list_widget());
        QCOMPARE(host->contracts_widget(), window->contracts_widget());
        QCOMPARE(host->_tasks_page(), window->_tasks_page());
        QCOMPARE(host->statusBar(), window->statusBar());
    }

    // A call made through the interface found from a nested widget must act on the real window, so
    // its current page changes.
    vy::find_host_window(inner)->show_notes_page();
    QCOMPARE(window->stack()->currentWidget(), window->notes_list_widget());

    // A widget tree with no main window above it: both lookups must run out of parents and return
    // null rather than fall back to some existing window.
    QWidget stray;
    auto *stray_child = new QWidget(&stray);
    QCOMPARE(vy::find_host_window(stray_child), nullptr);
    QCOMPARE(vy::find_host_context(stray_child), nullptr);
}

void TestMainWindow::pageLinks()
{
    QFETCH(WindowKind, kind);
    auto window = m_env.placeholder_window(kind);
    PlaceholderPage *home = placeholder(window->home_widget());
    PlaceholderPage *calendar = placeholder(window->calendar_widget());

    QCOMPARE(home->linked_calendar_page(), window->calendar_widget());
    QVERIFY(home->session_factory() == m_env.context(kind).workspace_session_factory);
    QVERIFY(home->open_calendar_callback());

    // With a date, the callback both switches to the calendar and passes the date on; the
    // placeholder logs that as "open_at_date:2025-03-01".
    home->open_calendar_callback()(QDate(2025, 3, 1));
    QCOMPARE(window->stack()->currentIndex(), 2);
    QCOMPARE(calendar->call_count(QStringLiteral("open_at_date:2025-03-01")), 1);

    // Leaves the calendar first, so that index 2 afterwards proves the next callback switched
    // pages.
    window->_set_active_module(0);
    home->open_calendar_callback()(std::nullopt);
    QCOMPARE(window->stack()->currentIndex(), 2);
    // Without a date the calendar is shown but not moved. The filter matches open_at_date with
    // whatever argument, so the total of 1 is the earlier dated call alone.
    QCOMPARE(calendar->calls().filter(QStringLiteral("open_at_date")).size(), 1);

    window->_set_active_module(3);
    // Stands in for a click on the contracts page: the project id 42 must reach the calendar
    // unchanged, and the calendar must become the current page.
    Q_EMIT placeholder(window->contracts_widget())->go_to_project_requested(42);
    QCOMPARE(window->stack()->currentIndex(), 2);
    QCOMPARE(calendar->call_count(QStringLiteral("go_to_project_date:42")), 1);
}

void TestMainWindow::menus_data()
{
    QTest::addColumn<WindowKind>("kind");
    // The "О программе" entries are the same in both kinds of window but in opposite order, so the
    // expected list is a column.
    QTest::addColumn<QStringList>("aboutItems");
    QTest::newRow("server") << WindowKind::Server << QStringList { "Обновления", "Версия" };
    QTest::newRow("local") << WindowKind::Local << QStringList { "Версия", "Обновления" };
}

void TestMainWindow::menus()
{
    QFETCH(WindowKind, kind);
    QFETCH(QStringList, aboutItems);
    auto window = m_env.placeholder_window(kind);

    QStringList titles;
    QList<QStringList> entries;
    for (const QAction *top : window->menuBar()->actions()) {
        titles << top->text();
        // menu_entries() dereferences its argument, so each top-level item must be a real menu and
        // not a bare action.
        entries << menu_entries(top->menu());
    }
    QCOMPARE(titles, (QStringList { "Файл", "Аккаунт", "Техническая поддержка", "О программе" }));
    QCOMPARE(entries[0], (QStringList { "Обновить", "Настройки", "---", "Выход" }));
    QCOMPARE(entries[1], (QStringList { "Аккаунт", "Организация > Аккаунт организации", "Мастер настройки…" }));
    QCOMPARE(entries[2], (QStringList { "Техническая поддержка" }));
    QCOMPARE(entries[3], aboutItems);

    const QList<QAction *> all = window->menuBar()->findChildren<QAction *>();
    for (const QAction *action : all) {
        QVERIFY2(action->shortcut().isEmpty(), qPrintable(action->text()));
        // Holds only while online, since going offline disables the support and updates actions of
        // a server window.
        QVERIFY2(action->isEnabled(), qPrintable(action->text()));
    }
    // Compares pointers, so the accessor must return the very action that sits in the menu, not
    // another one with the same text.
    QCOMPARE(window->support_action(), find_action(*window, "Техническая поддержка", "Техническая поддержка"));
    QCOMPARE(window->updates_menu_action(), find_action(*window, "О программе", "Обновления"));
}

void TestMainWindow::accountHeader()
{
    vy::AccountHeader header;
    // isVisible() is false for every child of a widget that has not been shown, so the checks for
    // visible parts need this.
    header.show();

    QCOMPARE(header.auth_action_button()->text(), QStringLiteral("Войти"));
    QCOMPARE(header.account_button()->text(), QStringLiteral("Гость"));
    QVERIFY(header.register_button()->isVisible());
    QVERIFY(!header.account_label()->isVisible());
    // The guest name is set on the button even though the button is hidden; text and visibility
    // are checked separately for that reason.
    QVERIFY(!header.account_button()->isVisible());
    QVERIFY(!header.account_separator_label()->isVisible());
    QVERIFY(!header.offline_label()->isVisible());
    QCOMPARE(header.notifications_button()->text(), QStringLiteral("🔔"));
    QCOMPARE(header.notifications_button()->toolTip(), QStringLiteral("Уведомления"));
    for (QPushButton *b : { header.register_button(), header.auth_action_button(), header.notifications_button() })
        QCOMPARE(b->property("headerAction").toBool(), true);

    header.show_account(true, QStringLiteral("anna@example.ru"));
    QCOMPARE(header.auth_action_button()->text(), QStringLiteral("Выход"));
    QCOMPARE(header.account_button()->text(), QStringLiteral("anna@example.ru"));
    QVERIFY(!header.register_button()->isVisible());
    QVERIFY(header.account_label()->isVisible());
    QCOMPARE(header.account_label()->text(), QStringLiteral("Аккаунт:"));
    QVERIFY(header.account_separator_label()->isVisible());

    // Signing out has to undo the previous step completely: the address is replaced by the guest
    // name and registration is offered again.
    header.show_account(false, QString());
    QCOMPARE(header.account_button()->text(), QStringLiteral("Гость"));
    QVERIFY(header.register_button()->isVisible());

    // The windows open signed out here: the guest header.
    auto window = m_env.placeholder_window(WindowKind::Local);
    QCOMPARE(window->header()->auth_action_button()->text(), QStringLiteral("Войти"));
    // This window is never shown, so isVisible() would be false whatever the header did.
    // isVisibleTo() asks whether the widget would be visible if the window were.
    QVERIFY(!window->header()->account_button()->isVisibleTo(window.get()));
}

void TestMainWindow::unreadBadge_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << false << "0";
    QTest::newRow("negative") << -4 << false << "0";
    QTest::newRow("three") << 3 << true << "3";
}

void TestMainWindow::unreadBadge()
{
    QFETCH(int, count);
    QFETCH(bool, visible);
    QFETCH(QString, text);
    auto window = m_env.placeholder_window(WindowKind::Server);
    QVERIFY(!window->header()->notifications_badge()->isVisibleTo(window.get()));

    // Negative counts are clamped to zero: -4 gives a hidden badge with the text "0" and a stored
    // count of max(0, -4) = 0, while 3 gives a visible "3".
    window->set_unread_notifications(count);
    QCOMPARE(window->header()->notifications_badge()->isVisibleTo(window.get()), visible);
    QCOMPARE(window->header()->notifications_badge()->text(), text);
    QCOMPARE(window->header()->unread_notifications(), std::max(0, count));
}

void TestMainWindow::databaseIndicator()
{
    QFETCH(WindowKind, kind);
    // Set before the window is built, so that the label is checked in its hidden starting state.
    vy::set_developer_mode(false);
    auto window = m_env.placeholder_window(kind);
    QLabel *label = window->db_path_label();
    QCOMPARE(label->parentWidget(), window->statusBar());
    QVERIFY(!label->isVisibleTo(window.get()));

    // Switched on later: the indicator appears in the status bar it already lives in.
    vy::set_developer_mode(true);
    // Called after each change of the mode, as the label is expected to match it only once it has
    // been updated.
    window->_update_db_indicator();
    QVERIFY(label->isVisibleTo(window.get()));
    // The path is dereferenced, so the environment must have a current database by this point.
    QCOMPARE(label->text(), QStringLiteral("DB: ") + *vy::get_current_db_path());

    vy::set_developer_mode(false);
    window->_update_db_indicator();
    QVERIFY(!label->isVisibleTo(window.get()));
}

void TestMainWindow::offlineReaction()
{
    auto base = m_env.placeholder_window(WindowKind::Server);
    // static_cast checks nothing at run time; it relies on the Server kind being built as a
    // MainWindow.
    auto *window = static_cast<vy::MainWindow *>(base.get());
    vy::ConnectivityManager &connectivity = vy::get_connectivity_manager();
    QLabel *offline = window->header()->offline_label();
    QVERIFY(!offline->isVisibleTo(window));

    {
        // Has to exist before the switch to offline, so that it can answer the modal notice. The
        // result is read right after mark_offline() with no wait between, so the notice must open
        // and close within that call. The block ends this answerer before a second one is created.
        vy::test::ModalAnswerer answer;
        connectivity.mark_offline();
        QVERIFY(answer.seen().seen);
        QCOMPARE(answer.seen().title, QStringLiteral("Офлайн-режим"));
        QCOMPARE(answer.seen().text,
            QStringLiteral("Нет соединения с сервером Vornaly.\n"
                           "Доступны только офлайн-функции (просмотр и редактирование уже созданных проектов).\n"
                           "Функции парсинга и другие онлайн-сервисы временно недоступны."));
    }
    QVERIFY(offline->isVisibleTo(window));
    QCOMPARE(offline->text(), QStringLiteral("Сервер недоступен (офлайн-режим)"));
    QVERIFY(!window->support_action()->isEnabled());
    QVERIFY(!window->updates_menu_action()->isEnabled());
    // A guest cannot sign in while offline.
    QVERIFY(!window->header()->auth_action_button()->isEnabled());

    // Coming back online must undo every effect without a new window: the label is hidden and
    // emptied, and both menu actions and the sign-in button work again.
    connectivity.mark_online();
    QVERIFY(!offline->isVisibleTo(window));
    QVERIFY(offline->text().isEmpty());
    QVERIFY(window->support_action()->isEnabled());
    QVERIFY(window->updates_menu_action()->isEnabled());
    QVERIFY(window->header()->auth_action_button()->isEnabled());

    // The notice is shown once per process.
    vy::test::ModalAnswerer second;
    connectivity.mark_offline();
    // Gives a notice that opens late time to appear; checking at once could miss it and pass
    // wrongly.
    QTest::qWait(50);
    QVERIFY(!second.seen().seen);

    // A window built while offline starts with the items disabled.
    auto later = m_env.placeholder_window(WindowKind::Server);
    // The state is still offline from the step above, so this window gets no change signal of its
    // own and must read the current state while it is being built.
    QVERIFY(!later->support_action()->isEnabled());
    QVERIFY(later->header()->offline_label()->isVisibleTo(later.get()));
}

// Supplies main() with a QApplication, which widgets need. The .moc include after it is required
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
