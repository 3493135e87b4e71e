#pragma once

// The narrow flat button beside a page's collapsible side panel: "⟨" while
// the panel is open, "⟩" while it is closed.

class QPushButton;
class QWidget;

namespace vy {

inline constexpr int PANEL_TOGGLE_WIDTH = 22;

// A button of PANEL_TOGGLE_WIDTH pixels in the side panels' colours, with a
// pointing-hand cursor, showing the open arrow.
QPushButton *make_panel_toggle_button(QWidget *parent);
// Shows the arrow for an open or a closed panel.
void set_panel_toggle_open(QPushButton *button, bool open);

} // namespace vy
