#pragma once

// A combo box that a narrow layout may squeeze: its current text is cut at
// the right with an ellipsis, and then shown whole as its tool tip. The
// drop-down list keeps the whole texts.

#include <QComboBox>

namespace vy {

class ElidingComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ElidingComboBox(QWidget *parent = nullptr);

    // The current text as painted.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void update_tool_tip();
};

} // namespace vy
