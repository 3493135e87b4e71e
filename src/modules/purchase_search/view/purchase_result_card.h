/*
 * Declares the display data of a search result and the frame that shows it. The card owns its data
 * and emits signals with itself as the argument; it never selects itself, since that is left to
 * whoever calls set_selected.
 */
#pragma once

// One search result as a card: title, five badges, participants and winner.

#include "modules/purchase_search/purchase_search_values.h"

#include <QFrame>
#include <QString>

class QLabel;

namespace vy {

// Mostly texts ready for display; id is kept for requesting the purchase's details.
struct PurchaseCardData {
    QString id;
    QString title;
    QString law;
    QString procedure;
    QString status;
    QString price;
    QString publish_date;
    qint64 participants = 0;
    QString winner;
    QString link;

    // From one result object of a search answer (anything else gives an empty card).
    static PurchaseCardData from_json(const purchase_search::Json &item);
};

// Both styles have a border of the same width and radius, so selecting a card does not shift its
// contents.
inline const QString CARD_STYLE
    = QStringLiteral("QFrame#purchaseCard { border:1px solid #e5e7eb; background:#ffffff; border-radius:8px; }");
inline const QString CARD_SELECTED_STYLE
    = QStringLiteral("QFrame#purchaseCard { border:1px solid #4C82F7; background:#f2f6ff; border-radius:8px; }");

class PurchaseResultCard : public QFrame {
    Q_OBJECT

public:
    explicit PurchaseResultCard(PurchaseCardData data, QWidget *parent = nullptr);

    // The reference is valid only while the card lives; copy what must outlast it.
    const PurchaseCardData &data() const { return m_data; }
    bool is_selected() const { return m_selected; }
    void set_selected(bool selected);

    QLabel *title_label() const { return m_title; }
    QLabel *info_label() const { return m_info; }

Q_SIGNALS:
    void clicked(vy::PurchaseResultCard *card);
    void double_clicked(vy::PurchaseResultCard *card);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    PurchaseCardData m_data;
    bool m_selected = false;
    QLabel *m_title = nullptr;
    QLabel *m_info = nullptr;
};

} // namespace vy
