/*
 * Turns one search result into display texts and builds a card from them. from_json fills a
 * PurchaseCardData with placeholders where the answer has nothing to show, the constructor lays
 * those texts out once, and afterwards only the selection style changes. Mouse events are passed
 * on as signals, and the owner of the cards decides what they do.
 */
#include "modules/purchase_search/view/purchase_result_card.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace vy {

namespace ps = purchase_search;

namespace {

// A key that is absent and a value whose text is empty both give the fallback.
QString text_or(const ps::Json &item, const char *key, const QString &fallback)
{
    const QString text = item.contains(key) ? ps::text_of(item[key]) : QString();
    return text.isEmpty() ? fallback : text;
}

QLabel *badge(const QString &text, const char *background, const char *color, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain text keeps Qt from reading markup in a server's text as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("background:") + QLatin1String(background) + QStringLiteral(";color:")
        + QLatin1String(color) + QStringLiteral(";padding:2px 6px;border-radius:6px;font-size:11px;"));
    return label;
}

} // namespace

PurchaseCardData PurchaseCardData::from_json(const ps::Json &item)
{
    PurchaseCardData d;
    // The id and link stay empty here, so opening such a card ends in the page's warning about a
    // missing ID.
    if (!item.is_object()) {
        d.title = QStringLiteral("Без названия закупки");
        d.law = d.procedure = d.status = d.price = d.publish_date = QStringLiteral("-");
        d.winner = QStringLiteral("Победитель: -");
        return d;
    }
    const ps::Json none;
    // Returns a reference, so the null that stands for a missing key has to be a named object that
    // outlives each call.
    const auto at = [&](const char *key) -> const ps::Json & { return item.contains(key) ? item[key] : none; };
    d.id = ps::text_of(at("id"));
    d.title = text_or(item, "title", QStringLiteral("Без названия закупки"));
    d.law = text_or(item, "law", QStringLiteral("-"));
    d.procedure = text_or(item, "procedure", QStringLiteral("-"));
    d.status = text_or(item, "status", QStringLiteral("-"));
    d.price = ps::format_card_price(at("price"));
    d.publish_date = ps::format_date(at("publish_date"), false);
    // No whole number gives 0, and so does a negative one: -3 becomes 0.
    d.participants = std::max<qint64>(0, ps::whole_of(at("participants")).value_or(0));
    d.winner = text_or(item, "winner", QStringLiteral("Победитель: -"));
    d.link = ps::text_of(at("link"));
    return d;
}

PurchaseResultCard::PurchaseResultCard(PurchaseCardData data, QWidget *parent)
    : QFrame(parent)
    , m_data(std::move(data))
{
    // The style sheets select by this name. QLabel is a QFrame too, so a bare QFrame selector
    // would also frame the labels inside the card.
    setObjectName(QStringLiteral("purchaseCard"));
    setStyleSheet(CARD_STYLE);
    auto *layout = new QVBoxLayout(this);

    m_title = new QLabel(m_data.title, this);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    m_title->setStyleSheet(QStringLiteral("font-weight:600;"));
    layout->addWidget(m_title);

    auto *badges = new QGridLayout();
    badges->addWidget(badge(m_data.law, "#e0ecff", "#2f5fd0", this), 0, 0);
    badges->addWidget(badge(m_data.procedure, "#f2f4f7", "#444444", this), 0, 1);
    badges->addWidget(badge(m_data.status, "#e8f7ef", "#1f7a4f", this), 0, 2);
    badges->addWidget(badge(m_data.price, "#fff4e5", "#a16207", this), 1, 0);
    badges->addWidget(badge(m_data.publish_date, "#f5f5f5", "#555555", this), 1, 1);
    layout->addLayout(badges);

    m_info = new QLabel(
        QStringLiteral("Участников: ") + QString::number(m_data.participants) + QLatin1Char('\n') + m_data.winner,
        this);
    m_info->setTextFormat(Qt::PlainText);
    m_info->setWordWrap(true);
    layout->addWidget(m_info);
}

void PurchaseResultCard::set_selected(bool selected)
{
    // select_card calls this on every loaded card, so unchanged ones skip the costly restyling.
    if (selected == m_selected)
        return;
    m_selected = selected;
    setStyleSheet(selected ? CARD_SELECTED_STYLE : CARD_STYLE);
}

void PurchaseResultCard::mousePressEvent(QMouseEvent *event)
{
    // Any mouse button counts, on press rather than release. A double click therefore sends
    // clicked first, then double_clicked.
    QFrame::mousePressEvent(event);
    Q_EMIT clicked(this);
}

void PurchaseResultCard::mouseDoubleClickEvent(QMouseEvent *event)
{
    QFrame::mouseDoubleClickEvent(event);
    Q_EMIT double_clicked(this);
}

} // namespace vy
