#pragma once

// A bare widget that stands in for the main window: it gives the context and
// whichever pages a test sets, and nothing else.

#include "modules/ui/host_window.h"

#include <QWidget>

namespace vy::test {

class FakeHostWindow : public QWidget, public HostWindow {
public:
    explicit FakeHostWindow(AppContextBase *app_context = nullptr)
        : ctx(app_context)
    {
    }

    AppContextBase *context() const override { return ctx; }
    QWidget *calendar_widget() const override { return calendar; }
    QWidget *project_list_widget() const override { return list; }
    QWidget *archive_list_widget() const override { return archive; }
    QWidget *contracts_widget() const override { return contracts; }
    QWidget *_tasks_page() const override { return tasks; }
    void show_notes_page() override { }
    QStatusBar *statusBar() const override { return nullptr; }

    AppContextBase *ctx = nullptr;
    QWidget *calendar = nullptr;
    QWidget *list = nullptr;
    QWidget *archive = nullptr;
    QWidget *contracts = nullptr;
    QWidget *tasks = nullptr;
};

} // namespace vy::test
