#pragma once

// Keeps the pages clear of a panel that floats over the window's bottom
// edge (the update panel): while the panel shows, the holder of the page
// stack ends above it, so that no page's last rows lie under it.

#include <QObject>
#include <QPointer>

class QWidget;

namespace vy {

class FloatingPanelRoom : public QObject {
    Q_OBJECT
public:
    // Owned by the panel; `holder` is the widget whose layout holds the pages.
    FloatingPanelRoom(QWidget *panel, QWidget *holder);

    // The space kept free at the bottom of the holder, 0 while the panel is hidden.
    int room() const { return m_room; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void update_room();

    QWidget *m_panel;
    QPointer<QWidget> m_holder;
    int m_room = 0;
};

} // namespace vy
