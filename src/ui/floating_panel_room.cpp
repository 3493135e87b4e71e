#include "ui/floating_panel_room.h"

#include <QEvent>
#include <QLayout>
#include <QWidget>
#include <algorithm>

namespace vy {

namespace {

// Between the pages and the panel, as between the panel and the window's edge.
constexpr int kGap = 8;

} // namespace

FloatingPanelRoom::FloatingPanelRoom(QWidget *panel, QWidget *holder)
    : QObject(panel)
    , m_panel(panel)
    , m_holder(holder)
{
    panel->installEventFilter(this);
    update_room();
}

bool FloatingPanelRoom::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
        update_room();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void FloatingPanelRoom::update_room()
{
    if (!m_holder || !m_holder->layout())
        return;
    QLayout *layout = m_holder->layout();
    QMargins margins = layout->contentsMargins();
    int room = 0;
    if (m_panel->isVisible()) {
        // Both in the coordinates of the panel's parent; the holder's own
        // height does not depend on the room it keeps.
        QWidget *common = m_panel->parentWidget();
        if (!common || !common->isAncestorOf(m_holder))
            return;
        const int holder_bottom = m_holder->mapTo(common, QPoint(0, m_holder->height())).y();
        room = std::max(0, holder_bottom - m_panel->geometry().top() + kGap);
    }
    if (room == m_room && margins.bottom() == room)
        return;
    m_room = room;
    margins.setBottom(room);
    layout->setContentsMargins(margins);
}

} // namespace vy
