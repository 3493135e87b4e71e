#pragma once

#include <QDialog>

namespace vy {

// The stand-in for a dialog that is not built yet: its title, "Скоро будет
// доступно" and "Закрыть".
class PlaceholderDialog : public QDialog {
    Q_OBJECT

public:
    explicit PlaceholderDialog(const QString &title, QWidget *parent = nullptr);
};

} // namespace vy
