// The notes page over a real note store on both dialects: the table and its
// sort, the fills, editing and deleting, the month view kept in step, and
// what a failing database does to each.

#include "storage/base.h"
#include "storage/session.h"
#include "box_answerer.h"
#include "database_outage.h"
#include "host_window_double.h"
#include "log_capture.h"
#include "modal_script.h"
#include "modules/calendar/view/note_dialog.h"
#include "modules/calendar/view/note_host.h"
#include "modules/calendar/note_model.h"
#include "modules/calendar/view/notes_list_page.h"
#include "modules/calendar/view/notes_table_model.h"
#include "modules/ui/ui.h"
#include "modules/ui/workspace_changed.h"
#include "pg_test_support.h"
#include "test_support.h"
#include "modules/ui/page_interfaces.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace vy;
using vy::test::ModalScript;

namespace {

// Three consecutive days whose ISO text sorts the same way as the dates. The expected rows below
// spell them out as literals such as "2024-03-05|Акт", so changing a constant here means changing
// those strings too.
const QDate kMarch5(2024, 3, 5);
const QDate kMarch6(2024, 3, 6);
const QDate kMarch7(2024, 3, 7);

// A parent widget offering the notes page a way back, or an empty one.
class BackHost : public QWidget, public NotesBackProvider {
public:
    // Hands out whatever back holds at the moment of the call, which is an empty function until a
    // test assigns one. The "neither" row of backButtons depends on that empty value.
    std::function<void()> on_notes_back() const override { return back; }
    std::function<void()> back;
};

// A notes table on either dialect and the store over it.
class Workspace {
public:
    // m_factory is built from m_db's engine, so m_db must stay declared before m_factory: members
    // are initialised in declaration order, not in the order of this list. The store is filled in
    // only in the body, once the tables have been created.
    Workspace(const QString &dialect, const QString &folder)
        : m_db(dialect, folder)
        , m_factory(m_db.engine())
    {
        db::Base::create_all(m_db.engine());
        store = std::make_shared<NoteModel>(m_factory);
    }

    const test::TestDatabase &database() const { return m_db; }

    void exec(const QString &sql) const
    {
        // Each call opens its own session and commits it, so a trigger created here is also in
        // force for the sessions the store opens later through the same factory.
        db::Session session = m_factory.open();
        session.exec(sql);
        session.commit();
    }

    void add(const QDate &date, const QString &text) const
    {
        // QCOMPARE outside a test function returns only from this helper. A failed add marks the
        // test as failed, but the calling test carries on with its next line.
        QCOMPARE(store->add_note(date, text), NoteWriteStatus::Done);
    }

    // Every note as the store holds it, by date, then by creation.
    QList<Note> stored() const
    {
        // Dropping the cache first makes the result come from the database rather than from what
        // the store remembers, so a write that reached only the cache would show up. The read
        // needs a reachable database, so the outage tests call come_back() before stored().
        store->_invalidate_notes_cache();
        return store->get_all_notes().value();
    }

    // Makes the database refuse every insert (or delete) of exactly this
    // text, as a write failing half-way would.
    void refuse_inserts_of(const QString &text) const { refuse(QStringLiteral("INSERT"), QStringLiteral("NEW"), text); }
    void refuse_deletes_of(const QString &text) const { refuse(QStringLiteral("DELETE"), QStringLiteral("OLD"), text); }

    std::shared_ptr<NoteModel> store;

private:
    // The text is put into the SQL as it is, so it must not contain a single quote. The trigger
    // name depends on the operation alone, which allows one refused text per operation in a
    // database: a second call for the same operation would clash with the first name.
    void refuse(const QString &op, const QString &row, const QString &text) const
    {
        // "INSERT" gives refuse_insert and "DELETE" gives refuse_delete, so a refused insert and a
        // refused delete can exist side by side.
        const QString name = QStringLiteral("refuse_") + op.toLower();
        if (m_db.is_postgres()) {
            // A PostgreSQL trigger can only call a function, so the function has to exist before
            // the trigger that names it. The quotes around the message are doubled because the
            // whole body is itself a quoted string.
            exec(QStringLiteral("CREATE FUNCTION %1() RETURNS trigger LANGUAGE plpgsql AS "
                                "'BEGIN RAISE EXCEPTION ''write refused''; END'")
                     .arg(name));
            // %1 names both the trigger and its function. The four-argument arg() replaces all
            // markers in one pass, so a percent sign in the note text is not taken for another
            // marker. The row is NEW for an insert and OLD for a delete, the only one each
            // operation has.
            exec(QStringLiteral(R"(CREATE TRIGGER %1 BEFORE %2 ON notes FOR EACH ROW )"
                                R"(WHEN (%3."text" = '%4') EXECUTE FUNCTION %1())")
                     .arg(name, op, row, text));
        } else {
            // SQLite has no stored functions, so the trigger body raises the error itself. ABORT
            // makes the statement fail and undoes just what that statement did.
            exec(QStringLiteral(R"(CREATE TRIGGER %1 BEFORE %2 ON notes WHEN %3."text" = '%4' )"
                                R"(BEGIN SELECT RAISE(ABORT, 'write refused'); END)")
                     .arg(name, op, row, text));
        }
    }

    test::TestDatabase m_db;
    db::SessionFactory m_factory;
};

// This is a macro because QSKIP has to return from the test function itself, and ws has to live in
// that function's scope. It needs a "dialect" column, so each test using it has a _data function
// that calls add_dialect_rows(). Tests that run on SQLite alone build their Workspace directly.
#define WORKSPACE(ws)                                                                                                  \
    QFETCH(QString, dialect);                                                                                          \
    if (dialect == QLatin1String("postgres") && !test::pg_server())                                                    \
        QSKIP("PostgreSQL tests need the cluster that scripts/test starts (VY_TEST_PG_* not set)");                    \
    Workspace ws(dialect, m_dir.path())

// The rows as the table shows them, top to bottom: "date|text".
QStringList shown(const NotesListPage &page)
{
    // Reads through the view's own model, so the rows come in the order on screen after sorting,
    // not in the order in which the notes were handed to the page.
    QStringList rows;
    const QAbstractItemModel *model = page.table()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        rows << model->index(row, 0).data().toString() + QLatin1Char('|') + model->index(row, 1).data().toString();
    return rows;
}

// Builds the same "date|text" form as shown(), so one expected list can be compared with both the
// store and the table. The order of the notes is kept.
QStringList as_rows(const QList<Note> &notes)
{
    QStringList rows;
    for (const Note &note : notes)
        rows << note.date.toString(Qt::ISODate) + QLatin1Char('|') + note.text;
    return rows;
}

// Keeps only the date and text of each note, in the same order, which is the form apply_notes
// takes.
QList<DatedNote> dated(const QList<Note> &notes)
{
    QList<DatedNote> out;
    for (const Note &note : notes)
        out.append({ note.date, note.text });
    return out;
}

bool is_note_dialog(QWidget *w)
{
    return qobject_cast<NoteDialog *>(w) != nullptr;
}

ModalScript::Match box_named(const char *name)
{
    // The lambda keeps the pointer, not a copy of the characters, so the name must outlive the
    // script. The box name constants passed in do.
    return [name](QWidget *w) { return w->objectName() == QLatin1String(name); };
}

// Cyrillic cannot be typed through QTest in Qt 6.4: the text is set directly.
ModalScript::Act type_and_save(const QString &text, QString *seen_before = nullptr)
{
    return [text, seen_before](QWidget *w) {
        auto *editor = w->findChild<QPlainTextEdit *>(kNoteTextName);
        // The old text has to be read before setPlainText replaces it. seen_before points into the
        // calling test and is written only when the step runs, so its target must live until the
        // script has finished.
        if (seen_before)
            *seen_before = editor->toPlainText();
        editor->setPlainText(text);
        w->findChild<QPushButton *>(kNoteSaveName)->click();
    };
}

ModalScript::Act click(const char *name)
{
    // The window must contain a push button with this object name, since the result of the search
    // is used directly.
    return [name](QWidget *w) { w->findChild<QPushButton *>(QString::fromLatin1(name))->click(); };
}

ModalScript::Act read_box(QString *title, QString *text, const char *button = nullptr)
{
    return [title, text, button](QWidget *w) {
        // The title and text are copied out before the button is pressed, because pressing it ends
        // the box. Without a button name the step presses Ok, so it suits only boxes that have
        // one.
        auto *box = qobject_cast<QMessageBox *>(w);
        *title = box->windowTitle();
        *text = box->text();
        if (button)
            box->findChild<QPushButton *>(QString::fromLatin1(button))->click();
        else
            box->button(QMessageBox::Ok)->click();
    };
}

void double_click_row(NotesListPage &page, int row)
{
    QTableView *table = page.table();
    // The cell's position comes from the view's layout, so the tests show the page and wait for it
    // to be exposed before calling this. The events go to the viewport because visualRect is in
    // viewport coordinates.
    const QRect cell = table->visualRect(table->model()->index(row, 1));
    // An item view handles a double click as a plain press unless the same cell was pressed
    // before, so this single click has to come first for the double click to count as one.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
}

void select_rows(NotesListPage &page, const QList<int> &rows)
{
    QTableView *table = page.table();
    // The loop below adds to the selection, so earlier rows must be dropped first. Row numbers are
    // those on screen. Selecting through the selection model leaves the current cell where it was.
    table->clearSelection();
    for (int row : rows)
        table->selectionModel()->select(
            table->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// The month view as the page finds it: a calendar page under a window,
// recording what it is told.
class FakeMonthView : public QWidget, public MonthView, public NoteFlowHost {
public:
    explicit FakeMonthView(std::shared_ptr<NoteModel> store)
        : m_store(std::move(store))
    {
    }

    // One entry for each emit_notes_changed call, in order. An entry without a value asks for all
    // notes to be read again, while a set names the dates concerned.
    QList<std::optional<QSet<QDate>>> notes_changed;
    int highlights = 0;
    int more_buttons = 0;

    void set_projects(const ProjectDateMap &, const ProjectDateMap &, const ProjectDateMap &) override { }
    void set_tender_dates(const ProjectDateMap &, const ProjectDateMap &, const ProjectDateMap &) override { }
    void set_notes(const NoteDateMap &) override { }
    void update_more_buttons() override { ++more_buttons; }
    void refresh_highlights() override { ++highlights; }

    QWidget *note_host_widget() override { return this; }
    std::shared_ptr<NoteStore> model() override { return m_store; }
    WorkspaceToken note_workspace() override
    {
        // The callback gives back the same store that is passed as the second argument, so as far
        // as this double is concerned the workspace never changes.
        return note_store_workspace(this, m_store.get(), [this] { return m_store.get(); });
    }
    void hide_tooltip() override { }
    bool emit_notes_changed(const std::optional<QSet<QDate>> &dates) override
    {
        notes_changed << dates;
        return true;
    }

private:
    std::shared_ptr<NoteModel> m_store;
};

class FakeCalendarPage : public QWidget, public CalendarPageView {
public:
    MonthView *month_view() override { return view; }
    void populate_project_list(const ProjectList &) override { }
    void clear_cached_data() override { }
    void set_auto_reload_suspended(bool) override { }
    void on_database_changed(const db::SessionFactory &) override { }

    // Not owned, and null until a test sets it. monthViewFollows points it at another month view
    // half-way through, so whatever it points at must outlive its use by the page.
    MonthView *view = nullptr;
};

} // namespace

class TestNotesListPage : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Set once for the whole run, together with the font below, so that locale-dependent
        // formatting and text widths do not follow the settings of the machine. The pixel bounds
        // in pageLayout rest on this font size.
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        // Qt Test runs initTestCase before the first test, so the tables are registered before any
        // Workspace calls create_all.
        register_note_tables();
    }

    // The table model and the sort proxy keep Qt's model rules, and a fill
    // is one reset.
    void tableModel()
    {
        NotesTableModel model;
        // The tester checks the model each time it signals a change, so it has to be attached
        // before the first fill. In QtTest mode a broken rule is reported as a test failure. The
        // second tester does the same for the proxy, which turns the source's signals into its
        // own.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSortFilterProxyModel proxy;
        proxy.setSourceModel(&model);
        QAbstractItemModelTester proxy_tester(&proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);

        // Both spies are connected before update_notes. One reset and no inserts shows that a fill
        // replaces the rows in a single step instead of adding them one by one.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        model.update_notes({ { kMarch5, QStringLiteral("Позвонить ЗАКАЗЧИКУ") }, { kMarch6, QString() } });
        QCOMPARE(resets.size(), 1);
        QCOMPARE(inserts.size(), 0);

        QCOMPARE(model.columnCount(), 2);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Дата"));
        QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Заметка"));
        QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
        // Row numbers in the vertical header start at one, so section 1, the second row, shows 2.
        QCOMPARE(model.headerData(1, Qt::Vertical).toInt(), 2);

        const QModelIndex date = model.index(0, 0);
        const QModelIndex text = model.index(0, 1);
        QCOMPARE(date.data().toString(), QStringLiteral("2024-03-05"));
        QCOMPARE(date.data(Qt::UserRole).toDate(), kMarch5);
        QCOMPARE(text.data().toString(), QStringLiteral("Позвонить ЗАКАЗЧИКУ"));
        // UserRole holds the sort key: lower case for a text, a real date for the date column. The
        // display role keeps the text as it was written.
        QCOMPARE(text.data(Qt::UserRole).toString(), QStringLiteral("позвонить заказчику"));
        QCOMPARE(text.data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignVCenter | Qt::AlignLeft));
        QVERIFY(!text.data(Qt::ToolTipRole).isValid());
        QCOMPARE(model.index(1, 1).data().toString(), QString());

        QCOMPARE(model.note_at(1), std::optional<Note>(Note { kMarch6, QString() }));
        // The model has two rows, so 2 is the first index past the end and -1 the first before the
        // start. Both give no value instead of some other note.
        QCOMPARE(model.note_at(2), std::nullopt);
        QCOMPARE(model.note_at(-1), std::nullopt);
        model.update_notes({});
        QCOMPARE(model.rowCount(), 0);
    }

    // The page's look: the buttons, the columns and their sizes.
    void pageLayout()
    {
        NotesListPage page(nullptr);
        QCOMPARE(page.back_button()->text(), QStringLiteral("Назад"));
        QCOMPARE(page.back_button()->toolTip(), QStringLiteral("Вернуться в календарь"));
        QCOMPARE(page.close_button()->text(), QStringLiteral("×"));
        QCOMPARE(page.close_button()->toolTip(), QStringLiteral("Закрыть список и вернуться в календарь"));
        QVERIFY(page.close_button()->maximumWidth() <= 36);
        QCOMPARE(page.refresh_button()->text(), QStringLiteral("Обновить"));
        QCOMPARE(page.delete_button()->text(), QStringLiteral("Удалить"));
        QTableView *table = page.table();
        QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(table->selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QVERIFY(table->isSortingEnabled());
        QVERIFY(table->alternatingRowColors());
        QVERIFY(!table->wordWrap());

        // Eight letters at this font size take far less than 260 pixels, so the lower bound below
        // checks that the text column is not shrunk to fit its contents.
        page.apply_notes({ { kMarch5, QStringLiteral("Короткая") } });
        page.resize(900, 500);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The widths are read only once the window is exposed, when the page has been laid out at
        // its 900-pixel width.
        const int date_width = table->columnWidth(0);
        const int text_width = table->columnWidth(1);
        QVERIFY2(date_width >= 110 && date_width <= 170, qPrintable(QString::number(date_width)));
        QVERIFY2(text_width >= 260 && text_width <= 640, qPrintable(QString::number(text_width)));
    }

    // A header click sorts by date or by text without regard to case, keeping
    // equal keys in the table's order; every fill goes back to date order.
    void headerSortAndFills_data()
    {
        QTest::addColumn<QString>("fill");
        QTest::newRow("reload") << QStringLiteral("reload");
        QTest::newRow("apply_notes") << QStringLiteral("apply_notes");
        QTest::newRow("refresh button") << QStringLiteral("refresh");
        QTest::newRow("new store") << QStringLiteral("set_model");
    }
    void headerSortAndFills()
    {
        QFETCH(QString, fill);
        Workspace ws(QStringLiteral("sqlite"), m_dir.path());
        // The dates go in as 7, 5, 6, 5, 6, 5 March, so by_date can match only if the rows are
        // sorted by date. Within 5 March the order of creation is Акт, Вторая пятого, Бланк.
        ws.add(kMarch7, QStringLiteral("банк"));
        ws.add(kMarch5, QStringLiteral("Акт"));
        ws.add(kMarch6, QStringLiteral("акт"));
        ws.add(kMarch5, QStringLiteral("Вторая пятого"));
        ws.add(kMarch6, QStringLiteral("АКТ"));
        // Third of its date in the store, second of it by text: a fill after
        // a text sort must not keep the text order among equal dates.
        ws.add(kMarch5, QStringLiteral("Бланк"));
        NotesListPage page(ws.store);
        page.resize(800, 400);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QStringList by_date { QStringLiteral("2024-03-05|Акт"), QStringLiteral("2024-03-05|Вторая пятого"),
            QStringLiteral("2024-03-05|Бланк"), QStringLiteral("2024-03-06|акт"), QStringLiteral("2024-03-06|АКТ"),
            QStringLiteral("2024-03-07|банк") };
        QCOMPARE(shown(page), by_date);

        QHeaderView *header = page.table()->horizontalHeader();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
            QPoint(header->sectionViewportPosition(1) + 5, header->height() / 2));
        QCOMPARE(header->sortIndicatorSection(), 1);
        // The test accepts either direction for the first click on a header and picks the expected
        // list to match.
        const Qt::SortOrder order = header->sortIndicatorOrder();
        // Compared in lower case the keys are акт three times, then банк, бланк and вторая. The
        // three equal keys stay in date order: 5 March, then the two of 6 March as they were
        // created.
        QStringList by_text { QStringLiteral("2024-03-05|Акт"), QStringLiteral("2024-03-06|акт"),
            QStringLiteral("2024-03-06|АКТ"), QStringLiteral("2024-03-07|банк"), QStringLiteral("2024-03-05|Бланк"),
            QStringLiteral("2024-03-05|Вторая пятого") };
        if (order == Qt::DescendingOrder) {
            // This is not by_text reversed. The three акт rows come last but keep the same order
            // among themselves, because a stable sort does not turn equal keys round.
            by_text = { QStringLiteral("2024-03-05|Вторая пятого"), QStringLiteral("2024-03-05|Бланк"),
                QStringLiteral("2024-03-07|банк"), QStringLiteral("2024-03-05|Акт"), QStringLiteral("2024-03-06|акт"),
                QStringLiteral("2024-03-06|АКТ") };
        }
        QCOMPARE(shown(page), by_text);

        // Whichever way the click sorted, these calls leave the table sorted by text, ascending.
        // Every fill thus starts from the same state and has to bring back the date column itself.
        page.table()->sortByColumn(0, Qt::DescendingOrder);
        QCOMPARE(shown(page).first(), QStringLiteral("2024-03-07|банк"));
        page.table()->sortByColumn(1, Qt::AscendingOrder);

        // All four ways end with the same six notes. The new store of the last branch reads the
        // same database through the same session factory, so by_date holds there too.
        if (fill == QLatin1String("reload"))
            page.reload();
        else if (fill == QLatin1String("apply_notes"))
            page.apply_notes(dated(ws.stored()));
        else if (fill == QLatin1String("refresh"))
            page.refresh_button()->click();
        else
            page.set_model(std::make_shared<NoteModel>(ws.store->session_factory()));
        QCOMPARE(shown(page), by_date);
        QCOMPARE(header->sortIndicatorSection(), 0);
        QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    }

    // apply_notes keeps the order of notes of one date as handed in; clear
    // empties the table and leaves the store alone.
    void applyAndClear()
    {
        Workspace ws(QStringLiteral("sqlite"), m_dir.path());
        ws.add(kMarch5, QStringLiteral("в базе"));
        NotesListPage page(ws.store, nullptr, true);
        QCOMPARE(page.table()->model()->rowCount(), 0); // deferred: nothing read yet

        // The two notes of 5 March are given in neither creation nor date order, since they are
        // not in the store at all. Their order on screen can come only from this list.
        page.apply_notes({ { kMarch5, QStringLiteral("второй") }, { kMarch5, QStringLiteral("первый") },
            { kMarch6, QStringLiteral("шестое") } });
        QCOMPARE(shown(page),
            QStringList({ QStringLiteral("2024-03-05|второй"), QStringLiteral("2024-03-05|первый"),
                QStringLiteral("2024-03-06|шестое") }));
        page.clear();
        QCOMPARE(page.table()->model()->rowCount(), 0);
        // Three rows were shown and then cleared, yet the store still holds just the note added at
        // the start: neither call writes anything.
        QCOMPARE(ws.stored().size(), 1);
    }

    // Editing: an empty text deletes without a question, of two alike notes
    // exactly one changes, an unchanged text goes after the others of its
    // date, a cancelled editor changes nothing.
    void editNote_data() { test::add_dialect_rows(); }
    void editNote()
    {
        WORKSPACE(ws);
        ws.add(kMarch5, QStringLiteral("Дубль"));
        ws.add(kMarch5, QStringLiteral("Дубль"));
        ws.add(kMarch5, QStringLiteral("Третья"));
        ws.add(kMarch6, QStringLiteral("Удалить пустым"));
        NotesListPage page(ws.store);
        page.resize(800, 400);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        // The second of the alike pair.
        QString editor_text;
        // Each step is queued before the action that opens its window, so the answer is ready when
        // the dialog appears. The same script takes further steps after each wait.
        ModalScript script;
        script.then(is_note_dialog, type_and_save(QStringLiteral("Изменена"), &editor_text));
        double_click_row(page, 1);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(editor_text, QStringLiteral("Дубль"));
        // An edited note moves to the end of its date. Row 1 was changed, so Третья moves up to
        // row 1 and Изменена takes row 2, while the note of 6 March stays last.
        const QStringList after_edit { QStringLiteral("2024-03-05|Дубль"), QStringLiteral("2024-03-05|Третья"),
            QStringLiteral("2024-03-05|Изменена"), QStringLiteral("2024-03-06|Удалить пустым") };
        QCOMPARE(as_rows(ws.stored()), after_edit);
        QCOMPARE(shown(page), after_edit);

        // Saved unchanged: the note goes after the others of its date.
        script.then(is_note_dialog, click(kNoteSaveName));
        // Row 0 is the one Дубль left. Saving it as it is puts it behind Третья and Изменена, so
        // even an unchanged save is a real write.
        double_click_row(page, 0);
        VY_WAIT_FOR_SCRIPT(script);
        const QStringList after_unchanged { QStringLiteral("2024-03-05|Третья"), QStringLiteral("2024-03-05|Изменена"),
            QStringLiteral("2024-03-05|Дубль"), QStringLiteral("2024-03-06|Удалить пустым") };
        QCOMPARE(as_rows(ws.stored()), after_unchanged);
        QCOMPARE(shown(page), after_unchanged);

        // Cancelled: nothing changes.
        script.then(is_note_dialog, [](QWidget *w) {
            w->findChild<QPlainTextEdit *>(kNoteTextName)->setPlainText(QStringLiteral("не сохранится"));
            w->findChild<QPushButton *>(kNoteCancelName)->click();
        });
        double_click_row(page, 0);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(as_rows(ws.stored()), after_unchanged);

        // Emptied: deleted without a question (the script fails on any other window).
        script.then(is_note_dialog, type_and_save(QStringLiteral("  \n ")));
        // Row 3 is the only note of 6 March. The saved text is spaces and a line break, which
        // counts as empty, so the three notes of 5 March remain and match the first three expected
        // rows.
        double_click_row(page, 3);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(as_rows(ws.stored()), after_unchanged.mid(0, 3));
        QCOMPARE(shown(page), after_unchanged.mid(0, 3));
    }

    // An edit whose write fails leaves the note as it was and says so; the
    // editor comes back with the typed text.
    void failedEditKeepsTheNote_data() { test::add_dialect_rows(); }
    void failedEditKeepsTheNote()
    {
        WORKSPACE(ws);
        ws.add(kMarch5, QStringLiteral("Старый текст"));
        // The trigger fires on inserts alone, so this edit fails only because saving an edited
        // note inserts a row. The old text is not refused. The assertions on the store show that
        // the original row is still there after the failure.
        ws.refuse_inserts_of(QStringLiteral("отказ"));
        NotesListPage page(ws.store);
        page.resize(800, 400);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        QString title, text, typed_again;
        ModalScript script;
        // Three windows in a row: the editor, the error box, then the editor again. The last step
        // reads the text before cancelling, which is what ends the round without another attempt
        // to write.
        script.then(is_note_dialog, type_and_save(QStringLiteral("отказ")))
            .then(box_named(kNoteMessageBoxName), read_box(&title, &text))
            .then(is_note_dialog, [&typed_again](QWidget *w) {
                typed_again = w->findChild<QPlainTextEdit *>(kNoteTextName)->toPlainText();
                w->findChild<QPushButton *>(kNoteCancelName)->click();
            });
        double_click_row(page, 0);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(title, kNoteErrorTitle);
        QCOMPARE(text, kNoteSaveFailedText);
        QCOMPARE(typed_again, QStringLiteral("отказ"));
        QCOMPARE(as_rows(ws.stored()), QStringList({ QStringLiteral("2024-03-05|Старый текст") }));
        QCOMPARE(shown(page), QStringList({ QStringLiteral("2024-03-05|Старый текст") }));

        // The database gone while the editor is open: the same, for a deletion too.
        test::DatabaseOutage outage(ws.database().engine());
        script
            .then(is_note_dialog,
                [&outage](QWidget *w) {
                    // The database goes down inside the step, when the editor is already open, so
                    // the write is what meets the outage. The empty text makes that write a
                    // deletion, hence the other message below.
                    outage.go_down();
                    type_and_save(QString())(w);
                })
            .then(box_named(kNoteMessageBoxName), read_box(&title, &text));
        double_click_row(page, 0);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(text, kNoteDeleteFailedText);
        QCOMPARE(shown(page), QStringList({ QStringLiteral("2024-03-05|Старый текст") }));
        // The table was compared while the database was still down. It has to be back before
        // stored() reads from it again.
        outage.come_back();
        QCOMPARE(as_rows(ws.stored()), QStringList({ QStringLiteral("2024-03-05|Старый текст") }));
    }

    // Three selected rows: one question of three lines, then exactly those
    // three go; "Нет" deletes nothing; no selection and no current row asks nothing.
    void deleteSelected_data() { test::add_dialect_rows(); }
    void deleteSelected()
    {
        WORKSPACE(ws);
        ws.add(kMarch5, QStringLiteral("Дубль"));
        ws.add(kMarch5, QStringLiteral("Дубль"));
        ws.add(kMarch6, QStringLiteral("шестое"));
        ws.add(kMarch7, QStringLiteral("седьмое"));
        NotesListPage page(ws.store);

        test::BoxAnswerer boxes;
        page.delete_button()->click();
        QCOMPARE(boxes.seen, QStringList());

        // These rows are the second Дубль and the notes of 6 and 7 March, so the question has
        // three lines in date order. The recorded question has the form "title|text".
        select_rows(page, { 1, 2, 3 });
        boxes.answers = { false };
        page.delete_button()->click();
        const QString question = QStringLiteral("Удалить заметки|Удалить заметку на 2024-03-05?\n"
                                                "Удалить заметку на 2024-03-06?\nУдалить заметку на 2024-03-07?");
        QCOMPARE(boxes.seen, QStringList({ question }));
        QCOMPARE(ws.stored().size(), 4);

        // Nothing is selected again here: the rows stay selected after "Нет", so the second click
        // must ask exactly the same question.
        boxes.seen.clear();
        boxes.answers = { true };
        page.delete_button()->click();
        QCOMPARE(boxes.seen, QStringList({ question }));
        // Both notes of 5 March have the same text, yet only one was selected, so exactly one of
        // them must remain.
        QCOMPARE(as_rows(ws.stored()), QStringList({ QStringLiteral("2024-03-05|Дубль") }));
        QCOMPARE(shown(page), QStringList({ QStringLiteral("2024-03-05|Дубль") }));
    }

    // The workspace switches while the question is open: the notes asked
    // about belong to the old one, and nothing goes in either.
    void workspaceSwitchDuringTheQuestionDeletesNothing()
    {
        // A folder of its own keeps the second SQLite database apart from the first.
        QTemporaryDir other_dir;
        Workspace first(QStringLiteral("sqlite"), m_dir.path());
        Workspace second(QStringLiteral("sqlite"), other_dir.path());
        // Both databases hold the same date and text, so a deletion that looked the note up in
        // whichever store is current would remove a note the user was never asked about.
        first.add(kMarch5, QStringLiteral("общая"));
        second.add(kMarch5, QStringLiteral("общая"));
        NotesListPage page(first.store);

        QString title, text;
        ModalScript script;
        script
            .then(box_named(kAskYesNoBoxName),
                [&](QWidget *w) {
                    // The store is exchanged while the question is still open and only then is
                    // "Да" pressed, so the page must notice the change after the answer and before
                    // it deletes.
                    page.set_model(second.store);
                    w->findChild<QPushButton *>(QLatin1String(kAskYesNoYesName))->click();
                })
            .then(box_named(kWorkspaceChangedBoxName), read_box(&title, &text));
        select_rows(page, { 0 });
        page.delete_button()->click();
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(title, QStringLiteral("Изменения не сохранены"));
        QCOMPARE(text, QStringLiteral("Пока был открыт вопрос, сменилась рабочая база данных. Ничего не удалено."));
        QCOMPARE(first.stored().size(), 1);
        QCOMPARE(second.stored().size(), 1);
    }

    // The organisation database drops after the question was answered: no
    // note goes, the user reads why, and the table keeps what it showed.
    void databaseDropsMidDelete_data() { test::add_dialect_rows(); }
    void databaseDropsMidDelete()
    {
        WORKSPACE(ws);
        ws.add(kMarch5, QStringLiteral("а"));
        ws.add(kMarch6, QStringLiteral("б"));
        ws.add(kMarch7, QStringLiteral("в"));
        NotesListPage page(ws.store);
        const QStringList before = shown(page);
        test::DatabaseOutage outage(ws.database().engine());

        QString title, text;
        ModalScript script;
        script
            .then(box_named(kAskYesNoBoxName),
                [&outage](QWidget *w) {
                    // The outage starts before the click, so the question was asked with the
                    // database up and every one of the three deletions meets it down.
                    outage.go_down();
                    w->findChild<QPushButton *>(QLatin1String(kAskYesNoYesName))->click();
                })
            .then(box_named(kNoteMessageBoxName), read_box(&title, &text));
        select_rows(page, { 0, 1, 2 });
        page.delete_button()->click();
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(title, QStringLiteral("Ошибка"));
        QCOMPARE(text, QStringLiteral("Не удалось удалить заметки. Попробуйте ещё раз."));
        // Compared before come_back(), so a refresh that failed and emptied the table would be
        // caught here.
        QCOMPARE(shown(page), before);
        outage.come_back();
        QCOMPARE(ws.stored().size(), 3);
    }

    // One of three deletions refused: the other two go and the user reads
    // which part failed.
    void partlyFailedDelete_data() { test::add_dialect_rows(); }
    void partlyFailedDelete()
    {
        WORKSPACE(ws);
        ws.add(kMarch5, QStringLiteral("а"));
        ws.add(kMarch6, QStringLiteral("б"));
        ws.add(kMarch7, QStringLiteral("в"));
        // The refused note is the middle one of the three. That 7 March goes as well shows that
        // one failure neither stops the deletions after it nor undoes the one before.
        ws.refuse_deletes_of(QStringLiteral("б"));
        NotesListPage page(ws.store);

        QString title, text;
        ModalScript script;
        script.then(box_named(kAskYesNoBoxName), click(kAskYesNoYesName))
            .then(box_named(kNoteMessageBoxName), read_box(&title, &text));
        select_rows(page, { 0, 1, 2 });
        page.delete_button()->click();
        VY_WAIT_FOR_SCRIPT(script);
        // One refused out of three gives "1 из 3". The refused note stays both in the store and in
        // the table.
        QCOMPARE(text, QStringLiteral("Не удалось удалить заметки: 1 из 3, остальные удалены. Попробуйте ещё раз."));
        QCOMPARE(as_rows(ws.stored()), QStringList({ QStringLiteral("2024-03-06|б") }));
        QCOMPARE(shown(page), QStringList({ QStringLiteral("2024-03-06|б") }));
    }

    // A right click on a row selects it and offers "Редактировать" and
    // "Удалить"; below the last row nothing opens.
    void contextMenu()
    {
        Workspace ws(QStringLiteral("sqlite"), m_dir.path());
        ws.add(kMarch5, QStringLiteral("первая"));
        ws.add(kMarch6, QStringLiteral("вторая"));
        NotesListPage page(ws.store);
        page.resize(800, 400);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTableView *table = page.table();

        QStringList menus;
        QTimer closer;
        // An open menu may hold up the test until it closes, so a timer looks for one every 10 ms,
        // notes its entries and closes it. The timer must be running before the first menu is
        // asked for.
        QObject::connect(&closer, &QTimer::timeout, [&menus] {
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                QStringList texts;
                for (QAction *action : menu->actions())
                    texts << action->text();
                menus << texts.join(QLatin1Char(','));
                menu->close();
            }
        });
        closer.start(10);

        // The point lies 30 pixels under the bottom edge of the second and last row. The check
        // after it makes sure that no row is there, whatever the row height.
        const QPoint below(20, table->rowViewportPosition(1) + table->rowHeight(1) + 30);
        QVERIFY(!table->indexAt(below).isValid());
        Q_EMIT table->customContextMenuRequested(below);
        // 100 ms is about ten ticks of the 10 ms timer, long enough for it to have recorded a menu
        // if one had opened.
        QTest::qWait(100);
        QCOMPARE(menus, QStringList());

        const QPoint on_second = table->visualRect(table->model()->index(1, 1)).center();
        // The signal is emitted directly, with no mouse press, so the view has no chance to select
        // the row by itself. The selection checked below must come from the page's own handling of
        // the request.
        Q_EMIT table->customContextMenuRequested(on_second);
        QTRY_COMPARE(menus, QStringList({ QStringLiteral("Редактировать,Удалить") }));
        QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(table->selectionModel()->selectedRows().first().row(), 1);
    }

    // "Назад" and "×" call the way back set on the page, else the parent's;
    // with neither they do nothing.
    void backButtons_data()
    {
        QTest::addColumn<bool>("own");
        QTest::addColumn<bool>("parent_has");
        QTest::addColumn<int>("own_calls");
        QTest::addColumn<int>("parent_calls");
        // Each test run clicks both buttons once, so the way back that is chosen is called twice
        // and the other not at all.
        QTest::newRow("neither") << false << false << 0 << 0;
        QTest::newRow("own only") << true << false << 2 << 0;
        QTest::newRow("parent only") << false << true << 0 << 2;
        QTest::newRow("own wins") << true << true << 2 << 0;
    }
    void backButtons()
    {
        QFETCH(bool, own);
        QFETCH(bool, parent_has);
        QFETCH(int, own_calls);
        QFETCH(int, parent_calls);
        int own_count = 0;
        int parent_count = 0;
        BackHost host;
        if (parent_has)
            host.back = [&parent_count] { ++parent_count; };
        // The host owns the page and deletes it at the end of the test. The counters are declared
        // before the host, so they outlive the functions that count into them.
        auto *page = new NotesListPage(nullptr, &host);
        if (own)
            page->set_on_notes_back([&own_count] { ++own_count; });
        page->back_button()->click();
        page->close_button()->click();
        QCOMPARE(own_count, own_calls);
        QCOMPARE(parent_count, parent_calls);
    }

    // Under a window whose calendar page has a month view, deletions go
    // through it with the dates concerned, and every change tells it to read
    // all notes again; a month view without the note members is repainted.
    void monthViewFollows()
    {
        Workspace ws(QStringLiteral("sqlite"), m_dir.path());
        ws.add(kMarch5, QStringLiteral("пятое"));
        ws.add(kMarch6, QStringLiteral("шестое"));
        ws.add(kMarch7, QStringLiteral("седьмое"));
        test::FakeHostWindow window;
        FakeCalendarPage calendar;
        FakeMonthView month(ws.store);
        calendar.view = &month;
        window.calendar = &calendar;
        auto *page = new NotesListPage(ws.store, &window);
        window.resize(800, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        test::BoxAnswerer boxes;
        boxes.answers = { true };
        // Rows 0 and 2 are 5 and 7 March. The month view hears of this twice: first with just
        // those two dates, then with no dates, meaning all notes.
        select_rows(*page, { 0, 2 });
        page->delete_button()->click();
        QCOMPARE(month.notes_changed.size(), 2);
        QCOMPARE(month.notes_changed.at(0), std::optional<QSet<QDate>>(QSet<QDate>({ kMarch5, kMarch7 })));
        QCOMPARE(month.notes_changed.at(1), std::nullopt);
        QCOMPARE(as_rows(ws.stored()), QStringList({ QStringLiteral("2024-03-06|шестое") }));

        ModalScript script;
        script.then(is_note_dialog, type_and_save(QStringLiteral("изменено")));
        double_click_row(*page, 0);
        VY_WAIT_FOR_SCRIPT(script);
        // The edit adds one message only, the one without dates, making three in all. The single
        // note left is that of 6 March, now in row 0.
        QCOMPARE(month.notes_changed.size(), 3);
        QCOMPARE(month.notes_changed.at(2), std::nullopt);

        // A calendar page whose month view offers only the repaint.
        struct PlainMonth : MonthView {
            // This type implements MonthView alone, without NoteFlowHost, so the page finds no
            // note members to call and has to delete through its own store.
            int highlights = 0, more = 0;
            void set_projects(const ProjectDateMap &, const ProjectDateMap &, const ProjectDateMap &) override { }
            void set_tender_dates(const ProjectDateMap &, const ProjectDateMap &, const ProjectDateMap &) override { }
            void set_notes(const NoteDateMap &) override { }
            void update_more_buttons() override { ++more; }
            void refresh_highlights() override { ++highlights; }
        } plain;
        // The view is exchanged under an existing page, so the page must look the month view up
        // when it acts. The last check confirms this: the first month view hears nothing more and
        // stays at three messages.
        calendar.view = &plain;
        boxes.answers = { true };
        select_rows(*page, { 0 });
        page->delete_button()->click();
        QCOMPARE(ws.stored().size(), 0);
        QCOMPARE(plain.highlights, 1);
        QCOMPARE(plain.more, 1);
        QCOMPARE(month.notes_changed.size(), 3);
    }

    // A 10,000-character note shows cut on one line within its column, with
    // the whole text in the editor, and survives an unchanged save whole.
    void longNote()
    {
        Workspace ws(QStringLiteral("sqlite"), m_dir.path());
        QString long_text;
        // The words grow with the number: 10 of 7 characters, 90 of 8, 900 of 9, then 111 of 10,
        // which is exactly 10,000. The last character is a space, and trimming it leaves 9,999, so
        // the comparisons do not depend on a blank at the end.
        for (int i = 0; long_text.size() < 10'000; ++i)
            long_text += QStringLiteral("слово%1 ").arg(i);
        long_text = long_text.left(10'000).trimmed();
        ws.add(kMarch5, long_text);
        NotesListPage page(ws.store);
        page.resize(900, 400);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(page.table()->columnWidth(1) <= 640);
        // A row of the default height shows that the long text did not wrap and stretch it.
        QCOMPARE(page.table()->rowHeight(0), page.table()->verticalHeader()->defaultSectionSize());

        QString editor_text;
        ModalScript script;
        script.then(is_note_dialog, [&editor_text](QWidget *w) {
            editor_text = w->findChild<QPlainTextEdit *>(kNoteTextName)->toPlainText();
            w->findChild<QPushButton *>(kNoteSaveName)->click();
        });
        double_click_row(page, 0);
        VY_WAIT_FOR_SCRIPT(script);
        QCOMPARE(editor_text, long_text);
        QCOMPARE(ws.stored(), QList<Note>({ { kMarch5, long_text } }));
    }

    // A read that fails keeps the rows on screen rather than showing an empty list.
    void failedReadKeepsRows()
    {
        Workspace ws(QStringLiteral("sqlite"), m_dir.path());
        ws.add(kMarch5, QStringLiteral("видна"));
        NotesListPage page(ws.store);
        // The page has already been filled. Dropping the cache forces reload() to go to the
        // database, where otherwise a remembered answer could hide the outage.
        ws.store->_invalidate_notes_cache();
        test::DatabaseOutage outage(ws.database().engine());
        outage.go_down();
        page.reload();
        QCOMPARE(shown(page), QStringList({ QStringLiteral("2024-03-05|видна") }));
    }
};

// Creates the application object and runs the private slots as tests. The moc file has to be
// included after it because the Q_OBJECT class is declared in this source file, not in a header.
QTEST_MAIN(TestNotesListPage)
#include "tst_notes_list_page.moc"
