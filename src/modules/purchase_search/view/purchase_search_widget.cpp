/*
 * Runs the purchase search page: filters on one side of a splitter, result cards on the other.
 * start_search turns the filters into a query, submits it as a task and hands the outcome to the
 * answer, failure and finished handlers; an answer becomes a block of cards, and scrolling near
 * the bottom asks for the next page of the same query. One search runs at a time, guarded by
 * m_busy and m_running, and a reset during it makes its answer stale and queues a new search.
 * Opening a card is a separate task that does not touch this state.
 */
#include "modules/purchase_search/view/purchase_search_widget.h"

#include "platform/edition.h"
#include "modules/ui/ui.h"
#include "modules/core/backend_client.h"
#include "modules/core/task_pool.h"
#include "modules/purchase_search/view/purchase_details_dialog.h"
#include "modules/purchase_search/view/purchase_result_card.h"
#include "modules/ui/modal_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleValidator>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QVBoxLayout>
#include <limits>
#include <spdlog/spdlog.h>

namespace {

// A decoded answer carried through a task's result.
struct PurchaseJsonAnswer {
    nlohmann::ordered_json value;
};

} // namespace

// The macro specialises a Qt template, so it stands at global scope, outside vy, and ahead of the
// first fromValue or value call for this type.
Q_DECLARE_METATYPE(PurchaseJsonAnswer)

namespace vy {

namespace ps = purchase_search;
using ps::Json;

namespace {

const QString SEARCH_TITLE = QStringLiteral("Поиск закупок");
const QString CARD_TITLE = QStringLiteral("Карточка закупки");
const QString SESSION_EXPIRED = QStringLiteral("Сессия истекла. Войдите снова.");

struct Procedure {
    const char *label;
    int code; // < 0: none sent
};
// The codes are not the row numbers: the sixth row has code 5 and the seventh has 99. The code
// therefore travels as the combo box item's data, and rows can be reordered as long as "Любой"
// stays first, where reset_filters expects it.
const Procedure PROCEDURES[] = { { "Любой", -1 }, { "Электронный аукцион", 0 }, { "Запрос котировок", 1 },
    { "Единственный поставщик", 2 }, { "Конкурс", 3 }, { "Запрос/мониторинг цен", 5 }, { "Другие", 99 } };
// The order is part of the request: build_request sends position plus one, so "Завершены" at index
// 2 goes out as 3. The first two are also the ones checked by default. A new entry needs a place
// in the grid of build_filter_panel as well.
const char *const STATUSES[] = { "Подача заявок", "Работа комиссии", "Завершены", "Планируются", "Отменены" };

QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true); // the keywords' caption is wider than the panel's minimum
    return label;
}

QLineEdit *line_edit(const QString &placeholder, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setPlaceholderText(placeholder);
    edit->setMinimumHeight(24);
    return edit;
}

QDateEdit *date_edit(QWidget *parent)
{
    auto *edit = new QDateEdit(parent);
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    edit->setMinimumHeight(24);
    return edit;
}

// toStdString gives UTF-8, the encoding the JSON library expects in its strings.
Json text_list(const QStringList &values)
{
    Json list = Json::array();
    for (const QString &v : values)
        list.push_back(v.toStdString());
    return list;
}

// Tells whether a backend message is in Russian and can be shown to the user as it is. The letters
// Ё and ё lie outside the А to я range and are tested on their own.
bool contains_cyrillic(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x0410 && u <= 0x044F) || u == 0x0401 || u == 0x0451)
            return true;
    }
    return false;
}

// Picks the user's text by rethrowing the stored error and catching it by type, the specific kinds
// before the general BackendError. A BackendError that matches no status and has no Cyrillic in
// its message leaves its handler without returning and gets the general text at the end, as does
// an error of another type.
QString card_failure_text(const TaskError &error)
{
    try {
        error.rethrow();
    } catch (const BackendRateLimitError &e) {
        if (e.retry_after())
            return QStringLiteral("Слишком много запросов к карточке закупки. Повторите через %1 сек.")
                .arg(*e.retry_after());
        return QStringLiteral("Слишком много запросов к карточке закупки. Повторите позже.");
    } catch (const BackendAuthError &) {
        return SESSION_EXPIRED;
    } catch (const BackendError &e) {
        const QString message = e.message().trimmed();
        const QString lower = message.toLower();
        const std::optional<int> status = e.status_code();
        // Comparing an empty optional with a number gives false, so an error without a status code
        // passes all these tests and is judged by its message alone.
        if (lower == QLatin1String("404") || lower == QLatin1String("not found") || status == 404)
            return QStringLiteral("Карточка закупки не найдена.");
        if (status == 401 || status == 403)
            return SESSION_EXPIRED;
        if (status == 429)
            return QStringLiteral("Слишком много запросов к карточке закупки. Повторите позже.");
        if (contains_cyrillic(message))
            return message;
    } catch (...) {
    }
    return QStringLiteral("Не удалось открыть карточку закупки. Попробуйте позже.");
}

// Cards one below the other at the full width, without a layout of its own.
class CardBlock : public QWidget {
public:
    CardBlock(int spacing, QWidget *parent)
        : QWidget(parent)
        , m_spacing(spacing)
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    // The card must already be a child of this block; it is not reparented or placed here.
    // Positions are given in resizeEvent, so show_results adds all cards before the block goes
    // into the list. The cached heights no longer hold once a card is added, and updateGeometry
    // makes the parent layout ask again.
    void add(QWidget *card)
    {
        m_cards << card;
        m_heights.clear();
        updateGeometry();
    }

    bool hasHeightForWidth() const override { return true; }

    // The scroll area asks at its width, at the list's minimum width and at
    // the hint's width in turn, so a few widths are kept.
    int heightForWidth(int width) const override
    {
        // A cached width answers without measuring the text of any card.
        if (const auto it = m_heights.constFind(width); it != m_heights.cend())
            return *it;
        int height = 0;
        for (const QWidget *card : m_cards)
            height += card_height(card, width);
        // Gaps stand only between cards: three cards of 100 with a spacing of 6 make 312. The
        // lower bound keeps an empty block at 0 instead of a negative height.
        height += m_spacing * std::max<int>(0, int(m_cards.size()) - 1);
        // Dragging the splitter brings a new width at every step, so the cache is emptied at eight
        // entries instead of growing.
        if (m_heights.size() >= 8)
            m_heights.clear();
        m_heights.insert(width, height);
        return height;
    }

    // The height is left at 0 because the real one depends on the width and comes from
    // heightForWidth.
    QSize minimumSizeHint() const override
    {
        int width = 0;
        for (const QWidget *card : m_cards)
            width = std::max(width, card->minimumSizeHint().width());
        return { width, 0 };
    }

    QSize sizeHint() const override
    {
        int width = 0;
        for (const QWidget *card : m_cards)
            width = std::max(width, card->sizeHint().width());
        return { width, heightForWidth(width) };
    }

protected:
    // Uses the same card_height and spacing as heightForWidth, so the stack fills exactly the
    // height that was reported. Three cards of 100 with a spacing of 6 start at 0, 106 and 212. If
    // the two calculations drift apart, the last cards are cut off or a gap appears.
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        int y = 0;
        for (QWidget *card : std::as_const(m_cards)) {
            const int h = card_height(card, width());
            card->setGeometry(0, y, width(), h);
            y += h + m_spacing;
        }
    }

    void changeEvent(QEvent *event) override
    {
        // A new font or style changes the text heights at an unchanged width, so the entries kept
        // by width would be wrong.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            m_heights.clear();
        QWidget::changeEvent(event);
    }

private:
    // heightForWidth gives -1 for a widget whose height does not depend on its width; the size
    // hint serves then.
    static int card_height(const QWidget *card, int width)
    {
        const int h = card->heightForWidth(width);
        return h >= 0 ? h : card->sizeHint().height();
    }

    int m_spacing;
    QList<QWidget *> m_cards;
    // Mutable because the const size queries fill it.
    mutable QHash<int, int> m_heights; // by width
};

} // namespace

// State of one search, shared by the three task handlers and m_running. It keeps what was asked
// for, so an answer is judged by its own request and not by what the filters show by then.
struct PurchaseSearchModuleWidget::SearchRun {
    bool reset = false;
    int page = 1;
    Json query;
    bool stale = false; // filters were reset meanwhile: the answer is dropped
};

// Builds the page and starts the first search at once. The scroll area for the filters has to
// exist before build_filter_panel, which uses it as a parent, and the panel has to be built before
// the connections, since it creates the search and reset buttons.
PurchaseSearchModuleWidget::PurchaseSearchModuleWidget(QWidget *parent)
    : QWidget(parent)
{
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setHandleWidth(6);
    splitter->setChildrenCollapsible(false);
    outer->addWidget(splitter);

    results_scroll = new QScrollArea(splitter);
    results_scroll->setWidgetResizable(true);
    results_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list_widget = new QWidget(results_scroll);
    m_list = new QVBoxLayout(list_widget);
    // This stretch stays the last item of the list and pushes the cards to the top; show_results
    // inserts in front of it.
    m_list->addStretch(1);
    results_scroll->setWidget(list_widget);

    filter_container = new QWidget(splitter);
    auto *container_layout = new QHBoxLayout(filter_container);
    container_layout->setContentsMargins(0, 0, 0, 0);
    container_layout->setSpacing(0);
    btn_fold = new QPushButton(QStringLiteral("⟨"), filter_container);
    btn_fold->setFixedWidth(22);
    btn_fold->setCursor(Qt::PointingHandCursor);
    btn_fold->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    btn_fold->setStyleSheet(QStringLiteral("QPushButton { border:none; background:#eef1f7; color:#4C82F7; padding:4px "
                                           "2px; } QPushButton:hover { background:#dfe6f5; }"));
    container_layout->addWidget(btn_fold);
    // The filters scroll on their own when the window is too low for them,
    // rather than being squeezed over each other; the status line below them
    // stays in sight, whatever part of the filters is scrolled into view.
    m_filter_side = new QWidget(filter_container);
    m_filter_side->setObjectName(QStringLiteral("purchaseFilterSide"));
    auto *side_layout = new QVBoxLayout(m_filter_side);
    side_layout->setContentsMargins(0, 0, 0, 0);
    side_layout->setSpacing(0);
    m_filter_scroll = new QScrollArea(m_filter_side);
    m_filter_scroll->setFrameShape(QFrame::NoFrame);
    m_filter_scroll->setWidgetResizable(true);
    m_filter_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    filter_panel = build_filter_panel();
    m_filter_scroll->setWidget(filter_panel);
    side_layout->addWidget(m_filter_scroll, 1);
    status_label = new QLabel(QStringLiteral("Найдено: 0"), m_filter_side);
    status_label->setObjectName(QStringLiteral("purchaseSearchStatus"));
    status_label->setStyleSheet(QStringLiteral("color: #6b7280; font-size: 11px;"));
    status_label->setWordWrap(true);
    // The panel's own margins, so that the line stands under the filters.
    status_label->setContentsMargins(10, 4, 10, 10);
    side_layout->addWidget(status_label);
    // Room for a vertical scroll bar is added because the horizontal one is off: without it, the
    // bar would cover part of a panel at its minimum width with no way to scroll there.
    m_filter_side->setMinimumWidth(PANEL_MIN_WIDTH + style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    container_layout->addWidget(m_filter_side);
    filter_container->setMinimumWidth(btn_fold->width() + m_filter_side->minimumWidth());

    // The order fixes the indexes used by all the size code: 0 is the results, 1 the filter side
    // with its fold button.
    splitter->addWidget(results_scroll);
    splitter->addWidget(filter_container);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);

    connect(btn_fold, &QPushButton::clicked, this,
        [this] { ui_guard("PurchaseSearch.toggle", [this] { toggle_filters(); }); });
    connect(btn_search, &QPushButton::clicked, this,
        [this] { ui_guard("PurchaseSearch.search", [this] { start_search(true); }); });
    connect(btn_reset, &QPushButton::clicked, this,
        [this] { ui_guard("PurchaseSearch.reset", [this] { reset_filters(); }); });
    connect(splitter, &QSplitter::splitterMoved, this, [this] { on_splitter_moved(); });
    // Loading of further pages hangs on this signal.
    connect(results_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
        [this](int value) { ui_guard("PurchaseSearch.scroll", [&] { on_scrolled(value); }); });

    // These sizes are provisional, since the splitter has no real width yet; showEvent applies
    // them again.
    apply_open_sizes();
    start_search(true);
}

PurchaseSearchModuleWidget::~PurchaseSearchModuleWidget() = default;

// Creates the filter fields, sets their defaults and returns the panel, which the caller puts into
// the scroll area. The defaults at the end match those in reset_filters; change both together, or
// a reset will not bring back the opening state.
QWidget *PurchaseSearchModuleWidget::build_filter_panel()
{
    auto *panel = new QWidget(m_filter_scroll);
    panel->setMinimumWidth(PANEL_MIN_WIDTH);
    auto *v = new QVBoxLayout(panel);
    v->setContentsMargins(10, 10, 10, 10);
    v->setSpacing(10);

    auto *heading = new QLabel(QStringLiteral("Фильтры"), panel);
    heading->setStyleSheet(QStringLiteral("font-weight: 600;"));
    v->addWidget(heading);

    v->addWidget(caption(QStringLiteral("Ключи (через пробел или фразы в кавычках)"), panel));
    auto *keys_row = new QHBoxLayout();
    keys_row->setContentsMargins(0, 0, 0, 0);
    keys_row->setSpacing(4);
    le_keywords = line_edit(QStringLiteral("микротом \"расходные материалы\""), panel);
    le_keywords->setFixedHeight(24);
    btn_search = new QPushButton(QStringLiteral("Найти"), panel);
    btn_search->setFixedHeight(24);
    btn_search->setMinimumWidth(84);
    btn_search->setCursor(Qt::PointingHandCursor);
    // Inside a dialog a push button is auto-default, and Enter in a field could press it.
    btn_search->setAutoDefault(false);
    btn_reset = new QPushButton(panel);
    btn_reset->setFixedSize(24, 24);
    btn_reset->setToolTip(QStringLiteral("Сбросить фильтры"));
    btn_reset->setIcon(style()->standardIcon(QStyle::SP_LineEditClearButton));
    btn_reset->setIconSize(QSize(12, 12));
    btn_reset->setCursor(Qt::PointingHandCursor);
    btn_reset->setAutoDefault(false);
    keys_row->addWidget(le_keywords, 1);
    keys_row->addWidget(btn_search);
    keys_row->addWidget(btn_reset);
    v->addLayout(keys_row);

    v->addWidget(caption(QStringLiteral("Исключить слова/фразы"), panel));
    le_exclude = line_edit(QStringLiteral("б/у"), panel);
    v->addWidget(le_exclude);

    v->addWidget(caption(QStringLiteral("Закон"), panel));
    auto *laws = new QHBoxLayout();
    cb_law44 = new QCheckBox(QStringLiteral("44-ФЗ"), panel);
    cb_law223 = new QCheckBox(QStringLiteral("223-ФЗ"), panel);
    laws->addWidget(cb_law44);
    laws->addWidget(cb_law223);
    laws->addStretch(1);
    v->addLayout(laws);

    v->addWidget(caption(QStringLiteral("ИНН заказчиков (включить)"), panel));
    le_include_inns = line_edit(QStringLiteral("7707083893, 7810755503"), panel);
    v->addWidget(le_include_inns);
    v->addWidget(caption(QStringLiteral("ИНН заказчиков (исключить)"), panel));
    le_exclude_inns = line_edit(QStringLiteral("7702070139"), panel);
    v->addWidget(le_exclude_inns);

    v->addWidget(caption(QStringLiteral("Статус"), panel));
    auto *statuses = new QGridLayout();
    int i = 0;
    for (const char *label : STATUSES) {
        auto *box = new QCheckBox(QString::fromUtf8(label), panel);
        // Appended in the order of STATUSES, because build_request derives the number it sends
        // from the index in this list.
        status_boxes << box;
        // The two longest texts share the first column, so that two columns fit the panel.
        static const int places[][2] = { { 0, 0 }, { 1, 0 }, { 0, 1 }, { 1, 1 }, { 2, 0 } };
        statuses->addWidget(box, places[i][0], places[i][1]);
        ++i;
    }
    v->addLayout(statuses);

    v->addWidget(caption(QStringLiteral("Способ закупки"), panel));
    cmb_procedure = new QComboBox(panel);
    cmb_procedure->setMinimumHeight(24);
    for (const Procedure &p : PROCEDURES)
        cmb_procedure->addItem(QString::fromUtf8(p.label), p.code);
    v->addWidget(cmb_procedure);

    v->addWidget(caption(QStringLiteral("Цена, ₽"), panel));
    auto *prices = new QHBoxLayout();
    le_price_from = line_edit(QStringLiteral("от"), panel);
    le_price_to = line_edit(QStringLiteral("до"), panel);
    for (QLineEdit *edit : { le_price_from, le_price_to }) {
        // Prices pass 2^31, where an integer validator stops.
        auto *validator = new QDoubleValidator(0, 1e15, 0, edit);
        // Standard notation keeps out exponents such as 1e5, which the default scientific notation
        // would accept.
        validator->setNotation(QDoubleValidator::StandardNotation);
        edit->setValidator(validator);
        prices->addWidget(edit);
    }
    v->addLayout(prices);
    v->addSpacing(4);
    cb_no_price = new QCheckBox(QStringLiteral("Включать закупки без НМЦ"), panel);
    v->addWidget(cb_no_price);

    v->addWidget(caption(QStringLiteral("RegionIds (UUID, через запятую)"), panel));
    le_regions = line_edit(QStringLiteral("00000000-0000-0000-0000-000000000000"), panel);
    v->addWidget(le_regions);

    v->addWidget(caption(QStringLiteral("Период публикации"), panel));
    auto *publish = new QHBoxLayout();
    de_publish_from = date_edit(panel);
    de_publish_to = date_edit(panel);
    publish->addWidget(de_publish_from);
    publish->addWidget(de_publish_to);
    v->addLayout(publish);
    v->addWidget(caption(QStringLiteral("Дата подачи заявок"), panel));
    auto *deadline = new QHBoxLayout();
    de_deadline_from = date_edit(panel);
    de_deadline_to = date_edit(panel);
    deadline->addWidget(de_deadline_from);
    deadline->addWidget(de_deadline_to);
    v->addLayout(deadline);

    v->addStretch(1);

    cb_law44->setChecked(true);
    cb_law223->setChecked(true);
    status_boxes[0]->setChecked(true);
    status_boxes[1]->setChecked(true);
    set_default_dates();
    return panel;
}

// Used for both the first state and a reset. Publication covers the last 30 days up to today; the
// application deadline runs from 30 days back to 90 days ahead, so purchases still open are
// included.
void PurchaseSearchModuleWidget::set_default_dates()
{
    const QDate today = QDate::currentDate();
    de_publish_from->setDate(today.addDays(-30));
    de_publish_to->setDate(today);
    de_deadline_from->setDate(today.addDays(-30));
    de_deadline_to->setDate(today.addDays(90));
}

// Reads the fields as they are now. Optional filters that are empty are left out of the request
// entirely and not sent as empty lists. start_search calls this inside a handler for
// FilterValueError, and another caller needs one too.
Json PurchaseSearchModuleWidget::build_request(int page_number) const
{
    Json request = Json::object();
    request["DateTimeFrom"] = ps::start_of_day(de_publish_from->date()).toStdString();
    request["DateTimeTo"] = ps::end_of_day(de_publish_to->date()).toStdString();
    // A page below 1 is raised to 1.
    request["PageNumber"] = std::max(1, page_number);
    request["ApplicationDeadlineFrom"] = ps::start_of_day(de_deadline_from->date()).toStdString();
    request["ApplicationDeadlineTo"] = ps::end_of_day(de_deadline_to->date()).toStdString();
    const auto put_list = [&](const char *key, const QStringList &values) {
        if (!values.isEmpty())
            request[key] = text_list(values);
    };
    put_list("Text", ps::parse_terms(le_keywords->text()));
    put_list("Exclude", ps::parse_terms(le_exclude->text()));
    put_list("IncludeInns", ps::parse_values(le_include_inns->text()));
    put_list("ExcludeInns", ps::parse_values(le_exclude_inns->text()));
    put_list("RegionIds", ps::parse_values(le_regions->text()));
    // 44-ФЗ goes out as 1 and 223-ФЗ as 2. With neither box checked there is no Laws key, so the
    // request carries no limit by law.
    Json laws = Json::array();
    if (cb_law44->isChecked())
        laws.push_back(1);
    if (cb_law223->isChecked())
        laws.push_back(2);
    if (!laws.empty())
        request["Laws"] = laws;
    Json statuses = Json::array();
    for (int i = 0; i < status_boxes.size(); ++i) {
        // With the default boxes 0 and 1 checked the list is [1, 2].
        if (status_boxes[i]->isChecked())
            statuses.push_back(i + 1);
    }
    if (!statuses.empty())
        request["PurchaseStatuses"] = statuses;
    // "Любой" carries -1 and adds nothing. Code 0 is a real procedure, so the test is for at least
    // 0, not for a nonzero value.
    if (const int code = cmb_procedure->currentData().toInt(); code >= 0)
        request["Procedures"] = Json::array({ code });
    // The condition asks whether a price was given; the label passed along belongs to the field
    // being parsed.
    if (const auto from = ps::parse_price(le_price_from->text(), QStringLiteral("от")))
        request["MaxPriceFrom"] = *from;
    if (const auto to = ps::parse_price(le_price_to->text(), QStringLiteral("до")))
        request["MaxPriceTo"] = *to;
    if (cb_no_price->isChecked())
        request["MaxPriceNone"] = true;
    return request;
}

// With reset it searches anew by the current filters; without, it fetches the page after the last
// one shown. It returns without submitting when a search is running, a filter value is invalid or
// there is no further page.
void PurchaseSearchModuleWidget::start_search(bool reset)
{
    if (m_busy) {
        // A reset cannot start now, so the running answer is marked for dropping and
        // on_search_finished starts the new search. Several resets in a row still lead to one
        // search, which reads the filters when it starts. A request for the next page is simply
        // ignored, as scrolling will ask again.
        if (reset && m_running) {
            // The answer would be for filters no longer shown.
            m_running->stale = true;
            m_search_again = true;
        }
        return;
    }
    auto run = std::make_shared<SearchRun>();
    run->reset = reset;
    if (reset) {
        // The query is built before anything is cleared, so an invalid price leaves the cards, the
        // page and the further loading of the earlier search as they were.
        try {
            run->query = build_request(1);
        } catch (const ps::FilterValueError &e) {
            status_label->setText(e.message());
            // The first search starts in the constructor, before the page is shown; its filter
            // error goes to the status line alone.
            if (isVisible())
                QMessageBox::warning(this, SEARCH_TITLE, e.message());
            return;
        }
        m_page = 1;
        m_total = 0;
        // Cleared until an answer arrives, so a failed new search cannot be continued by scrolling
        // with the previous query.
        m_has_more = false;
        clear_results();
    } else {
        if (!m_has_more)
            return;
        run->page = m_page + 1;
        // The saved query is used and not the fields, which may have been edited since. Otherwise
        // the next page could belong to a different search than the cards above it. After page 2,
        // only PageNumber changes, to 3.
        run->query = m_query;
        run->query["PageNumber"] = run->page;
    }
    m_busy = true;
    m_running = run;
    btn_search->setEnabled(false);
    status_label->setText(QStringLiteral("Поиск..."));

    // The task works on its own copy of the query and touches neither the widget nor the run.
    const Json request = run->query;
    TaskHandlePtr handle = submit(
        [request]() -> QVariant {
            return QVariant::fromValue(PurchaseJsonAnswer { get_backend_client()->search_purchases(request) });
        },
        QVariantList { QStringLiteral("purchase_search"), run->page });
    // Passing this as the context drops the connection when the page is destroyed, so the captured
    // pointer is not used afterwards. The lambdas share the run and keep it alive.
    connect(handle.get(), &TaskHandle::result, this, [this, run](const QVariant &, const QVariant &value) {
        ui_guard("PurchaseSearch.answer", [&] { on_search_answer(run, value.value<PurchaseJsonAnswer>().value); });
    });
    connect(handle.get(), &TaskHandle::error, this, [this, run](const QVariant &, const TaskError &error) {
        ui_guard("PurchaseSearch.failure", [&] { on_search_failed(run, error); });
    });
    connect(handle.get(), &TaskHandle::finished, this,
        [this, run](const QVariant &) { ui_guard("PurchaseSearch.finished", [&] { on_search_finished(run); }); });
}

// Takes over the page number and total, shows the cards and decides whether more can be loaded.
// The busy state is left to on_search_finished.
void PurchaseSearchModuleWidget::on_search_answer(const std::shared_ptr<SearchRun> &run, const Json &answer)
{
    if (run->stale)
        return;
    const Json none;
    const auto at = [&](const char *key) -> const Json & {
        return answer.is_object() && answer.contains(key) ? answer[key] : none;
    };
    // Anything but an array counts as no items. One branch is a temporary, so the whole expression
    // yields a copy, and binding it to a const reference keeps that copy alive to the end of the
    // function.
    const Json &items = at("items").is_array() ? at("items") : Json::array();
    // A page number that is not a page keeps the one asked for.
    const std::optional<qint64> page = ps::whole_of(at("page_number"));
    // A page of 0, or one above the int range such as 3000000000, is replaced by the requested
    // page.
    m_page = page && *page >= 1 && *page <= std::numeric_limits<int>::max() ? int(*page) : run->page;
    m_total = std::max<qint64>(0, ps::whole_of(at("total_count")).value_or(0));
    // Saved only once a new search has been answered; the later pages are requested with it.
    if (run->reset)
        m_query = run->query;
    // The answered page decides, not the reset flag: an answer for page 1 replaces the cards, a
    // later page is appended.
    show_results(items, m_page == 1);
    // The last page a request can name has no page after it.
    m_has_more = m_total > 0 && m_cards.size() < m_total && !items.empty() && m_page < std::numeric_limits<int>::max();
    show_found_status();
}

// Cards, page and m_has_more are left alone, so after a failed next page further scrolling asks
// for the same page again. After a failed new search m_has_more is already false.
void PurchaseSearchModuleWidget::on_search_failed(const std::shared_ptr<SearchRun> &run, const TaskError &error)
{
    if (run->stale)
        return;
    status_label->setText(QStringLiteral("Ошибка поиска"));
    QString title = SEARCH_TITLE;
    QString text;
    QMessageBox::Icon icon = QMessageBox::Warning;
    // The handlers go from specific to general, since the first one that matches wins; the
    // std::exception handler has to stay below the named kinds.
    try {
        error.rethrow();
    } catch (const BackendRateLimitError &e) {
        title = QStringLiteral("Лимит запросов");
        text = QStringLiteral("Слишком много запросов. Retry-after: ")
            + (e.retry_after() ? QString::number(*e.retry_after()) : QStringLiteral("-"));
    } catch (const BackendAuthError &) {
        text = SESSION_EXPIRED;
    } catch (const BackendError &e) {
        text = e.message();
    } catch (const FeatureUnavailableInSingle &) {
        // The local edition refuses the search as it refuses every online function.
        title = MULTI_ONLY_TITLE;
        text = MULTI_ONLY_TEXT;
        icon = QMessageBox::Information;
    } catch (const std::exception &e) {
        text = QStringLiteral("Ошибка поиска: ") + QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("Ошибка поиска: ") + error.message;
    }
    // Logged even when the page is hidden and the message box is skipped.
    spdlog::warn("purchase search failed: {}; error: {}", text.toStdString(), error.message.toStdString());
    if (isVisible())
        show_message_box(this, icon, title, text);
}

// Frees the page for the next search, after success and failure alike, and then starts a search
// that a reset asked for in the meantime.
void PurchaseSearchModuleWidget::on_search_finished(const std::shared_ptr<SearchRun> &run)
{
    // Only the current run may clear the busy state; a finish signal of any other run leaves it
    // alone.
    if (run == m_running) {
        m_running.reset();
        end_busy();
    }
    if (m_search_again && !m_busy) {
        // Lowered before the call, so that one request leads to one search.
        m_search_again = false;
        start_search(true);
    }
}

void PurchaseSearchModuleWidget::end_busy()
{
    m_busy = false;
    btn_search->setEnabled(true);
}

// The card pointers are dropped first, since deleting a block deletes the cards that are its
// children.
void PurchaseSearchModuleWidget::clear_results()
{
    m_cards.clear();
    m_empty_label = nullptr;
    // takeAt hands over the item but not its widget, so both are deleted. The stretch has no
    // widget, and deleting null does nothing. It is taken out as well, which is why a new one is
    // added after the loop.
    while (QLayoutItem *item = m_list->takeAt(0)) {
        delete item->widget(); // a block of cards or the "nothing found" label
        delete item;
    }
    m_list->addStretch(1);
}

void PurchaseSearchModuleWidget::show_results(const Json &items, bool replace)
{
    if (replace)
        clear_results();
    QWidget *list_widget = results_scroll->widget();
    if (replace && items.empty()) {
        m_empty_label = new QLabel(QStringLiteral("По вашему запросу ничего не найдено"), list_widget);
        m_list->insertWidget(0, m_empty_label);
        return;
    }
    // Each answer's cards sit in a block of their own that stacks them by
    // hand and keeps its height per width: a layout would have the scroll
    // area measure every card's text again at each appended page.
    auto *block = new CardBlock(m_list->spacing(), list_widget);
    for (const Json &item : items) {
        auto *card = new PurchaseResultCard(PurchaseCardData::from_json(item), block);
        connect(card, &PurchaseResultCard::clicked, this, &PurchaseSearchModuleWidget::select_card);
        connect(card, &PurchaseResultCard::double_clicked, this,
            [this](PurchaseResultCard *c) { ui_guard("PurchaseSearch.open_card", [&] { open_card(c); }); });
        block->add(card);
        // m_cards spans all blocks; its size is the loaded count that the status line and the
        // check for further pages use.
        m_cards << card;
    }
    // Above the stretch that keeps the cards at the top.
    m_list->insertWidget(m_list->count() - 1, block);
}

// Keeps at most one card selected across all loaded pages. A null card would clear the selection.
void PurchaseSearchModuleWidget::select_card(PurchaseResultCard *card)
{
    for (PurchaseResultCard *c : std::as_const(m_cards))
        c->set_selected(c == card);
}

void PurchaseSearchModuleWidget::show_found_status()
{
    status_label->setText(QStringLiteral("Найдено: %1. Загружено: %2.").arg(m_total).arg(m_cards.size()));
}

// Asks for the next page shortly before the end is reached. Scrolling sends many signals, and the
// busy test lets only the first of them start a request.
void PurchaseSearchModuleWidget::on_scrolled(int value)
{
    const QScrollBar *bar = results_scroll->verticalScrollBar();
    if (!m_busy && m_has_more && value >= bar->maximum() - SCROLL_THRESHOLD_PX)
        start_search(false);
}

// Loads the details by ID and shows them in a modal dialog. The task keeps a copy of the ID and
// not the card, which a new search may delete while the details are loading.
void PurchaseSearchModuleWidget::open_card(PurchaseResultCard *card)
{
    const QString id = card ? card->data().id.trimmed() : QString();
    if (id.isEmpty()) {
        QMessageBox::warning(this, CARD_TITLE, QStringLiteral("Не удалось определить ID закупки."));
        return;
    }
    status_label->setText(QStringLiteral("Загрузка карточки закупки..."));
    TaskHandlePtr handle = submit(
        [id]() -> QVariant {
            return QVariant::fromValue(PurchaseJsonAnswer { get_backend_client()->get_purchase_details(id) });
        },
        QVariantList { QStringLiteral("purchase_details"), id });
    connect(handle.get(), &TaskHandle::result, this, [this](const QVariant &, const QVariant &value) {
        ui_guard("PurchaseSearch.card", [&] {
            // The page may go with its window while the card is open.
            ModalDialog<PurchaseDetailsDialog> dialog(
                new PurchaseDetailsDialog(value.value<PurchaseJsonAnswer>().value, this));
            dialog.exec();
        });
    });
    connect(handle.get(), &TaskHandle::error, this, [this](const QVariant &, const TaskError &error) {
        ui_guard("PurchaseSearch.card_failure", [&] { on_card_failed(error); });
    });
    // Puts the counts back in place of the loading text, whether the details came or failed.
    connect(handle.get(), &TaskHandle::finished, this, [this](const QVariant &) { show_found_status(); });
}

// The user gets a readable text, while the log keeps the original message.
void PurchaseSearchModuleWidget::on_card_failed(const TaskError &error)
{
    const QString text = card_failure_text(error);
    spdlog::warn("purchase card failed: {}", error.message.toStdString());
    if (isVisible())
        QMessageBox::warning(this, CARD_TITLE, text);
}

// Restores the opening filters and searches at once. During a running search the reset button
// stays enabled, and start_search then queues the new search.
void PurchaseSearchModuleWidget::reset_filters()
{
    for (QLineEdit *edit :
        { le_keywords, le_exclude, le_include_inns, le_exclude_inns, le_price_from, le_price_to, le_regions })
        edit->clear();
    cb_no_price->setChecked(false);
    cb_law44->setChecked(true);
    cb_law223->setChecked(true);
    for (int i = 0; i < status_boxes.size(); ++i)
        status_boxes[i]->setChecked(i < 2);
    cmb_procedure->setCurrentIndex(0);
    set_default_dates();
    start_search(true);
}

// Folds the filter side down to its button or opens it again at the remembered width.
void PurchaseSearchModuleWidget::toggle_filters()
{
    if (!m_folded) {
        // The filter side of the splitter, as dragging remembers it: the
        // panel alone would lose the button's width at every fold.
        m_panel_width = std::max(splitter->sizes().value(1), PANEL_MIN_WIDTH);
        // Set before any width changes, so that on_splitter_moved does not remember the folded
        // strip as the panel's width.
        m_folded = true;
        m_filter_side->hide();
        btn_fold->setText(QStringLiteral("⟩"));
        // The button is 22 wide, so the strip is held between 26 and 28 and cannot be dragged
        // open. The minimum is lowered first, because the old one is larger than the new maximum.
        filter_container->setMinimumWidth(btn_fold->width() + 4);
        filter_container->setMaximumWidth(btn_fold->width() + 6);
        const QList<int> sizes = splitter->sizes();
        const int total = sizes.value(0) + sizes.value(1);
        splitter->setSizes({ total, btn_fold->width() + 4 });
        return;
    }
    m_folded = false;
    m_filter_side->show();
    btn_fold->setText(QStringLiteral("⟨"));
    // The maximum is lifted before the minimum grows, for the same reason in reverse.
    filter_container->setMaximumWidth(QWIDGETSIZE_MAX);
    filter_container->setMinimumWidth(btn_fold->width() + m_filter_side->minimumWidth());
    apply_open_sizes();
}

// Gives the filter side its remembered width, at least PANEL_MIN_WIDTH but no more than
// PANEL_MAX_SHARE of the splitter. In a narrow splitter the share wins over the minimum here.
void PurchaseSearchModuleWidget::apply_open_sizes()
{
    const int total = splitter->width();
    int target = std::max(m_panel_width, PANEL_MIN_WIDTH);
    const int cap = int(total * PANEL_MAX_SHARE);
    // Without a width the cap is 0 and would shrink the target to nothing, so it is skipped.
    if (cap > 0)
        target = std::min(target, cap);
    // The handle takes its own width; sizes that add up to more are scaled down.
    const int rest = total - splitter->handleWidth() - target;
    // At a width of 1000, a handle of 6 and a target of 300, the results get 694. They are asked
    // for at least 200, even when less is left.
    splitter->setSizes({ std::max(200, rest), target });
}

// Holds a dragged panel to its largest share and remembers the width for the next unfolding.
void PurchaseSearchModuleWidget::on_splitter_moved()
{
    if (m_folded)
        return;
    const QList<int> sizes = splitter->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    const int share = int(total * PANEL_MAX_SHARE);
    int panel = sizes.value(1);
    if (share > 0 && panel > share) {
        // Signals are blocked so that the correction cannot call this slot again.
        const QSignalBlocker quiet(splitter);
        splitter->setSizes({ total - share, share });
        panel = share;
    }
    m_panel_width = std::max(panel, PANEL_MIN_WIDTH);
}

void PurchaseSearchModuleWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Before the first showing the splitter has no width of its own yet.
    if (!m_sized_on_show && !m_folded) {
        m_sized_on_show = true;
        apply_open_sizes();
    }
}

} // namespace vy
