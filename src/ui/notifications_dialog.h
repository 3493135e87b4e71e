#pragma once

#include <QDialog>

namespace vy {

// The header bell's dialog; there are no notifications to list yet.
class NotificationsDialog : public QDialog {
    Q_OBJECT

public:
    explicit NotificationsDialog(QWidget *parent = nullptr);
};

} // namespace vy
