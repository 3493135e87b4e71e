#pragma once

// The page "Поиск закупок": filters on the right, result cards on the left,
// further pages while scrolling, a purchase's card on a double click. Every
// backend call runs in a pool task; handlers run on the GUI thread with the
// page as their context, so answers that come after the page is gone are
// dropped.

#include "modules/purchase_search/purchase_search_values.h"

#include <QList>
#include <QWidget>
#include <memory>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSplitter;
class QVBoxLayout;

namespace vy {

class PurchaseResultCard;
struct TaskError;

class PurchaseSearchModuleWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr double PANEL_MAX_SHARE = 0.55;
    static constexpr int SCROLL_THRESHOLD_PX = 120;
    static constexpr int PANEL_MIN_WIDTH = 260;

    explicit PurchaseSearchModuleWidget(QWidget *parent = nullptr);
    ~PurchaseSearchModuleWidget() override;

    // The request for a page, built from the fields as they are now; raises
    // purchase_search::FilterValueError for a field that cannot be read.
    purchase_search::Json build_request(int page_number) const;

    // With reset: page 1 with the fields as they are; without: the page after
    // the last one delivered, with the filters that brought page 1.
    void start_search(bool reset);
    void reset_filters();
    void toggle_filters();
    void open_card(PurchaseResultCard *card);
    // Cards for the result objects, replacing the list or appended to it.
    void show_results(const purchase_search::Json &items, bool replace);

    QList<PurchaseResultCard *> cards() const { return m_cards; }
    int page_number() const { return m_page; }
    qint64 total_count() const { return m_total; }
    bool is_busy() const { return m_busy; }
    bool has_more() const { return m_has_more; }
    bool is_folded() const { return m_folded; }
    int remembered_panel_width() const { return m_panel_width; }
    // The label shown when a search found nothing (null otherwise).
    QLabel *empty_label() const { return m_empty_label; }

    QSplitter *splitter = nullptr;
    QScrollArea *results_scroll = nullptr;
    QWidget *filter_container = nullptr;
    QWidget *filter_panel = nullptr;
    QPushButton *btn_fold = nullptr;
    QLineEdit *le_keywords = nullptr;
    QPushButton *btn_search = nullptr;
    QPushButton *btn_reset = nullptr;
    QLineEdit *le_exclude = nullptr;
    QCheckBox *cb_law44 = nullptr;
    QCheckBox *cb_law223 = nullptr;
    QLineEdit *le_include_inns = nullptr;
    QLineEdit *le_exclude_inns = nullptr;
    QList<QCheckBox *> status_boxes; // codes 1 to 5 in order
    QComboBox *cmb_procedure = nullptr;
    QLineEdit *le_price_from = nullptr;
    QLineEdit *le_price_to = nullptr;
    QCheckBox *cb_no_price = nullptr;
    QLineEdit *le_regions = nullptr;
    QDateEdit *de_publish_from = nullptr;
    QDateEdit *de_publish_to = nullptr;
    QDateEdit *de_deadline_from = nullptr;
    QDateEdit *de_deadline_to = nullptr;
    QLabel *status_label = nullptr;

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct SearchRun;

    QWidget *build_filter_panel();
    void set_default_dates();
    void apply_open_sizes();
    void on_splitter_moved();
    void on_scrolled(int value);
    void on_search_answer(const std::shared_ptr<SearchRun> &run, const purchase_search::Json &answer);
    void on_search_failed(const std::shared_ptr<SearchRun> &run, const TaskError &error);
    void on_search_finished(const std::shared_ptr<SearchRun> &run);
    void on_card_failed(const TaskError &error);
    void clear_results();
    void select_card(PurchaseResultCard *card);
    void show_found_status();
    void end_busy();

    QWidget *m_filter_side = nullptr; // the scrolling filters above the status line
    QScrollArea *m_filter_scroll = nullptr;
    QVBoxLayout *m_list = nullptr;
    QLabel *m_empty_label = nullptr;
    QList<PurchaseResultCard *> m_cards;
    int m_page = 1;
    qint64 m_total = 0;
    bool m_busy = false;
    bool m_has_more = false;
    bool m_folded = false;
    int m_panel_width = 320;
    bool m_sized_on_show = false;
    // The request that brought page 1; further pages change only "PageNumber".
    purchase_search::Json m_query;
    std::shared_ptr<SearchRun> m_running;
    bool m_search_again = false; // a reset came while a search ran
};

} // namespace vy
