#pragma once

#include <QMainWindow>

namespace vy {

class AppContextBase;

// Start-up stand-in for the editions' main windows: the window titled with
// the build title, holding the application context for its pages.
class MainWindowBase : public QMainWindow {
    Q_OBJECT

public:
    AppContextBase *context() const { return m_context; }

protected:
    explicit MainWindowBase(AppContextBase &app_context, QWidget *parent = nullptr);

private:
    AppContextBase *m_context;
};

class MainWindow final : public MainWindowBase {
    Q_OBJECT

public:
    explicit MainWindow(AppContextBase &app_context, QWidget *parent = nullptr);
};

class MainWindowSingle final : public MainWindowBase {
    Q_OBJECT

public:
    explicit MainWindowSingle(AppContextBase &app_context, QWidget *parent = nullptr);
};

} // namespace vy
