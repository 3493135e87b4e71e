/*
 * Shows the projects of a date in a popup, as a scrolling list with one row per project. The
 * constructor works out each row's text and accent colour, and _make_row turns them into a label
 * and three buttons. Every button click ends in _run, which closes the popup and hands the row's
 * project to the matching callback from the caller. The popup itself changes no project.
 */
#include "modules/calendar/view/projects_popup.h"

#include "log/log.h"
#include "modules/calendar/view/scrolling_label.h"
#include "modules/ui/ui.h"
#include "modules/project/project_labels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>

namespace vy {

namespace {

// The popup is styled with palettes and fonts set once here, not with style
// sheets: a style sheet makes Qt polish every one of the hundreds of row
// widgets through its style-sheet machinery, which doubles the build time
// of a crowded day's popup.
const QColor kPopupBackground(0xf2, 0xf4, 0xfa);
constexpr int kLabelPixelSize = 12;
constexpr int kHeaderPixelSize = 14;
constexpr int kButtonLeftMargin = 8;

// A row's white panel with rounded corners.
class PopupRow : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

QFont pixel_font(const QFont &base, int pixels, bool bold = false)
{
    // Works on a copy, so the base font's family and other traits carry over; the pixel size
    // replaces its point size.
    QFont font = base;
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

} // namespace

QColor ProjectsPopup::accent_for(const QString &palette)
{
    // Only the exact word "deadline" selects the deadline accent; any other value, an empty one
    // included, gives the start accent.
    return palette == QLatin1String("deadline") ? DEADLINE_ACCENT : START_ACCENT;
}

QString ProjectsPopup::header_text(const QDate &date)
{
    // Day and month names follow the application's default locale: in English, "Tuesday, 5 March".
    return QLocale().toString(date, QStringLiteral("dddd, d MMMM"));
}

ProjectsPopup::ProjectsPopup(const QDate &date, const QList<Project> &projects, QWidget *parent, Actions actions,
    const QString &palette, const QStringList &palettes)
    : QDialog(parent, Qt::Popup)
    , m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("projectsPopup"));
    VY_UI_GUARD(ProjectsPopup, [&] {
        QPalette pal = QDialog::palette();
        pal.setColor(QPalette::Window, kPopupBackground);
        setPalette(pal);
        setAutoFillBackground(true);
        // Must be set before the rows are built, because _make_row gives this font to each label.
        m_label_font = pixel_font(font(), kLabelPixelSize);
        auto *layout = new QVBoxLayout(this);
        // The bold tags make the label read its text as HTML, so the date text is escaped first.
        auto *header
            = new QLabel(QStringLiteral("<b>") + header_text(date).toHtmlEscaped() + QStringLiteral("</b>"), this);
        header->setObjectName(QStringLiteral("projectsPopupHeader"));
        header->setFont(pixel_font(font(), kHeaderPixelSize));
        header->setContentsMargins(0, 4, 0, 4);
        layout->addWidget(header);

        auto *scroll = new QScrollArea(this);
        scroll->setObjectName(QStringLiteral("projectsPopupScroll"));
        // The content follows the viewport's width; with the horizontal bar off, nothing wider
        // could be scrolled into view.
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll->verticalScrollBar()->setSingleStep(24);
        auto *content = new QWidget(scroll);
        content->setAutoFillBackground(false);
        auto *rows = new QVBoxLayout(content);
        rows->setContentsMargins(6, 6, 6, 6);
        rows->setSpacing(6);
        const QColor popup_accent = accent_for(palette);
        // Loaded once and shared by all rows of this popup.
        const LabelOverrides overrides = LabelOverrides::load();
        for (int i = 0; i < projects.size(); ++i) {
            // value() gives an empty string past the end, so a short list is fine: with three
            // projects and one entry, "deadline", row 0 gets the deadline accent and rows 1 and 2
            // the popup's own.
            const QString own = palettes.value(i);
            const QColor accent = own.isEmpty() ? popup_accent : accent_for(own);
            rows->addWidget(_make_row(projects.at(i), build_project_list_row(projects.at(i), overrides), accent));
        }
        // Takes up the spare height, so that a few rows stay at the top instead of spreading out.
        rows->addStretch(1);
        scroll->setWidget(content);
        layout->addWidget(scroll);
        resize(520, 320);
    });
}

QWidget *ProjectsPopup::_make_row(const Project &project, const QString &text, const QColor &accent)
{
    // The row starts as a child of the popup and moves under the scrolled content once the caller
    // adds it to that layout.
    auto *row = new PopupRow(this);
    row->setObjectName(QStringLiteral("projectsPopupRow"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(6);
    auto *label = new ScrollingLabel(text.trimmed().isEmpty() ? QStringLiteral("<без названия>") : text, row);
    // Plain text keeps angle brackets literal, both in the placeholder for a blank name and in a
    // project's own text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(m_label_font);
    label->set_accent(accent);
    layout->addWidget(label);
    // Both lists grow together, so one index means the same row in each.
    m_labels << label;
    m_accents << accent;

    struct Button {
        const char *text;
        const char *name;
        const char *log_line;
        // Points to a field of Actions, not to a callback, so the static table below can serve
        // every popup while the callbacks stay in each popup's m_actions.
        Action Actions::*action;
        bool accept_after;
    };
    static const Button buttons[] = {
        { "ℹ️", "popupInfoButton", "ProjectsPopup._info_project — инфо по проекту из popup", &Actions::info,
            false },
        { "✏️", "popupEditButton", "ProjectsPopup._edit_project — редактирование проекта из popup", &Actions::edit,
            true },
        { "🗑", "popupDeleteButton", "ProjectsPopup._delete_project — удаление проекта из popup", &Actions::remove,
            true },
    };
    for (const Button &b : buttons) {
        auto *button = new QPushButton(QString::fromUtf8(b.text), row);
        button->setObjectName(QString::fromLatin1(b.name));
        button->setCursor(Qt::PointingHandCursor);
        // Borderless on the row's white: a flat button paints no panel at rest.
        button->setFlat(true);
        // Fits the button to its symbol with 12 pixels to spare: a symbol 16 pixels wide gives a
        // 28 pixel button.
        button->setFixedWidth(button->fontMetrics().horizontalAdvance(button->text()) + 12);
        layout->addSpacing(kButtonLeftMargin);
        // The table entry and the project are captured by value, since the click comes long after
        // the loop and the constructor's project list may be gone by then.
        connect(button, &QPushButton::clicked, this,
            [this, b, project] { _run(b.log_line, m_actions.*(b.action), project, b.accept_after); });
        layout->addWidget(button);
    }
    layout->addStretch(1);
    return row;
}

void ProjectsPopup::_run(const char *log_line, const Action &action, const Project &project, bool accept_after)
{
    VY_UI_GUARD(ProjectsPopup, [&] {
        VY_LOG_INFO("{}", log_line);
        QToolTip::hideText();
        // Closes first, so the popup no longer holds mouse and keyboard input when the action
        // opens a window of its own. An unset action still closes the popup.
        close();
        if (action)
            action(project);
        // close() has already ended the dialog as rejected; accepting now changes the result for
        // edit and delete, while info leaves it rejected.
        if (accept_after)
            accept();
    });
}

} // namespace vy
