/*
 * Drives the calendar page against a real SQLite workspace file that is made anew before every
 * test function and data row. Tests seed projects through the same models the page is given, act
 * on the page by clicks, menu actions, signals or direct calls, then read its rows, its month view
 * and, where it matters, the store. The answers to message boxes and forms must be set before the
 * call that opens them. Work done in the task pool is watched midway by holding a write lock and
 * judged only after the lock is gone and pool_idle() has returned.
 */
#include "storage/engine.h"
#include "storage/session.h"
#include "modules/core/local_settings.h"
#include "box_answerer.h"
#include "log_capture.h"
#include "modules/calendar/view/calendar_module_widget.h"
#include "modules/calendar/view/calendar_project_list_widget.h"
#include "modules/calendar/note_model.h"
#include "modules/calendar/view/calendar_widget.h"
#include "modules/core/task_pool.h"
#include "modules/project/view/create_project_dialog.h"
#include "modules/project/project_model.h"
#include "session_test_support.h"
#include "test_support.h"
#include "workspace_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QImage>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

using namespace vy;

namespace {

// Holds the workspace file's write lock, so that a write task waits (up to
// the 5 s busy time-out) until the lock ends: the test then looks at the page
// while the task "runs". commit() ends it keeping what the lock's own
// session wrote; release() ends it writing nothing.
class WriteLock {
public:
    // Setting each name to itself changes no data, yet as a write statement it makes SQLite take
    // the file's write lock, which the open transaction then keeps. A SELECT would not hold off
    // another writer.
    explicit WriteLock(const db::EnginePtr &engine)
    {
        m_session.emplace(db::SessionFactory(engine).open());
        m_session->exec(QStringLiteral("UPDATE projects SET name = name"));
    }
    // Valid only until commit() or release(): after either the optional is empty and dereferencing
    // it is undefined behaviour.
    db::Session &session() { return *m_session; }
    // The check makes a second call harmless, as it does a call after release().
    void commit()
    {
        if (m_session) {
            m_session->commit();
            m_session.reset();
        }
    }
    void release() { m_session.reset(); }

private:
    // Optional, so that the lock can end before the object leaves its scope. If neither method was
    // called, the destructor ends the session uncommitted.
    std::optional<db::Session> m_session;
};

// Keeps the page's row order, so comparing the result checks the sorting as well as which projects
// are listed.
QStringList numbers(const CalendarModuleWidget &page)
{
    QStringList out;
    for (const Project &p : page._project_rows())
        out << p.number;
    return out;
}

} // namespace

// The calendar page on its own, over a real workspace file and no context.
class TestCalendarModuleWidget : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    // Grows with each init(), giving cal1.db, cal2.db and so on, so that no test finds the rows of
    // an earlier one.
    int m_files = 0;
    // Both models and every WriteLock work over this one engine, which is why a lock holds back
    // the page's own tasks.
    db::EnginePtr m_engine;
    std::shared_ptr<ProjectModel> m_projects;
    std::shared_ptr<NoteModel> m_notes;

    // Stores a project straight through the model; a page that already exists is not told. Entries
    // in extra replace the defaults, because QVariantMap::insert overwrites an existing key. A
    // refused project ends the whole run through qFatal, since QVERIFY cannot be used in a
    // function that returns a value.
    Project add(const QString &number, QDate start, QVariantMap extra = {})
    {
        QVariantMap data { { QStringLiteral("number"), number },
            { QStringLiteral("name"), QStringLiteral("Поставка перчаток") },
            { QStringLiteral("tender_type"), QStringLiteral("Электронный аукцион") },
            { QStringLiteral("start_date"), start } };
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            data.insert(it.key(), it.value());
        const std::optional<Project> p = m_projects->create_project(data);
        if (!p)
            qFatal("project not created");
        return *p;
    }

    // With defer left false the stored rows are already listed when the constructor returns, and
    // several tests compare them at once. Projects must therefore be added before this call to be
    // seen. The page shares the test's models, so both look at the same file.
    std::unique_ptr<CalendarModuleWidget> page(bool defer = false)
    {
        return std::make_unique<CalendarModuleWidget>(nullptr, nullptr, defer, m_projects, m_notes);
    }

    // Fills the creation form the page opens and closes it as accepted
    // (the form's own checks are its business, not the page's).
    static void fill_form(QWidget &modal, const QString &number)
    {
        // A modal of another type is left untouched, so this handler answers nothing but the
        // creation form.
        auto *form = qobject_cast<CreateProjectDialog *>(&modal);
        if (!form)
            return;
        form->le_number->setText(number);
        form->le_name->setText(QStringLiteral("Новый проект"));
        // Ends the dialog directly instead of pressing its button, which is how even an empty
        // number gets through to the page. The call goes through QDialog, where done() is public;
        // being virtual, it still runs an override if there is one.
        static_cast<QDialog *>(form)->done(QDialog::Accepted);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Set before any page is built, so that texts and widths do not follow the locale and
        // default font of the machine.
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    }

    void init()
    {
        // The saved sort lives in the settings, not in the workspace file, so a new file alone
        // would let one test's choice reach the next.
        test::clear_settings();
        m_engine = db::Engine::sqlite(m_sandbox.file(QStringLiteral("cal%1.db").arg(++m_files)));
        test::open_workspace(m_engine);
        // The models are rebuilt after the engine is replaced; the old ones would go on using the
        // previous test's file.
        m_projects = std::make_shared<ProjectModel>(db::SessionFactory(m_engine));
        m_notes = std::make_shared<NoteModel>(db::SessionFactory(m_engine));
    }

    void toolbarButtonsAndDrawnIcon()
    {
        auto p = page(true);
        QCOMPARE(p->toolbar()->windowTitle(), QStringLiteral("Управление"));
        QStringList texts;
        for (QPushButton *b : { p->btn_create(), p->btn_tasks(), p->btn_list(), p->btn_notes(), p->btn_archive() })
            texts << b->text();
        QCOMPARE(texts,
            QStringList({ QStringLiteral("Создать проект"), QStringLiteral("Мои задачи"),
                QStringLiteral("Список проектов"), QStringLiteral("Список заметок"), QStringLiteral("Архив") }));
        // The button carries no text, so the tooltip is the only wording that tells the user what
        // it does.
        QVERIFY(p->btn_sync()->text().isEmpty());
        QCOMPARE(p->btn_sync()->toolTip(), QStringLiteral("Актуализировать ЕИС"));
        QCOMPARE(p->btn_sync()->width(), 34);
        QCOMPARE(p->toolbar_button(CalendarToolbarButton::Notes), p->btn_notes());

        // Green strokes on the circle of radius 7 around (9, 9); the middle stays clear.
        const QImage icon = registry_check_icon().pixmap(18, 18).toImage();
        // Checked first because the pixel positions below hold only at this size; a pixmap scaled
        // for a dense screen would shift them. Image y grows downwards, so the top of the circle
        // is 9 - 7 = 2 and the bottom 9 + 7 = 16.
        QCOMPARE(icon.size(), QSize(18, 18));
        const QColor top = icon.pixelColor(9, 2); // 90°, on the first arc
        // The alpha limit is well below 255 because smoothed edges may leave a stroke pixel partly
        // transparent.
        QVERIFY2(top.alpha() > 100 && top.green() > top.red() && top.green() > top.blue(), "green arc at the top");
        const QColor bottom = icon.pixelColor(9, 16); // 270°, on the second arc
        QVERIFY(bottom.alpha() > 100);
        QCOMPARE(icon.pixelColor(9, 9).alpha(), 0);
    }

    // The controls show the saved sort without saving; a change saves and
    // loads once, the same choice again does neither.
    void sortControlsSaveOnlyOnAChange()
    {
        // Saved before the page is built, since the controls take their first state from it:
        // "nmck" is entry 2 and descending shows as a checked button with a down arrow.
        set_calendar_project_sort(QStringLiteral("nmck"), true);
        auto p = page(true);
        QStringList items;
        for (int i = 0; i < p->sort_combo()->count(); ++i)
            items << p->sort_combo()->itemText(i) + QLatin1Char('=') + p->sort_combo()->itemData(i).toString();
        QCOMPARE(items,
            QStringList({ QStringLiteral("По ближайшему дедлайну=nearest_deadline"),
                QStringLiteral("По дате добавления=created_at"), QStringLiteral("По НМЦК=nmck") }));
        QCOMPARE(p->sort_combo()->currentIndex(), 2);
        QVERIFY(p->sort_order_button()->isChecked());
        QCOMPARE(p->sort_order_button()->text(), QStringLiteral("↓"));
        QCOMPARE(p->sort_order_button()->toolTip(), QStringLiteral("Сортировка по убыванию"));

        // Attached after construction, so the counts below cover only the loads the controls
        // cause.
        QSignalSpy loads(p.get(), &CalendarModuleWidget::projectsLoaded);
        p->sort_order_button()->click();
        QCOMPARE(p->sort_order_button()->text(), QStringLiteral("↑"));
        QCOMPARE(p->sort_order_button()->toolTip(), QStringLiteral("Сортировка по возрастанию"));
        QCOMPARE(get_calendar_project_sort().descending, false);
        QCOMPARE(loads.count(), 1);
        p->sort_combo()->setCurrentIndex(1);
        QCOMPARE(get_calendar_project_sort().field, QStringLiteral("created_at"));
        QCOMPARE(loads.count(), 2);
        // QComboBox does not signal a change when the index stays the same, so the count remains
        // 2.
        p->sort_combo()->setCurrentIndex(1);
        QCOMPARE(loads.count(), 2);
    }

    void splitterSnapCollapseAndRestore()
    {
        auto p = page(true);
        p->resize(1000, 700);
        p->show();
        // The splitter has its real sizes only after the window is shown and laid out; the sum
        // below depends on them.
        QVERIFY(QTest::qWaitForWindowExposed(p.get()));
        QSplitter *splitter = p->splitter();
        const int sum = splitter->sizes().value(0) + splitter->sizes().value(1);
        // The cast drops the fraction: with a sum of 995, for instance, 34 % is 338.3 and the
        // limit 338.
        const int limit = int(sum * CalendarModuleWidget::PANEL_SHARE);

        // A drag giving the panel more than 34 % snaps back to 34 %.
        splitter->setSizes({ sum - 400, 400 });
        QVERIFY(splitter->sizes().value(1) > limit);
        // setSizes() does not emit splitterMoved, so the panel stays too wide until the signal is
        // sent by hand, as a real drag would send it. The snap happens in the page's handler.
        Q_EMIT splitter->splitterMoved(sum - 400, 1);
        QCOMPARE(splitter->sizes().value(1), limit);
        QCOMPARE(p->saved_project_width(), limit);

        // 300 is under the limit of roughly 338, so it is kept as it is and becomes the width that
        // reopening must restore.
        splitter->setSizes({ sum - 300, 300 });
        Q_EMIT splitter->splitterMoved(sum - 300, 1);
        QCOMPARE(p->saved_project_width(), 300);

        p->panel_toggle()->click();
        QVERIFY(p->project_panel_collapsed());
        QCOMPARE(p->panel_toggle()->text(), QStringLiteral("⟩"));
        QVERIFY(!p->project_list()->isVisible());
        // Retried, because the new width may need a turn of the event loop to settle.
        QTRY_COMPARE(p->project_panel()->width(), CalendarModuleWidget::TOGGLE_WIDTH + 4);
        // Moves while collapsed change nothing.
        Q_EMIT splitter->splitterMoved(100, 1);
        QCOMPARE(p->saved_project_width(), 300);

        p->panel_toggle()->click();
        QCOMPARE(p->panel_toggle()->text(), QStringLiteral("⟨"));
        QVERIFY(p->project_list()->isVisible());
        QTRY_COMPARE(p->project_panel()->width(), 300);

        // Reopened in a narrow page the width is capped at 34 %.
        p->panel_toggle()->click();
        p->resize(700, 700);
        // The cap is taken from the splitter's width, so the resize must have arrived before the
        // panel reopens. 34 % of 700 is about 238, less than the saved 300; the panel's minimum
        // width wins if it is larger, as a splitter does not squeeze a child below it.
        QTRY_COMPARE(p->splitter()->width(), 700);
        p->panel_toggle()->click();
        QTRY_COMPARE(p->project_panel()->width(),
            std::max(int(700 * CalendarModuleWidget::PANEL_SHARE), p->project_panel()->minimumWidth()));
    }

    // The page's own check behind the form, the busy mark of a running
    // creation, and the created project at the end whatever the sort.
    void creationFlow()
    {
        add(QStringLiteral("0373200000126000001"), QDate(2026, 3, 2));
        add(QStringLiteral("0373200000126000002"), QDate(2026, 3, 3));
        // Newest first, which puts 000002 before 000001 and would put a newly created project at
        // the top after a sorted load.
        set_calendar_project_sort(QStringLiteral("created_at"), true);
        auto p = page();
        QCOMPARE(
            numbers(*p), QStringList({ QStringLiteral("0373200000126000002"), QStringLiteral("0373200000126000001") }));

        test::BoxAnswerer boxes;
        boxes.on_other_modal = [](QWidget &modal) { fill_form(modal, QString()); };
        p->on_create_project(QDate(2026, 3, 5));
        QCOMPARE(boxes.seen, QStringList({ QStringLiteral("Ошибка|Номер закупки обязателен") }));
        // The refused form must not have started a task: the empty number is caught before
        // anything goes to the pool.
        QVERIFY(active_task_snapshot().isEmpty());

        boxes.seen.clear();
        {
            // The creation cannot finish while this lock is held, so the busy mark can be seen and
            // a second request meets it. That request is refused, not queued: 000004 is absent
            // from the list and from the store's count of 3 at the end.
            WriteLock locked(m_engine);
            boxes.on_other_modal = [](QWidget &modal) { fill_form(modal, QStringLiteral("0373200000126000003")); };
            p->on_create_project(QDate(2026, 3, 5));
            QVERIFY(p->is_busy(QStringLiteral("create")));
            boxes.on_other_modal = [](QWidget &modal) { fill_form(modal, QStringLiteral("0373200000126000004")); };
            p->on_create_project(QDate(2026, 3, 6));
            QCOMPARE(boxes.seen, QStringList({ QStringLiteral("Ошибка|Операция уже выполняется") }));
        }
        // Waits outside the block on purpose: with the lock still held the task could not write
        // and would run into its time-out.
        QVERIFY(test::pool_idle());
        QVERIFY(!p->is_busy(QStringLiteral("create")));
        // Descending order by creation would give 000003, 000002, 000001; the new row standing
        // last shows that it was appended without sorting again.
        QCOMPARE(numbers(*p),
            QStringList({ QStringLiteral("0373200000126000002"), QStringLiteral("0373200000126000001"),
                QStringLiteral("0373200000126000003") }));
        // The month view shows it at once, from the list as it now stands.
        const std::optional<QDate> start = p->_project_rows().last().start_date;
        QVERIFY(start);
        QCOMPARE(p->calendar()->proj_by_start().value(*start).last()->number, QStringLiteral("0373200000126000003"));
        QCOMPARE(m_projects->get_all_projects()->size(), 3);
    }

    // "Проект" → "Создать проект" of a day's menu saves the project on that
    // day: the form's publication date starts there, so the start the store
    // takes from it is the day clicked, not today.
    void dayMenuCreatesOnTheDayClicked_data()
    {
        QTest::addColumn<QDate>("day");
        // The today row alone could not tell the clicked day from a default of today; the other
        // two can. The later day is counted from the current date so that it stays in the future
        // whenever the test runs.
        QTest::newRow("a past day") << QDate(2025, 12, 16);
        QTest::newRow("a later day") << QDate::currentDate().addDays(40);
        QTest::newRow("today") << QDate::currentDate();
    }
    void dayMenuCreatesOnTheDayClicked()
    {
        QFETCH(QDate, day);
        auto p = page();
        test::BoxAnswerer boxes;
        // Only number and name are filled in, so the dates checked below come from what the page
        // gave the form.
        boxes.on_other_modal = [](QWidget &modal) { fill_form(modal, QStringLiteral("0373200000126000061")); };
        // The submenu and its actions belong to this menu, so the raw pointers taken from it are
        // good only while it lives.
        std::unique_ptr<QMenu> menu = p->calendar()->build_day_menu(day);
        QMenu *projects = menu->actions().at(0)->menu();
        QCOMPARE(projects->title(), QStringLiteral("Проект"));
        QAction *create = projects->actions().at(0);
        QCOMPARE(create->text(), QStringLiteral("Создать проект"));
        create->trigger();
        QVERIFY(test::pool_idle());
        // A creation that succeeds shows no box at all.
        QCOMPARE(boxes.seen, QStringList());

        // Read back through the model, so the dates are those in the store and not just those on
        // the page.
        const std::optional<Project> saved = m_projects->get_project_by_number(QStringLiteral("0373200000126000061"));
        QVERIFY(saved);
        QCOMPARE(saved->start_date, std::optional<QDate>(day));
        QCOMPARE(saved->publication_date.toDateTime().date(), day);
        QCOMPARE(p->calendar()->proj_by_start().value(day).size(), 1);
    }

    // A store that answers a creation with nothing is told to the user.
    void creationAnsweredWithNothing()
    {
        add(QStringLiteral("0373200000126000011"), QDate(2026, 3, 2));
        auto p = page();
        test::BoxAnswerer boxes;
        // The same number again: the store refuses the duplicate and gives nothing.
        boxes.on_other_modal = [](QWidget &modal) { fill_form(modal, QStringLiteral("0373200000126000011")); };
        p->on_create_project();
        // The number is not empty and passes the page's own check, so the error box can come only
        // once the store has answered; it must not be looked for earlier.
        QVERIFY(test::pool_idle());
        QCOMPARE(boxes.seen, QStringList({ QStringLiteral("Ошибка|Не удалось создать проект") }));
        QCOMPARE(numbers(*p), QStringList({ QStringLiteral("0373200000126000011") }));
    }

    // The start mark leaves at once; a deletion logs "Проект удалён", a
    // failure says so and brings the mark back.
    void deletionTellsItsOutcome_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("deleted") << false;
        QTest::newRow("failed") << true;
    }

    void deletionTellsItsOutcome()
    {
        QFETCH(bool, fails);
        const QDate start(2026, 3, 10);
        const Project doomed = add(QStringLiteral("0373200000126000021"), start);
        auto p = page();
        QVERIFY(p->calendar()->proj_by_start().contains(start));
        test::LogCapture log;
        test::BoxAnswerer boxes;
        // Says yes to the confirmation question; it has to be in place before _delete_project()
        // asks.
        boxes.answers = { true };
        {
            // Holds the deletion back so that the state in between can be seen: the mark is gone
            // and the project is busy, though its row is still in the file.
            WriteLock locked(m_engine);
            p->_delete_project(doomed);
            QCOMPARE(
                boxes.seen, QStringList({ QStringLiteral("Удалить проект|Удалить проект «0373200000126000021»?") }));
            QVERIFY(!p->calendar()->proj_by_start().contains(start));
            // The busy mark is asked for by operation and project id together, unlike the
            // creation's, which has no id.
            QVERIFY(p->is_busy(QStringLiteral("delete"), doomed.id));
            // The trigger is made in the locking session, as any other writer would have to wait.
            // Committing stores it and frees the lock in one step, so the waiting DELETE meets it
            // and is aborted. In the other row nothing is committed, and the deletion goes through
            // once the block ends.
            if (fails) {
                locked.session().exec(QStringLiteral("CREATE TRIGGER keep BEFORE DELETE ON projects "
                                                     "BEGIN SELECT RAISE(ABORT, 'locked'); END"));
                locked.commit();
            }
        }
        QVERIFY(test::pool_idle());
        QVERIFY(!p->is_busy(QStringLiteral("delete"), doomed.id));
        if (fails) {
            // Entry 0 is the confirmation question. value() gives an empty string if no second box
            // came, so the comparison fails cleanly instead of reading out of range.
            QCOMPARE(boxes.seen.value(1), QStringLiteral("Ошибка|Не удалось удалить проект"));
            QVERIFY(p->calendar()->proj_by_start().contains(start));
            QVERIFY(!log.contains(QStringLiteral("Проект удалён")));
            QVERIFY(m_projects->get_project(doomed.id));
        } else {
            // Only the question was shown; success is told in the log alone.
            QCOMPARE(boxes.seen.size(), 1);
            QVERIFY(log.contains(QStringLiteral("Проект удалён")));
            QVERIFY(numbers(*p).isEmpty());
            QVERIFY(!p->calendar()->proj_by_start().contains(start));
        }
    }

    void editAnsweredWithNothing()
    {
        const Project kept = add(QStringLiteral("0373200000126000031"), QDate(2026, 3, 2));
        auto p = page();
        test::BoxAnswerer boxes;
        // Accepts the form as it opens, with no field changed.
        boxes.on_other_modal = [](QWidget &modal) {
            if (auto *form = qobject_cast<QDialog *>(&modal))
                form->done(QDialog::Accepted);
        };
        Project gone = kept;
        gone.id = kept.id + 1000; // the store answers an unknown id with nothing
        // The answer is a definite false, which an empty optional would not equal. It is there
        // when the call returns, so no wait for the pool is needed.
        QCOMPARE(p->_edit_project(gone), std::optional<bool>(false));
        QCOMPARE(boxes.seen, QStringList({ QStringLiteral("Ошибка|Не удалось сохранить проект") }));
    }

    void goToADeletedProject()
    {
        auto p = page(true);
        test::BoxAnswerer boxes;
        // The workspace is empty, so no project can have this id.
        p->go_to_project_date(4242);
        QCOMPARE(boxes.seen, QStringList({ QStringLiteral("Не найдено|Проект не найден.") }));
        const QDate before = p->calendar()->selectedDate();
        // An invalid date is ignored and the selection stays put, while the valid one below turns
        // the month.
        p->open_at_date(QDate());
        QCOMPARE(p->calendar()->selectedDate(), before);
        p->open_at_date(QDate(2026, 7, 14));
        QCOMPARE(p->calendar()->monthShown(), 7);
    }

    // The list menu's jump to the contract's end: without a date it says so
    // and stays; with one it turns to that month and highlights the project.
    void contractDateJump()
    {
        auto p = page(true);
        Project project = add(QStringLiteral("0373200000126000051"), QDate(2026, 3, 2));
        test::BoxAnswerer boxes;
        p->open_at_date(QDate(2026, 3, 2));
        p->go_to_contract_date(project);
        QCOMPARE(boxes.seen,
            QStringList({ QStringLiteral("Информация о проекте|У проекта нет даты окончания контракта.") }));
        QCOMPARE(p->calendar()->monthShown(), 3);
        QVERIFY(!p->calendar()->highlight_active());

        // Changed only in this copy and never saved, so the jump must use the date of the project
        // it is handed, not one read from the store.
        project.contract_deadline = QDate(2026, 11, 30);
        p->go_to_contract_date(project);
        // Still the one box from the first call; the second jump adds none.
        QCOMPARE(boxes.seen.size(), 1);
        QCOMPARE(p->calendar()->yearShown(), 2026);
        QCOMPARE(p->calendar()->monthShown(), 11);
        QCOMPARE(p->calendar()->selectedDate(), QDate(2026, 11, 30));
        QVERIFY(p->calendar()->highlight_active());
    }

    // A switch with auto reload suspended empties the page and reads nothing.
    void switchWithAutoReloadSuspended()
    {
        add(QStringLiteral("0373200000126000041"), QDate(2026, 3, 2));
        auto p = page();
        QCOMPARE(p->_project_rows().size(), 1);
        QSignalSpy loads(p.get(), &CalendarModuleWidget::projectsLoaded);
        test::LogCapture log;
        p->set_auto_reload_suspended(true);
        // The new factory points at the same file, which still holds the project. Empty rows
        // therefore prove that the page cleared itself and did not read.
        p->on_database_changed(db::SessionFactory(m_engine));
        QVERIFY(p->_project_rows().isEmpty());
        QVERIFY(p->calendar()->proj_by_start().isEmpty());
        QCOMPARE(loads.count(), 0);
        QVERIFY(log.contains(QStringLiteral("CalendarModuleWidget.on_database_changed — auto reload suspended")));
        // Lifting the suspension and the change after it give exactly one load between them.
        p->set_auto_reload_suspended(false);
        p->on_database_changed(db::SessionFactory(m_engine));
        QCOMPARE(loads.count(), 1);
        QCOMPARE(p->_project_rows().size(), 1);
    }
};

// Supplies main() with the QApplication that widgets need. The moc file is included below because
// the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestCalendarModuleWidget)
#include "tst_calendar_module_widget.moc"
