/*
 * Declares one widget that implements the page interfaces together, so a window can treat it as
 * whichever page it needs. Calls come in through the overrides and are recorded as text in
 * m_calls, with list sizes in m_last_counts; the plain accessors read them back. Navigation goes
 * the other way, through the three signals, the back handler and the buttons chosen at
 * construction.
 */
#pragma once

// The stand-in for a page that is not built yet: it shows its title and
// "Скоро будет доступно", offers every page operation the windows call, and
// remembers the calls it received (tests read them). As the calendar page it
// carries the toolbar buttons that lead to the sub-pages; as a sub-page it
// carries "Назад".

#include "modules/ui/page_interfaces.h"

#include <QHash>
#include <QMap>
#include <QStringList>
#include <QWidget>

class QLabel;
class QPushButton;

namespace vy {

// QWidget has to stay the first base, because Qt's meta-object compiler expects the QObject branch
// first under multiple inheritance. The interfaces follow in free order.
class PlaceholderPage : public QWidget,
                        public SessionFactoryAware,
                        public Reloadable,
                        public ProjectsLoader,
                        public ProjectsSink,
                        public Clearable,
                        public NotesSink,
                        public NoteModelAware,
                        public ContractsSink,
                        public TasksRefreshable,
                        public TasksClearable,
                        public TasksProviderAware,
                        public ProjectSyncRunner,
                        public BackNavigable,
                        public NotesBackHandler,
                        public ProjectRequestSource,
                        public TaskActivationSource,
                        public HomePageLinks,
                        public MonthView,
                        public CalendarPageView,
                        public CalendarNavigation,
                        public CalendarToolbar {
    Q_OBJECT

public:
    // The extras exclude each other: a page has the toolbar or the back button, not both.
    enum class Extras { None, CalendarToolbar, BackButton };

    explicit PlaceholderPage(const QString &title, Extras extras = Extras::None, QWidget *parent = nullptr);

    QString title() const { return m_title; }
    QLabel *text_label() const { return m_label; }
    // Null unless the page was built with Extras::BackButton.
    QPushButton *back_button() const { return m_back_button; }

    // The operations received, by name, oldest first.
    const QStringList &calls() const { return m_calls; }
    // Compares whole strings, case-sensitively. Operations that put an argument in their name need
    // it here too, as in "go_to_project_date:7"; the bare name would count 0.
    int call_count(const QString &operation) const { return int(m_calls.count(operation)); }
    // How many records the last call of a list-taking operation carried.
    int last_count(const QString &operation) const { return m_last_counts.value(operation, -1); }
    // Lets a test count from a fresh start without losing what the page was wired to.
    void clear_calls();

    void set_session_factory(const db::SessionFactory &factory, AppContextBase *app_context) override;
    void reload() override;
    void load_projects() override;
    void apply_projects(const ProjectList &projects) override;
    void clear_projects() override;
    void clear() override;
    void apply_notes(const QList<DatedNote> &notes) override;
    void set_model(std::shared_ptr<NoteModel> model) override;
    void apply_contracts(const QList<Contract> &contracts) override;
    void refresh_tasks() override;
    void clear_tasks() override;
    void set_tasks_provider(QObject *provider) override;
    void run_project_sync(const QString &mode, bool silent, const QString &trigger) override;
    QMetaObject::Connection connect_back_requested(QObject *receiver, std::function<void()> slot) override;
    void set_on_notes_back(std::function<void()> handler) override;
    QMetaObject::Connection connect_go_to_project_requested(
        QObject *receiver, std::function<void(qint64)> slot) override;
    QMetaObject::Connection connect_task_activated(QObject *receiver, std::function<void(qint64)> slot) override;
    void set_calendar_widget(QWidget *calendar_page) override;
    void set_open_calendar_callback(std::function<void(std::optional<QDate>)> callback) override;
    void refresh_calendar_events() override;
    void set_projects(const ProjectDateMap &by_start, const ProjectDateMap &by_deadline,
        const ProjectDateMap &by_submission_end) override;
    void set_tender_dates(const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction,
        const ProjectDateMap &by_result) override;
    void set_notes(const NoteDateMap &notes_by_date) override;
    void update_more_buttons() override;
    void refresh_highlights() override;
    // The page is its own month view, so calls made through this pointer land in the same record.
    // The result is never null and must not be deleted apart from the page.
    MonthView *month_view() override { return this; }
    void populate_project_list(const ProjectList &ordered_projects) override;
    void clear_cached_data() override;
    void set_auto_reload_suspended(bool suspended) override;
    void on_database_changed(const db::SessionFactory &factory) override;
    void open_at_date(const QDate &date) override;
    void go_to_project_date(qint64 project_id) override;
    QAbstractButton *toolbar_button(CalendarToolbarButton which) override;

    // What the page was last handed.
    std::optional<db::SessionFactory> session_factory() const { return m_factory; }
    // A borrowed pointer, null until set_calendar_widget() is called; it is not cleared when that
    // widget is destroyed.
    QWidget *linked_calendar_page() const { return m_calendar_page; }
    QObject *tasks_provider() const { return m_tasks_provider; }
    // Empty until a callback is set, and calling an empty std::function throws, so test it first.
    // The reference is valid as long as the page.
    const std::function<void(std::optional<QDate>)> &open_calendar_callback() const { return m_open_calendar; }

Q_SIGNALS:
    void back_requested();
    // The page has no control that emits this or task_activated. Qt signals are public, so outside
    // code can emit them to exercise the slots connected through the connect methods.
    void go_to_project_requested(qint64 project_id);
    void task_activated(qint64 project_id);

private:
    // The default of -1 stands for "no list", which keeps it apart from an empty list with its
    // count of 0.
    void record(const QString &operation, int count = -1);
    QPushButton *add_link_button(const QString &text, const QString &object_name);

    QString m_title;
    QLabel *m_label = nullptr;
    QPushButton *m_back_button = nullptr;
    // Filled in the constructor alone, and only for Extras::CalendarToolbar. The buttons belong to
    // the page as Qt children.
    QMap<CalendarToolbarButton, QPushButton *> m_toolbar;
    // Grows with each recorded operation until clear_calls().
    QStringList m_calls;
    // Keyed by the same text that goes into m_calls; a name without an entry reads as -1.
    QHash<QString, int> m_last_counts;
    // Holds the latest factory from set_session_factory() or on_database_changed(), whichever came
    // last.
    std::optional<db::SessionFactory> m_factory;
    QWidget *m_calendar_page = nullptr;
    QObject *m_tasks_provider = nullptr;
    // When set, it takes the place of back_requested on a click of the back button.
    std::function<void()> m_on_notes_back;
    std::function<void(std::optional<QDate>)> m_open_calendar;
};

} // namespace vy
