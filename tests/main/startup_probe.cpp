// A stand-in for the executables, for start-up tests. VY_PROBE_MODE:
//   info          print the edition and build information, twice, with
//                 VY_EDITION changed in between (it must not move)
//   close-shown   run the real start-up, print the first window's title once
//                 it is shown, then close it as a user would
//   throw-window  run the start-up with a provider whose window throws
#include "app/app_context_base.h"
#include "platform/edition.h"
#include "main/service_provider.h"
#include "main/entry_point.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <stdexcept>

namespace {

void print_info()
{
    std::printf("edition=%s\ntitle=%s\nlabel=%s\norg_storage_ui=%d\n", qPrintable(vy::get_edition()),
                qPrintable(vy::BUILD_TITLE()), qPrintable(vy::BUILD_LABEL_RU()), int(vy::ENABLE_ORG_STORAGE_UI()));
}

class CloseWhenShown final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = qobject_cast<QMainWindow *>(watched);
        if (window != nullptr && event->type() == QEvent::Show && !m_done) {
            m_done = true;
            std::printf("shown-title=%s\n", qPrintable(window->windowTitle()));
            std::fflush(stdout);
            QTimer::singleShot(0, window, &QMainWindow::close);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_done = false;
};

void install_close_filter()
{
    auto *app = QCoreApplication::instance();
    app->installEventFilter(new CloseWhenShown(app));
}

class ThrowingWindowProvider final : public vy::ServiceProvider {
public:
    std::unique_ptr<vy::AppContextBase> create_context() override { return m_real->create_context(); }
    std::unique_ptr<QMainWindow> create_main_window(vy::AppContextBase &) override
    {
        throw std::runtime_error("window construction failed on purpose");
    }

private:
    std::unique_ptr<vy::ServiceProvider> m_real = vy::get_service_provider();
};

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = qgetenv("VY_PROBE_MODE");
    if (mode == "info") {
        print_info();
        qputenv("VY_EDITION", vy::get_edition() == vy::Edition::SINGLE ? "multi" : "single");
        print_info();
        return 0;
    }
    if (mode == "close-shown") {
        qAddPreRoutine(install_close_filter);
        return vy::run_entry_point(argc, argv);
    }
    if (mode == "throw-window")
        return vy::run_entry_point(argc, argv, [] { return std::make_unique<ThrowingWindowProvider>(); });
    std::fprintf(stderr, "unknown VY_PROBE_MODE\n");
    return 64;
}
