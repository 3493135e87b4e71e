#pragma once

// The day popup of the month view: one row per project of a day, its list
// text in a coloured marquee label and the buttons information, edit and
// delete. It closes on a click outside it.

#include "modules/project/project_records.h"

#include <QColor>
#include <QDate>
#include <QDialog>
#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace vy {

class ScrollingLabel;

class ProjectsPopup : public QDialog {
    Q_OBJECT

public:
    using Action = std::function<void(const Project &)>;
    // What the row buttons do; each runs after the popup has closed.
    struct Actions {
        Action info;
        Action edit;
        Action remove;
    };

    static inline const QColor START_ACCENT { 0x84, 0x8B, 0xE7 };
    static inline const QColor DEADLINE_ACCENT { 0xE7, 0x4C, 0x3C };
    static QColor accent_for(const QString &palette);

    // palettes: one per row ("start" or "deadline"), or empty for the popup's.
    ProjectsPopup(const QDate &date, const QList<Project> &projects, QWidget *parent, Actions actions,
        const QString &palette = QStringLiteral("start"), const QStringList &palettes = {});

    // The day in the header, e.g. "четверг, 5 марта".
    static QString header_text(const QDate &date);
    QList<ScrollingLabel *> row_labels() const { return m_labels; }
    QColor row_accent(int row) const { return m_accents.value(row); }

private:
    void _run(const char *log_line, const Action &action, const Project &project, bool accept_after);
    QWidget *_make_row(const Project &project, const QString &text, const QColor &accent);

    Actions m_actions;
    QFont m_label_font;
    QList<ScrollingLabel *> m_labels;
    QList<QColor> m_accents;
};

} // namespace vy
