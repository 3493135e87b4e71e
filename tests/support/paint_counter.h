#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

namespace vy::test {

// Counts the paintings of a widget, to show that something does not repaint.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget *w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

} // namespace vy::test
