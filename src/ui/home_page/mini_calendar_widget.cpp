/*
 * Shows one month with its project days and today highlighted. MiniCalendarWidget asks the
 * provider for the shown month's dates and sets a text format for each, while MiniCalendarControl
 * paints the cells and records where they are. A page change, the provider's eventsChanged and a
 * new provider or source of today all lead to refresh_marks, which removes the old formats before
 * it sets new ones. A click uses the marked set and the recorded cell to place the tooltip;
 * activating a project day emits openCalendarRequested.
 */
#include "ui/home_page/mini_calendar_widget.h"

#include "modules/calendar/view/calendar_widget.h"
#include "modules/ui/tooltip_helpers.h"
#include "ui/home_page/calendar_data_provider.h"

#include <QCursor>
#include <QHeaderView>
#include <QLocale>
#include <QPainter>
#include <QTableView>
#include <QVBoxLayout>

namespace vy {

MiniCalendarControl::MiniCalendarControl(QWidget *parent)
    : QCalendarWidget(parent)
{
}

QDate MiniCalendarControl::today() const
{
    return m_today ? m_today() : m_day_clock.today();
}

QTableView *MiniCalendarControl::grid() const
{
    // The view is looked up by the object name Qt gives it internally, so the result can be null
    // and callers have to check it.
    return findChild<QTableView *>(QStringLiteral("qt_calendar_calendarview"));
}

void MiniCalendarControl::paintCell(QPainter *painter, const QRect &rect, QDate date) const
{
    QCalendarWidget::paintCell(painter, rect, date);
    if (date == today()) {
        painter->save();
        painter->setPen(QPen(CalendarWidget::TODAY_BORDER, 2));
        painter->setBrush(Qt::NoBrush);
        // The two-pixel pen reaches one pixel to either side of its line, so the inset keeps the
        // frame inside the cell. A 40 by 30 cell at 0,0 gets a rectangle at 1,1 of 38 by 28, and
        // the pen ends exactly at the cell's edges.
        painter->drawRect(rect.adjusted(1, 1, -1, -1));
        painter->restore();
    }
    m_cells.insert(date, rect);
}

// The tooltip controller is built from m_calendar, so m_calendar must stay declared before
// m_tooltip in the class.
MiniCalendarWidget::MiniCalendarWidget(QWidget *parent)
    : QWidget(parent)
    , m_calendar(new MiniCalendarControl(this))
    , m_tooltip(new HoverTooltipController(m_calendar, TOOLTIP_MAX_WIDTH, 0, 0, QPoint(8, 6)))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_calendar);

    m_calendar->setLocale(QLocale(QLocale::Russian, QLocale::Russia));
    m_calendar->setGridVisible(true);
    m_calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    m_calendar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_calendar->setMouseTracking(true);
    // Qt's size hint gives the seven rows (day names and six weeks) the
    // font's height each, while its grid keeps every row at the header's
    // default minimum, which is taller: the sixth week fell below the fixed
    // height. A row no lower than a line of text lets them share that height.
    if (QTableView *grid = m_calendar->grid())
        grid->verticalHeader()->setMinimumSectionSize(grid->fontMetrics().height());

    connect(m_calendar, &QCalendarWidget::clicked, this, &MiniCalendarWidget::on_day_clicked);
    connect(m_calendar, &QCalendarWidget::activated, this, &MiniCalendarWidget::on_day_activated);
    // The signal's year and month are not needed, as refresh_marks reads the shown page itself.
    connect(m_calendar, &QCalendarWidget::currentPageChanged, this, [this] { refresh_marks(); });
}

QTextCharFormat MiniCalendarWidget::marked_format()
{
    QTextCharFormat format;
    format.setBackground(CalendarWidget::PROJ_PRIMARY_LIGHT);
    format.setForeground(CalendarWidget::PROJ_PRIMARY);
    format.setFontWeight(QFont::Bold);
    format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
    format.setUnderlineColor(CalendarWidget::PROJ_PRIMARY);
    return format;
}

// Starts from the marked format and overrides what differs, so a change to marked_format carries
// over only where nothing is set here.
QTextCharFormat MiniCalendarWidget::today_marked_format()
{
    QTextCharFormat format = marked_format();
    format.setBackground(QColor(0xdc, 0xe8, 0xff));
    format.setForeground(QColor(0x0f, 0x3b, 0x8f));
    format.setUnderlineStyle(QTextCharFormat::NoUnderline);
    format.setFontUnderline(false);
    format.setFontWeight(QFont::DemiBold);
    return format;
}

QTextCharFormat MiniCalendarWidget::today_format()
{
    QTextCharFormat format;
    format.setBackground(QColor(0xff, 0xf4, 0xcc));
    format.setForeground(QColor(0x6b, 0x4d, 0x00));
    format.setFontWeight(QFont::Bold);
    return format;
}

void MiniCalendarWidget::set_data_provider(CalendarDataProvider *provider)
{
    if (provider == m_provider)
        return;
    // The old connection goes first, so that a replaced provider can no longer trigger a refresh.
    // On the first call the connection is still empty and disconnecting it does nothing.
    disconnect(m_provider_connection);
    m_provider = provider;
    if (provider)
        m_provider_connection
            = connect(provider, &CalendarDataProvider::eventsChanged, this, &MiniCalendarWidget::refresh_marks);
    // Runs for a null provider too, which clears the project marks and leaves only today's.
    refresh_marks();
}

CalendarDataProvider *MiniCalendarWidget::data_provider() const
{
    return m_provider;
}

void MiniCalendarWidget::set_today_provider(MiniCalendarControl::TodayProvider provider)
{
    m_calendar->set_today_provider(std::move(provider));
    refresh_marks();
}

// The order matters: the old formats are removed by means of m_marked and m_marks_day before
// either is overwritten, or days of the previous page would stay highlighted. The recorded cells
// are dropped as well, since after a page change they belong to another layout of days.
void MiniCalendarWidget::refresh_marks()
{
    hide_click_tooltip();
    m_calendar->forget_painted_cells();
    for (const QDate &day : std::as_const(m_marked))
        m_calendar->setDateTextFormat(day, QTextCharFormat());
    m_marked.clear();
    // The day that was today keeps no mark of it once another day is.
    if (m_marks_day.isValid())
        m_calendar->setDateTextFormat(m_marks_day, QTextCharFormat());

    const int year = m_calendar->yearShown();
    const int month = m_calendar->monthShown();
    if (m_provider) {
        m_marked = m_provider->get_project_dates_for_month(year, month);
        for (const QDate &day : std::as_const(m_marked))
            m_calendar->setDateTextFormat(day, marked_format());
    }
    const QDate today = m_calendar->today();
    m_marks_day = today;
    // Today comes last because setting a format replaces the one the day had. With the 3rd and
    // 10th marked and today the 10th, the 3rd keeps marked_format and the 10th ends with
    // today_marked_format. On another month's page today gets no format.
    if (today.year() == year && today.month() == month)
        m_calendar->setDateTextFormat(today, m_marked.contains(today) ? today_marked_format() : today_format());
    m_calendar->update();
    // Today's frame is drawn from today() and not from a format, so the cells need repainting even
    // if no format changed.
    if (QTableView *grid = m_calendar->grid())
        grid->viewport()->update();
}

void MiniCalendarWidget::refresh_marks_if_day_changed()
{
    if (m_calendar->today() != m_marks_day)
        refresh_marks();
}

void MiniCalendarWidget::hide_click_tooltip()
{
    m_tooltip->hide_now();
}

void MiniCalendarWidget::on_day_clicked(const QDate &date)
{
    // The provider is tested before it is used, and the marked set spares asking it about unmarked
    // days. A click on a day without projects also closes the tooltip left from another day.
    if (!m_provider || !date.isValid() || !m_marked.contains(date) || !m_provider->has_project_events(date)) {
        hide_click_tooltip();
        return;
    }
    const QStringList lines = m_provider->get_project_tooltip_lines(date, TOOLTIP_MAX_EVENTS, TOOLTIP_LINE_LEN);
    if (lines.isEmpty()) {
        hide_click_tooltip();
        return;
    }
    // The cursor position serves only when the cell has not been painted since the last refresh.
    // Otherwise a cell with left 40 and bottom 59 gives the viewport point 46,57, which is then
    // mapped to the screen.
    QPoint anchor = QCursor::pos();
    const QRect cell = m_calendar->painted_cell(date);
    if (QTableView *grid = m_calendar->grid(); grid && !cell.isEmpty())
        anchor = grid->viewport()->mapToGlobal(QPoint(cell.left() + 6, cell.bottom() - 2));
    m_tooltip->request_show(lines.join(QLatin1Char('\n')), anchor);
}

void MiniCalendarWidget::on_day_activated(const QDate &date)
{
    // The provider alone decides here, without the marked set; a day without projects leaves the
    // tooltip as it is.
    if (!m_provider || !m_provider->has_project_events(date))
        return;
    hide_click_tooltip();
    Q_EMIT openCalendarRequested(date);
}

} // namespace vy
