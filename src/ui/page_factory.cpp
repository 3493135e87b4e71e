/*
 * Builds the program's pages for a main window: each method constructs one concrete widget, or the
 * task provider, and hands it back with the window as its Qt parent, which then deletes it.
 * Nothing is cached, so a second call makes a second page, and the caller has to keep the pointer
 * if it needs the same one again. The factory holds no state; session factory, context and note
 * model only pass through to the constructors.
 */
#include "ui/page_factory.h"

#include "modules/calendar/view/calendar_module_widget.h"
#include "modules/calendar/view/notes_list_page.h"
#include "modules/contracts/view/contracts_module_widget.h"
#include "modules/project/view/project_list_widget.h"
#include "modules/tasks/view/my_tasks_page.h"
#include "modules/tasks/view/tasks_data_provider.h"
#include "ui/home_page/home_page_widget.h"
#include "modules/purchase_search/view/purchase_search_widget.h"
#include "ui/placeholder_page.h"

#include <utility>

namespace vy {

QWidget *PageFactory::build_home_page(QWidget *window) const
{
    return new HomePageWidget(window);
}

QWidget *PageFactory::build_search_page(QWidget *window) const
{
    return new PurchaseSearchModuleWidget(window);
}

QWidget *PageFactory::build_calendar_page(AppContextBase &app_context, bool defer_initial_load, QWidget *window) const
{
    // The context arrives as a reference and goes on as a pointer, so the page gets a non-null one
    // from here. The window comes before the deferral flag in the constructor, the reverse of the
    // builder's order.
    return new CalendarModuleWidget(&app_context, window, defer_initial_load);
}

QWidget *PageFactory::build_contracts_page(const std::optional<db::SessionFactory> &factory,
    AppContextBase &app_context, bool defer_initial_load, QWidget *window) const
{
    return new ContractsModuleWidget(factory, &app_context, window, defer_initial_load);
}

QWidget *PageFactory::build_project_list_page(const std::optional<db::SessionFactory> &factory,
    AppContextBase &app_context, bool defer_initial_load, QWidget *window) const
{
    return new ProjectListWidget(factory, &app_context, window, defer_initial_load);
}

QWidget *PageFactory::build_archive_page(const std::optional<db::SessionFactory> &factory, AppContextBase &app_context,
    bool defer_initial_load, QWidget *window) const
{
    return new ArchiveListWidget(factory, &app_context, window, defer_initial_load);
}

QWidget *PageFactory::build_notes_page(
    std::shared_ptr<NoteModel> note_model, bool defer_initial_load, QWidget *window) const
{
    // The builder owns its by-value copy of the shared pointer, so moving it passes that share on
    // without touching the reference count.
    return new NotesListPage(std::move(note_model), window, defer_initial_load);
}

QWidget *PageFactory::build_tasks_page(QWidget *window) const
{
    return new MyTasksPage(window);
}

QObject *PageFactory::build_tasks_provider(const std::optional<db::SessionFactory> &factory, QWidget *window) const
{
    return new TasksDataProvider(factory, window);
}

QWidget *PageFactory::build_placeholder_page(const QString &title, QWidget *window) const
{
    // Without extras the page has neither the back button nor the calendar toolbar.
    return new PlaceholderPage(title, PlaceholderPage::Extras::None, window);
}

} // namespace vy
