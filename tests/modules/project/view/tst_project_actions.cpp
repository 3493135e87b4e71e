// The project actions and the project context menu, on a window with a real
// local workspace: the menu's entries, deletions with their questions, status
// changes and the refresh of the window's pages, the tender folder checks,
// renaming the short label, the failures a user must see, and the file-name
// helpers.

#include "app/app_context_base.h"
#include "app/app_context_local.h"
#include "storage/engine.h"
#include "storage/meta.h"
#include "app/local_db_context.h"
#include "modules/core/local_settings.h"
#include "platform/paths.h"
#include "backend_stub.h"
#include "fake_secret_store.h"
#include "log_capture.h"
#include "modules/ui/ui.h"
#include "modules/contracts/contracts_model.h"
#include "modules/core/auth_manager.h"
#include "modules/core/task_pool.h"
#include "modules/project/view/create_project_dialog.h"
#include "modules/project/view/project_actions.h"
#include "modules/project/project_folders.h"
#include "modules/project/project_labels.h"
#include "modules/project/project_model.h"
#include "modules/project/view/project_rename_dialog.h"
#include "modules/project/project_status_service.h"
#include "modules/project/project_statuses.h"
#include "session_test_support.h"
#include "test_support.h"
#include "modules/ui/host_window.h"
#include "modules/ui/page_interfaces.h"
#include "workspace_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unistd.h>

using namespace vy;
namespace pa = vy::project_actions;

namespace {

// The account that initTestCase registers on the backend stub and set_signed_in logs in with.
// statusChanges also expects this address back as the actor of some changes made while signed in.
const QString kEmail = QStringLiteral("anna@example.ru");
const QString kPassword = QStringLiteral("Secret-Pass-1");
// The key under which renameCompactLabel seeds a customer alias and reads it back. The row that
// leaves it off the project checks that nothing is stored under it then.
const QString kInn = QStringLiteral("7701234567");

// A page that counts what the refresh asks of it.
struct Counts {
    int loads = 0;
    int reloads = 0;
    int tasks = 0;
    int highlights = 0;
    int more_buttons = 0;
};

// A month view that draws nothing and only counts two of the calls a refresh makes. It writes into
// counters owned by its page, so those must live at least as long as the view.
class CountingMonthView : public MonthView {
public:
    explicit CountingMonthView(Counts &counts)
        : m_counts(counts)
    {
    }
    void set_projects(const ProjectDateMap &, const ProjectDateMap &, const ProjectDateMap &) override { }
    void set_tender_dates(const ProjectDateMap &, const ProjectDateMap &, const ProjectDateMap &) override { }
    void set_notes(const NoteDateMap &) override { }
    void update_more_buttons() override { ++m_counts.more_buttons; }
    void refresh_highlights() override { ++m_counts.highlights; }

private:
    Counts &m_counts;
};

// The host hands its pages out as plain QWidget pointers, so the interface bases are what a caller
// can cast to. This page carries two of them, and statusChanges checks that a refresh uses both:
// load_projects on the page and two calls on its month view.
class CalendarPage : public QWidget, public ProjectsLoader, public CalendarPageView {
public:
    using QWidget::QWidget;
    // Declared before the view, which keeps a reference to it: members are built in this order and
    // destroyed in the reverse one.
    Counts counts;
    CountingMonthView view { counts };
    void load_projects() override { ++counts.loads; }
    MonthView *month_view() override { return &view; }
    void populate_project_list(const ProjectList &) override { }
    void clear_cached_data() override { }
    void set_auto_reload_suspended(bool) override { }
    void on_database_changed(const db::SessionFactory &) override { }
};

class ListPage : public QWidget, public ProjectsLoader {
public:
    using QWidget::QWidget;
    Counts counts;
    // Set by failingPageDoesNotStopTheRefresh to make this page break in the middle of a refresh.
    bool throws = false;
    void load_projects() override
    {
        // Counted before the throw, so a load that fails still shows as 1.
        ++counts.loads;
        if (throws)
            throw std::runtime_error("list broke");
    }
};

class ReloadPage : public QWidget, public Reloadable {
public:
    using QWidget::QWidget;
    Counts counts;
    void reload() override { ++counts.reloads; }
};

class TasksPage : public QWidget, public TasksRefreshable {
public:
    using QWidget::QWidget;
    Counts counts;
    void refresh_tasks() override { ++counts.tasks; }
};

// The main window as the actions see it.
class TestHost : public QMainWindow, public HostWindow {
public:
    // Builds the five pages under one stacked widget, which owns them through Qt's parent links;
    // the raw pointers below never need a delete. The context is borrowed and has to outlive the
    // window.
    explicit TestHost(AppContextBase *context)
        : m_context(context)
    {
        auto *stack = new QStackedWidget(this);
        setCentralWidget(stack);
        calendar = new CalendarPage(stack);
        list = new ListPage(stack);
        archive = new ReloadPage(stack);
        contracts = new ReloadPage(stack);
        tasks = new TasksPage(stack);
        // The casts give the braced list one element type; the page classes have no common type
        // that could be deduced from it.
        for (QWidget *page : { static_cast<QWidget *>(calendar), static_cast<QWidget *>(list),
                 static_cast<QWidget *>(archive), static_cast<QWidget *>(contracts), static_cast<QWidget *>(tasks) })
            stack->addWidget(page);
        // What the tasks page hands to the actions: a widget of no kind.
        plain = new QWidget(tasks);
    }

    AppContextBase *context() const override { return m_context; }
    QWidget *calendar_widget() const override { return calendar; }
    QWidget *project_list_widget() const override { return list; }
    QWidget *archive_list_widget() const override { return archive; }
    QWidget *contracts_widget() const override { return contracts; }
    QWidget *_tasks_page() const override { return tasks; }
    void show_notes_page() override { }
    // The qualified call matters: HostWindow declares this function too, so an unqualified call
    // would land in this override again and never end.
    QStatusBar *statusBar() const override { return QMainWindow::statusBar(); }

    // Every page's counts, in window order.
    QList<Counts> counts() const
    {
        // Returns copies, so a list taken once does not follow later calls. The tests index it: 0
        // is the calendar, 1 the project list, 2 the archive, 3 the contracts and 4 the tasks
        // page.
        return { calendar->counts, list->counts, archive->counts, contracts->counts, tasks->counts };
    }

    CalendarPage *calendar;
    ListPage *list;
    ReloadPage *archive;
    ReloadPage *contracts;
    TasksPage *tasks;
    // Child of the tasks page and neither a HostWindow nor a page interface. An action given this
    // widget has to climb its parents to reach the window and the context.
    QWidget *plain;

private:
    AppContextBase *m_context;
};

// A context on a database without the program's tables: every write of its
// store fails (and is logged).
class BrokenContext : public AppContextBase {
public:
    // Opens an engine on the given file and creates no tables in it, then hands the same session
    // factory to the base's fields and to the project model. Actions thus find a complete-looking
    // context, and the failure comes from the database itself, at the first statement.
    explicit BrokenContext(const QString &file)
        : AppContextBase("BrokenContext")
        , m_engine(db::Engine::sqlite(file))
    {
        const db::SessionFactory factory(m_engine);
        workspace_session_factory = factory;
        db = factory;
        projects = std::make_shared<ProjectModel>(factory);
    }
    // The body runs before the members and the base are destroyed, so the engine is still there to
    // be disposed of.
    ~BrokenContext() override { m_engine->dispose(); }
    void shutdown() override { }

private:
    void _on_database_changed(const QString &, const QString &) override { }
    db::EnginePtr m_engine;
};

// What a modal window showed.
struct Seen {
    QString title;
    // Filled for message boxes alone, like the details below; a form leaves both empty and is told
    // apart by its title.
    QString text;
    QString details;
};

using Answer = std::function<void(QWidget *)>;

// Presses the named button, or closes the window when it has no such button. The fallback matters
// because the caller sits in the window's modal loop: a window left open would hang the test
// instead of failing it.
void click(QWidget *modal, const char *button)
{
    if (auto *b = modal->findChild<QPushButton *>(QString::fromLatin1(button)))
        b->click();
    else
        modal->close();
}
const Answer yes = [](QWidget *m) { click(m, kAskYesNoYesName); };
const Answer no = [](QWidget *m) { click(m, kAskYesNoNoName); };
// Also what Answerer uses once its list of answers has run out.
const Answer dismiss = [](QWidget *m) { m->close(); };

// "y" and "n" for each question in turn.
QList<Answer> replies(const QString &letters)
{
    // Any letter other than "y" counts as no. "yn" gives two answers, yes to the first question
    // and no to the second.
    QList<Answer> out;
    for (const QChar c : letters)
        out << (c == QLatin1Char('y') ? yes : no);
    return out;
}

// Answers the modal windows that come up, in turn, with the given answers
// (then by closing them), and records each.
class Answerer {
public:
    // Has to be created before the action under test. A modal window blocks its caller in a nested
    // event loop, and this timer, firing inside that loop, is the only thing there to answer it.
    explicit Answerer(QList<Answer> answers = {})
        : m_answers(std::move(answers))
    {
        m_timer.setInterval(10);
        // The lambda keeps a pointer to this object. That holds because the timer is a member, so
        // the connection ends with the object, and because a QTimer member makes the class
        // impossible to copy or move.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }
    const QList<Seen> &seen() const { return m_seen; }
    // The titles in order of appearance, which lets a test check in one comparison which windows
    // came up, how many and in what sequence.
    QStringList titles() const
    {
        QStringList t;
        for (const Seen &s : m_seen)
            t << s.title;
        return t;
    }

private:
    // Runs every 10 ms and deals with at most one window per tick. A window counts once, however
    // many ticks it stays open, so the size of seen() is the number of distinct modal windows.
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        // A window may still be the active one on a later tick, while it closes or while its
        // answer is running events of its own. Without this check it would be recorded twice and
        // use up the answer meant for the next window. The QPointer turns null when a window is
        // destroyed, so a new window at the same address is not taken for the old one.
        for (const QPointer<QWidget> &h : m_handled)
            if (h == modal)
                return;
        // Marked before the answer runs, because the answer can spin the event loop and bring
        // poll() back in.
        m_handled << modal;
        Seen s { modal->windowTitle(), {}, {} };
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            s.text = box->text();
            s.details = box->detailedText();
        }
        // Read and stored before the answer, which may close or even destroy the window.
        m_seen << s;
        // Taken off the list before it is called, so a second window that opens during the answer
        // gets the next one.
        const Answer answer = m_answers.isEmpty() ? dismiss : m_answers.takeFirst();
        answer(modal);
    }

    QList<Answer> m_answers;
    QList<Seen> m_seen;
    QList<QPointer<QWidget>> m_handled;
    // Declared last and so destroyed first, before the lists that its callback uses.
    QTimer m_timer;
};

// Receives the folders the desktop shell is asked to open.
class UrlSink : public QObject {
    Q_OBJECT
public:
    // Stays empty when the action opened nothing, which is what the failing cases check.
    QList<QUrl> opened;
public Q_SLOTS:
    // Has to be a slot, because QDesktopServices::setUrlHandler finds its target by name, here
    // "open_url". With the handler set, the URL lands in the list and no file manager starts.
    void open_url(const QUrl &url) { opened << url; }
};

// One line per entry: "|" a separator, "-" before a disabled entry, a
// submenu as its title with its entries in braces (the status submenu as
// "Статус{…}", checked on its own).
QString describe(QMenu *menu)
{
    // Works through the menu in display order and calls itself for submenus. A navigation submenu
    // whose two entries are disabled becomes "Навигация{-Перейти к дате проекта;-Перейти к дате
    // окончания контракта}". The enabled state of a submenu itself is not shown, only that of its
    // entries.
    QStringList out;
    for (QAction *a : menu->actions()) {
        if (a->isSeparator())
            out << QStringLiteral("|");
        else if (a->menu() && a->text() == QStringLiteral("Статус"))
            out << QStringLiteral("Статус{…}");
        else if (a->menu())
            out << a->text() + QLatin1Char('{') + describe(a->menu()) + QLatin1Char('}');
        else
            out << (a->isEnabled() ? QString() : QStringLiteral("-")) + a->text();
    }
    return out.join(QLatin1Char(';'));
}

// Searches depth first in display order. The title of a submenu is compared before its entries, so
// asking for "Статус" yields the action that carries the submenu, while a status label is found
// inside it. The result is null when nothing matches, and the callers use it unchecked, so they
// should ask only for entries the menu is bound to have.
QAction *entry(QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == text)
            return a;
        if (a->menu())
            if (QAction *inner = entry(a->menu(), text))
                return inner;
    }
    return nullptr;
}

// Finds the non-modal warnings as descendants of the window, by object name. Answerer does not see
// these, since it looks at the active modal window only.
QList<QMessageBox *> warnings(QWidget *host)
{
    return host->findChildren<QMessageBox *>(QStringLiteral("nonBlockingWarning"));
}

} // namespace

// One workspace serves the whole run, while the window is new for each data row. Projects pile up
// across tests, so a test must look at the ids it made itself and never at totals in the store.
class TestProjectActions : public QObject {
    Q_OBJECT

    test::Sandbox m_sandbox;
    // The three guards are members, so they take effect before initTestCase runs and last until
    // the test object is destroyed.
    test::EnvGuard m_dadata { "DADATA_TOKEN", std::nullopt };
    test::EnvGuard m_allowLocal { "VY_ALLOW_LOCAL_BACKEND", QByteArray("1") };
    test::EnvGuard m_buildMode { "VY_ENV", std::nullopt };
    stub::BackendStub m_stub;
    std::unique_ptr<ScopedSecretStore> m_secrets;
    std::unique_ptr<AppContextLocal> m_context;
    std::unique_ptr<TestHost> m_host;
    // Never reset. It keeps purchase numbers distinct in the shared workspace and database file
    // names distinct in the sandbox.
    int m_serial = 0;

    // Goes through the context on each call rather than keeping a reference, because the tests
    // that switch the database read both the old and the new file through it.
    ProjectModel &store() { return *m_context->projects; }

    // The settings key of a project's remembered folder in this workspace.
    QString folder_key(const Project &p)
    {
        // Combines the GUID of the database with the project's id. Ids repeat between workspace
        // files, so the id alone could not tell two projects apart.
        return workspace_folder_key(read_db_guid(store().session_factory()).value_or(QString()), QString::number(p.id));
    }

    // Creates a stored project with full default data; entries in fields replace the defaults or
    // add to them. Every project gets a start date this way, which matters for the navigation
    // entries of the menu.
    Project new_project(QVariantMap fields = {})
    {
        // The serial is padded to five digits, so the first project gets 0373200000125000001, 19
        // digits in all.
        const QString number = QStringLiteral("03732000001250%1").arg(++m_serial, 5, 10, QLatin1Char('0'));
        QVariantMap data { { QStringLiteral("number"), number },
            { QStringLiteral("name"), QStringLiteral("Поставка медицинских изделий") },
            { QStringLiteral("tender_type"), QStringLiteral("Электронный аукцион") },
            { QStringLiteral("city"), QStringLiteral("Москва") },
            { QStringLiteral("customer_name"), QStringLiteral("ГБУЗ «Городская поликлиника № 1»") },
            { QStringLiteral("start_date"), QDate(2025, 3, 3) } };
        for (auto it = fields.cbegin(); it != fields.cend(); ++it)
            data.insert(it.key(), it.value());
        std::optional<Project> p = store().create_project(data);
        // QVERIFY returns without a value and so cannot be used in a function that returns a
        // project; qFatal ends the run instead of letting later checks work on nothing.
        if (!p)
            qFatal("project not created");
        // A requested status goes through set_status after creation, as a real change would. This
        // leaves a status event with its actor in the project's history, which the "won while
        // archived" row of statusChanges relies on.
        if (fields.contains(QStringLiteral("status")))
            p = store().set_status(p->id, fields.value(QStringLiteral("status")).toString());
        return *p;
    }

    // Links a new contract to the project and returns its id. An empty number is accepted, which
    // contractWithoutNumberListedById needs. Failure ends the run, as in new_project.
    qint64 add_contract(const Project &p, const QString &number)
    {
        const std::optional<Contract> c = m_context->contracts->create_contract(
            { { QStringLiteral("project_id"), p.id }, { QStringLiteral("contract_number"), number } });
        if (!c)
            qFatal("contract not created");
        return c->id;
    }

    static bool idle() { return vy::test::pool_idle(); }

    // Brings the shared auth manager to the wanted state and reports whether it got there; it does
    // nothing when the state already fits. Both directions also require the task pool to be idle,
    // so that no background work of the login or logout runs into the next step.
    bool set_signed_in(bool wanted)
    {
        AuthManager &auth = get_auth_manager();
        if (auth.is_authenticated() == wanted)
            return true;
        if (!wanted) {
            auth.logout();
            return idle() && !auth.is_authenticated();
        }
        // The spy is created before the login starts, so the signal cannot slip by. The wait
        // allows 20 seconds.
        QSignalSpy info(&auth, &AuthManager::account_info_changed);
        auth.async_login(kEmail, kPassword);
        return info.wait(20000) && idle() && auth.auth_state() == AuthState::AUTHORIZED;
    }

    // The actor of the project's latest status change; nothing without one.
    std::optional<QString> last_actor(qint64 id)
    {
        // Stops at the first status event it meets, which is the latest one only as long as
        // get_project_events lists the newest first.
        db::Session s = m_context->workspace_session_factory->open();
        for (const ProjectEvent &e : get_project_events(s, id))
            if (e.event_type == event_types::STATUS_CHANGED)
                return event_meta_map(e.meta).value(QStringLiteral("actor")).toString();
        return std::nullopt;
    }

    // Builds the menu on the plain widget on purpose: the entries then have to find the window and
    // its context through the widget's parents.
    std::unique_ptr<QMenu> menu_for(const QList<Project> &projects)
    {
        return build_project_context_menu(m_host->plain, projects);
    }

private Q_SLOTS:
    // The order matters. The data directory is set before the config path is asked for, the stub
    // is started before its URL goes into the config, and the fake secret store is in place before
    // the context is built.
    void initTestCase()
    {
        set_data_directory(m_sandbox.file(QStringLiteral("data")));
        m_stub.start();
        test::write_file(
            get_config_path(), nlohmann::ordered_json { { "base_url", m_stub.base_url() } }.dump().c_str());
        m_secrets = std::make_unique<ScopedSecretStore>(std::make_shared<test::FakeSecretStore>());
        m_stub.add_user(kEmail.toStdString(), kPassword.toStdString(), "Анна");
        m_context = std::make_unique<AppContextLocal>();
        QVERIFY(m_context->projects && m_context->contracts);
    }

    // QtTest calls this before each data row, so the page counters start at zero in every row.
    void init() { m_host = std::make_unique<TestHost>(m_context.get()); }

    // The window goes first, while the context it points to is still there. The sign-in, developer
    // mode and tender folder are global and would otherwise carry over into the next row.
    void cleanup()
    {
        m_host.reset();
        QVERIFY(set_signed_in(false));
        set_developer_mode(false);
        set_tender_root_dir(std::nullopt);
    }

    void cleanupTestCase()
    {
        // Reverse order of creation: the context goes before the secret store that was put in
        // place for it.
        m_context.reset();
        m_secrets.reset();
    }

    void menuEntries_data()
    {
        QTest::addColumn<QString>("selection");
        QTest::addColumn<bool>("developer");
        QTest::addColumn<bool>("signed_in");
        QTest::addColumn<bool>("extras"); // the viewer entry and the navigation callbacks
        QTest::addColumn<QString>("expected");
        // The navigation submenu as it looks when neither entry can work, either because no
        // callbacks were passed or because the project has no dates.
        const QString nav_off
            = QStringLiteral("Навигация{-Перейти к дате проекта;-Перейти к дате окончания контракта}");
        // Starts with a semicolon because it is appended to the entries before it.
        const QString tail = QStringLiteral(";Статус{…};Перевести в архив;|;Удалить");
        QTest::newRow("one, signed out")
            << "one" << false << false << false
            << "Открыть;Открыть папку проекта;-Скачать закупочную документацию;Редактировать;Переименовать;"
               "История изменений;"
                + nav_off + tail;
        // The developer entry for the XML is absent from the other rows altogether, while the
        // documentation download is shown there but disabled.
        QTest::newRow("one, signed in, developer")
            << "one" << true << true << false
            << "Открыть;Открыть папку проекта;Скачать закупочную документацию;Скачать XML (машиночитаемые данные);"
               "Редактировать;Переименовать;История изменений;"
                + nav_off + tail;
        // With two projects selected, renaming and history are disabled, but opening and editing
        // stay enabled and act on the first one.
        QTest::newRow("two")
            << "two" << false << false << false
            << "Открыть;Открыть папку проекта;-Скачать закупочную документацию;Редактировать;-Переименовать;"
               "-История изменений;"
                + nav_off + tail;
        // Archiving is disabled here because no selected project is left to archive. In the next
        // row one active project among the two is enough to keep it enabled.
        QTest::newRow("both archived")
            << "two archived" << false << false << false
            << "Открыть;Открыть папку проекта;-Скачать закупочную документацию;Редактировать;-Переименовать;"
               "-История изменений;"
                + nav_off + ";Статус{…};-Перевести в архив;|;Удалить";
        QTest::newRow("one of two archived")
            << "archived and active" << false << false << false
            << "Открыть;Открыть папку проекта;-Скачать закупочную документацию;Редактировать;-Переименовать;"
               "-История изменений;"
                + nav_off + tail;
        QTest::newRow("viewer and navigation")
            << "one" << false << false << true
            << "Техническое задание (ТЗ/ООЗ);|;Открыть;Открыть папку проекта;-Скачать закупочную документацию;"
               "Редактировать;Переименовать;История изменений;"
               "Навигация{Перейти к дате проекта;Перейти к дате окончания контракта}"
                + tail;
        // The callbacks are passed here as in the row above, so it is the missing dates alone that
        // disable the two navigation entries.
        QTest::newRow("navigation without dates")
            << "undated" << false << false << true
            << "Техническое задание (ТЗ/ООЗ);|;Открыть;Открыть папку проекта;-Скачать закупочную документацию;"
               "Редактировать;Переименовать;История изменений;"
                + nav_off + tail;
    }

    void menuEntries()
    {
        QFETCH(QString, selection);
        QFETCH(bool, developer);
        QFETCH(bool, signed_in);
        QFETCH(bool, extras);
        QVERIFY(set_signed_in(signed_in));
        set_developer_mode(developer);

        // Adds the contract deadline; the start date comes from new_project's defaults. With
        // callbacks passed, both navigation entries are then enabled.
        const QVariantMap dated { { QStringLiteral("contract_deadline"), QDate(2025, 12, 31) } };
        const QVariantMap archived { { QStringLiteral("status"), statuses::ARCHIVED } };
        QList<Project> projects;
        if (selection == QLatin1String("one"))
            projects = { new_project(dated) };
        else if (selection == QLatin1String("two"))
            projects = { new_project(), new_project() };
        else if (selection == QLatin1String("two archived"))
            projects = { new_project(archived), new_project(archived) };
        else if (selection == QLatin1String("archived and active"))
            projects = { new_project(archived), new_project() };
        else {
            // Built by hand because new_project always sets a start date. Only the id comes from a
            // stored project; the dates stay empty.
            Project bare;
            bare.id = new_project().id;
            bare.number = QStringLiteral("0373200000125099999");
            projects = { bare };
        }

        QList<qint64> called;
        // One recorder stands in for all three callbacks. The comparison below therefore also
        // catches a click that reaches more than one of them or reaches one twice.
        const ProjectCallback record = [&](const Project &p) { called << p.id; };
        std::unique_ptr<QMenu> menu = extras
            ? build_project_context_menu(m_host->plain, projects, true, record, record, record)
            : menu_for(projects);
        QVERIFY(menu);
        // QTEST compares with the column of that name in the current data row, which is why
        // "expected" is not fetched above.
        QTEST(describe(menu.get()), "expected");
        if (extras) {
            // The viewer entry has to hand its callback the first project of the selection.
            entry(menu.get(), QStringLiteral("Техническое задание (ТЗ/ООЗ)"))->trigger();
            QCOMPARE(called, QList<qint64>({ projects.first().id }));
        }
    }

    void emptySelectionGivesNoMenu() { QVERIFY(!menu_for({})); }

    // Entries of a selection of two act on the first project.
    void singleEntriesActOnTheFirst()
    {
        const QList<Project> projects { new_project(), new_project() };
        std::unique_ptr<QMenu> menu = menu_for(projects);
        std::optional<qint64> edited;
        // Notes which project the form was opened for, then cancels it. The id stays unset if
        // another kind of window comes up, and the comparison below fails.
        Answerer answers({ [&](QWidget *m) {
            if (auto *form = qobject_cast<CreateProjectDialog *>(m); form && form->project())
                edited = form->project()->id;
            qobject_cast<QDialog *>(m)->reject();
        } });
        entry(menu.get(), QStringLiteral("Редактировать"))->trigger();
        QCOMPARE(edited, std::optional<qint64>(projects.first().id));
        QCOMPARE(answers.seen().size(), 1); // a cancelled edit tells nothing
    }

    void statusSubmenu_data()
    {
        QTest::addColumn<QString>("tender_type");
        QTest::addColumn<QStringList>("flow");
        QTest::newRow("quotation") << QStringLiteral("Запрос котировок в электронной форме")
                                   << status_helper::QUOTATION_STATUS_FLOW();
        QTest::newRow("auction") << QStringLiteral("Электронный аукцион") << status_helper::AUCTION_STATUS_FLOW();
    }

    void statusSubmenu()
    {
        QFETCH(QString, tender_type);
        QFETCH(QStringList, flow);
        const Project p = new_project({ { QStringLiteral("tender_type"), tender_type } });
        // A new project starts at the first status of the flow that belongs to its tender type, so
        // the flow depends on the type given here.
        QCOMPARE(p.status, flow.first());
        std::unique_ptr<QMenu> menu = menu_for({ p });
        QMenu *status = entry(menu.get(), QStringLiteral("Статус"))->menu();
        QStringList labels;
        for (QAction *a : status->actions()) {
            labels << a->text();
            QVERIFY(a->isCheckable());
            // The current status is the one entry that is checked, and it is disabled, so it
            // cannot be chosen again.
            const bool current = a->text() == p.status;
            QCOMPARE(a->isChecked(), current);
            QCOMPARE(a->isEnabled(), !current);
        }
        QCOMPARE(labels, flow);

        // Index 0 is the current status and disabled; index 1 is the first entry that changes
        // anything.
        status->actions().at(1)->trigger();
        QCOMPARE(store().get_project(p.id)->status, flow.at(1));
    }

    // Deleting from the menu asks the mass question, then the contracts
    // question only for a project with contracts; "Нет" keeps everything.
    void deleteOne_data()
    {
        QTest::addColumn<bool>("with_contract");
        QTest::addColumn<QString>("answers");
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<bool>("deleted");
        const QString mass = QStringLiteral("Массовое удаление");
        const QString linked = QStringLiteral("Связанные контракты");
        QTest::newRow("no contract, yes") << false << "y" << QStringList { mass } << true;
        QTest::newRow("no contract, no") << false << "n" << QStringList { mass } << false;
        QTest::newRow("contract, yes twice") << true << "yy" << QStringList { mass, linked } << true;
        // A yes to the mass question does not commit anything yet: the no to the second question
        // keeps the project, its contract and its remembered folder.
        QTest::newRow("contract, no to it") << true << "yn" << QStringList { mass, linked } << false;
    }

    void deleteOne()
    {
        QFETCH(bool, with_contract);
        QFETCH(QString, answers);
        QFETCH(QStringList, questions);
        QFETCH(bool, deleted);
        const Project p = new_project();
        const QString key = folder_key(p);
        // Makes sure that the key really holds the id, so that the folder check at the end of this
        // test cannot pass on an empty or shared key.
        QVERIFY(key.endsWith(QLatin1Char(':') + QString::number(p.id)));
        // The folder need not exist on disk; the test is about the remembered path in the
        // settings.
        set_project_folder_path(key, m_sandbox.file(QStringLiteral("folder-of-") + QString::number(p.id)));
        if (with_contract)
            add_contract(p, QStringLiteral("К-77"));

        std::unique_ptr<QMenu> menu = menu_for({ p });
        // Set up before the trigger, which does not return until the questions are answered.
        Answerer answerer(replies(answers));
        entry(menu.get(), QStringLiteral("Удалить"))->trigger();

        QCOMPARE(answerer.titles(), questions);
        QCOMPARE(
            answerer.seen().first().text, QStringLiteral("Удалить выбранные проекты (1)? Это действие необратимо."));
        if (with_contract)
            QCOMPARE(answerer.seen().at(1).text,
                QStringLiteral(
                    "Найдено связанных контрактов: 1\nНомера:\nК-77\n\nУдалить проект и связанные контракты?"));
        QCOMPARE(store().get_project(p.id).has_value(), !deleted);
        // Empty in two cases: the deletion took the contracts along, or there were none from the
        // start.
        QCOMPARE(m_context->contracts->get_contracts_by_project_id(p.id).isEmpty(), deleted || !with_contract);
        // A later project with the same id must not find this one's folder.
        QCOMPARE(get_project_folder_path(key).has_value(), !deleted);
    }

    void secondWithContractRefusedDeletesNeither()
    {
        const Project first = new_project();
        const Project second = new_project();
        add_contract(second, QStringLiteral("К-2"));
        std::unique_ptr<QMenu> menu = menu_for({ first, second });
        // Yes to the mass question, no to the contracts. The first project has no contracts and
        // still has to survive, so the contracts of the whole selection must be asked about before
        // the first deletion.
        Answerer answerer({ yes, no });
        entry(menu.get(), QStringLiteral("Удалить"))->trigger();
        QCOMPARE(answerer.titles(),
            QStringList({ QStringLiteral("Массовое удаление"), QStringLiteral("Связанные контракты") }));
        QVERIFY(answerer.seen().first().text.startsWith(QStringLiteral("Удалить выбранные проекты (2)?")));
        QVERIFY(store().get_project(first.id));
        QVERIFY(store().get_project(second.id));
    }

    void contractWithoutNumberListedById()
    {
        const Project p = new_project();
        const qint64 id = add_contract(p, QStringLiteral(""));
        Answerer answerer({ no });
        QVERIFY(!pa::confirm_contracts_removal(m_host->plain, p));
        QCOMPARE(answerer.seen().size(), 1);
        // The blank line after the id closes the list of numbers, so a longer id that merely
        // begins with the same digits would not match.
        QVERIFY(answerer.seen().first().text.contains(QStringLiteral("Номера:\n#") + QString::number(id) + "\n\n"));
        // No project id, no question.
        QVERIFY(pa::confirm_contracts_removal(m_host->plain, Project {}));
        // Still 1 from the first call; the default-made project was let through without a window.
        QCOMPARE(answerer.seen().size(), 1);
    }

    // Each change reaches the store with its actor and refreshes every page
    // of the window once, although the widget handed in has no context.
    void statusChanges_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("signed_in");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("actor"); // empty: no status event
        QTest::addColumn<int>("refreshes");
        QTest::newRow("archive, yes") << "archive yes" << true << statuses::ARCHIVED << "local" << 1;
        // The empty actor also shows that creating a project records no status event by itself.
        QTest::newRow("archive, no") << "archive no" << false << statuses::NEW << "" << 0;
        // The actor is "local" although the user is signed in, as in the "archive, yes" row. The
        // account's address is expected only from set_status and from the menu's archive entry.
        QTest::newRow("won") << "mark_won" << true << statuses::WON_SIGNING << "local" << 1;
        // mark_won leaves an archived project alone, hence no refresh. The "local" actor belongs
        // to the change that new_project made to set the status up.
        QTest::newRow("won while archived") << "mark_won archived" << false << statuses::ARCHIVED << "local" << 0;
        QTest::newRow("status, signed out") << "set_status" << false << statuses::PREPARING_AUCTION << "local" << 1;
        QTest::newRow("status, signed in") << "set_status" << true << statuses::PREPARING_AUCTION << kEmail << 1;
        // Two projects are archived and the pages are expected to refresh twice, once per project.
        // No question is asked on this path, unlike in pa::archive.
        QTest::newRow("menu archive of two") << "menu archive" << true << statuses::ARCHIVED << kEmail << 2;
    }

    void statusChanges()
    {
        QFETCH(QString, action);
        QFETCH(bool, signed_in);
        QFETCH(QString, status);
        QFETCH(QString, actor);
        QFETCH(int, refreshes);
        QVERIFY(set_signed_in(signed_in));
        QWidget *widget = m_host->plain;
        // Guards the premise of the test: if the widget were itself the window, finding the host
        // through its parents would not be tested.
        QVERIFY(!dynamic_cast<HostWindow *>(widget));

        const bool archived_first = action == QLatin1String("mark_won archived");
        const Project p = new_project(
            archived_first ? QVariantMap { { QStringLiteral("status"), statuses::ARCHIVED } } : QVariantMap {});
        const Project other = new_project();
        // Actions that ask nothing get a yes as well. Should one start to ask, it would go
        // through, and the check for an empty list of windows below would fail.
        Answerer answerer({ action == QLatin1String("archive no") ? no : yes });
        if (action.startsWith(QLatin1String("archive")))
            pa::archive(widget, p);
        else if (action.startsWith(QLatin1String("mark_won")))
            pa::mark_won(widget, p);
        else if (action == QLatin1String("set_status"))
            pa::set_status(widget, p, statuses::PREPARING_AUCTION);
        else
            entry(menu_for({ p, other }).get(), QStringLiteral("Перевести в архив"))->trigger();

        QCOMPARE(store().get_project(p.id)->status, status);
        // No event and an event with an empty actor look the same here; the data uses the empty
        // text for "no event".
        QCOMPARE(last_actor(p.id).value_or(QString()), actor);
        if (action == QLatin1String("menu archive"))
            QCOMPARE(store().get_project(other.id)->status, statuses::ARCHIVED);
        if (action.startsWith(QLatin1String("archive"))) {
            QCOMPARE(answerer.titles(), QStringList { QStringLiteral("Подтверждение") });
            QCOMPARE(answerer.seen().first().text,
                QStringLiteral(
                    "Перевести проект в архив? Он исчезнет из календаря и списка задач, но сохранится в базе."));
        } else {
            QVERIFY(answerer.seen().isEmpty());
        }

        const QList<Counts> c = m_host->counts();
        // Seven counters over the five pages, the calendar giving three of them. QList<int>(7,
        // refreshes) is seven copies of the expected number, so a page that is skipped or
        // refreshed twice shows up at once.
        QCOMPARE(QList<int>({ c[0].loads, c[0].highlights, c[0].more_buttons, c[1].loads, c[2].reloads, c[3].reloads,
                     c[4].tasks }),
            QList<int>(7, refreshes));
    }

    void failingPageDoesNotStopTheRefresh()
    {
        // The list comes second in window order, so the archive, contracts and tasks counters show
        // whether the refresh went on after the exception.
        m_host->list->throws = true;
        test::LogCapture log;
        pa::_refresh_ui(m_host->list);
        QVERIFY(log.contains(QStringLiteral("Не удалось обновить UI после операции с проектом: list broke")));
        const QList<Counts> c = m_host->counts();
        // The list shows 1 as well, because it counts a call before it throws.
        QCOMPARE(QList<int>({ c[0].loads, c[1].loads, c[2].reloads, c[3].reloads, c[4].tasks }), QList<int>(5, 1));
    }

    void withoutContextNothingReachesTheStore()
    {
        const Project p = new_project();
        // Has no parent, so there is no window to climb to and no context to find. The three
        // actions must return without touching the store; two of them are expected to log a
        // warning.
        QWidget lonely;
        test::LogCapture log;
        pa::set_status(&lonely, p, statuses::PREPARING_AUCTION);
        pa::history(&lonely, p);
        pa::mark_won(&lonely, p);
        QVERIFY(log.contains(
            spdlog::level::warn, QStringLiteral("Не удалось сменить статус проекта: отсутствует контекст")));
        QVERIFY(log.contains(
            spdlog::level::warn, QStringLiteral("Не удалось открыть историю: отсутствует контекст приложения")));
        QCOMPARE(store().get_project(p.id)->status, statuses::NEW);
    }

    void openProjectFolder_data()
    {
        QTest::addColumn<QString>("root"); // "", or a path under the sandbox
        QTest::addColumn<QString>("title"); // of the warning; empty: none
        QTest::addColumn<QString>("message");
        // Shared by the four warnings and starts with a blank, because it follows a complete
        // sentence.
        const QString advice = QStringLiteral(" Откройте Настройки → Мастер настройки.");
        QTest::newRow("not set") << ""
                                 << "Требуется настройка"
                                 << "Хранилище не настроено." + advice;
        QTest::newRow("missing") << "missing"
                                 << "Ошибка"
                                 << "Тендерная папка не найдена." + advice;
        QTest::newRow("a file") << "file.txt"
                                << "Ошибка"
                                << "Тендерная папка не найдена." + advice;
        QTest::newRow("unwritable") << "locked"
                                    << "Ошибка"
                                    << "Нет доступа к тендерной папке." + advice;
        QTest::newRow("usable") << "tenders"
                                << ""
                                << "";
    }

    void openProjectFolder()
    {
        QFETCH(QString, root);
        QFETCH(QString, title);
        QFETCH(QString, message);
        // Permissions do not stop the root user, so the locked folder would count as writable.
        if (root == QLatin1String("locked") && geteuid() == 0)
            QSKIP("root reads and writes every folder; the unprivileged run covers this row");
        // A folder per data row, named after its tag, so that files made for one row cannot change
        // the result of another.
        const QString base = m_sandbox.file(QStringLiteral("roots/") + QString::fromLatin1(QTest::currentDataTag()));
        QDir().mkpath(base);
        const QString path = QDir(base).filePath(root);
        if (root == QLatin1String("file.txt"))
            test::write_file(path, "x");
        if (root == QLatin1String("locked") || root == QLatin1String("tenders"))
            QDir().mkpath(path);
        // Readable and searchable but not writable, which sets this row apart from a missing
        // folder.
        if (root == QLatin1String("locked"))
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // The "not set" row relies on the previous cleanup(), which clears the tender folder.
        if (!root.isEmpty())
            set_tender_root_dir(path);

        UrlSink sink;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open_url");
        const Project p = new_project();
        // The menu is a temporary that lives until the end of this statement, and so through the
        // trigger. An entry found this way must not be kept for later.
        entry(menu_for({ p }).get(), QStringLiteral("Открыть папку проекта"))->trigger();
        // Taken back before the first check, because a failing check leaves the function while the
        // sink is a local object.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        // Given back before the checks for the same reason: a failing check would return and leave
        // the folder locked.
        if (root == QLatin1String("locked"))
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        const QList<QMessageBox *> shown = warnings(m_host.get());
        if (title.isEmpty()) {
            QVERIFY(shown.isEmpty());
            QCOMPARE(sink.opened.size(), 1);
            const QString folder = sink.opened.first().toLocalFile();
            // The project folder is expected directly inside the tender folder, with the
            // documentation folder already made in it.
            QCOMPARE(QFileInfo(folder).dir().absolutePath(), QFileInfo(path).absoluteFilePath());
            QVERIFY(QFileInfo(QDir(folder).filePath(QStringLiteral("Документация"))).isDir());
            return;
        }
        QVERIFY(sink.opened.isEmpty());
        QCOMPARE(shown.size(), 1);
        QMessageBox *box = shown.first();
        // The three checks describe a box that does not block: it is shown, the user can go on
        // working, and it deletes itself once closed.
        QVERIFY(box->isVisible());
        QVERIFY(!box->isModal());
        QVERIFY(box->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(box->windowTitle(), title);
        QCOMPARE(box->text(), message);
        // The box is deleted later, from the event loop. The guard turns null at that moment, and
        // QTRY_VERIFY keeps running events until it does.
        QPointer<QMessageBox> guard(box);
        box->close();
        QTRY_VERIFY(guard.isNull());
    }

    // A folder that cannot be made is reported, not thrown out of the slot.
    void folderFailureIsShown()
    {
        const QString root = m_sandbox.file(QStringLiteral("roots/failing"));
        const Project p = new_project();
        const QString folder = QDir(root).filePath(QStringLiteral("project"));
        QDir().mkpath(folder);
        // A plain file takes the name of the folder to be created, so creation fails for every
        // user, root included.
        test::write_file(QDir(folder).filePath(QStringLiteral("Документация")), "not a folder");
        set_tender_root_dir(root);
        // With the folder remembered in advance, the action goes to the prepared one, and the path
        // expected in the details is known.
        set_project_folder_path(folder_key(p), folder);

        UrlSink sink;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open_url");
        // Given no answers, it simply closes what comes up. This error is a modal box, unlike the
        // warnings in openProjectFolder.
        Answerer answerer;
        entry(menu_for({ p }).get(), QStringLiteral("Открыть папку проекта"))->trigger();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(answerer.titles(), QStringList { QStringLiteral("Ошибка") });
        // The system's English reason stays out of the sentence and goes to the details.
        QCOMPARE(answerer.seen().first().text, QStringLiteral("Не удалось создать папку проекта."));
        // The path is expected in the platform's own notation, so the separators are converted
        // before comparing.
        QVERIFY2(answerer.seen().first().details.contains(
                     QDir::toNativeSeparators(QDir(folder).filePath(QStringLiteral("Документация")))),
            qPrintable(answerer.seen().first().details));
        QVERIFY(sink.opened.isEmpty());
    }

    void renameCompactLabel_data()
    {
        QTest::addColumn<bool>("with_inn");
        QTest::addColumn<QString>("customer");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("remember");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("alias"); // afterwards; "" for none
        // The blanks around the customer are typed on purpose: both the stored name and the alias
        // are expected without them.
        QTest::newRow("remembered alias") << true << " Поликлиника № 1 "
                                          << "Медизделия" << true << true << "Поликлиника № 1";
        QTest::newRow("empty text removes the alias") << true << ""
                                                      << "" << true << true << "";
        QTest::newRow("not remembered keeps the alias") << true << "Поликлиника"
                                                        << "Шприцы" << false << true << "Старый псевдоним";
        // The box is disabled without an INN, but setChecked still ticks it. The alias must stay
        // as it was even with the tick set.
        QTest::newRow("without INN") << false << "Поликлиника"
                                     << "Шприцы" << true << true << "Старый псевдоним";
        QTest::newRow("cancelled") << true << "Поликлиника"
                                   << "Шприцы" << true << false << "Старый псевдоним";
    }

    void renameCompactLabel()
    {
        QFETCH(bool, with_inn);
        QFETCH(QString, customer);
        QFETCH(QString, subject);
        QFETCH(bool, remember);
        QFETCH(bool, accept);
        QFETCH(QString, alias);
        // Seeded in every row, because the settings outlive a row and the earlier ones change or
        // remove the alias.
        set_project_aliases_by_inn({ { kInn, QStringLiteral("Старый псевдоним") } });
        const Project p = new_project({ { QStringLiteral("inn"), with_inn ? kInn : QString() } });
        set_project_subject_display_name(p.number, QStringLiteral("Сохранённый предмет"));

        QString initial_customer, initial_subject;
        Answerer answerer({ [&](QWidget *m) {
            auto *dialog = qobject_cast<ProjectRenameDialog *>(m);
            if (!dialog) {
                m->close();
                return;
            }
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Переименовать проект"));
            QCOMPARE(dialog->size(), QSize(520, 220));
            auto *customer_edit = dialog->findChild<QLineEdit *>(QStringLiteral("renameCustomerEdit"));
            auto *subject_edit = dialog->findChild<QLineEdit *>(QStringLiteral("renameSubjectEdit"));
            auto *check = dialog->findChild<QCheckBox *>(QStringLiteral("renameRememberCheck"));
            QVERIFY(customer_edit && subject_edit && check);
            // Read before the fields are overwritten below; the checks on the starting values
            // follow after the dialog has closed.
            initial_customer = customer_edit->text();
            initial_subject = subject_edit->text();
            QCOMPARE(check->isEnabled(), with_inn);
            QCOMPARE(check->toolTip(),
                with_inn ? QString() : QStringLiteral("ИНН заказчика отсутствует, сохранить нельзя."));
            customer_edit->setText(customer);
            subject_edit->setText(subject);
            check->setChecked(remember);
            if (accept)
                dialog->accept();
            else
                dialog->reject();
        } });
        entry(menu_for({ p }).get(), QStringLiteral("Переименовать"))->trigger();
        QCOMPARE(answerer.seen().size(), 1);

        // The automatic customer part, the saved subject name.
        QCOMPARE(initial_customer, resolve_project_label_base(p, LabelOverrides {}));
        QVERIFY(!initial_customer.isEmpty());
        QCOMPARE(initial_subject, QStringLiteral("Сохранённый предмет"));

        // What the settings should hold afterwards. On a cancel there is no customer name, as none
        // was ever saved, and the subject keeps the value stored before the dialog.
        const QString stored_customer = accept ? customer.trimmed() : QString();
        const QString stored_subject = accept ? subject : QStringLiteral("Сохранённый предмет");
        QCOMPARE(get_project_display_name(p.number).value_or(QString()), stored_customer);
        QCOMPARE(get_project_subject_display_name(p.number).value_or(QString()), stored_subject);
        QCOMPARE(get_project_alias_for_inn(kInn).value_or(QString()), alias);
        // Index 1 is the project list; an accepted rename reloads it once and a cancelled one not
        // at all.
        QCOMPARE(m_host->counts()[1].loads, accept ? 1 : 0);
    }

    void renameWithoutNumber()
    {
        Project p;
        // Blanks alone count as no number, so the message must come instead of the form.
        p.number = QStringLiteral("   ");
        Answerer answerer;
        pa::rename_compact_label(m_host->plain, p);
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen().first().title, QStringLiteral("Переименовать"));
        QCOMPARE(answerer.seen().first().text, QStringLiteral("У проекта отсутствует номер закупки."));
    }

    // Failed writes are shown and never logged as done. A status the store
    // did not write leaves the pages as they are.
    void failuresAreShown_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("message"); // the start of the box's text
        QTest::addColumn<QString>("success_log");
        QTest::addColumn<int>("boxes"); // questions and forms first, the error last
        QTest::addColumn<int>("refreshes");
        // Two boxes: the form, then the error. Creating, editing and deleting refresh the pages
        // even after a failure, while the status rows below expect no refresh.
        QTest::newRow("create") << "create"
                                << "Не удалось создать проект"
                                << "Проект создан" << 2 << 1;
        QTest::newRow("edit") << "edit"
                              << "Не удалось сохранить проект"
                              << "Проект отредактирован" << 2 << 1;
        QTest::newRow("delete") << "delete"
                                << "Не удалось удалить проект 0373"
                                << "Проект удалён" << 2 << 1;
        // The action gets the id 7 and an empty value but reports "1 из 1", so empty values are
        // dropped before counting.
        QTest::newRow("delete many") << "delete_many"
                                     << "Не удалось удалить проекты (1 из 1)."
                                     << "Удалено проектов: 1" << 2 << 1;
        // One box, the error itself, because this action asks nothing first. Archiving below has
        // two, its question and the error.
        QTest::newRow("status") << "set_status"
                                << "Не удалось сохранить статус проекта 0373200000125000777."
                                << "" << 1 << 0;
        QTest::newRow("status from the menu") << "menu status"
                                              << "Не удалось сохранить статус проекта 0373200000125000777."
                                              << "" << 1 << 0;
        QTest::newRow("archive") << "archive"
                                 << "Не удалось сохранить статус проекта 0373200000125000777."
                                 << "" << 2 << 0;
        QTest::newRow("won") << "mark_won"
                             << "Не удалось сохранить статус проекта 0373200000125000777."
                             << "" << 1 << 0;
    }

    void failuresAreShown()
    {
        QFETCH(QString, action);
        QFETCH(QString, message);
        QFETCH(QString, success_log);
        QFETCH(int, boxes);
        QFETCH(int, refreshes);
        BrokenContext broken(m_sandbox.file(QStringLiteral("broken-%1.db").arg(++m_serial)));
        // Declared after the context it points to and therefore destroyed before it.
        TestHost host(&broken);
        QWidget *widget = host.list;
        // Put together by hand, because this store cannot create a project.
        Project p;
        p.id = 7;
        p.number = QStringLiteral("0373200000125000777");

        const Answer accept_form = [](QWidget *m) {
            // Past the form's own checks, which need a working store.
            if (auto *form = qobject_cast<CreateProjectDialog *>(m)) {
                form->le_number->setText(QStringLiteral("0373200000125000777"));
                // The qualified call goes past the form's own accept() and closes it as accepted,
                // which sends the action on to the write that must fail.
                form->QDialog::accept();
            } else {
                m->close();
            }
        };
        test::LogCapture log;
        const bool asks_first = action.startsWith(QLatin1String("delete")) || action == QLatin1String("archive");
        // Covers the first window only; the ones after it are closed. For the status actions the
        // first window is the error box, which accept_form simply closes because it is no form.
        Answerer answerer({ asks_first ? yes : accept_form });
        if (action == QLatin1String("create"))
            pa::create(widget);
        else if (action == QLatin1String("edit"))
            pa::edit(widget, p);
        else if (action == QLatin1String("delete"))
            pa::delete_project(widget, p);
        else if (action == QLatin1String("delete_many"))
            pa::delete_many(widget, { QVariant(p.id), QVariant() });
        else if (action == QLatin1String("set_status"))
            pa::set_status(widget, p, statuses::PREPARING_AUCTION);
        else if (action == QLatin1String("menu status"))
            entry(build_project_context_menu(widget, { p }).get(), get_status_label(statuses::PREPARING_AUCTION))
                ->trigger();
        else if (action == QLatin1String("archive"))
            pa::archive(widget, p);
        else
            pa::mark_won(widget, p);

        // Retried for a while, so a box that comes up only after the action has returned is still
        // counted.
        QTRY_COMPARE(answerer.seen().size(), boxes);
        QCOMPARE(answerer.seen().last().title, QStringLiteral("Ошибка"));
        QVERIFY2(answerer.seen().last().text.startsWith(message), qPrintable(answerer.seen().last().text));
        if (!success_log.isEmpty())
            QVERIFY(!log.contains(spdlog::level::info, success_log));
        QCOMPARE(host.list->counts.loads, refreshes);
        QCOMPARE(host.calendar->counts.loads, refreshes);
    }

    // A form that outlives the workspace it was opened on (the file switches
    // while it is open: the form's own sign-out on an expired session, a
    // switch of user) writes nothing, neither into the new file, whose
    // project with the same id is another one, nor into the old. The user is
    // told, with the typed values in the box's details.
    // Another workspace file whose projects are its own, one of them with the
    // given id (ids restart at 1 in every file); empty when that failed.
    QString other_file_holding_id(qint64 wanted)
    {
        const QString path = m_sandbox.file(QStringLiteral("other-%1.db").arg(++m_serial));
        const db::EnginePtr engine = db::Engine::sqlite(path);
        test::open_workspace(engine);
        qint64 id = 0;
        {
            ProjectModel other { db::SessionFactory(engine) };
            // Adds projects until the ids reach the wanted one. For a wanted id of 40 that is 40
            // projects, numbered 0373200000125900001 to 0373200000125900040. These numbers do not
            // meet those of new_project, which have a 0 where these have the 9.
            for (int i = 1; id < wanted; ++i) {
                const std::optional<Project> made = other.create_project(QVariantMap {
                    { QStringLiteral("number"), QStringLiteral("03732000001259%1").arg(i, 5, 10, QLatin1Char('0')) },
                    { QStringLiteral("name"), QStringLiteral("Чужой проект") },
                    { QStringLiteral("tender_type"), QStringLiteral("Электронный аукцион") } });
                if (!made)
                    break;
                id = made->id;
            }
        }
        // Comes after the inner block, so the model is gone before its engine is disposed of. The
        // file can then be opened again by switch_to.
        engine->dispose();
        // An id that skipped past the wanted one counts as a failure as well, since the tests need
        // the exact same id in both files.
        return id == wanted ? path : QString();
    }

    void formOutlivingItsWorkspaceWritesNothing_data()
    {
        QTest::addColumn<bool>("create");
        QTest::newRow("edit") << false;
        QTest::newRow("create") << true;
    }

    void formOutlivingItsWorkspaceWritesNothing()
    {
        QFETCH(bool, create);
        // Kept for the way back: the last checks read this file again, and the tests that follow
        // work on it.
        const QString first_path = local_db_context().current_path().value();
        const Project p = new_project();
        // Serial 99999 in the numbering of new_project, which this run does not reach. Finding
        // this number in either file would mean the form wrote it.
        const QString typed_number = QStringLiteral("0373200000125099999");

        const QString other_path = other_file_holding_id(p.id);
        QVERIFY(!other_path.isEmpty());

        QString box_title;
        QString box_text;
        QString box_details;
        // Runs inside the form's own modal loop, so the database changes while the calling action
        // is still waiting for the form. Accepting afterwards is what must lead to a refusal
        // instead of a write.
        const Answer type_then_switch = [&](QWidget *m) {
            auto *form = qobject_cast<CreateProjectDialog *>(m);
            if (!form) {
                m->close();
                return;
            }
            // When editing, the number stays as the form loaded it; the box's details are expected
            // to show that one.
            if (create)
                form->le_number->setText(typed_number);
            form->le_name->setText(QStringLiteral("Правка до смены базы"));
            local_db_context().switch_to(other_path, QStringLiteral("test"));
            form->QDialog::accept();
        };
        const Answer read_box = [&](QWidget *m) {
            if (auto *box = qobject_cast<QMessageBox *>(m)) {
                box_title = box->windowTitle();
                box_text = box->text();
                box_details = box->detailedText();
            }
            m->close();
        };
        test::LogCapture log;
        Answerer answerer({ type_then_switch, read_box });
        if (create)
            pa::create(m_host->list);
        else
            pa::edit(m_host->list, p);

        // The new workspace is as it was.
        QCOMPARE(store().get_project(p.id)->name, QStringLiteral("Чужой проект"));
        QVERIFY(!store().get_project_by_number(typed_number));
        // And so is the one the form was opened on.
        local_db_context().switch_to(first_path, QStringLiteral("test"));
        // Compared with the copy taken before the form was opened, so the old file must not have
        // received the edit either.
        QCOMPARE(store().get_project(p.id)->name, p.name);
        QVERIFY(!store().get_project_by_number(typed_number));

        QCOMPARE(answerer.seen().size(), 2);
        QCOMPARE(box_title, QStringLiteral("Изменения не сохранены"));
        QCOMPARE(box_text,
            QStringLiteral("Пока форма была открыта, сменилась рабочая база данных. ")
                + (create ? QStringLiteral("Проект не создан.") : QStringLiteral("Изменения проекта не сохранены."))
                + QStringLiteral(" Введённые значения — в подробностях."));
        QVERIFY2(box_details.contains(QStringLiteral("Правка до смены базы")), qPrintable(box_details));
        QVERIFY2(box_details.contains(create ? typed_number : p.number), qPrintable(box_details));
        QVERIFY(!log.contains(
            spdlog::level::info, create ? QStringLiteral("Проект создан") : QStringLiteral("Проект отредактирован")));
    }

    // The same for a deletion whose question outlives its workspace: the
    // project with the same id in the new file stays, and so does the one
    // asked about.
    void questionOutlivingItsWorkspaceChangesNothing_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("delete") << "delete" << "Удалить проект" << "Ничего не удалено.";
        QTest::newRow("delete many") << "delete many" << "Массовое удаление" << "Ничего не удалено.";
        QTest::newRow("archive") << "archive" << "Подтверждение" << "Проект не перенесён в архив.";
    }

    void questionOutlivingItsWorkspaceChangesNothing()
    {
        QFETCH(QString, action);
        QFETCH(QString, question);
        QFETCH(QString, outcome);
        const QString first_path = local_db_context().current_path().value();
        const Project p = new_project();
        const QString other_path = other_file_holding_id(p.id);
        QVERIFY(!other_path.isEmpty());

        // Switches first and agrees after, so the yes arrives when the id already belongs to a
        // different project.
        const Answer switch_then_yes = [&](QWidget *m) {
            local_db_context().switch_to(other_path, QStringLiteral("test"));
            yes(m);
        };
        Answerer answerer({ switch_then_yes });
        if (action == QLatin1String("delete many"))
            pa::delete_many(m_host->list, { QVariant(p.id) });
        else if (action == QLatin1String("delete"))
            pa::delete_project(m_host->list, p);
        else
            pa::archive(m_host->list, p);

        const std::optional<Project> other = store().get_project(p.id);
        // The foreign project must still exist and, for the archive row, must not have been
        // archived in place of the one asked about.
        QVERIFY(other);
        QCOMPARE(other->name, QStringLiteral("Чужой проект"));
        QVERIFY(other->status != QLatin1String("Архив"));
        local_db_context().switch_to(first_path, QStringLiteral("test"));
        QVERIFY(store().get_project(p.id));

        // The extra parentheses keep the preprocessor from cutting the braced list at its comma
        // into separate macro arguments. The list also shows that the refusal follows the question
        // directly.
        QCOMPARE(answerer.titles(), (QStringList { question, QStringLiteral("Изменения не сохранены") }));
        QCOMPARE(answerer.seen().last().text,
            QStringLiteral("Пока был открыт вопрос, сменилась рабочая база данных. ") + outcome);
    }

    void cancelledEditTellsNothing()
    {
        const Project p = new_project();
        test::LogCapture log;
        Answerer answerer({ [](QWidget *m) { qobject_cast<QDialog *>(m)->reject(); } });
        pa::edit(m_host->list, p);
        // The form is the one window; a message after a cancel would make it two.
        QCOMPARE(answerer.seen().size(), 1);
        QVERIFY(!log.contains(QStringLiteral("Проект отредактирован")));
    }

    void idsThatAreNotNumbersDeleteNothing()
    {
        const Project p = new_project();
        Answerer answerer({ yes });
        // A text that is no number stops the whole deletion, the valid id included, and before any
        // question. An empty value is only dropped, as failuresAreShown expects; alone, as in the
        // next call, it leaves nothing to ask about.
        pa::delete_many(m_host->plain, { QVariant(p.id), QVariant(QStringLiteral("abc")) });
        pa::delete_many(m_host->plain, { QVariant() });
        QVERIFY(answerer.seen().isEmpty());
        QVERIFY(store().get_project(p.id));
    }

    void sanitizeFilename_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        // Each forbidden character becomes one underscore and the blank after the colon stays, so
        // ": " turns into "_ ".
        QTest::newRow("slash, colon, question mark") << "Акт 1/2: итог?.pdf"
                                                     << "Акт 1_2_ итог_.pdf";
        QTest::newRow("every forbidden character") << "a<b>c:d\"e/f\\g|h?i*j.txt"
                                                   << "a_b_c_d_e_f_g_h_i_j.txt";
        // Carriage return and line feed are replaced one by one, which leaves two blanks.
        QTest::newRow("line breaks") << "Тех\r\nзадание.docx"
                                     << "Тех  задание.docx";
        // Dots and blanks are stripped from the end in any mixture, and blanks from the start too.
        QTest::newRow("trailing dots and blanks") << "  отчёт. . .  "
                                                  << "отчёт";
        // Nothing remains after stripping, so the fallback name is used, as it is for empty input.
        QTest::newRow("blanks and dots only") << " . .. "
                                              << "document";
        QTest::newRow("empty") << ""
                               << "document";
    }

    void sanitizeFilename()
    {
        QFETCH(QString, name);
        QTEST(sanitize_filename(name), "safe");
    }

    void uniquePath_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << QStringList {} << "x.pdf"
                              << "x.pdf";
        // Numbering starts at 2 and goes on to the first free number: x.pdf and x (2).pdf are
        // taken, so x (3).pdf is next.
        QTest::newRow("taken twice") << QStringList { "x.pdf", "x (2).pdf" } << "x.pdf"
                                     << "x (3).pdf";
        QTest::newRow("no extension") << QStringList { "readme" } << "readme"
                                      << "readme (2)";
        // The number goes before the last dot only, so "a.tar" is treated as the stem and "gz" as
        // the extension.
        QTest::newRow("last extension only") << QStringList { "a.tar.gz" } << "a.tar.gz"
                                             << "a.tar (2).gz";
        QTest::newRow("a folder counts as taken") << QStringList { "dir/" } << "dir"
                                                  << "dir (2)";
    }

    void uniquePath()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        for (const QString &f : present) {
            // A trailing slash in the data asks for a folder, anything else for a file.
            if (f.endsWith(QLatin1Char('/')))
                QDir(dir.path()).mkpath(f);
            else
                test::write_file(dir.filePath(f), "x");
        }
        QCOMPARE(pa::_unique_path(dir.path(), name), dir.filePath(expected));
    }
};

// The moc output included after this line is needed because the classes with Q_OBJECT are declared
// in a source file and not in a header.
QTEST_MAIN(TestProjectActions)
#include "tst_project_actions.moc"
