/*
 * Builds a fixed-width column of checkable buttons in which one number serves as position in the
 * text table, group id, index in m_buttons and argument of module_requested. Clicks go out through
 * that signal, while the check methods set the mark from outside without sending it, since
 * setChecked does not fire clicked.
 */
#include "ui/navigation_panel.h"

#include <QButtonGroup>
#include <QPushButton>
#include <QVBoxLayout>

namespace vy {

namespace {

// The order is the module numbering, so moving an entry changes the number its button sends.
const char *const kButtonTexts[NavigationPanel::kButtonCount]
    = { "Главная", "Поиск закупок", "Календарь", "Контракты", "Аналитика", "Отчеты" };

const char *const kStyleSheet = R"(
#navPanel { background: #f3f3f3; }
QPushButton#navButton {
    background: #e5e5e5;
    color: #222222;
    border: 1px solid #cfcfcf;
    border-radius: 0px;
    padding: 12px 10px;
    text-align: center;
}
QPushButton#navButton:hover { background: #ededed; }
QPushButton#navButton:checked { background: #d8d8d8; border: 1px solid #b5b5b5; }
)";

} // namespace

NavigationPanel::NavigationPanel(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("navPanel"));
    // The panel's own background comes from the style sheet only when asked.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QString::fromLatin1(kStyleSheet));
    setFixedWidth(kWidth);

    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, kTopMargin, 0, 0);
    m_layout->setSpacing(0);
    m_layout->setAlignment(Qt::AlignTop);

    m_group = new QButtonGroup(this);
    m_group->setExclusive(true);
    for (int i = 0; i < kButtonCount; ++i) {
        // The captions are not Latin-1 and need UTF-8 decoding, unlike the plain ASCII style
        // sheet.
        auto *button = new QPushButton(QString::fromUtf8(kButtonTexts[i]), this);
        button->setObjectName(QStringLiteral("navButton"));
        button->setCheckable(true);
        button->setFixedHeight(56);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        m_group->addButton(button, i);
        m_layout->addWidget(button);
        m_buttons.append(button);
        connect(button, &QPushButton::clicked, this, [this, i] { Q_EMIT module_requested(i); });
    }
    m_layout->addStretch(1);
}

void NavigationPanel::check_button(int index)
{
    // An index out of range leaves the present mark alone.
    if (index >= 0 && index < m_buttons.size())
        m_buttons[index]->setChecked(true);
}

void NavigationPanel::match_buttons(int index)
{
    // An exclusive group ignores unchecking its checked button. Going from 0 to 2, button 0 stays
    // marked until the loop checks button 2, and the group then clears it.
    for (int i = 0; i < m_buttons.size(); ++i)
        m_buttons[i]->setChecked(i == index);
}

void NavigationPanel::reset_top_margin()
{
    QMargins margins = m_layout->contentsMargins();
    margins.setTop(kTopMargin);
    m_layout->setContentsMargins(margins);
}

void NavigationPanel::set_buttons_enabled(bool enabled)
{
    for (QPushButton *button : m_buttons)
        button->setEnabled(enabled);
}

} // namespace vy
