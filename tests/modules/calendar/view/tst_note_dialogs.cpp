/*
 * Exercises the note dialogs and the add, edit and delete flows around them against a real SQLite
 * store. Each test function or data row starts with a new database, a store wrapper whose writes
 * can be switched to fail, and a fake month view that counts or records the calls the flows make
 * on it. Dialogs that open inside a call are answered by steps queued in a ModalScript beforehand;
 * the test then waits for the script and compares the stored notes, the captured texts and the
 * view's records. Those records accumulate through a test, so later expectations include what
 * earlier steps left behind.
 */
#include "storage/base.h"
#include "storage/session.h"
#include "log_capture.h"
#include "modal_script.h"
#include "modules/calendar/view/date_events_dialog.h"
#include "modules/calendar/view/note_dialog.h"
#include "modules/calendar/note_model.h"
#include "modules/ui/ui.h"

#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>

using namespace vy;
using vy::test::ModalScript;

namespace {

// Day and month differ, so a swapped order would show in the expected titles: the editor prints
// 05.03.2024, the list dialog 2024-03-05.
const QDate kDay(2024, 3, 5);
const QDate kOtherDay(2024, 3, 6);

// The real store over a fresh SQLite file, with a switch that makes every
// write fail as a lost database would.
class SwitchableStore : public NoteStore {
public:
    // Keeps a reference, so the model has to outlive this store; cleanup() resets them in that
    // order.
    explicit SwitchableStore(NoteModel &real)
        : m_real(real)
    {
    }
    // Can be flipped in the middle of a flow, even from a script step, because it is read afresh
    // on each write.
    bool fail_writes = false;

    NoteWriteStatus add_note(const QDate &date, const QString &text) override
    {
        // The failing branch returns before the model is called, so a refused note leaves no trace
        // in the database.
        return fail_writes ? NoteWriteStatus::Failed : m_real.add_note(date, text);
    }
    // Reads ignore the switch, so lists can still be filled while writes fail.
    std::optional<QStringList> get_notes(const QDate &date) override { return m_real.get_notes(date); }
    NoteWriteStatus delete_note(const QDate &date, const QString &text) override
    {
        return fail_writes ? NoteWriteStatus::Failed : m_real.delete_note(date, text);
    }

private:
    NoteModel &m_real;
};

// Stands in for the month view: records what the flows ask of it.
class FakeMonthView : public QWidget, public NoteFlowHost {
public:
    // The store is the fixture's; the view only lends it to the flows.
    FakeMonthView(NoteStore *store, db::SessionFactory factory)
        : m_store(std::shared_ptr<NoteStore>(), store)
        , m_factory(std::move(factory))
    {
    }

    bool has_signal = true;
    int tooltips_hidden = 0;
    int highlights_refreshed = 0;
    int more_buttons_updated = 0;
    // Holds one entry per accepted notification, in order. An empty optional is an entry of its
    // own, distinct from a set of dates: adding a note is expected to give the former, deleting a
    // single one the latter.
    QList<std::optional<QSet<QDate>>> notes_changed;
    QList<QDate> badges_forgotten;

    QWidget *note_host_widget() override { return this; }
    // The pointer comes from the aliasing constructor with an empty owner, so it carries the
    // address but no ownership. Copies neither delete the store nor keep it alive; the fixture
    // must keep it until the view and every dialog are gone.
    std::shared_ptr<NoteStore> model() override { return m_store; }
    WorkspaceToken note_workspace() override
    {
        // The lambda holds its own copy of the factory and returns that same one at each call, so
        // it never refers back to this view and the workspace does not appear to change during a
        // test.
        return WorkspaceToken(m_factory, [factory = m_factory] { return std::optional(factory); });
    }
    void hide_tooltip() override { ++tooltips_hidden; }
    bool emit_notes_changed(const std::optional<QSet<QDate>> &dates) override
    {
        // With the signal switched off nothing is recorded, and the false result tells the caller
        // that nobody was notified, which is what leads it to repaint directly.
        if (has_signal)
            notes_changed << dates;
        return has_signal;
    }
    void refresh_highlights() override { ++highlights_refreshed; }
    void update_more_buttons() override { ++more_buttons_updated; }
    void forget_note_badges(const QDate &date) override { badges_forgotten << date; }

private:
    std::shared_ptr<NoteStore> m_store;
    db::SessionFactory m_factory;
};

// Matches by type, whereas message boxes are matched by object name, since a QMessageBox has no
// class of its own to tell one from another.
bool is_note_dialog(QWidget *w)
{
    return qobject_cast<NoteDialog *>(w) != nullptr;
}
bool is_events_dialog(QWidget *w)
{
    return qobject_cast<DateEventsDialog *>(w) != nullptr;
}
ModalScript::Match box_named(const char *name)
{
    // Captures the pointer, not a copy of the characters, so the name must live until the script
    // has run. The same holds for click() below.
    return [name](QWidget *w) { return w->objectName() == QLatin1String(name); };
}

// Cyrillic cannot be typed through QTest in Qt 6.4: the text is set directly.
ModalScript::Act type_and_save(const QString &text)
{
    // The text is set before the click because the click ends the dialog. The string is captured
    // by value, so a temporary argument is fine.
    return [text](QWidget *w) {
        w->findChild<QPlainTextEdit *>(kNoteTextName)->setPlainText(text);
        w->findChild<QPushButton *>(kNoteSaveName)->click();
    };
}
ModalScript::Act click(const char *name)
{
    return [name](QWidget *w) { w->findChild<QPushButton *>(QString::fromLatin1(name))->click(); };
}
// Reads the box, then presses its OK.
ModalScript::Act read_box(QString *title, QString *text)
{
    // Writes through the caller's pointers when the step runs, so both strings must outlive the
    // script. They are filled before OK is pressed, while the box is certain to exist.
    return [title, text](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        *title = box->windowTitle();
        *text = box->text();
        box->button(QMessageBox::Ok)->click();
    };
}

QStringList table_texts(QTableWidget *table)
{
    QStringList texts;
    // Column 1 holds the note text. Rows are read in display order, so an index in the result is
    // also a table row.
    for (int row = 0; row < table->rowCount(); ++row)
        texts << table->item(row, 1)->text();
    return texts;
}

} // namespace

class TestNoteDialogs : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Model, store and view each depend on the one before. They are declared after the temporary
    // directory, so even without cleanup() they would be destroyed before the directory is
    // removed.
    std::unique_ptr<NoteModel> m_model;
    std::unique_ptr<SwitchableStore> m_store;
    std::unique_ptr<FakeMonthView> m_view;
    int m_files = 0;

    QStringList notes_of(const QDate &date) const
    {
        // Asks the model directly, past the switchable store. value() throws if the read gave no
        // result, so a failed read cannot pass for an empty day. Sorting frees the expectations
        // from the order in which the store returns notes.
        QStringList texts = m_model->get_notes(date).value();
        texts.sort();
        return texts;
    }

private Q_SLOTS:
    // Runs once, before the first init(), so the note tables are registered by the time
    // create_all() is called.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        register_note_tables();
    }

    void init()
    {
        // The counter gives each run its own file, notes_1.db, then notes_2.db and so on, so no
        // notes carry over. Qt Test calls init() for every data row too, not just for every
        // function.
        const auto engine = db::Engine::sqlite(m_dir.filePath(QStringLiteral("notes_%1.db").arg(++m_files)));
        db::Base::create_all(engine);
        m_model = std::make_unique<NoteModel>(db::SessionFactory(engine));
        m_store = std::make_unique<SwitchableStore>(*m_model);
        m_view = std::make_unique<FakeMonthView>(m_store.get(), m_model->session_factory());
    }

    void cleanup()
    {
        // Reverse order of creation: the view points at the store, and the store refers to the
        // model.
        m_view.reset();
        m_store.reset();
        m_model.reset();
    }

    void noteDialogLooksAndKeys()
    {
        NoteDialog dialog(kDay, QStringLiteral("Позвонить"));
        // show() instead of exec() keeps control in the test, so keys can be sent without a
        // script.
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Заметка — 05.03.2024"));
        QCOMPARE(dialog.size(), QSize(420, 220));
        QVERIFY(dialog.isModal());
        auto *editor = dialog.findChild<QPlainTextEdit *>(kNoteTextName);
        auto *save = dialog.findChild<QPushButton *>(kNoteSaveName);
        QCOMPARE(save->text(), QStringLiteral("Сохранить"));
        QVERIFY(save->isDefault());
        QCOMPARE(dialog.findChild<QPushButton *>(kNoteCancelName)->text(), QStringLiteral("Отмена"));
        // The cursor starts after the existing text, which is why the keys typed below land at its
        // end.
        QCOMPARE(editor->textCursor().position(), editor->toPlainText().size());

        // Ctrl+Return and Ctrl+Enter break the line; plain Enter saves.
        QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
        QTest::keyClicks(editor, "x ");
        QVERIFY(dialog.isVisible());
        // Two line breaks come from the two Ctrl combinations, and the blank after x is still in
        // the editor. get_text() below drops that trailing blank but keeps the inner breaks.
        QCOMPARE(editor->toPlainText(), QStringLiteral("Позвонить\n\nx "));
        QTest::keyClick(editor, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.get_text(), QStringLiteral("Позвонить\n\nx"));

        NoteDialog other(kDay);
        other.show();
        QTest::keyClick(other.findChild<QPlainTextEdit *>(kNoteTextName), Qt::Key_Return);
        QCOMPARE(other.result(), int(QDialog::Accepted));
        NoteDialog escaped(kDay, QStringLiteral("y"));
        escaped.show();
        QTest::keyClick(escaped.findChild<QPlainTextEdit *>(kNoteTextName), Qt::Key_Escape);
        // Rejected is also the result a QDialog has before it is finished, so the closed window is
        // the real proof that Escape worked.
        QVERIFY(!escaped.isVisible());
        QCOMPARE(escaped.result(), int(QDialog::Rejected));
    }

    void openNoteDialogAdds_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("save");
        QTest::addColumn<QStringList>("stored");
        QTest::newRow("saved, trimmed") << QStringLiteral("  Подать заявку \n") << true
                                        << QStringList { QStringLiteral("Подать заявку") };
        // Saving is pressed here, yet the text trims to nothing, so the row expects the same
        // outcome as cancelling: no note and no notification.
        QTest::newRow("white space only") << QStringLiteral(" \n\t ") << true << QStringList();
        QTest::newRow("cancelled") << QStringLiteral("Подать заявку") << false << QStringList();
    }
    void openNoteDialogAdds()
    {
        QFETCH(QString, typed);
        QFETCH(bool, save);
        QFETCH(QStringList, stored);
        ModalScript script;
        // Captures by value and picks the button from the data row, so one step serves both saving
        // and cancelling.
        script.then(is_note_dialog, [typed, save](QWidget *w) {
            w->findChild<QPlainTextEdit *>(kNoteTextName)->setPlainText(typed);
            w->findChild<QPushButton *>(save ? kNoteSaveName : kNoteCancelName)->click();
        });
        open_note_dialog(*m_view, kDay, false);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(m_view->tooltips_hidden, 1);
        QCOMPARE(notes_of(kDay), stored);
        // One notification for a stored note, none otherwise. The tooltip, by contrast, is hidden
        // once in every row, even when nothing is saved.
        QCOMPARE(m_view->notes_changed.size(), stored.isEmpty() ? 0 : 1);
        if (!stored.isEmpty())
            QCOMPARE(m_view->notes_changed.first(), std::nullopt);
    }

    // Editing a date lists its notes; a date without notes gets the editor.
    void openNoteDialogEditPicksTheDialog()
    {
        ModalScript script;
        script.then(is_note_dialog, type_and_save(QStringLiteral("Первая")));
        open_note_dialog(*m_view, kDay, true);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(notes_of(kDay), QStringList { QStringLiteral("Первая") });
        QCOMPARE(m_view->notes_changed.size(), 1);

        QString title;
        // The same call as above now has to open the other dialog, because the first half left one
        // note on that day. A finished script accepts further steps, so it is reused.
        script.then(is_events_dialog, [&title](QWidget *w) {
            title = w->windowTitle();
            w->findChild<QPushButton *>(kDateEventsBackName)->click();
        });
        open_note_dialog(*m_view, kDay, true);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(title, QStringLiteral("События на 2024-03-05"));
        QCOMPARE(m_view->notes_changed.size(), 1); // nothing changed in the list
    }

    // A save the store refuses is told to the user, and the editor comes
    // back holding the typed text.
    void failedSaveKeepsTheTypedText()
    {
        const QString typed = QStringLiteral("Позвонить заказчику");
        m_store->fail_writes = true;
        QString title, text, reopened;
        ModalScript script;
        script.then(is_note_dialog, type_and_save(typed))
            .then(box_named(kNoteMessageBoxName), read_box(&title, &text))
            .then(is_note_dialog, [&](QWidget *w) {
                reopened = w->findChild<QPlainTextEdit *>(kNoteTextName)->toPlainText();
                // Writes are restored before Save is clicked, so the second attempt succeeds with
                // the text the editor brought back. The third step therefore shows both that the
                // text survived and that it can be stored.
                m_store->fail_writes = false;
                w->findChild<QPushButton *>(kNoteSaveName)->click();
            });
        open_note_dialog(*m_view, kDay, false);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(title, QStringLiteral("Ошибка"));
        QCOMPARE(text, kNoteSaveFailedText);
        QCOMPARE(reopened, typed);
        QCOMPARE(notes_of(kDay), QStringList { typed });
        // One notification for two attempts: the refused save sent none.
        QCOMPARE(m_view->notes_changed.size(), 1);

        // Given up after the failure: nothing stored, nobody told.
        m_store->fail_writes = true;
        script.then(is_note_dialog, type_and_save(QStringLiteral("Ещё одна")))
            .then(box_named(kNoteMessageBoxName), read_box(&title, &text))
            .then(is_note_dialog, click(kNoteCancelName));
        // Uses the other day so that the note stored above cannot hide a wrongly saved one. The
        // notification count stays at 1 from the first half.
        open_note_dialog(*m_view, kOtherDay, false);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(notes_of(kOtherDay), QStringList());
        QCOMPARE(m_view->notes_changed.size(), 1);
    }

    void dateEventsDialogListsAddsAndDeletes()
    {
        // Written straight to the model, so the view has no records yet. The second "Дубль" must
        // also report Done: equal texts on one day are separate notes.
        for (const char *text : { "Первая", "Дубль", "Дубль" })
            QCOMPARE(m_model->add_note(kDay, QString::fromUtf8(text)), NoteWriteStatus::Done);
        // The view is the parent, yet the dialog lives on the stack. It is destroyed when this
        // function returns, before cleanup() deletes the view, so it is not deleted twice.
        DateEventsDialog dialog(kDay, m_view->model(), m_view->note_workspace(), m_view.get());
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("События на 2024-03-05"));
        QCOMPARE(dialog.size(), QSize(620, 420));
        QCOMPARE(dialog.minimumSize(), QSize(560, 380));
        QVERIFY(!dialog.changed());

        auto *table = dialog.findChild<QTableWidget *>(kDateEventsTableName);
        auto *input = dialog.findChild<QPlainTextEdit *>(kNewNoteTextName);
        auto *create = dialog.findChild<QPushButton *>(kCreateNoteName);
        QCOMPARE(table->columnCount(), 3);
        QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("№"));
        QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Текст заметки"));
        QCOMPARE(table->horizontalHeaderItem(2)->text(), QStringLiteral("Действие"));
        QCOMPARE(table->horizontalHeader()->sectionSize(0), 40);
        QCOMPARE(table->horizontalHeader()->sectionSize(2), 120);
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(1), QHeaderView::Stretch);
        QVERIFY(!table->verticalHeader()->isVisible());
        QCOMPARE(input->placeholderText(), QStringLiteral("Введите текст новой заметки…"));
        QCOMPARE(input->height(), 80);
        QCOMPARE(create->text(), QStringLiteral("Создать заметку"));
        QCOMPARE(dialog.findChild<QPushButton *>(kDateEventsBackName)->text(), QStringLiteral("Назад"));

        QCOMPARE(table->rowCount(), 3);
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(table->item(row, 0)->text(), QString::number(row + 1));
            QCOMPARE(table->item(row, 0)->textAlignment(), int(Qt::AlignCenter));
            QVERIFY(!(table->item(row, 0)->flags() & Qt::ItemIsEditable));
            QVERIFY(!(table->item(row, 1)->flags() & Qt::ItemIsEditable));
            QCOMPARE(qobject_cast<QPushButton *>(table->cellWidget(row, 2))->text(), QStringLiteral("Удалить"));
        }

        // An empty input is refused with a notice.
        QString title, text;
        ModalScript script;
        // White space alone counts as empty.
        input->setPlainText(QStringLiteral("  \n"));
        script.then(box_named(kNoteMessageBoxName), read_box(&title, &text));
        // The click is queued instead of made here, because it opens a message box that would hold
        // up this line. It runs once the event loop turns, and is dropped if the button is
        // destroyed first.
        QTimer::singleShot(0, create, &QPushButton::click);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(title, QStringLiteral("Заметки"));
        QCOMPARE(text, QStringLiteral("Введите текст заметки."));
        QVERIFY(!dialog.changed());

        // A failing add keeps the input; a good one empties it and lists the note.
        m_store->fail_writes = true;
        input->setPlainText(QStringLiteral(" Новая "));
        script.then(box_named(kNoteMessageBoxName), read_box(&title, &text));
        QTimer::singleShot(0, create, &QPushButton::click);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(text, kNoteSaveFailedText);
        // The input keeps the text exactly as typed, blanks included; trimming shows up only in
        // the stored note, listed as "Новая" further down.
        QCOMPARE(input->toPlainText(), QStringLiteral(" Новая "));
        QVERIFY(!dialog.changed());
        QCOMPARE(table->rowCount(), 3);
        m_store->fail_writes = false;
        // Clicked directly, since a successful add opens no box and needs no script.
        create->click();
        QVERIFY(dialog.changed());
        QVERIFY(input->toPlainText().isEmpty());
        QCOMPARE(table->rowCount(), 4);
        QVERIFY(table_texts(table).contains(QStringLiteral("Новая")));
        QVERIFY(m_view->badges_forgotten.isEmpty()); // the month view learns of additions later

        // "Нет" keeps the note; "Да" deletes exactly one of two alike and
        // makes the month view forget that date's badges.
        const int row = int(table_texts(table).indexOf(QStringLiteral("Дубль")));
        script.then(box_named(kAskYesNoBoxName), click(kAskYesNoNoName));
        // The lambda fetches the button again when it runs, while the button found now serves as
        // the timer's context: should the table replace it in between, the click is cancelled.
        QTimer::singleShot(0, table->cellWidget(row, 2),
            [table, row] { qobject_cast<QPushButton *>(table->cellWidget(row, 2))->click(); });
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(table->rowCount(), 4);
        QString question;
        script.then(box_named(kAskYesNoBoxName), [&question](QWidget *w) {
            question = qobject_cast<QMessageBox *>(w)->windowTitle() + QLatin1Char('|')
                + qobject_cast<QMessageBox *>(w)->text();
            w->findChild<QPushButton *>(kAskYesNoYesName)->click();
        });
        QTimer::singleShot(0, table->cellWidget(row, 2),
            [table, row] { qobject_cast<QPushButton *>(table->cellWidget(row, 2))->click(); });
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(question, QStringLiteral("Подтвердить удаление|Удалить заметку на 2024-03-05?"));
        QCOMPARE(table->rowCount(), 3);
        // Four rows become three and one "Дубль" is left, so deleting by date and text removed a
        // single note, not both equal ones.
        QCOMPARE(table_texts(table).count(QStringLiteral("Дубль")), 1);
        // In sorted order, as notes_of() returns it.
        QCOMPARE(notes_of(kDay),
            (QStringList { QStringLiteral("Дубль"), QStringLiteral("Новая"), QStringLiteral("Первая") }));
        QCOMPARE(m_view->badges_forgotten, QList<QDate> { kDay });
        QCOMPARE(m_view->highlights_refreshed, 1);
        QCOMPARE(m_view->more_buttons_updated, 1);

        // A failing delete is told and changes nothing.
        m_store->fail_writes = true;
        // The question comes first and the failure notice second, so two steps are needed. Any row
        // will do here, since nothing is removed.
        script.then(box_named(kAskYesNoBoxName), click(kAskYesNoYesName))
            .then(box_named(kNoteMessageBoxName), read_box(&title, &text));
        QTimer::singleShot(
            0, table->cellWidget(0, 2), [table] { qobject_cast<QPushButton *>(table->cellWidget(0, 2))->click(); });
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(text, kNoteDeleteFailedText);
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(m_view->badges_forgotten.size(), 1);
    }

    void deleteNoteAtAsksOnceOrLists()
    {
        // No notes: nothing opens, nobody is told.
        delete_note_at(*m_view, kDay);
        // No script is set up for this call; with no notes on the day, it has to return without
        // opening a dialog.
        QVERIFY(m_view->notes_changed.isEmpty());

        // One note: one question, then the note goes and its date is told.
        QCOMPARE(m_model->add_note(kDay, QStringLiteral("Одна")), NoteWriteStatus::Done);
        ModalScript script;
        script.then(box_named(kAskYesNoBoxName), click(kAskYesNoYesName));
        delete_note_at(*m_view, kDay);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(notes_of(kDay), QStringList());
        // The whole list is compared, so this also shows that the earlier call on the empty day
        // added nothing. A single deletion names its date.
        QCOMPARE(m_view->notes_changed, (QList<std::optional<QSet<QDate>>> { QSet<QDate> { kDay } }));

        // Several: the list dialog, and the month view is told even when
        // nothing was deleted.
        QCOMPARE(m_model->add_note(kOtherDay, QStringLiteral("a")), NoteWriteStatus::Done);
        QCOMPARE(m_model->add_note(kOtherDay, QStringLiteral("b")), NoteWriteStatus::Done);
        script.then(is_events_dialog, click(kDateEventsBackName));
        delete_note_at(*m_view, kOtherDay);
        VY_WAIT_FOR_SCRIPT(script);
        // One entry from the single deletion above and one from this call. The new one is an empty
        // optional, with no particular dates named.
        QCOMPARE(m_view->notes_changed.size(), 2);
        QCOMPARE(m_view->notes_changed.last(), std::nullopt);
        QCOMPARE(notes_of(kOtherDay), (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    }

    void deleteNotesAndRefresh()
    {
        QCOMPARE(m_model->add_note(kDay, QStringLiteral("a")), NoteWriteStatus::Done);
        QCOMPARE(m_model->add_note(kOtherDay, QStringLiteral("b")), NoteWriteStatus::Done);
        // An empty list returns 0 at once and does not even hide the tooltip.
        QCOMPARE(delete_notes_and_refresh(*m_view, {}), 0);
        QCOMPARE(m_view->tooltips_hidden, 0);

        test::LogCapture log;
        // The dates arrive as text, as a QDate and as a QDateTime, and all three forms must
        // resolve to a day. The single "a" is named twice, yet the result is 0 failures, so a
        // repeated entry is not counted as one.
        const int failed = delete_notes_and_refresh(*m_view,
            { { QVariant(QStringLiteral("2024-03-05")), QStringLiteral("a") }, { QVariant(kDay), QStringLiteral("a") },
                { QVariant(QDateTime(kOtherDay, QTime(10, 0))), QStringLiteral("b") } });
        QCOMPARE(failed, 0);
        QVERIFY(!log.records(spdlog::level::warn).empty());
        // Three entries give one notification with a set of two dates, not one notification per
        // note.
        QCOMPARE(m_view->notes_changed, (QList<std::optional<QSet<QDate>>> { QSet<QDate> { kDay, kOtherDay } }));
        QCOMPARE(notes_of(kDay), QStringList());
        QCOMPARE(notes_of(kOtherDay), QStringList());

        // A host without the signal is repainted instead; a failed deletion
        // is counted and its date left out.
        QCOMPARE(m_model->add_note(kDay, QStringLiteral("c")), NoteWriteStatus::Done);
        m_view->has_signal = false;
        m_store->fail_writes = true;
        // The note is added through the model before writes are switched off, so there is
        // something to fail on. The result is the number of failures, here 1 of 1.
        QCOMPARE(delete_notes_and_refresh(*m_view, { { QVariant(kDay), QStringLiteral("c") } }), 1);
        // The counters cover both calls, so a value of 1 means the first one, which had the
        // signal, did no repaint of its own. The repaint happens even though the only deletion
        // failed.
        QCOMPARE(m_view->highlights_refreshed, 1);
        QCOMPARE(m_view->more_buttons_updated, 1);
        QCOMPARE(notes_of(kDay), QStringList { QStringLiteral("c") });
    }
};

// Supplies main() with the QApplication that widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestNoteDialogs)
#include "tst_note_dialogs.moc"
