/*
 * Shows a time label above a date label and keeps both current with one repeating timer. The
 * timer's timeout and a change of the time source both go through tick, which reads the source and
 * writes the two labels.
 */
#include "ui/home_page/clock_widget.h"

#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <QVBoxLayout>

namespace vy {

namespace {

QLabel *make_label(QWidget *parent, int point_size, bool bold)
{
    auto *label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSize(point_size);
    font.setBold(bold);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

ClockWidget::ClockWidget(QWidget *parent)
    : QWidget(parent)
    , m_time(make_label(this, 22, true))
    , m_date(make_label(this, 10, false))
    , m_timer(new QTimer(this))
{
    m_time->setObjectName(QStringLiteral("clockTime"));
    m_date->setObjectName(QStringLiteral("clockDate"));
    m_date->setStyleSheet(QStringLiteral("color: #666666;"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(0);
    layout->addWidget(m_time);
    layout->addWidget(m_date);

    m_timer->setInterval(TICK_MS);
    connect(m_timer, &QTimer::timeout, this, &ClockWidget::tick);
    // The first timeout comes only after a whole interval, so without this call the labels would
    // start out blank.
    tick();
    m_timer->start();
}

void ClockWidget::set_clock(Clock clock)
{
    m_clock = std::move(clock);
    tick();
}

void ClockWidget::tick()
{
    // One reading serves both labels, so the time and the date cannot fall on different sides of
    // midnight.
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    m_time->setText(now.time().toString(QStringLiteral("HH:mm:ss")));
    // The fixed locale keeps the month name Russian whatever the system language is.
    m_date->setText(QLocale(QLocale::Russian, QLocale::Russia).toString(now.date(), QStringLiteral("dd MMMM yyyy")));
}

void ClockWidget::closeEvent(QCloseEvent *event)
{
    m_timer->stop();
    QWidget::closeEvent(event);
}

} // namespace vy
