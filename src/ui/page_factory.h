#pragma once

// Where both main windows get their pages. Each builder returns a widget
// parented to the window; pages not built yet are placeholders.

#include "storage/session.h"

#include <memory>
#include <optional>

class QObject;
class QString;
class QWidget;

namespace vy {

class AppContextBase;
class NoteModel;

// One builder per page. The window asks its factory for every page; a
// test hands the window a factory of its own to watch the window's wiring
// without the real pages.
class PageFactory {
public:
    virtual ~PageFactory() = default;

    virtual QWidget *build_home_page(QWidget *window) const;
    virtual QWidget *build_search_page(QWidget *window) const;
    virtual QWidget *build_calendar_page(AppContextBase &app_context, bool defer_initial_load, QWidget *window) const;
    virtual QWidget *build_contracts_page(const std::optional<db::SessionFactory> &factory,
        AppContextBase &app_context, bool defer_initial_load, QWidget *window) const;
    virtual QWidget *build_project_list_page(const std::optional<db::SessionFactory> &factory,
        AppContextBase &app_context, bool defer_initial_load, QWidget *window) const;
    virtual QWidget *build_archive_page(const std::optional<db::SessionFactory> &factory,
        AppContextBase &app_context, bool defer_initial_load, QWidget *window) const;
    virtual QWidget *build_notes_page(
        std::shared_ptr<NoteModel> note_model, bool defer_initial_load, QWidget *window) const;
    virtual QWidget *build_tasks_page(QWidget *window) const;
    // The one task provider of a window, shared by the home and tasks pages;
    // null while the program has none.
    virtual QObject *build_tasks_provider(const std::optional<db::SessionFactory> &factory, QWidget *window) const;
    // "Аналитика" and "Отчеты": pages that only say they are coming.
    virtual QWidget *build_placeholder_page(const QString &title, QWidget *window) const;
};

} // namespace vy
