#pragma once

// The main windows' navigation column: six checkable buttons, one per main
// page, of which exactly one is checked.

#include <QList>
#include <QWidget>

class QButtonGroup;
class QPushButton;
class QVBoxLayout;

namespace vy {

class NavigationPanel : public QWidget {
    Q_OBJECT

public:
    static constexpr int kButtonCount = 6;
    static constexpr int kTopMargin = 34;
    static constexpr int kWidth = 140;

    explicit NavigationPanel(QWidget *parent = nullptr);

    const QList<QPushButton *> &buttons() const { return m_buttons; }
    QButtonGroup *group() const { return m_group; }
    QVBoxLayout *nav_layout() const { return m_layout; }

    // Checks the button of that index; the group unchecks the others. An index
    // outside 0..5 changes nothing.
    void check_button(int index);
    // Checks the button whose index equals `index` and unchecks the rest; when
    // none matches, the exclusive group keeps the checked one.
    void match_buttons(int index);
    void reset_top_margin();
    void set_buttons_enabled(bool enabled);

Q_SIGNALS:
    void module_requested(int index);

private:
    QVBoxLayout *m_layout = nullptr;
    QButtonGroup *m_group = nullptr;
    QList<QPushButton *> m_buttons;
};

} // namespace vy
