#pragma once

// Answers the message boxes a test provokes, as they come up, and records
// each as "title|text" (its details part in `details`). Yes/no questions take
// the queued answers (none left: "Нет"); other boxes get `choose_button`, by
// default their OK or first button. A modal widget that is not a message box
// goes to `on_other_modal`. A box that takes no input yet (disabled with the
// page it was opened on) waits, so that no answer is spent on a lost click.

#include "modules/ui/ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <functional>

namespace vy::test {

class BoxAnswerer {
public:
    explicit BoxAnswerer(int poll_ms = 15)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start(poll_ms);
    }

    QStringList seen;
    QStringList details; // one entry per box of `seen`
    QList<bool> answers;
    std::function<QAbstractButton *(QMessageBox &)> choose_button;
    std::function<void(QWidget &)> on_other_modal;

private:
    void tick()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || !modal->isEnabled())
            return;
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            if (on_other_modal)
                on_other_modal(*modal);
            return;
        }
        seen << box->windowTitle() + QLatin1Char('|') + box->text();
        details << box->detailedText();
        if (box->objectName() == QLatin1String(kAskYesNoBoxName)) {
            const bool yes = !answers.isEmpty() && answers.takeFirst();
            box->findChild<QPushButton *>(QLatin1String(yes ? kAskYesNoYesName : kAskYesNoNoName))->click();
            return;
        }
        QAbstractButton *button = choose_button ? choose_button(*box) : nullptr;
        if (!button)
            button = box->button(QMessageBox::Ok);
        if (!button && !box->buttons().isEmpty())
            button = box->buttons().first();
        if (button)
            button->click();
    }

    QTimer m_timer;
};

} // namespace vy::test
