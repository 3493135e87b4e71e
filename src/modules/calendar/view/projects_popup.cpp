#include "modules/calendar/view/projects_popup.h"

#include "log/log.h"
#include "modules/calendar/view/scrolling_label.h"
#include "modules/common/ui.h"
#include "modules/project/project_labels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <QVBoxLayout>

namespace vy {

namespace {

// One style sheet for the whole popup: rows and labels pick their look by
// object name and accent property, so a popup of many rows parses it once.
const QString kPopupStyle
    = QStringLiteral("QDialog#projectsPopup { background: #f2f4fa; border-radius: 14px; }"
                     "QDialog#projectsPopup QLabel { font-size: 12px; }"
                     "QDialog#projectsPopup QPushButton { border: none; background: transparent; margin-left: 8px; }"
                     "QLabel#projectsPopupHeader { font-size: 14px; padding: 4px 0; }"
                     "QWidget#projectsPopupRow { background: #ffffff; border-radius: 10px; padding: 6px; }"
                     "vy--ScrollingLabel { color: #ffffff; border-radius: 7px; padding: 2px 8px; background: #848be7; }"
                     "vy--ScrollingLabel[accent=\"deadline\"] { background: #e74c3c; }");

} // namespace

QColor ProjectsPopup::accent_for(const QString &palette)
{
    return palette == QLatin1String("deadline") ? DEADLINE_ACCENT : START_ACCENT;
}

QString ProjectsPopup::header_text(const QDate &date)
{
    return QLocale().toString(date, QStringLiteral("dddd, d MMMM"));
}

ProjectsPopup::ProjectsPopup(const QDate &date, const QList<Project> &projects, QWidget *parent, Actions actions,
    const QString &palette, const QStringList &palettes)
    : QDialog(parent, Qt::Popup)
    , m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("projectsPopup"));
    setAttribute(Qt::WA_StyledBackground, true);
    VY_UI_GUARD(ProjectsPopup, [&] {
        setStyleSheet(kPopupStyle);
        auto *layout = new QVBoxLayout(this);
        auto *header
            = new QLabel(QStringLiteral("<b>") + header_text(date).toHtmlEscaped() + QStringLiteral("</b>"), this);
        header->setObjectName(QStringLiteral("projectsPopupHeader"));
        layout->addWidget(header);

        auto *scroll = new QScrollArea(this);
        scroll->setObjectName(QStringLiteral("projectsPopupScroll"));
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll->verticalScrollBar()->setSingleStep(24);
        auto *content = new QWidget(scroll);
        auto *rows = new QVBoxLayout(content);
        rows->setContentsMargins(6, 6, 6, 6);
        rows->setSpacing(6);
        const QColor popup_accent = accent_for(palette);
        const LabelOverrides overrides = LabelOverrides::load();
        for (int i = 0; i < projects.size(); ++i) {
            const QString own = palettes.value(i);
            const QColor accent = own.isEmpty() ? popup_accent : accent_for(own);
            rows->addWidget(_make_row(projects.at(i), build_project_list_row(projects.at(i), overrides), accent));
        }
        rows->addStretch(1);
        scroll->setWidget(content);
        layout->addWidget(scroll);
        resize(520, 320);
    });
}

QWidget *ProjectsPopup::_make_row(const Project &project, const QString &text, const QColor &accent)
{
    auto *row = new QWidget(this);
    row->setObjectName(QStringLiteral("projectsPopupRow"));
    row->setAttribute(Qt::WA_StyledBackground, true);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *label = new ScrollingLabel(text.trimmed().isEmpty() ? QStringLiteral("<без названия>") : text, row);
    label->setTextFormat(Qt::PlainText);
    label->setProperty("accent", accent == DEADLINE_ACCENT ? QStringLiteral("deadline") : QStringLiteral("start"));
    layout->addWidget(label);
    m_labels << label;
    m_accents << accent;

    struct Button {
        const char *text;
        const char *name;
        const char *log_line;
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
        close();
        if (action)
            action(project);
        if (accept_after)
            accept();
    });
}

} // namespace vy
