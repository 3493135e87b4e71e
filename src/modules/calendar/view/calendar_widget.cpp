/*
 * Paints a month grid with project stickers, note badges and hover overlays, and keeps the per-day
 * maps behind them. Data is either pushed in through the setters or, when nothing was pushed, read
 * from the context's project store and the note model. refresh_highlights resolves both sources,
 * stops when the maps still share their data with the last ones shown, and otherwise renews date
 * formats, label caches and the generation counter. paintCell draws each day from the maps plus
 * hover and highlight state and records where stickers and "Ещё N" marks landed. A change to the
 * maps therefore has to end in refresh_highlights, while hover changes repaint only cells.
 */
#include "modules/calendar/view/calendar_widget.h"

#include "app/app_context.h"
#include "app/app_context_base.h"
#include "log/log.h"
#include "modules/calendar/view/note_dialog.h"
#include "modules/calendar/note_model.h"
#include "modules/common/date_utils.h"
#include "modules/ui/ui.h"
#include "modules/project/money.h"
#include "modules/project/project_model.h"
#include "modules/project/project_utils.h"
#include "modules/ui/host_window.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QTableView>
#include <QTimer>
#include <QVarLengthArray>
#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace vy {

namespace {

QFont app_font(qreal point_size, bool bold = false)
{
    // Takes only the family from the application font, so its size and weight do not reach the
    // cells.
    QFont font(QApplication::font().family());
    font.setPointSizeF(point_size);
    font.setBold(bold);
    return font;
}

QString ddmmyyyy(const QDate &date)
{
    // The C locale keeps digits and separators the same whatever the system language is.
    return QLocale::c().toString(date, QStringLiteral("dd.MM.yyyy"));
}

QString hhmm(const QTime &time)
{
    return QLocale::c().toString(time, QStringLiteral("HH:mm"));
}

// A stored date or date-time as the overlays show it; other values as text.
QString format_date_value(const QVariant &value)
{
    // An empty result means "no date" to the callers, which then put a dash or leave the row out.
    if (!value.isValid() || value.isNull())
        return {};
    if (value.typeId() == QMetaType::QDateTime) {
        const QDateTime dt = value.toDateTime();
        // 5 March 2024, 14:30 becomes "05.03.2024 14:30"; an invalid date-time gives empty text.
        return dt.isValid() ? ddmmyyyy(dt.date()) + QLatin1Char(' ') + hhmm(dt.time()) : QString();
    }
    if (value.typeId() == QMetaType::QDate) {
        const QDate d = value.toDate();
        return d.isValid() ? ddmmyyyy(d) : QString();
    }
    return value.toString().trimmed();
}

// Money kept as plain decimal text: grouped with two places, ".00" dropped;
// anything else as stored.
QString format_security(const QString &stored)
{
    const QString text = stored.trimmed();
    if (text.isEmpty())
        return QStringLiteral("-");
    const auto value = Decimal::parse(text);
    // Text that is no number is shown as stored, untrimmed, instead of being lost.
    if (!value)
        return stored;
    QString grouped = value->to_grouped_text();
    // Only a zero fraction goes: "500.00" becomes "500", while "500.50" keeps both places.
    if (grouped.endsWith(QLatin1String(".00")))
        grouped.chop(3);
    return grouped;
}

std::optional<QDate> valid_date(const QVariant &value)
{
    // Strings are refused before the conversion, so a date stored as free text marks no day in the
    // grid.
    if (value.typeId() == QMetaType::QString)
        return std::nullopt;
    auto d = ensure_qdate(value);
    if (d && !d->isValid())
        return std::nullopt;
    return d;
}

std::optional<QDate> valid_date(const std::optional<QDate> &value)
{
    if (value && value->isValid())
        return value;
    return std::nullopt;
}

QString cache_key(const ProjectIdentity &id)
{
    // The prefixes keep the three kinds of key apart: id 42 gives "42", while a project without an
    // id but with number 42 gives "#42".
    if (id.id)
        return QString::number(id.id);
    if (!id.number.isEmpty())
        return QLatin1Char('#') + id.number;
    return QLatin1Char('@') + QString::number(quintptr(id.address), 16);
}

void append_rows(QStringList &rows, const QString &row, bool skip_empty)
{
    if (!skip_empty || !row.trimmed().isEmpty())
        rows << row;
}

// Draws the rows (the first bold) top-down inside the area; the first row
// that does not fit whole ends the drawing.
void draw_rows(QPainter *painter, const QRect &area, const QStringList &rows, qreal point_size, const QColor &colour)
{
    if (area.width() <= 0 || area.height() <= 0)
        return;
    const QFont bold = app_font(point_size, true);
    const QFont plain = app_font(point_size, false);
    const QFontMetrics bold_metrics(bold);
    const QFontMetrics plain_metrics(plain);
    painter->setPen(colour);
    int y = area.top();
    for (int i = 0; i < rows.size(); ++i) {
        const QFontMetrics &fm = i == 0 ? bold_metrics : plain_metrics;
        const int h = fm.height();
        // QRect::bottom() is top + height - 1, so the + 1 allows a row that ends flush with the
        // area. With top 10 and height 30, two rows of 15 end at 40 and fit; a third does not.
        if (y + h > area.bottom() + 1)
            break;
        painter->setFont(i == 0 ? bold : plain);
        const QString text = fm.elidedText(rows.at(i), Qt::ElideRight, area.width());
        painter->drawText(QRect(area.left(), y, area.width(), h), Qt::AlignLeft | Qt::AlignVCenter, text);
        y += h;
    }
}

} // namespace

// Names a project by the strongest mark it has: id, then trimmed number, then the address of the
// object. The address form is good only for comparing the very same object, since a copy has
// another address.
ProjectIdentity _project_identity(const Project &project)
{
    ProjectIdentity id;
    if (project.id) {
        id.id = project.id;
        return id;
    }
    id.number = project.number.trimmed();
    if (id.number.isEmpty())
        id.address = &project;
    return id;
}

// Joins base and tail with an underscore and shortens the base first, so that the tail stays
// readable as long as possible. Blank parts are left out along with the underscore.
QString _fit_sticker_label(const QString &base_in, const QString &tail_in, const QFontMetrics &metrics, int max_width)
{
    if (max_width <= 0)
        return {};
    const QString base = base_in.trimmed();
    const QString tail = tail_in.trimmed();
    if (tail.isEmpty())
        return metrics.elidedText(base, Qt::ElideRight, max_width);
    // With the tail alone the cut is made on the left, which keeps its end visible.
    if (base.isEmpty())
        return metrics.elidedText(tail, Qt::ElideLeft, max_width);
    const QString suffix = QLatin1Char('_') + tail;
    const QString full = base + suffix;
    if (metrics.horizontalAdvance(full) <= max_width)
        return full;
    const int suffix_width = metrics.horizontalAdvance(suffix);
    // The suffix alone fills the width, so the base is given up and the tail is cut from the left.
    if (suffix_width >= max_width)
        return metrics.elidedText(tail, Qt::ElideLeft, max_width);
    // The base gets what the suffix leaves: with 100 pixels in all and a suffix of 30, it is
    // elided to 70.
    QString shortened = metrics.elidedText(base, Qt::ElideRight, max_width - suffix_width);
    // A blank at the cut would show as a gap before the underscore.
    while (shortened.endsWith(QLatin1Char(' ')))
        shortened.chop(1);
    // Even when nothing of the base fits, the dots show that a name was cut away.
    if (shortened.isEmpty())
        shortened = QStringLiteral("...");
    return shortened + suffix;
}

// Fonts, metrics and laid-out day numbers that every cell needs; built once, so that painting a
// page does not create them for each day.
struct CalendarWidget::PaintFonts {
    QFont day = app_font(10);
    QFont day_bold = app_font(10, true);
    QFont label = app_font(9);
    QFont mark_small = app_font(8);
    QFontMetrics label_metrics { label };
    int number_height = QFontMetrics(day).height();
    QStaticText numbers[2][32]; // plain and bold, by day

    PaintFonts()
    {
        for (int bold = 0; bold < 2; ++bold) {
            // Indexed by the day itself, so slot 0 stays empty and date.day() needs no shift.
            for (int d = 1; d <= 31; ++d) {
                QStaticText &t = numbers[bold][d];
                t.setTextFormat(Qt::PlainText);
                t.setText(QString::number(d));
                // The layout is made for this font. _draw_day_number must set the same one on the
                // painter, or Qt lays the text out again while drawing.
                t.prepare(QTransform(), bold ? day_bold : day);
            }
        }
    }
};

// Built on first use, which can be inside a const paint call; the result then stays for the life
// of the widget.
const CalendarWidget::PaintFonts &CalendarWidget::_fonts() const
{
    if (!m_fonts)
        m_fonts = std::make_unique<PaintFonts>();
    return *m_fonts;
}

// Measures of one cell, worked out in _paint_cell and shared by the stickers and the "Ещё N" mark
// so that both use the same rows.
struct CalendarWidget::Geometry {
    int number_height = 0; // H
    int first_row_top = 0;
    int rows = 0;
};

CalendarWidget::CalendarWidget(
    std::shared_ptr<NoteModel> model, QWidget *parent, AppContextBase *app_context, bool defer_initial_load)
    : QCalendarWidget(parent)
    , m_note_model(std::move(model))
    , m_context(app_context)
    , m_clock(&steady_clock_ms)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        VY_LOG_INFO("CalendarWidget: init (note store {}, context {})", m_note_model ? "set" : "none",
            m_context ? "set" : "none");
        const QDate now = QDate::currentDate();
        _page_year = now.year();
        _page_month = now.month();
        // Gives the hover, map and cache fields their start values before a signal or refresh can
        // read them; on_database_changed uses the same routine.
        _init_state();
        apply_calendar_formats();

        setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
        setSelectionMode(QCalendarWidget::NoSelection);
        setMouseTracking(true);
        setContextMenuPolicy(Qt::CustomContextMenu);
        _set_default_fonts();
        // The grid is a private child of QCalendarWidget, found by its object name. Should the
        // name not match, the first table view is taken, and code that uses the pointer checks it
        // for null.
        m_table_view = findChild<QTableView *>(QStringLiteral("qt_calendar_calendarview"));
        if (!m_table_view)
            m_table_view = findChild<QTableView *>();
        _compact_weekday_row();

        m_highlight_timer = new QTimer(this);
        m_highlight_timer->setSingleShot(true);
        connect(m_highlight_timer, &QTimer::timeout, this, [this] {
            // The highlight may have been cleared while the timer ran; then there is nothing to
            // repaint.
            if (_highlight_proj_id.is_null())
                return;
            _highlight_proj_id = {};
            ++m_data_generation;
            updateCells();
            update();
        });

        // Connected before the update_more_buttons slot below, and Qt calls slots in the order of
        // connection: _on_page_changed raises the generation first, and only then does the next
        // slot see that a repaint is due.
        connect(this, &QCalendarWidget::currentPageChanged, this, &CalendarWidget::_on_page_changed);
        connect(this, &QCalendarWidget::currentPageChanged, this, [this] { update_more_buttons(); });
        // Activation by double-click or Enter opens the note dialog, but only while the workspace
        // may be written.
        connect(this, &QCalendarWidget::activated, this, [this](QDate date) {
            VY_UI_GUARD(CalendarWidget, [&] {
                if (_notes_writable())
                    open_note_dialog(*this, date, true);
            });
        });
        // emit_notes_changed only emits; this connection is what makes the view read the notes
        // again.
        connect(this, &CalendarWidget::notesChanged, this, &CalendarWidget::_on_notes_changed);
        connect(this, &QWidget::customContextMenuRequested, this, &CalendarWidget::_on_context_menu);
        _attach_viewport();
        // A caller that defers the load gets an empty grid until it pushes maps or calls
        // refresh_highlights.
        if (!defer_initial_load)
            refresh_highlights();
    });
}

// Defaulted here, where PaintFonts is a complete type, because deleting it through its smart
// pointer needs the full definition.
CalendarWidget::~CalendarWidget() = default;

void CalendarWidget::_set_default_fonts()
{
    // A compact weekday row: smaller grey text on a light band.
    QTextCharFormat header;
    // Three points below the application font but not under 7: 12 gives 9, and 9 gives 7. A font
    // sized in pixels reports -1 and also ends at 7.
    const int size = std::max(7, QApplication::font().pointSize() - 3);
    QFont font = QApplication::font();
    font.setPointSize(size);
    font.setWeight(QFont::DemiBold);
    header.setFont(font);
    header.setBackground(QColor(0xF6, 0xF6, 0xF6));
    header.setForeground(QColor(0x55, 0x55, 0x55));
    setHeaderTextFormat(header);
    // The weekend's own tints are painted in the cells, not in the header.
    setWeekdayTextFormat(Qt::Saturday, header);
    setWeekdayTextFormat(Qt::Sunday, header);
}

void CalendarWidget::_compact_weekday_row()
{
    // The weekday names need one line, not a share of the height equal to a
    // week's; the day rows share the rest.
    if (!m_table_view || horizontalHeaderFormat() == QCalendarWidget::NoHorizontalHeader)
        return;
    // The weekday names are row 0 of the inner table, so their height is section 0 of its vertical
    // header.
    QHeaderView *rows = m_table_view->verticalHeader();
    if (!rows || rows->count() == 0)
        return;
    QFont font = QApplication::font();
    font.setPointSize(std::max(7, QApplication::font().pointSize() - 3));
    font.setWeight(QFont::DemiBold);
    // Lowered first, because the header would otherwise hold the section at its own minimum size.
    rows->setMinimumSectionSize(1);
    // Fixed takes the row out of the even sharing of the height; without it the size set below
    // would not last.
    rows->setSectionResizeMode(0, QHeaderView::Fixed);
    rows->resizeSection(0, QFontMetrics(font).height() + 8);
}

void CalendarWidget::apply_calendar_formats()
{
    today_fmt = QTextCharFormat();
    today_fmt.setBackground(TODAY_BG);
    proj_fmt = QTextCharFormat();
    proj_fmt.setBackground(DAY_BG);
    deadline_fmt = QTextCharFormat();
    deadline_fmt.setBackground(DAY_BG);
    hover_fmt = QTextCharFormat();
    hover_fmt.setBackground(HOVER_DEADLINE_BG);
}

// Forgets pushed and read project data together with pushed notes. Both sources must go at once,
// or the next refresh would fall back on maps from before.
void CalendarWidget::_drop_project_maps()
{
    _start_dates.clear();
    _deadline_dates.clear();
    _tender_dates.clear();
    m_start_or_deadline.clear();
    _proj_by_start = {};
    _proj_by_deadline = {};
    _proj_by_submission_end = {};
    _proj_by_tender_date = {};
    _proj_by_result_date = {};
    _external_proj_by_start.reset();
    _external_proj_by_deadline.reset();
    _external_proj_by_submission_end.reset();
    _external_proj_by_tender_date.reset();
    _external_proj_by_result_date.reset();
    _external_notes_by_date.reset();
    m_read_snapshot.reset();
    // Forces the submission-end map to be built again instead of being taken as current.
    m_built_submission_end = false;
    // Without this a refresh could find the empty maps unchanged and skip its work.
    _last_refresh_signature = {};
}

void CalendarWidget::_init_state()
{
    _drop_project_maps();
    _notes_by_date = {};
    m_built_from_start = {};
    m_built_from_deadline = {};
    m_built_from_submission_end = {};
    m_read_notes = {};
    m_notes_grouped = false;
    // Zero stands for "no failure", so the first read after a restart is not held back by an
    // earlier error.
    _last_project_fetch_failed_at = 0.0;
    _last_notes_fetch_failed_at = 0.0;
    m_hovered_date.reset();
    _hover_proj_obj.reset();
    _hover_proj_id = {};
    hovered_project_id = {};
    _hover_proj_hovered = false;
    _external_hover_active = false;
    _hover_start.reset();
    _hover_deadline.reset();
    _hover_submission_end.reset();
    _hover_tender_qd.reset();
    _hover_range_start.reset();
    _hover_range_end.reset();
    _hover_badge_date.reset();
    _highlight_proj_id = {};
    m_label_parts_cache.clear();
    m_fitted_label_cache.clear();
    _start_bar_areas.clear();
    _deadline_bar_areas.clear();
    _tender_bar_areas.clear();
    _more_hit_areas.clear();
    // Raised so that update_more_buttons sees that the last painting is out of date.
    ++m_data_generation;
}

void CalendarWidget::_attach_viewport()
{
    if (!m_table_view)
        return;
    QWidget *viewport = m_table_view->viewport();
    m_table_view->setMouseTracking(true);
    viewport->setMouseTracking(true);
    // Runs on every show, so the filter is taken off before it is put on: it stays registered once
    // and moves ahead of filters added since.
    viewport->removeEventFilter(this);
    viewport->installEventFilter(this);
}

// ---------------------------------------------------------------- data in

void CalendarWidget::set_projects(
    const ProjectDateMap &by_start, const ProjectDateMap &by_deadline, const ProjectDateMap &by_submission_end)
{
    (void)by_submission_end;
    VY_UI_GUARD(CalendarWidget, [&] {
        VY_LOG_INFO("CalendarWidget.set_projects — установка внешних проектов (start/deadline)");
        // Submission ends are not taken from this call; _resolve_project_maps derives them from
        // the projects themselves.
        _external_proj_by_start = by_start;
        _external_proj_by_deadline = by_deadline;
        refresh_highlights();
    });
}

// These maps count only next to a pushed start or deadline map. Without one, _resolve_project_maps
// reads the store and does not look at them.
void CalendarWidget::set_tender_dates(
    const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction, const ProjectDateMap &by_result)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        _external_proj_by_submission_end = by_submission_end;
        _external_proj_by_tender_date = by_auction;
        _external_proj_by_result_date = by_result;
        refresh_highlights();
    });
}

void CalendarWidget::set_project_maps(const ProjectDateMap &by_start, const ProjectDateMap &by_deadline,
    const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction, const ProjectDateMap &by_result)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        // All five maps are stored before the one refresh, so no half-updated page is resolved in
        // between.
        take_project_maps(by_start, by_deadline, by_submission_end, by_auction, by_result);
        refresh_highlights();
    });
}

void CalendarWidget::set_project_maps_and_notes(const ProjectDateMap &by_start, const ProjectDateMap &by_deadline,
    const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction, const ProjectDateMap &by_result,
    const NoteDateMap &notes_by_date)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        take_project_maps(by_start, by_deadline, by_submission_end, by_auction, by_result);
        // Maps and notes share a single refresh; two separate setter calls would resolve and
        // repaint twice.
        take_notes(notes_by_date);
        refresh_highlights();
    });
}

void CalendarWidget::take_project_maps(const ProjectDateMap &by_start, const ProjectDateMap &by_deadline,
    const ProjectDateMap &by_submission_end, const ProjectDateMap &by_auction, const ProjectDateMap &by_result)
{
    VY_LOG_INFO("CalendarWidget.set_projects — установка внешних проектов (start/deadline)");
    _external_proj_by_start = by_start;
    _external_proj_by_deadline = by_deadline;
    _external_proj_by_submission_end = by_submission_end;
    _external_proj_by_tender_date = by_auction;
    _external_proj_by_result_date = by_result;
    // Every project of the start and deadline maps with a submission end
    // is in the pushed map under that day already, so the build would
    // give this very map: it is taken as built from these inputs.
    _proj_by_submission_end = by_submission_end;
    // The copies share their data with the pushed maps, which is what lets the resolver recognise
    // its inputs as unchanged and skip the build.
    m_built_from_start = by_start;
    m_built_from_deadline = by_deadline;
    m_built_from_submission_end = by_submission_end;
    m_built_submission_end = true;
}

void CalendarWidget::set_notes(const NoteDateMap &notes_by_date)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        take_notes(notes_by_date);
        refresh_highlights();
    });
}

void CalendarWidget::take_notes(const NoteDateMap &notes_by_date)
{
    VY_LOG_INFO("CalendarWidget.set_notes — установка внешних заметок");
    // Keys are days already: the map is taken whole, so an unchanged push
    // is recognised by its identity.
    NoteDateMap clean = notes_by_date;
    // Tested before removing, because remove on a shared map would detach it even if the key is
    // absent, and an unchanged push would then look new.
    if (clean.contains(QDate()))
        clean.remove(QDate());
    _external_notes_by_date = clean;
    _notes_by_date = clean;
}

void CalendarWidget::set_notes_entries(const QList<QPair<QVariant, QStringList>> &entries)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        VY_LOG_INFO("CalendarWidget.set_notes — установка внешних заметок");
        NoteDateMap merged;
        // Keys that resolve to the same day are joined in the order given; keys without a valid
        // day are dropped along with their texts.
        for (const auto &[key, texts] : entries) {
            const auto day = valid_date(key);
            if (day)
                merged[*day] += texts;
        }
        _external_notes_by_date = merged;
        _notes_by_date = merged;
        refresh_highlights();
    });
}

void CalendarWidget::clear_highlights()
{
    VY_UI_GUARD(CalendarWidget, [&] {
        VY_LOG_INFO("CalendarWidget.clear_highlights — сброс кэшей и форматов дат");
        // The formats must be reset while the lists still name the days; _drop_project_maps
        // empties them.
        for (const QDate &d : std::as_const(_start_dates))
            setDateTextFormat(d, QTextCharFormat());
        for (const QDate &d : std::as_const(_deadline_dates))
            setDateTextFormat(d, QTextCharFormat());
        _drop_project_maps();
        _highlight_proj_id = {};
        // Otherwise a late timeout could act on a highlight set after this reset.
        if (m_highlight_timer)
            m_highlight_timer->stop();
        ++m_data_generation;
        updateCells();
        update();
    });
}

double CalendarWidget::_now_s() const
{
    // The clock counts milliseconds, the failure stamps seconds: 1500 becomes 1.5.
    return double(m_clock()) / 1000.0;
}

bool CalendarWidget::_in_backoff(double failed_at) const
{
    // A failure at 100.0 s blocks reads while less than FETCH_BACKOFF_S seconds have passed since.
    // A stamp of 0.0 means no failure and blocks nothing.
    return failed_at > 0.0 && _now_s() - failed_at < FETCH_BACKOFF_S;
}

void CalendarWidget::set_clock(Clock clock)
{
    // An empty function puts the steady clock back, so m_clock can always be called.
    m_clock = clock ? std::move(clock) : Clock(&steady_clock_ms);
}

void CalendarWidget::_report_org_db_failure(const std::exception_ptr &error, const QString &source)
{
    // Only an AppContext can pass the report on; for a null context or another kind the cast gives
    // null and nothing is sent.
    auto *server = dynamic_cast<AppContext *>(m_context);
    if (!server)
        return;
    // Called from the catch blocks of the readers, so whatever the notification throws must end
    // here.
    try {
        server->notify_org_db_error(error, source);
    } catch (...) {
        VY_LOG_ERROR("Не удалось отправить уведомление об ошибке БД");
    }
}

// Fills the five shown maps from one of two sources. Pushed maps win; otherwise the context's
// store is read, with a pause after a failure. Maps are left untouched where the source did not
// change, because _same_as_shown judges by shared data.
void CalendarWidget::_resolve_project_maps()
{
    // One of the two is enough to switch to pushed data; the missing one then counts as empty.
    if (_external_proj_by_start || _external_proj_by_deadline) {
        const ProjectDateMap start = _external_proj_by_start.value_or(ProjectDateMap());
        const ProjectDateMap deadline = _external_proj_by_deadline.value_or(ProjectDateMap());
        const ProjectDateMap sub_end_pushed = _external_proj_by_submission_end.value_or(ProjectDateMap());
        _proj_by_start = start;
        _proj_by_deadline = deadline;
        // The submission-end map derives from the projects shown; it is built
        // again only when one of its inputs is another map than last time.
        if (!m_built_submission_end || !m_built_from_start.isSharedWith(start)
            || !m_built_from_deadline.isSharedWith(deadline)
            || !m_built_from_submission_end.isSharedWith(sub_end_pushed)) {
            ProjectDateMap built;
            // A project usually stands in both the start and the deadline map; the key lets it
            // enter its submission day only once.
            QSet<QString> seen;
            const auto take = [&](const ProjectDateMap &map) {
                for (auto it = map.cbegin(); it != map.cend(); ++it) {
                    for (const SharedProject &shared : it.value()) {
                        const Project &p = shared;
                        const QString key = cache_key(_project_identity(p));
                        if (seen.contains(key))
                            continue;
                        seen.insert(key);
                        if (const auto day = valid_date(p.submission_end))
                            built[*day].append(shared);
                    }
                }
            };
            take(start);
            take(deadline);
            // A pushed day replaces the derived list of that day and is not merged with it:
            // derived A and B with a pushed C leave just C.
            for (auto it = sub_end_pushed.cbegin(); it != sub_end_pushed.cend(); ++it)
                built[it.key()] = it.value();
            _proj_by_submission_end = built;
            // Holding the inputs also keeps their storage alive, so another map cannot turn up at
            // the same address and pass for the old one.
            m_built_from_start = start;
            m_built_from_deadline = deadline;
            m_built_from_submission_end = sub_end_pushed;
            m_built_submission_end = true;
        }
        _proj_by_tender_date = _external_proj_by_tender_date.value_or(ProjectDateMap());
        _proj_by_result_date = _external_proj_by_result_date.value_or(ProjectDateMap());
        return;
    }
    // While the window keeps its workspace shut nothing of the open file is
    // read: the view shows no projects, as without a context.
    const bool readable = workspace_readable(this, QStringLiteral("month_view_projects"));
    // During the pause the maps of the last good read stay on screen. An unreadable workspace
    // skips this return, so its projects are cleared below.
    if (readable && _in_backoff(_last_project_fetch_failed_at))
        return;
    if (!readable || !m_context || !m_context->projects) {
        if (readable)
            VY_LOG_WARNING("Контекст приложения не задан — проекты не загружены");
        // Having no source is not a failed read, so the first read once there is one starts
        // without a pause.
        _last_project_fetch_failed_at = 0.0;
        if (m_read_snapshot || !m_built_submission_end) {
            m_read_snapshot.reset();
            _proj_by_start = {};
            _proj_by_deadline = {};
            _proj_by_submission_end = {};
            _proj_by_tender_date = {};
            _proj_by_result_date = {};
            // Marks the empty maps as settled, so further calls in this state do not assign them
            // again.
            m_built_submission_end = true;
        }
        return;
    }
    ProjectsSnapshot snapshot;
    try {
        snapshot = m_context->projects->get_active_projects();
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось загрузить проекты из контекста: {}", e.what());
        // The maps are left as they were: a failed read shows the former projects, not an empty
        // page.
        _last_project_fetch_failed_at = _now_s();
        _report_org_db_failure(std::current_exception(), QStringLiteral("calendar.projects"));
        return;
    }
    _last_project_fetch_failed_at = 0.0;
    // The store hands out one snapshot per reload cycle: the same one means
    // the same projects, and the maps built from it stand.
    if (snapshot && snapshot == m_read_snapshot)
        return;
    m_read_snapshot = snapshot;
    // These maps come from the store, so a later push through set_projects must derive its own
    // submission ends.
    m_built_submission_end = false;
    // A null snapshot is treated as an empty list and clears the page.
    const CalendarProjectMaps maps = build_proj_caches(snapshot ? *snapshot : QList<Project>());
    _proj_by_start = maps.by_start;
    _proj_by_deadline = maps.by_deadline;
    _proj_by_submission_end = maps.by_submission_end;
    _proj_by_tender_date = maps.by_auction;
    _proj_by_result_date = maps.by_result;
}

void CalendarWidget::_resolve_notes_map()
{
    // Pushed notes win over the model, and _on_notes_changed relies on this to get its patched map
    // shown.
    if (_external_notes_by_date) {
        _notes_by_date = *_external_notes_by_date;
        return;
    }
    if (!m_note_model || !workspace_readable(this, QStringLiteral("month_view_notes"))) {
        _notes_by_date = {};
        _last_notes_fetch_failed_at = 0.0;
        // Grouped anew once notes are read again.
        m_notes_grouped = false;
        return;
    }
    if (_in_backoff(_last_notes_fetch_failed_at))
        return;
    try {
        const auto notes = m_note_model->get_all_notes();
        // Thrown so that a missing answer takes the same way as a store error: log, pause and
        // report, with the old notes kept.
        if (!notes)
            throw std::runtime_error("Notes data unavailable");
        _last_notes_fetch_failed_at = 0.0;
        // The model handed out the same list as last time, so the grouped map stands and keeps its
        // shared identity.
        if (m_notes_grouped && notes->isSharedWith(m_read_notes))
            return;
        NoteDateMap grouped;
        for (const Note &note : *notes) {
            // A note without a valid date has no cell to appear in.
            if (note.date.isValid())
                grouped[note.date].append(note.text);
        }
        m_read_notes = *notes;
        m_notes_grouped = true;
        _notes_by_date = grouped;
    } catch (const std::exception &e) {
        VY_LOG_ERROR("Не удалось загрузить заметки из контекста: {}", e.what());
        _last_notes_fetch_failed_at = _now_s();
        _report_org_db_failure(std::current_exception(), QStringLiteral("calendar.notes"));
    }
}

// Compares page and maps with the last refresh. Maps are compared by shared storage, which costs
// the same for any size; equal maps built separately count as changed.
bool CalendarWidget::_same_as_shown() const
{
    const Shown &s = _last_refresh_signature;
    return s.valid && s.year == yearShown() && s.month == monthShown() && s.start.isSharedWith(_proj_by_start)
        && s.deadline.isSharedWith(_proj_by_deadline) && s.submission_end.isSharedWith(_proj_by_submission_end)
        && s.tender.isSharedWith(_proj_by_tender_date) && s.result.isSharedWith(_proj_by_result_date)
        && s.notes.isSharedWith(_notes_by_date);
}

// The one way from new data to the screen: resolve the maps, stop if nothing changed, clear the
// old day formats, set the new ones, then drop the label caches and repaint.
void CalendarWidget::refresh_highlights()
{
    VY_UI_GUARD(CalendarWidget, [&] {
        _resolve_project_maps();
        _resolve_notes_map();
        if (_same_as_shown()) {
            VY_LOG_DEBUG("CalendarWidget.refresh_highlights — данные не изменились, пропуск перерисовки");
            return;
        }
        Shown shown;
        shown.year = yearShown();
        shown.month = monthShown();
        shown.start = _proj_by_start;
        shown.deadline = _proj_by_deadline;
        shown.submission_end = _proj_by_submission_end;
        shown.tender = _proj_by_tender_date;
        shown.result = _proj_by_result_date;
        shown.notes = _notes_by_date;
        shown.valid = true;
        // The stored copies share their data with the live maps, so a later edit of a live map
        // detaches it and is seen as a change.
        _last_refresh_signature = shown;

        if (m_hovered_date) {
            setDateTextFormat(*m_hovered_date, QTextCharFormat());
            m_hovered_date.reset();
        }
        // The lists still hold the days of the previous refresh here. They must be cleared before
        // the new keys replace them, or days that lost their projects would keep the old format.
        for (const QDate &d : std::as_const(_start_dates))
            setDateTextFormat(d, QTextCharFormat());
        for (const QDate &d : std::as_const(_deadline_dates))
            setDateTextFormat(d, QTextCharFormat());
        for (const QDate &d : std::as_const(_tender_dates))
            setDateTextFormat(d, QTextCharFormat());
        for (auto it = _notes_by_date.cbegin(); it != _notes_by_date.cend(); ++it)
            setDateTextFormat(it.key(), QTextCharFormat());

        _start_dates = _proj_by_start.keys();
        _deadline_dates = _proj_by_deadline.keys();
        _tender_dates = _proj_by_tender_date.keys();
        for (const QDate &d : std::as_const(_start_dates))
            setDateTextFormat(d, proj_fmt);
        // Set after the starts, so a day that is both a start and a deadline ends with
        // deadline_fmt.
        for (const QDate &d : std::as_const(_deadline_dates))
            setDateTextFormat(d, deadline_fmt);
        // A set for _background, which asks about a day for every painted cell.
        m_start_or_deadline = QSet<QDate>(_start_dates.cbegin(), _start_dates.cend());
        for (const QDate &d : std::as_const(_deadline_dates))
            m_start_or_deadline.insert(d);

        // Labels are built with the overrides of this refresh only.
        m_label_overrides = LabelOverrides::load();
        // Cached captions were built with the former overrides and project data, so both caches go
        // together.
        m_label_parts_cache.clear();
        m_fitted_label_cache.clear();
        ++m_data_generation;
        updateCells();
        update();
    });
}

void CalendarWidget::update_more_buttons()
{
    // The "Ещё N" marks are painted with the cells: a repaint is due only
    // when something shown changed since the last painting.
    if (m_data_generation != m_painted_generation)
        update();
}

// Takes in notes changed by the user. With known days only those are read again and patched into
// the map; without any, the refresh groups all notes anew.
void CalendarWidget::_on_notes_changed(const ChangedNoteDates &dates)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        QList<QDate> days;
        if (dates) {
            for (const QDate &d : *dates) {
                if (d.isValid())
                    days << d;
            }
        }
        // Pushed notes are dropped first, or _resolve_notes_map would return them instead of
        // asking the model.
        _external_notes_by_date.reset();
        m_notes_grouped = false;
        if (!days.isEmpty() && workspace_readable(this, QStringLiteral("month_view_notes"))) {
            // Gives the full map as a base; the loop then replaces only the days that changed.
            _resolve_notes_map();
            NoteDateMap notes = _notes_by_date;
            if (m_note_model) {
                for (const QDate &d : std::as_const(days)) {
                    const auto texts = m_note_model->get_notes(d);
                    // A day without an answer or without texts leaves the map, so no badge is
                    // drawn for it.
                    if (texts && !texts->isEmpty())
                        notes[d] = *texts;
                    else
                        notes.remove(d);
                }
            }
            _notes_by_date = notes;
            // Put in place as if pushed, so that the refresh below shows the patched map and does
            // not replace it with the model's list.
            _external_notes_by_date = notes;
        }
        _last_refresh_signature = {};
        refresh_highlights();
        // The notes read here stand until set_notes pushes notes again.
        if (!days.isEmpty())
            _external_notes_by_date.reset();
        update();
    });
}

bool CalendarWidget::_notes_writable()
{
    return workspace_writable(this, NOTES_ACTION);
}

bool CalendarWidget::emit_notes_changed(const ChangedNoteDates &affected_dates)
{
    // With a direct connection _on_notes_changed runs inside this emit, so the view is up to date
    // on return.
    Q_EMIT notesChanged(affected_dates);
    return true;
}

void CalendarWidget::forget_note_badges(const QDate &date)
{
    // The badge may vanish with the notes, and its enlarged hover form must not come back with the
    // next note of that day.
    if (_hover_badge_date == date)
        _hover_badge_date.reset();
    _on_notes_changed(QSet<QDate> { date });
}

std::shared_ptr<NoteStore> CalendarWidget::model()
{
    return m_note_model;
}

WorkspaceToken CalendarWidget::note_workspace()
{
    // The lambda reads m_note_model when it is called, so after a database switch it gives the new
    // model and not the one passed beside it.
    return note_store_workspace(this, m_note_model.get(), [this] { return m_note_model.get(); });
}

// Swaps the data source under a live view. Each step has its own try block, so an error in one
// still lets the later ones run, and the page ends up refreshed in any case.
void CalendarWidget::on_database_changed(
    const std::optional<db::SessionFactory> &factory, std::shared_ptr<NoteModel> note_model)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        try {
            clear_highlights();
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Failed to clear highlights during DB change: {}", e.what());
        }
        if (factory) {
            try {
                // A model handed in is shared with the caller; otherwise one is made on the new
                // factory. Without a factory the present model stays.
                m_note_model = note_model ? std::move(note_model) : std::make_shared<NoteModel>(*factory);
            } catch (const std::exception &e) {
                VY_LOG_ERROR("Failed to rebuild calendar note model on DB change: {}", e.what());
            }
        }
        try {
            // The page shown stays; everything else starts over.
            const int year = yearShown();
            const int month = monthShown();
            _init_state();
            _page_year = year;
            _page_month = month;
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Failed to reinitialize calendar state after DB change: {}", e.what());
        }
        try {
            update_more_buttons();
            // Comes after the state reset, so the maps are read anew and not compared with those
            // of the former database.
            refresh_highlights();
            update();
        } catch (const std::exception &e) {
            VY_LOG_ERROR("Failed to refresh calendar after DB change: {}", e.what());
        }
    });
}

// ---------------------------------------------------------------- jumps and hover

void CalendarWidget::set_temporary_highlight(const Project &project, int duration_ms)
{
    _highlight_proj_id = _project_identity(project);
    if (_highlight_proj_id.address)
        _highlight_proj_id.address = nullptr; // a copy's address names nothing shown
    // Restarted on each call, so a second jump gets its full time instead of the rest of the
    // first.
    m_highlight_timer->stop();
    // A negative duration is treated as 0 and ends the highlight at the next turn of the event
    // loop.
    m_highlight_timer->setInterval(std::max(0, duration_ms));
    m_highlight_timer->start();
    if (!m_highlight_timer->isActive())
        VY_LOG_WARNING("Не удалось запустить таймер подсветки проекта");
    ++m_data_generation;
    updateCells();
}

void CalendarWidget::jump_to_project_date(const Project &project, int duration_ms)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        const auto focus = valid_date(pick_project_focus_date(project));
        if (!focus) {
            VY_LOG_INFO("jump_to_project_date — нет валидной даты для перехода");
            return;
        }
        // Qt signals a page change only when the page differs, so the two page fields are set here
        // as well.
        setCurrentPage(focus->year(), focus->month());
        _page_year = focus->year();
        _page_month = focus->month();
        setSelectedDate(*focus);
        refresh_highlights();
        updateCells();
        set_temporary_highlight(project, duration_ms);
    });
}

bool CalendarWidget::_on_shown_month(const std::optional<QDate> &date) const
{
    return date && date->isValid() && date->year() == yearShown() && date->month() == monthShown();
}

void CalendarWidget::_update_cell(const std::optional<QDate> &date)
{
    if (date && date->isValid())
        updateCell(*date);
}

void CalendarWidget::_update_range(const std::optional<QDate> &start, const std::optional<QDate> &end)
{
    if (!start || !end || !start->isValid() || !end->isValid())
        return;
    // Only the 42 days of a page can be on screen.
    const QDate first = std::max(*start, QDate(yearShown(), monthShown(), 1).addDays(-14));
    const QDate last = std::min(*end, QDate(yearShown(), monthShown(), 1).addDays(56));
    for (QDate d = first; d <= last; d = d.addDays(1))
        updateCell(d);
}

void CalendarWidget::set_hover_highlight(const std::optional<QDate> &start, const std::optional<QDate> &deadline)
{
    // Old and new days are both repainted: the old ones to lose their frame, the new ones to gain
    // it.
    const auto old_start = _hover_start;
    const auto old_deadline = _hover_deadline;
    _hover_start = valid_date(start);
    _hover_deadline = valid_date(deadline);
    _update_cell(old_start);
    _update_cell(old_deadline);
    _update_cell(_hover_start);
    _update_cell(_hover_deadline);
}

void CalendarWidget::clear_hover_highlight()
{
    set_hover_highlight(std::nullopt, std::nullopt);
    _hover_proj_obj.reset();
    hovered_project_id = {};
    // The submission end is not part of set_hover_highlight, so its cell is repainted separately.
    const auto old = _hover_submission_end;
    _hover_submission_end.reset();
    _update_cell(old);
}

void CalendarWidget::set_hover_range(const std::optional<QDate> &start, const std::optional<QDate> &end)
{
    const auto old_start = _hover_range_start;
    const auto old_end = _hover_range_end;
    _hover_range_start = valid_date(start);
    _hover_range_end = valid_date(end);
    // The former range must be repainted too, since its tint has to go where the new one does not
    // reach.
    _update_range(old_start, old_end);
    _update_range(_hover_range_start, _hover_range_end);
}

void CalendarWidget::clear_hover_range()
{
    set_hover_range(std::nullopt, std::nullopt);
}

void CalendarWidget::set_hover_badge_date(const std::optional<QDate> &date)
{
    const auto day = valid_date(date);
    // Pointer moves inside the same badge end here without a repaint.
    if (day == _hover_badge_date)
        return;
    const auto old = _hover_badge_date;
    _hover_badge_date = day;
    _update_cell(old);
    _update_cell(day);
}

// Sets or clears the hovered project for the whole page. from_cursor tells a hover over a sticker
// from one announced by the project list; only the first dims the other days.
void CalendarWidget::_apply_hover(const std::optional<Project> &project, bool from_cursor)
{
    if (!project) {
        // Read before clear_hover_highlight, which already empties _hover_proj_obj.
        const bool was = _hover_proj_hovered || _hover_proj_obj.has_value();
        const auto old_tender = _hover_tender_qd;
        clear_hover_highlight();
        clear_hover_range();
        _hover_proj_id = {};
        _hover_tender_qd.reset();
        _hover_proj_hovered = false;
        _external_hover_active = false;
        _update_cell(old_tender);
        // A full repaint is needed only if something was lit; repeated clears cost single cells at
        // most.
        if (was)
            updateCells();
        return;
    }
    const ProjectIdentity id = _project_identity(*project);
    // The source belongs to the comparison: the same project hovered in the list and then in the
    // grid must repaint, because the veil appears.
    const bool same = _hover_proj_hovered && id == _hover_proj_id && _external_hover_active == !from_cursor;

    const auto start = valid_date(project->start_date);
    const QVariant sub_end_value = project->submission_end;
    const auto sub_end = valid_date(sub_end_value);
    // When there is a submission end, the deadline is computed from it and the stored application
    // deadline is not looked at.
    const auto deadline
        = sub_end ? compute_deadline_1_workday_before(sub_end_value) : valid_date(project->application_deadline);

    _hover_proj_obj = *project;
    _hover_proj_id = id;
    hovered_project_id = id;
    _hover_proj_hovered = true;
    _external_hover_active = !from_cursor;
    // The dates are compared too, so a project edited under the pointer is repainted although its
    // identity is the same.
    if (same && _hover_start == start && _hover_deadline == deadline)
        return; // a move inside the same sticker repaints nothing

    set_hover_highlight(start, deadline);
    set_hover_range(start, deadline);

    const auto old_tender = _hover_tender_qd;
    _hover_tender_qd = valid_date(project->tender_date);
    if (old_tender != _hover_tender_qd && _on_shown_month(old_tender))
        _update_cell(old_tender);
    if (_on_shown_month(_hover_tender_qd))
        _update_cell(_hover_tender_qd);

    // The submission end is marked unless it lies off the shown month and the deadline lies on it.
    // With an end on 3 June and a deadline of 31 May, the June page marks the 3rd and the May page
    // the 31st.
    std::optional<QDate> target = sub_end ? sub_end : deadline;
    if (!_on_shown_month(target) && _on_shown_month(deadline))
        target = deadline;
    const auto old_target = _hover_submission_end;
    _hover_submission_end = target;
    if (old_target != target && _on_shown_month(old_target))
        _update_cell(old_target);
    if (_on_shown_month(target))
        _update_cell(target);
    // Veil, stickers' outlines and the result day change across the page.
    updateCells();
}

void CalendarWidget::set_hover_from_project_dict(const std::optional<Project> &project)
{
    VY_UI_GUARD(CalendarWidget, [&] { _apply_hover(project, false); });
}

void CalendarWidget::set_hover_from_project_dict(const QVariantMap &fields)
{
    // An empty map is how the project list says that no row is hovered.
    if (fields.isEmpty()) {
        set_hover_from_project_dict(std::optional<Project>());
        return;
    }
    Project project;
    // Emptied so that a map without a start date does not light the one a fresh Project may bring
    // along.
    project.start_date.reset();
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        if (it.key() == QLatin1String("id"))
            project.id = it.value().toLongLong();
        else
            project.set(it.key(), it.value());
    }
    set_hover_from_project_dict(std::optional<Project>(project));
}

void CalendarWidget::_reset_format(const QDate &date)
{
    if (!date.isValid())
        return;
    // The first match wins: today, then a start, then a deadline, and no format for any other day.
    if (date == today())
        setDateTextFormat(date, today_fmt);
    else if (_proj_by_start.contains(date))
        setDateTextFormat(date, proj_fmt);
    else if (_proj_by_deadline.contains(date))
        setDateTextFormat(date, deadline_fmt);
    else
        setDateTextFormat(date, QTextCharFormat());
}

void CalendarWidget::set_today(const std::optional<QDate> &today)
{
    // A given day stays fixed until this is called with no value, after which the system date
    // counts again.
    m_today = today;
    updateCells();
}

QDate CalendarWidget::today() const
{
    return m_today ? *m_today : QDate::currentDate();
}

// ---------------------------------------------------------------- cells

QRect CalendarWidget::cell_rect(const QDate &date) const
{
    if (!m_table_view || !m_table_view->model())
        return {};
    const QAbstractItemModel *model = m_table_view->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        for (int col = 0; col < model->columnCount(); ++col) {
            const QModelIndex index = model->index(row, col);
            const QRect r = m_table_view->visualRect(index);
            if (r.isValid() && date_at_viewport(r.center()) == date)
                return r;
        }
    }
    return {};
}

// Works out the date under a point from the day numbers alone. The cell gives the day, and its
// place before, inside or after the shown month gives month and year.
std::optional<QDate> CalendarWidget::date_at_viewport(const QPoint &pos) const
{
    if (!m_table_view || !m_table_view->model())
        return std::nullopt;
    const QAbstractItemModel *model = m_table_view->model();
    const QModelIndex index = m_table_view->indexAt(pos);
    if (!index.isValid())
        return std::nullopt;
    bool ok = false;
    // Weekday names do not convert to a number, so the header row yields no date.
    const int day = model->data(index, Qt::DisplayRole).toInt(&ok);
    if (!ok || day <= 0)
        return std::nullopt;
    const int rows = model->rowCount();
    const int cols = model->columnCount();
    const auto value = [&](int r, int c) {
        bool good = false;
        const int v = model->data(model->index(r, c), Qt::DisplayRole).toInt(&good);
        return good ? v : 0;
    };
    // The shown month runs from the first cell that shows 1 to the last cell
    // that shows its last day.
    int first = -1;
    // The days of the previous month at the top are its last ones, so the first 1 on the page
    // opens the shown month.
    for (int i = 0; i < rows * cols && first < 0; ++i) {
        if (value(i / cols, i % cols) == 1)
            first = i;
    }
    const QDate month_start(yearShown(), monthShown(), 1);
    const int last_day = month_start.daysInMonth();
    int last = -1;
    // Searched from the end, since the previous month's tail can hold the same number. On a March
    // page the first 31 met this way is 31 March, not a day of another month.
    for (int i = rows * cols - 1; i >= 0 && first >= 0 && i / cols >= first / cols; --i) {
        if (value(i / cols, i % cols) == last_day) {
            last = i;
            break;
        }
    }
    const int here = index.row() * cols + index.column();
    QDate month = month_start;
    // On a March page a 27 before the first 1 becomes 27 February, and a 5 after the last 31
    // becomes 5 April. addMonths also carries the year over.
    if (first >= 0 && here < first)
        month = month_start.addMonths(-1);
    else if (last >= 0 && here > last)
        month = month_start.addMonths(1);
    const QDate date(month.year(), month.month(), day);
    return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
}

// ---------------------------------------------------------------- painting

void CalendarWidget::paintEvent(QPaintEvent *event)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        VY_LOG_DEBUG("CalendarWidget.paintEvent — очистка хит-областей и полная перерисовка");
        _more_hit_areas.clear();
        QCalendarWidget::paintEvent(event);
    });
}

void CalendarWidget::resizeEvent(QResizeEvent *event)
{
    VY_UI_GUARD(CalendarWidget, [&] {
        VY_LOG_DEBUG("CalendarWidget.resizeEvent — пересборка кнопок после ресайза");
        QCalendarWidget::resizeEvent(event);
        update();
    });
}

void CalendarWidget::showEvent(QShowEvent *event)
{
    QCalendarWidget::showEvent(event);
    // The grid is attached again on each show, so tracking and filter are in place whenever the
    // view appears.
    _attach_viewport();
}

void CalendarWidget::_on_page_changed(int year, int month)
{
    // _draw_day_number greys the days outside these two fields, so they must be set before the
    // repaint.
    _page_year = year;
    _page_month = month;
    ++m_data_generation;
    updateCells();
}

void CalendarWidget::paintCell(QPainter *painter, const QRect &rect, QDate date) const
{
    // Noted at the start of each cell; as long as it equals m_data_generation, update_more_buttons
    // asks for no repaint.
    m_painted_generation = m_data_generation;
    try {
        // Pens, brushes and hints set for one cell must not carry over to the next, so the state
        // is restored on the error path as well.
        painter->save();
        _paint_cell(painter, rect, date);
        painter->restore();
    } catch (const std::exception &e) {
        painter->restore();
        VY_LOG_CRITICAL("Unexcepted error: {}", e.what());
    }
}

QColor CalendarWidget::_background(const QDate &date) const
{
    const QTextCharFormat fmt = dateTextFormat(date);
    // A format set on the day goes first, then the plain colour of project days, then the weekend
    // tints. A Saturday with a deadline is therefore not drawn in SATURDAY_BG.
    if (fmt.hasProperty(QTextFormat::BackgroundBrush) && fmt.background().style() != Qt::NoBrush)
        return fmt.background().color();
    if (m_start_or_deadline.contains(date))
        return DAY_BG;
    switch (date.dayOfWeek()) {
    case Qt::Saturday:
        return SATURDAY_BG;
    case Qt::Sunday:
        return SUNDAY_BG;
    default:
        return DAY_BG;
    }
}

bool CalendarWidget::_is_hovered(const Project &project) const
{
    return !_hover_proj_id.is_null() && _project_identity(project) == _hover_proj_id;
}

bool CalendarWidget::_is_highlighted(const Project &project) const
{
    if (_highlight_proj_id.is_null())
        return false;
    ProjectIdentity id = _project_identity(project);
    // set_temporary_highlight stores no address either, so id or number decides; a project with
    // neither matches no highlight.
    id.address = nullptr;
    return id == _highlight_proj_id;
}

// Gives the hovered project if its result falls on this day. The pointer leads into the result map
// and holds only until that map is replaced.
const Project *CalendarWidget::_hovered_result_project(const QDate &date) const
{
    if (hovered_project_id.is_null())
        return nullptr;
    const auto it = _proj_by_result_date.constFind(date);
    if (it == _proj_by_result_date.cend())
        return nullptr;
    for (const Project &p : it.value()) {
        if (_project_identity(p) == hovered_project_id)
            return &p;
    }
    return nullptr;
}

// Paints one day from the bottom up: background, range tint, stickers, result overlay, hover
// frames, notes badge, veil and number. Later layers cover earlier ones, so the order decides what
// stays visible.
void CalendarWidget::_paint_cell(QPainter *painter, const QRect &rect, const QDate &date) const
{
    // Areas of the last painting go first; otherwise the pointer could still hit a sticker that is
    // no longer drawn here.
    _start_bar_areas.remove(date);
    _deadline_bar_areas.remove(date);
    _tender_bar_areas.remove(date);

    Geometry g;
    const PaintFonts &fonts = _fonts();
    g.number_height = fonts.number_height;
    g.first_row_top = rect.top() + g.number_height + 8;
    // With a cell 100 high and a number 16 high, the stickers start 24 below the top and 100 - 24
    // - 4 = 72 pixels remain, so 74 / ROW_PITCH whole rows fit. A very low cell is held at 0.
    const int available = std::max(0, rect.height() - (g.number_height + 8) - 4);
    g.rows = (available + 2) / ROW_PITCH;

    // Background.
    painter->fillRect(rect, _background(date));

    // The hovered project's procedure day shows its overlay and nothing else.
    bool tender_drawn = false;
    try {
        if (_hover_proj_hovered && _hover_proj_obj && _hover_tender_qd && date == *_hover_tender_qd) {
            _draw_tender_overlay_exclusive(painter, rect, *_hover_proj_obj, date, g.number_height);
            tender_drawn = true;
        }
        // Strictly between the two ends; the start and deadline days get their frames instead.
        if (_hover_proj_hovered && _hover_range_start && _hover_range_end && date > *_hover_range_start
            && date < *_hover_range_end) {
            QColor fill = PROJ_PRIMARY_LIGHT;
            // Partly transparent, so the weekend or day colour still shows through the range.
            fill.setAlpha(140);
            painter->fillRect(rect, fill);
        }
    } catch (const std::exception &) {
    }
    if (tender_drawn) {
        // This path skips the regular end of the method, so the number is drawn here.
        _draw_day_number(painter, rect, date);
        return;
    }

    // Stickers: the day's starts, then its deadlines.
    struct Item {
        bool deadline;
        const Project *project;
    };
    QVarLengthArray<Item, 16> items;
    // True on the result day of the hovered or highlighted project. The hovered project's stickers
    // are then left out, as _draw_result_overlay shows it in their place.
    const bool drop_hovered = [&] {
        if (hovered_project_id.is_null() && _highlight_proj_id.is_null())
            return false;
        const auto it = _proj_by_result_date.constFind(date);
        if (it == _proj_by_result_date.cend())
            return false;
        for (const Project &p : it.value()) {
            const ProjectIdentity id = _project_identity(p);
            if ((!hovered_project_id.is_null() && id == hovered_project_id) || _is_highlighted(p))
                return true;
        }
        return false;
    }();
    const auto collect = [&](const ProjectDateMap &map, bool deadline) {
        const auto it = map.constFind(date);
        if (it == map.cend())
            return;
        // The items point into the maps and are used only while this cell is painted, so no
        // project is copied for sorting out the rows.
        for (const Project &p : it.value()) {
            if (drop_hovered && !hovered_project_id.is_null() && _project_identity(p) == hovered_project_id)
                continue;
            items.append({ deadline, &p });
        }
    };
    // Starts are collected first, so when space runs out the deadlines are the first to go behind
    // the mark.
    collect(_proj_by_start, false);
    collect(_proj_by_deadline, true);

    const int total = int(items.size());
    int shown = 0;
    if (g.rows > 0)
        shown = total <= g.rows ? total : g.rows - 1;
    const int hidden = total - shown;
    for (int i = 0; i < shown; ++i)
        _draw_sticker(painter, rect, g, i, items[i].deadline, *items[i].project, date);
    if (hidden > 0)
        _draw_more_mark(painter, rect, g, shown, hidden, shown > 0, date);
    else
        _more_hit_areas.remove(date);
    const bool has_content = shown > 0 || hidden > 0;

    // Drawn after the stickers because its filled box covers them.
    if (const Project *result = _hovered_result_project(date))
        _draw_result_overlay(painter, rect, *result, g.number_height);

    try {
        painter->setBrush(Qt::NoBrush);
        painter->setRenderHint(QPainter::Antialiasing, false);
        const QRectF frame = QRectF(rect).adjusted(1, 1, -1, -1);
        // Start, deadline and submission end are tested one by one, so a day can carry several
        // frames, the later over the earlier.
        if (_hover_start && date == *_hover_start) {
            painter->setPen(QPen(START_BORDER, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
            painter->drawRect(frame);
        }
        if (_hover_deadline && date == *_hover_deadline) {
            painter->setPen(QPen(DEADLINE_BORDER, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
            painter->drawRect(frame);
        }
        if (_hover_submission_end && date == *_hover_submission_end)
            _draw_submission_end_box(painter, rect, has_content, g.number_height);
    } catch (const std::exception &e) {
        VY_LOG_DEBUG("hover overlay skip: {}", e.what());
    }

    try {
        const auto notes = _notes_by_date.constFind(date);
        if (notes != _notes_by_date.cend() && !notes.value().isEmpty())
            _draw_notes_badge(painter, rect, int(notes.value().size()), _hover_badge_date == date);
    } catch (const std::exception &) {
    }

    // A hover that comes from the project list dims nothing. With the pointer on a sticker, days
    // outside the project's own dates are veiled.
    if (_hover_proj_hovered && !_external_hover_active) {
        const QSet<QDate> focus = _hover_focus_dates();
        if (!focus.isEmpty() && !focus.contains(date))
            painter->fillRect(rect, VEIL);
    }

    // Comes last, so that neither the veil nor an overlay hides the number.
    _draw_day_number(painter, rect, date);
}

void CalendarWidget::_draw_sticker(QPainter *painter, const QRect &cell, const Geometry &g, int row, bool deadline,
    const Project &project, const QDate &date) const
{
    // Also kept as the hit area of the sticker, so drawing and pointer test use the same
    // rectangle. Row 2 lies two ROW_PITCH below the first.
    const QRect sticker(cell.left() + 2, g.first_row_top + ROW_PITCH * row, cell.width() - 4, STICKER_HEIGHT);
    const bool hovered = _is_hovered(project);
    const bool highlighted = _is_highlighted(project);
    const QColor line = deadline ? DEADLINE_BORDER : START_BORDER;
    painter->drawPixmap(
        sticker.topLeft(), _sticker_body(sticker.width(), deadline, hovered || highlighted, highlighted));
    painter->setBrush(Qt::NoBrush);
    if (hovered) {
        // The two outlines are independent: a project that was jumped to and is also hovered gets
        // both, the glow one pixel further out.
        painter->setPen(QPen(PROJ_PRIMARY, 2));
        painter->drawRect(QRectF(sticker.adjusted(0, 0, -1, -1)));
    }
    if (highlighted) {
        QColor glow = line;
        glow.setAlpha(170);
        painter->setPen(QPen(glow, 3));
        painter->drawRect(QRectF(sticker.adjusted(-1, -1, 1, 1)));
    }
    (deadline ? _deadline_bar_areas : _start_bar_areas)[date].append({ sticker, project });

    const PaintFonts &fonts = _fonts();
    painter->setFont(fonts.label);
    painter->setPen(PROJ_TEXT);
    // The text starts 8 pixels in and 2 stay free on the right, hence the 10. A cell 120 wide
    // gives a sticker of 116 and a label of 106.
    const QStaticText &label = _label_for(project, sticker.width() - 10);
    const qreal top = sticker.top() + (sticker.height() - label.size().height()) / 2.0;
    // The label is fitted to the box already; no clip needed.
    painter->drawStaticText(QPointF(sticker.left() + 8, top), label);
}

// Caches in two steps: the caption parts per project, and the fitted text per project and width.
// After a resize only the fitting is done again. The reference leads into the cache, so use it
// before asking for another label.
const QStaticText &CalendarWidget::_label_for(const Project &project, int width) const
{
    const PaintFonts &fonts = _fonts();
    const QString key = cache_key(_project_identity(project));
    auto parts = m_label_parts_cache.constFind(key);
    if (parts == m_label_parts_cache.cend())
        parts = m_label_parts_cache.insert(key, sticker_label_parts(project, m_label_overrides));
    // Project 42 at 106 pixels is kept as "42|106".
    const QString fitted_key = key + QLatin1Char('|') + QString::number(width);
    auto fitted = m_fitted_label_cache.constFind(fitted_key);
    if (fitted == m_fitted_label_cache.cend()) {
        QStaticText text(_fit_sticker_label(parts.value().first, parts.value().second, fonts.label_metrics, width));
        text.setTextFormat(Qt::PlainText);
        // Prepared with the font that _draw_sticker sets on the painter, so drawing needs no new
        // layout.
        text.prepare(QTransform(), fonts.label);
        fitted = m_fitted_label_cache.insert(fitted_key, text);
    }
    return fitted.value();
}

const QPixmap &CalendarWidget::_sticker_body(int width, bool deadline, bool thick, bool light) const
{
    // The three low bits hold the flags and the rest the width, so no two looks share a key. Width
    // 116 with deadline and thick gives 116 * 8 + 4 + 2 = 934.
    const quint64 key = (quint64(std::max(0, width)) << 3) | (deadline ? 4 : 0) | (thick ? 2 : 0) | (light ? 1 : 0);
    auto it = m_sticker_bodies.constFind(key);
    if (it != m_sticker_bodies.cend())
        return it.value();
    const QColor line = deadline ? DEADLINE_BORDER : START_BORDER;
    QColor fill = deadline ? DEADLINE_BG : START_BG;
    if (light)
        fill = fill.lighter(120);
    // At least one pixel wide, because a pixmap of width 0 is null and cannot be painted on.
    QPixmap body(std::max(1, width), STICKER_HEIGHT);
    body.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is copied into the cache.
        QPainter p(&body);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(line, thick ? 2 : 1));
        p.setBrush(fill);
        // The half-pixel inset puts a one-pixel pen on pixel centres, which keeps the border sharp
        // and inside the pixmap.
        p.drawRoundedRect(QRectF(0, 0, width, STICKER_HEIGHT).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        p.setRenderHint(QPainter::Antialiasing, false);
        // Antialiasing is off, so the coloured bar at the left has a hard edge and covers the
        // rounded corners there.
        p.fillRect(QRect(0, 0, 4, STICKER_HEIGHT), line);
    }
    return m_sticker_bodies.insert(key, body).value();
}

QString CalendarWidget::_caption_for(const Project &project) const
{
    return build_project_sticker_caption(project, m_label_overrides);
}

void CalendarWidget::_draw_more_mark(QPainter *painter, const QRect &cell, const Geometry &g, int row, int hidden,
    bool after_sticker, const QDate &date) const
{
    const QRect mark(cell.left() + 2, g.first_row_top + ROW_PITCH * row, cell.width() - 4, STICKER_HEIGHT);
    // Drawn once per size, count and font, then blitted.
    const quint64 key
        = (quint64(std::max(0, mark.width())) << 33) | (quint64(std::max(0, hidden)) << 1) | (after_sticker ? 1 : 0);
    auto it = m_more_marks.constFind(key);
    if (it == m_more_marks.cend()) {
        QPixmap body(std::max(1, mark.width()), STICKER_HEIGHT);
        body.fill(Qt::transparent);
        QPainter p(&body);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(PROJ_PRIMARY, 1));
        p.setBrush(PROJ_PRIMARY_LIGHT);
        p.drawRoundedRect(QRectF(0, 0, mark.width(), STICKER_HEIGHT).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        // The smaller font is used when the mark stands alone because no sticker fits.
        p.setFont(after_sticker ? _fonts().label : _fonts().mark_small);
        p.setPen(PROJ_PRIMARY);
        p.drawText(QRect(0, 0, mark.width(), STICKER_HEIGHT), Qt::AlignCenter, QStringLiteral("Ещё %1").arg(hidden));
        // Ended before the pixmap is stored, as it must not be copied while a painter is active on
        // it.
        p.end();
        it = m_more_marks.insert(key, body);
    }
    painter->drawPixmap(mark.topLeft(), it.value());
    // insert replaces the entry of the same day, so a date has one mark area with its latest
    // count.
    _more_hit_areas.insert(date, { mark, hidden });
}

void CalendarWidget::_draw_notes_badge(QPainter *painter, const QRect &rect, int count, bool hover) const
{
    painter->save();
    const int side = std::min(rect.width(), rect.height());
    // The legs of the triangle scale with the shorter side of the cell: 105 pixels give 31, or 42
    // under the pointer, and never less than 10.
    const int s = std::max(10, int(std::floor((hover ? 0.4 : 0.3) * side)));
    const QColor colour = hover ? BADGE_HOVER_BG : BADGE_BG;
    const QPolygon triangle({ rect.topLeft(), rect.topLeft() + QPoint(s, 0), rect.topLeft() + QPoint(0, s) });
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(colour, 1));
    painter->setBrush(colour);
    painter->drawPolygon(triangle);
    if (hover) {
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(QColor(255, 255, 255, 180), 1));
        painter->drawPolygon(triangle);
    }
    if (count > 0) {
        QFont font(QApplication::font().family());
        font.setBold(true);
        // The count stays at 7 points until s passes 43; with s = 50 it is 8.
        font.setPointSizeF(std::max(7.0, s * 0.16));
        painter->setFont(font);
        painter->setPen(QColor(0xFF, 0xFF, 0xFF));
        const int box = int(s * 0.75);
        painter->drawText(
            QRect(rect.left() + 2, rect.top() + 1, box, box), Qt::AlignLeft | Qt::AlignTop, QString::number(count));
    }
    painter->restore();
}

QStringList CalendarWidget::_result_overlay_lines(const Project &project) const
{
    QStringList rows { QStringLiteral("Подведение итогов") };
    QString name;
    // The first field with visible text gives the name. If none has any, the row stays empty and
    // the rows below keep their places.
    for (const char *field : { "short_name", "name", "notice_name", "title" }) {
        const QString value = project.get(QString::fromLatin1(field)).toString().trimmed();
        if (!value.isEmpty()) {
            name = value;
            break;
        }
    }
    rows << name;
    // A result date decides even when a date-time is also stored; results_datetime is read only
    // without one.
    QString when = project.result_date ? format_date_value(QVariant(*project.result_date))
                                       : format_date_value(project.results_datetime);
    rows << (when.isEmpty() ? QStringLiteral("-") : when);
    rows << format_security(project.contract_security);
    return rows;
}

QStringList CalendarWidget::_tender_overlay_payload(const Project &project) const
{
    QStringList rows { QStringLiteral("Проведение процедуры") };
    QString caption = _caption_for(project).trimmed();
    // The registry number stands in when the caption is blank; if that is blank too, the row is
    // left out.
    if (caption.isEmpty())
        caption = project.number.trimmed();
    append_rows(rows, caption, true);
    QString when;
    const QVariant &value = project.tender_date;
    // A date-time is joined with a dot sign, a plain date stands alone, and any other stored value
    // is taken as text.
    if (value.typeId() == QMetaType::QDateTime) {
        const QDateTime dt = value.toDateTime();
        if (dt.isValid())
            when = ddmmyyyy(dt.date()) + QStringLiteral(" • ") + hhmm(dt.time());
    } else if (value.typeId() == QMetaType::QDate) {
        when = ddmmyyyy(value.toDate());
    } else if (value.isValid() && !value.isNull()) {
        when = value.toString();
    }
    // Blanks and dot signs are stripped from both ends, so a stored " • 12:00" shows as "12:00".
    while (!when.isEmpty() && (when.front().isSpace() || when.front() == QChar(0x2022)))
        when.remove(0, 1);
    while (!when.isEmpty() && (when.back().isSpace() || when.back() == QChar(0x2022)))
        when.chop(1);
    append_rows(rows, when, true);
    return rows;
}

QStringList CalendarWidget::_submission_end_lines(const Project &project) const
{
    QStringList rows { QStringLiteral("Окончание подачи заявок") };
    const QString caption = _caption_for(project).trimmed();
    // The dash keeps this row in place, so the box always has its three rows.
    append_rows(rows, caption.isEmpty() ? QStringLiteral("-") : caption, true);
    const QString when = format_date_value(project.submission_end);
    append_rows(rows, when.isEmpty() ? QStringLiteral("-") : when, true);
    return rows;
}

void CalendarWidget::_draw_result_overlay(
    QPainter *painter, const QRect &rect, const Project &project, int day_number_height) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(RESULT_OVERLAY_BORDER, 2));
    painter->setBrush(RESULT_OVERLAY_BG);
    painter->drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 8, 8);
    painter->setRenderHint(QPainter::Antialiasing, false);
    // Starts below the day number, which is drawn over the box afterwards. In a cell too small for
    // this inset only the box appears.
    const QRect area = rect.adjusted(6, day_number_height + 6, -6, -6);
    if (area.width() > 0 && area.height() > 0)
        draw_rows(painter, area, _result_overlay_lines(project), 8, OVERLAY_TEXT);
    painter->restore();
}

void CalendarWidget::_draw_tender_overlay_exclusive(
    QPainter *painter, const QRect &rect, const Project &project, const QDate &date, int day_number_height) const
{
    painter->save();
    const QRectF frame = QRectF(rect).adjusted(1, 1, -1, -1);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(PROJ_PRIMARY, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter->drawRect(frame);
    // Replaces the list of this day: the whole frame is the single hit area, as no stickers are
    // drawn under it.
    _tender_bar_areas[date] = { { frame.toRect(), project } };
    const QRect area = rect.adjusted(4, day_number_height + 4, -4, -6);
    if (area.width() > 0 && area.height() > 0) {
        // Keeps the text inside the frame and below the number; the restore at the end lifts the
        // clip.
        painter->setClipRect(rect.adjusted(2, day_number_height + 2, -2, -2));
        // One point below the widget's font but at least 8: 12 gives 11, and 8 stays 8.
        const qreal size = std::max(8, font().pointSize() - 1);
        draw_rows(painter, area, _tender_overlay_payload(project), size, TEXT_MAIN);
    }
    painter->restore();
}

void CalendarWidget::_draw_submission_end_box(
    QPainter *painter, const QRect &rect, bool has_content, int day_number_height) const
{
    painter->save();
    // Fill and text appear only in a cell without stickers or mark; otherwise they would cover
    // them, so just the frame is drawn.
    if (!has_content)
        painter->fillRect(rect, PROJ_PRIMARY_LIGHT);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(PROJ_PRIMARY, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    // One pixel further in than the start and deadline frames, so part of those stays visible on a
    // shared day.
    painter->drawRect(QRectF(rect).adjusted(2, 2, -2, -2));
    if (_hover_proj_obj && !has_content) {
        const QRect area = rect.adjusted(4, day_number_height + 4, -4, -6);
        if (area.width() > 0 && area.height() > 0) {
            painter->setClipRect(rect.adjusted(2, day_number_height + 2, -2, -2));
            draw_rows(painter, area, _submission_end_lines(*_hover_proj_obj), 8, TEXT_MAIN);
        }
    }
    painter->restore();
}

void CalendarWidget::_draw_day_number(QPainter *painter, const QRect &rect, const QDate &date) const
{
    const bool is_today = date == today();
    // Uses the page fields, so days of the neighbouring months are grey; today keeps its bold font
    // and frame there but not its colour.
    const bool on_page = date.year() == _page_year && date.month() == _page_month;
    const PaintFonts &fonts = _fonts();
    painter->setFont(is_today ? fonts.day_bold : fonts.day);
    painter->setPen(!on_page ? TEXT_MUTED : (is_today ? TODAY_BORDER : TEXT_MAIN));
    // The array and the painter's font must be picked by the same flag, since each text was laid
    // out for its own font.
    const QStaticText &number = fonts.numbers[is_today ? 1 : 0][date.day()];
    painter->drawStaticText(
        QPointF(rect.left() + (rect.width() - number.size().width()) / 2.0, rect.top() + 2), number);
    if (is_today) {
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(TODAY_BORDER, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        painter->drawRect(QRectF(rect).adjusted(1, 1, -1, -1));
    }
}

// The days that stay clear of the veil: start, deadline, procedure and result of the project under
// the pointer. An empty set means no veil at all, as for a hover from the list.
QSet<QDate> CalendarWidget::_hover_focus_dates() const
{
    QSet<QDate> focus;
    if (!_hover_proj_hovered || _external_hover_active || !_hover_proj_obj)
        return focus;
    for (const auto &d : { _hover_start, _hover_deadline, _hover_tender_qd }) {
        if (d && d->isValid())
            focus.insert(*d);
    }
    // If result_date is set, it alone counts; results_datetime is not tried even when that date is
    // invalid.
    const auto result = _hover_proj_obj->result_date ? valid_date(_hover_proj_obj->result_date)
                                                     : valid_date(_hover_proj_obj->results_datetime);
    if (result)
        focus.insert(*result);
    return focus;
}

} // namespace vy
