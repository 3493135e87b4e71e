#include "ui/placeholder_page.h"

#include "log/log.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

namespace vy {

PlaceholderPage::PlaceholderPage(const QString &title, Extras extras, QWidget *parent)
    : QWidget(parent)
    , m_title(title)
{
    auto *layout = new QVBoxLayout(this);

    // With no extras the row is left out altogether, and m_back_button stays null and m_toolbar
    // empty.
    if (extras != Extras::None) {
        auto *row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        if (extras == Extras::BackButton) {
            m_back_button = add_link_button(QStringLiteral("Назад"), QStringLiteral("btn_back"));
            row->addWidget(m_back_button);
            connect(m_back_button, &QPushButton::clicked, this, [this] {
                // The notes page goes back through its callback, the other sub-pages by signal.
                if (m_on_notes_back)
                    m_on_notes_back();
                else
                    Q_EMIT back_requested();
            });
        } else {
            // The array order is the left-to-right order on screen. Lookup goes by the enum key in
            // m_toolbar, so reordering the entries moves the buttons without affecting
            // toolbar_button().
            const std::pair<CalendarToolbarButton, std::pair<const char *, const char *>> buttons[] = {
                { CalendarToolbarButton::ProjectList, { "Список проектов", "btn_list" } },
                { CalendarToolbarButton::Archive, { "Архив", "btn_archive" } },
                { CalendarToolbarButton::Notes, { "Список заметок", "btn_notes" } },
                { CalendarToolbarButton::Tasks, { "Мои задачи", "btn_tasks" } },
            };
            for (const auto &[which, texts] : buttons) {
                QPushButton *button
                    = add_link_button(QString::fromUtf8(texts.first), QString::fromLatin1(texts.second));
                m_toolbar.insert(which, button);
                row->addWidget(button);
            }
        }
        // The trailing stretch takes the spare width and keeps the buttons at the left.
        row->addStretch(1);
        layout->addLayout(row);
    }

    // This stretch and the one after the label share the free height equally, which centres the
    // text vertically.
    layout->addStretch(1);
    m_label = new QLabel(title + QStringLiteral("\nСкоро будет доступно"), this);
    m_label->setObjectName(QStringLiteral("placeholderLabel"));
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setStyleSheet(QStringLiteral("color: #777777; font-size: 16px;"));
    layout->addWidget(m_label);
    layout->addStretch(1);
}

// The button becomes a child of the page but is not yet in a layout; the caller places it and
// connects it. The text has to be set before the width is computed, because the size hint depends
// on it.
QPushButton *PlaceholderPage::add_link_button(const QString &text, const QString &object_name)
{
    auto *button = new QPushButton(text, this);
    button->setObjectName(object_name);
    button->setCursor(Qt::PointingHandCursor);
    // Some air around the text; the style's own button hugs it.
    button->setMinimumWidth(button->sizeHint().width() + 16);
    return button;
}

// Appends the name on each call, while the count replaces the one before. After apply_projects
// with 3 records and then with none, calls() holds the name twice and last_count() gives 0. A
// negative count means the operation carries no list, and an earlier count under that name is left
// alone.
void PlaceholderPage::record(const QString &operation, int count)
{
    m_calls.append(operation);
    if (count >= 0)
        m_last_counts.insert(operation, count);
    VY_LOG_DEBUG("Placeholder page '{}' received {}", m_title, operation);
}

// Forgets the record only; the stored factory, callbacks, calendar page and tasks provider stay in
// place.
void PlaceholderPage::clear_calls()
{
    m_calls.clear();
    m_last_counts.clear();
}

// The context is ignored; the factory is kept so that session_factory() can return it.
void PlaceholderPage::set_session_factory(const db::SessionFactory &factory, AppContextBase *)
{
    m_factory = factory;
    record(QStringLiteral("set_session_factory"));
}

void PlaceholderPage::reload()
{
    record(QStringLiteral("reload"));
}
void PlaceholderPage::load_projects()
{
    record(QStringLiteral("load_projects"));
}

void PlaceholderPage::apply_projects(const ProjectList &projects)
{
    record(QStringLiteral("apply_projects"), int(projects.size()));
}

void PlaceholderPage::clear_projects()
{
    record(QStringLiteral("clear_projects"));
}
void PlaceholderPage::clear()
{
    record(QStringLiteral("clear"));
}

void PlaceholderPage::apply_notes(const QList<DatedNote> &notes)
{
    record(QStringLiteral("apply_notes"), int(notes.size()));
}

void PlaceholderPage::set_model(std::shared_ptr<NoteModel>)
{
    record(QStringLiteral("set_model"));
}

void PlaceholderPage::apply_contracts(const QList<Contract> &contracts)
{
    record(QStringLiteral("apply_contracts"), int(contracts.size()));
}

void PlaceholderPage::refresh_tasks()
{
    record(QStringLiteral("refresh_tasks"));
}
void PlaceholderPage::clear_tasks()
{
    record(QStringLiteral("clear_tasks"));
}

void PlaceholderPage::set_tasks_provider(QObject *provider)
{
    m_tasks_provider = provider;
    record(QStringLiteral("set_tasks_provider"));
}

// The arguments become part of the recorded name: mode "a", silent, trigger "b" gives
// "run_project_sync:a:silent:b", and call_count() needs that whole text. The three-argument arg()
// substitutes in one pass, so a percent sign inside mode is not expanded again.
void PlaceholderPage::run_project_sync(const QString &mode, bool silent, const QString &trigger)
{
    record(QStringLiteral("run_project_sync:%1:%2:%3")
               .arg(mode, silent ? QStringLiteral("silent") : QStringLiteral("loud"), trigger));
}

// The receiver is the connection's context: Qt drops the connection when it is destroyed. The
// returned handle allows an earlier disconnect.
QMetaObject::Connection PlaceholderPage::connect_back_requested(QObject *receiver, std::function<void()> slot)
{
    return connect(this, &PlaceholderPage::back_requested, receiver, std::move(slot));
}

// Not recorded as a call. Once a handler is set the back button calls it instead of emitting
// back_requested; an empty function brings the signal back.
void PlaceholderPage::set_on_notes_back(std::function<void()> handler)
{
    m_on_notes_back = std::move(handler);
}

QMetaObject::Connection PlaceholderPage::connect_go_to_project_requested(
    QObject *receiver, std::function<void(qint64)> slot)
{
    return connect(this, &PlaceholderPage::go_to_project_requested, receiver, std::move(slot));
}

QMetaObject::Connection PlaceholderPage::connect_task_activated(QObject *receiver, std::function<void(qint64)> slot)
{
    return connect(this, &PlaceholderPage::task_activated, receiver, std::move(slot));
}

void PlaceholderPage::set_calendar_widget(QWidget *calendar_page)
{
    m_calendar_page = calendar_page;
    record(QStringLiteral("set_calendar_widget"));
}

void PlaceholderPage::set_open_calendar_callback(std::function<void(std::optional<QDate>)> callback)
{
    m_open_calendar = std::move(callback);
    record(QStringLiteral("set_open_calendar_callback"));
}

void PlaceholderPage::refresh_calendar_events()
{
    record(QStringLiteral("refresh_calendar_events"));
}

// The recorded count is the size of the first map; the other two are not looked at.
void PlaceholderPage::set_projects(const ProjectDateMap &by_start, const ProjectDateMap &, const ProjectDateMap &)
{
    record(QStringLiteral("set_projects"), int(by_start.size()));
}

// Recorded without a count, so last_count() stays at -1 for this name.
void PlaceholderPage::set_tender_dates(const ProjectDateMap &, const ProjectDateMap &, const ProjectDateMap &)
{
    record(QStringLiteral("set_tender_dates"));
}

void PlaceholderPage::set_notes(const NoteDateMap &notes_by_date)
{
    record(QStringLiteral("set_notes"), int(notes_by_date.size()));
}

void PlaceholderPage::update_more_buttons()
{
    record(QStringLiteral("update_more_buttons"));
}
void PlaceholderPage::refresh_highlights()
{
    record(QStringLiteral("refresh_highlights"));
}

void PlaceholderPage::populate_project_list(const ProjectList &ordered_projects)
{
    record(QStringLiteral("populate_project_list"), int(ordered_projects.size()));
}

void PlaceholderPage::clear_cached_data()
{
    record(QStringLiteral("clear_cached_data"));
}

// The flag is in the name, so turning suspension on and off are counted as two different
// operations.
void PlaceholderPage::set_auto_reload_suspended(bool suspended)
{
    record(suspended ? QStringLiteral("set_auto_reload_suspended:true")
                     : QStringLiteral("set_auto_reload_suspended:false"));
}

// Replaces the same stored factory as set_session_factory(), but under its own name, so the two
// routes can be told apart.
void PlaceholderPage::on_database_changed(const db::SessionFactory &factory)
{
    m_factory = factory;
    record(QStringLiteral("on_database_changed"));
}

// The date is written in ISO form, for example "open_at_date:2024-03-05"; an invalid date leaves
// nothing after the colon.
void PlaceholderPage::open_at_date(const QDate &date)
{
    record(QStringLiteral("open_at_date:") + date.toString(Qt::ISODate));
}

void PlaceholderPage::go_to_project_date(qint64 project_id)
{
    record(QStringLiteral("go_to_project_date:") + QString::number(project_id));
}

// Null unless the page was built with the calendar toolbar, so callers have to check before
// connecting.
QAbstractButton *PlaceholderPage::toolbar_button(CalendarToolbarButton which)
{
    return m_toolbar.value(which, nullptr);
}

} // namespace vy
