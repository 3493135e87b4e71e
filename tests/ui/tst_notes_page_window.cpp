// The notes page as the program builds it: the local window with the real
// page factory, reached from the calendar's "Список заметок", filled by the
// reload cycle, editing and deleting in the window's workspace file, and
// going back to the calendar.

#include "box_answerer.h"
#include "modules/calendar/view/calendar_module_widget.h"
#include "modules/calendar/note_model.h"
#include "modules/calendar/view/notes_list_page.h"
#include "modules/calendar/view/calendar_widget.h"
#include "window_test_support.h"

#include <QAbstractButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

using vy::test::WindowKind;

class TestNotesPageWindow : public QObject {
    Q_OBJECT

    vy::test::WindowEnvironment m_env;

private Q_SLOTS:
    void realPageInTheLocalWindow();
};

namespace {

QStringList shown(const vy::NotesListPage &page)
{
    QStringList rows;
    const QAbstractItemModel *model = page.table()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        rows << model->index(row, 0).data().toString() + QLatin1Char('|') + model->index(row, 1).data().toString();
    return rows;
}

} // namespace

void TestNotesPageWindow::realPageInTheLocalWindow()
{
    vy::AppContextBase &context = m_env.context(WindowKind::Local);
    QVERIFY(context.calendar);
    const QDate day(2026, 3, 5);
    QCOMPARE(context.calendar->add_note(day.addDays(1), QStringLiteral("позже")), vy::NoteWriteStatus::Done);
    QCOMPARE(context.calendar->add_note(day, QStringLiteral("раньше")), vy::NoteWriteStatus::Done);

    auto window = m_env.window(WindowKind::Local);
    auto *page = qobject_cast<vy::NotesListPage *>(window->notes_list_widget());
    QVERIFY2(page, "the real factory builds the notes page");
    QCOMPARE(page->model(), context.calendar);
    window->resize(1100, 700);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // "Список заметок" on the calendar page opens the page and reads the notes.
    QCOMPARE(context.calendar->add_note(day, QStringLiteral("добавлена до открытия")), vy::NoteWriteStatus::Done);
    auto *toolbar = dynamic_cast<vy::CalendarToolbar *>(window->calendar_widget());
    QVERIFY(toolbar);
    toolbar->toolbar_button(vy::CalendarToolbarButton::Notes)->click();
    QCOMPARE(window->stack()->currentWidget(), page);
    QCOMPARE(shown(*page),
        QStringList({ QStringLiteral("2026-03-05|раньше"), QStringLiteral("2026-03-05|добавлена до открытия"),
            QStringLiteral("2026-03-06|позже") }));

    // A deletion reaches the window's file and the calendar page is repainted.
    auto *calendar = qobject_cast<vy::CalendarModuleWidget *>(window->calendar_widget());
    QVERIFY2(calendar, "the real factory builds the calendar page");
    QSignalSpy repainted(calendar->calendar(), &vy::CalendarWidget::notesChanged);
    vy::test::BoxAnswerer boxes;
    boxes.answers = { true };
    page->table()->selectRow(1);
    page->delete_button()->click();
    QCOMPARE(boxes.seen, QStringList({ QStringLiteral("Удалить заметки|Удалить заметку на 2026-03-05?") }));
    context.calendar->_invalidate_notes_cache();
    QCOMPARE(context.calendar->get_all_notes()->size(), 2);
    QCOMPARE(shown(*page), QStringList({ QStringLiteral("2026-03-05|раньше"), QStringLiteral("2026-03-06|позже") }));
    QVERIFY(!repainted.isEmpty());

    // The reload cycle's notes replace what the page shows.
    auto *sink = dynamic_cast<vy::NotesSink *>(page);
    QVERIFY(sink);
    sink->apply_notes({ { day, QStringLiteral("из цикла") } });
    QCOMPARE(shown(*page), QStringList({ QStringLiteral("2026-03-05|из цикла") }));

    // "Назад" and "×" lead back to the calendar.
    page->back_button()->click();
    QCOMPARE(window->stack()->currentWidget(), window->calendar_widget());
    window->show_notes_page();
    QCOMPARE(window->stack()->currentWidget(), page);
    page->close_button()->click();
    QCOMPARE(window->stack()->currentWidget(), window->calendar_widget());
}

QTEST_MAIN(TestNotesPageWindow)
#include "tst_notes_page_window.moc"
