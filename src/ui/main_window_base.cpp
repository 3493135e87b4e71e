#include "ui/main_window_base.h"

#include "app/edition.h"

namespace vy {

MainWindowBase::MainWindowBase(AppContextBase &app_context, QWidget *parent)
    : QMainWindow(parent)
    , m_context(&app_context)
{
    setWindowTitle(BUILD_TITLE());
    resize(1280, 800);
}

MainWindow::MainWindow(AppContextBase &app_context, QWidget *parent)
    : MainWindowBase(app_context, parent)
{
}

MainWindowSingle::MainWindowSingle(AppContextBase &app_context, QWidget *parent)
    : MainWindowBase(app_context, parent)
{
}

} // namespace vy
