/*
 * Builds the toggle button and swaps its arrow; the button stores no open state, so callers must
 * report each change through set_panel_toggle_open.
 */
#include "modules/ui/panel_toggle.h"

#include <QPushButton>

namespace vy {

QPushButton *make_panel_toggle_button(QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setFixedWidth(PANEL_TOGGLE_WIDTH);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: #eef1f7; color: #4C82F7; "
                                         "padding: 4px 2px; } QPushButton:hover { background: #dfe6f5; }"));
    // A new button starts out matching an open panel.
    set_panel_toggle_open(button, true);
    return button;
}

void set_panel_toggle_open(QPushButton *button, bool open)
{
    button->setText(open ? QStringLiteral("⟨") : QStringLiteral("⟩"));
}

} // namespace vy
