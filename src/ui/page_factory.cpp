#include "ui/page_factory.h"

#include "ui/placeholder_page.h"

namespace vy {

QWidget *build_home_page(QWidget *window)
{
    return new PlaceholderPage(QStringLiteral("Главная"), PlaceholderPage::Extras::None, window);
}

QWidget *build_search_page(QWidget *window)
{
    return new PlaceholderPage(QStringLiteral("Поиск закупок"), PlaceholderPage::Extras::None, window);
}

QWidget *build_calendar_page(AppContextBase &, bool, QWidget *window)
{
    return new PlaceholderPage(QStringLiteral("Календарь"), PlaceholderPage::Extras::CalendarToolbar, window);
}

QWidget *build_contracts_page(const std::optional<db::SessionFactory> &, AppContextBase &, QWidget *window)
{
    return new PlaceholderPage(QStringLiteral("Контракты"), PlaceholderPage::Extras::None, window);
}

QWidget *build_project_list_page(const std::optional<db::SessionFactory> &, AppContextBase &, bool, QWidget *window)
{
    return new PlaceholderPage(QStringLiteral("Список проектов"), PlaceholderPage::Extras::BackButton, window);
}

QWidget *build_archive_page(const std::optional<db::SessionFactory> &, AppContextBase &, bool, QWidget *window)
{
    return new PlaceholderPage(QStringLiteral("Архив проектов"), PlaceholderPage::Extras::BackButton, window);
}

QWidget *build_notes_page(std::shared_ptr<NoteModel>, bool, QWidget *window)
{
    return new PlaceholderPage(QStringLiteral("Список заметок"), PlaceholderPage::Extras::BackButton, window);
}

QWidget *build_tasks_page(QWidget *window)
{
    return new PlaceholderPage(QStringLiteral("Мои задачи"), PlaceholderPage::Extras::BackButton, window);
}

QObject *build_tasks_provider(const std::optional<db::SessionFactory> &, QWidget *)
{
    return nullptr;
}

QWidget *build_placeholder_page(const QString &title, QWidget *window)
{
    return new PlaceholderPage(title, PlaceholderPage::Extras::None, window);
}

} // namespace vy
