/*
 * Painting and the tool tip share shown_text(), so both judge the cut by the same width; changes
 * of text or size refresh the tip.
 */
#include "modules/ui/eliding_combo_box.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace vy {

ElidingComboBox::ElidingComboBox(QWidget *parent)
    : QComboBox(parent)
{
    connect(this, &QComboBox::currentTextChanged, this, [this] { update_tool_tip(); });
}

QString ElidingComboBox::shown_text() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The style's edit field leaves out the frame and arrow, so the cut follows the current
    // style's layout.
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    return fontMetrics().elidedText(option.currentText, Qt::ElideRight, field.width());
}

void ElidingComboBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    option.currentText = shown_text();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void ElidingComboBox::resizeEvent(QResizeEvent *event)
{
    QComboBox::resizeEvent(event);
    update_tool_tip();
}

void ElidingComboBox::update_tool_tip()
{
    // Elision changes the text only when it does not fit; an empty string removes the tip.
    setToolTip(shown_text() == currentText() ? QString() : currentText());
}

} // namespace vy
