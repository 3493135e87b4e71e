/*
 * Builds a small modal dialog whose constructor does all the work: one fixed line of text and a
 * button that accepts the dialog, with every widget owned through Qt's parent tree.
 */
#include "ui/notifications_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vy {

NotificationsDialog::NotificationsDialog(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("notificationsDialog"));
    setWindowTitle(QStringLiteral("Уведомления"));
    setModal(true);

    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel(QStringLiteral("Уведомлений пока нет."), this);
    label->setObjectName(QStringLiteral("notificationsLabel"));
    label->setWordWrap(true);
    layout->addWidget(label);

    // The stretch comes first and takes the spare width, which pushes the button to the right
    // edge.
    auto *row = new QHBoxLayout();
    row->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Закрыть"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(close);
    layout->addLayout(row);
    setMinimumWidth(320);
}

} // namespace vy
