#pragma once

// Where both main windows get their pages. Each builder returns a widget
// parented to the window; pages not built yet are placeholders.

#include "app/db/session.h"

#include <memory>
#include <optional>

class QObject;
class QWidget;

namespace vy {

class AppContextBase;
class NoteModel;

QWidget *build_home_page(QWidget *window);
QWidget *build_search_page(QWidget *window);
QWidget *build_calendar_page(AppContextBase &app_context, bool defer_initial_load, QWidget *window);
QWidget *build_contracts_page(
    const std::optional<db::SessionFactory> &factory, AppContextBase &app_context, QWidget *window);
QWidget *build_project_list_page(const std::optional<db::SessionFactory> &factory, AppContextBase &app_context,
    bool defer_initial_load, QWidget *window);
QWidget *build_archive_page(const std::optional<db::SessionFactory> &factory, AppContextBase &app_context,
    bool defer_initial_load, QWidget *window);
QWidget *build_notes_page(std::shared_ptr<NoteModel> note_model, bool defer_initial_load, QWidget *window);
QWidget *build_tasks_page(QWidget *window);
// The one task provider of a window, shared by the home and tasks pages;
// null while the program has none.
QObject *build_tasks_provider(const std::optional<db::SessionFactory> &factory, QWidget *window);
// "Аналитика" and "Отчеты": pages that only say they are coming.
QWidget *build_placeholder_page(const QString &title, QWidget *window);

} // namespace vy
