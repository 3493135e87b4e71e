/*
 * Shows a small modal notice made of the given title, a fixed line of text and one button that
 * closes it.
 */
#include "ui/placeholder_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vy {

PlaceholderDialog::PlaceholderDialog(const QString &title, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("placeholderDialog"));
    setWindowTitle(title);
    setModal(true);

    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel(title + QStringLiteral("\nСкоро будет доступно"), this);
    label->setObjectName(QStringLiteral("placeholderLabel"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);

    auto *row = new QHBoxLayout();
    row->addStretch(1);
    auto *close = new QPushButton(QStringLiteral("Закрыть"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    // Closing goes through reject(), as Escape does, so exec() returns Rejected and a caller that
    // acts on Accepted does nothing.
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(close);
    layout->addLayout(row);
    setMinimumWidth(320);
}

} // namespace vy
