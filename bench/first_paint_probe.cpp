/*
 * Prints a marker and ends the process when a paint event is first delivered to a top-level
 * widget. The filter that watches for it is installed on the application object by a Qt
 * pre-routine.
 */
#include "first_paint_probe.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace vy::bench {

namespace {

class FirstPaintFilter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            const auto *widget = qobject_cast<QWidget *>(watched);
            if (widget != nullptr && widget->isWindow()) {
                std::fputs("first-paint\n", stdout);
                // _exit does not flush stdio buffers, so without this a parent reading a pipe
                // would miss the marker.
                std::fflush(stdout);
                // Leave at once: shut-down time is not what is measured.
                ::_exit(0);
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

void install()
{
    auto *app = QCoreApplication::instance();
    app->installEventFilter(new FirstPaintFilter(app));
}

} // namespace

void exit_at_first_paint()
{
    qAddPreRoutine(install);
}

} // namespace vy::bench
