#pragma once

// The shared look of every list page's table and the controller that fits its
// columns to their content and to the width of the view.

#include <QCache>
#include <QFont>
#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStyledItemDelegate>
#include <vector>

class QFontMetrics;
class QHeaderView;
class QAbstractItemModel;
class QTableView;

namespace vy {

// The narrowest any column is made, and the header's minimum section size.
inline constexpr int HARD_MIN_SECTION_WIDTH = 24;

// One column of a page's table. Specs are matched to the model's columns by
// position; `key` only names the column for the reader of the page's code.
struct ColumnSpec {
    QString key;
    int min_width = 0; // lower bound of the fitted width; a narrower view scrolls
    int max_width = 0; // bound of the fitted width and of any width the user drags to
    bool stretch = false; // receives spare width first
};

// Fits the columns of a table view: each column gets its content's width
// (header and the first rows), bounded by its spec; spare width goes to the
// stretchable columns first, excess is taken from all columns down to their
// min_width (the hard minimum at least) and the rest is left to the horizontal
// scroll bar. Every apply() fits the columns anew (a width the user dragged
// to is forgotten), but the content's widths are measured again only once the
// model said that the sampled rows or the headers may have changed, or the
// table's font or model is another: showing a page measures nothing. Owned by
// the table.
class AdaptiveColumnController : public QObject {
    Q_OBJECT
public:
    AdaptiveColumnController(QTableView *table, std::vector<ColumnSpec> specs, int padding = 16, int sample_rows = 200,
        int hard_min = HARD_MIN_SECTION_WIDTH);

    // Fits all column widths. Does nothing for a hidden table, a table without
    // a model or one whose viewport is narrower than 320 pixels.
    void apply();
    // Measures the content's widths now if they may be out of date, hidden
    // table or not, so that the next apply() (the page's showing) only fits
    // them to the view. For a page that replaces its rows while hidden.
    void measure();

    const std::vector<ColumnSpec> &specs() const { return specs_; }

private:
    void on_section_resized(int logical, int old_size, int new_size);
    int natural_width(int column);
    // The text's width in the table's font, laid out once: a column repeats
    // its values (a status, a law, an empty cell), and a reload shows mostly
    // the texts of the list it replaces.
    int text_width(const QFontMetrics &metrics, const QString &text);
    // The content's widths, measured again when they may be out of date;
    // none without a model.
    const std::vector<int> &natural_widths();
    void watch_model(QAbstractItemModel *model);
    void forget_natural_widths() { natural_widths_.clear(); }
    void forget_if_sampled(int first_row);

    QTableView *table_;
    const std::vector<ColumnSpec> specs_;
    const int padding_;
    const int sample_rows_;
    const int hard_min_;
    bool adjusting_ = false;
    // The content's width of each column (a column's measuring stops once it
    // reaches its max_width), empty while they need measuring, with the model
    // and font they were measured for.
    std::vector<int> natural_widths_;
    QPointer<QAbstractItemModel> watched_model_;
    std::vector<QMetaObject::Connection> model_connections_;
    QFont measured_font_;
    // The widths of the texts measured in measured_font_, kept across
    // measurings; emptied when the font changes or it holds this many.
    static constexpr qsizetype kMaxKnownTextWidths = 8192;
    QHash<QString, int> text_widths_;
};

// Paints every cell's text on one line cut at the right with an ellipsis, and
// shows the full text as a tool tip only for a cell whose text is cut.
//
// A plain text cell of a table is painted as the style paints it, with the
// text laid out once: the style lays each text out up to five times (to size
// the cell's parts, to cut it, to draw it), most of a long table's frame.
// The laid-out texts are kept for the next frames (a table repeats its
// statuses, dates and names, and a scroll or a switch back repaints them).
// Any other cell (an icon, a check box, several lines, the focused cell, a
// style sheet) goes through the style whole.
class ElidingItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ElidingItemDelegate(QObject *parent = nullptr);
    ~ElidingItemDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;

private:
    // What a laid-out text is kept by: everything its layout depends on.
    struct TextKey {
        QString text;
        QFont font;
        int width = 0;
        int alignment = 0;
        int direction = 0;
        int elide_mode = 0;
        bool operator==(const TextKey &) const = default;
        friend size_t qHash(const TextKey &key, size_t seed = 0)
        {
            return qHashMulti(seed, key.text, key.font, key.width, key.alignment, key.direction, key.elide_mode);
        }
    };
    struct LaidOutText;

    const LaidOutText &laid_out(const QStyleOptionViewItem &option, const QString &text, int width) const;

    // About two screens of cells: under a megabyte.
    static constexpr int kMaxLaidOutTexts = 1024;
    mutable QCache<TextKey, LaidOutText> texts_ { kMaxLaidOutTexts };
};

// The common set-up of a list page's table: no word wrap, text cut at the
// right (header texts too, left-aligned), per-pixel scrolling, a horizontal
// scroll bar as needed and an ElidingItemDelegate owned by the table.
void configure_standard_table_view(QTableView *table);

// A list page's table over its (sorting) model: whole rows selected, several
// at a time, nothing edited in place, sorting by header clicks, one height for
// every row (measuring thousands of rows is what makes a long list slow to
// show), the standard set-up above and a context menu the page answers.
void configure_list_page_table(QTableView *table, QAbstractItemModel *model);

// Bounds one column's current width to between HARD_MIN_SECTION_WIDTH and its
// spec's max_width (max_width wins when it is the smaller). Columns without a
// spec are left alone.
void clamp_section_width(QHeaderView *header, int column, const std::vector<ColumnSpec> &specs);

} // namespace vy
