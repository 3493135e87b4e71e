// The baseline: a bare Qt Widgets main window, started the same way.
#include "first_paint_probe.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char **argv)
{
    vy::bench::exit_at_first_paint();
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("baseline"));
    window.resize(1200, 800);
    window.show();
    return QApplication::exec();
}
