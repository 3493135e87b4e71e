#pragma once

// The information window of one project (its status and fields in three
// groups, with "Редактировать") and the edit entry that every page uses to
// edit a project: on the calendar page it hands the project to the page's
// own editor, elsewhere it runs the project form and saves through the
// project store.

#include "modules/project/project_records.h"

#include <QDialog>
#include <QHash>
#include <QString>
#include <QVariantMap>
#include <optional>

class QLabel;
class QPushButton;

namespace vy {

class AppContextBase;

class ProjectInfoDialog : public QDialog {
    Q_OBJECT
public:
    ProjectInfoDialog(QWidget *parent, const Project &project);

    // The window's fixed width on a screen whose available width is given:
    // the least of 820, the larger of 600 and width - 80, and width - 10;
    // 820 when no screen is known.
    static int dialog_width(std::optional<int> available_width);
    // The widest a value label is made: the larger of 360 and width - 260.
    static int value_width(int dialog_width);
    // A value of more than 30 words or 500 characters is shown on one line,
    // elided, with the whole text as its tool tip.
    static bool is_long_value(const QString &text);

    const Project &project() const { return m_project; }
    // The value label of a field ("value_" + field as objectName), or null.
    QLabel *value_label(const QString &field) const { return m_values.value(field); }
    // The text a value label shows in full (its tool tip when elided).
    static QString full_text(const QLabel *value);

private:
    QWidget *build_group(const QString &title, const QStringList &fields, const QString &object_name);
    QLabel *build_value(const QString &text);
    void on_edit_clicked();

    Project m_project;
    int m_value_width = 0;
    QHash<QString, QLabel *> m_values;
};

// Runs the information window modally. Never throws: a failure is logged.
// The window needs nothing of the context; the edit entry finds its own from
// the parent.
void open_project_info_dialog(QWidget *parent, const Project &project, AppContextBase *app_context);
// The project as a dictionary of its record attributes.
void open_project_info_dialog(QWidget *parent, const QVariantMap &project, AppContextBase *app_context);

// Edits the project. When the widget's parent is a ProjectFormHost (the
// calendar page), its _edit_project does the whole edit and its answer is
// given back (no answer counting as saved); the widget's tool tip is hidden
// first when it is a TooltipHider. Otherwise the project form opens in edit
// mode over the widget, and an accepted form is saved through the widget's
// own store, else the context's, else a store on the widget's own session
// factory. True when the project was saved. Never throws: a failure is
// logged and counts as not saved.
bool open_project_edit_dialog(QWidget *widget, const Project &project);
bool open_project_edit_dialog(QWidget *widget, const QVariantMap &project);

// The same edit, telling a cancelled form from a failed save (an accepted
// form whose changes could not be stored, or an error on the way) and from
// an edit dropped because the workspace switched while the form was open
// (the user has been told, with the typed values).
enum class ProjectEditOutcome { Saved, Cancelled, Failed, Discarded };
ProjectEditOutcome run_project_edit(QWidget *widget, const Project &project);

// Tells the user that a form's values were not saved because the workspace
// switched while the form was open: `not_saved` says what was lost, and the
// typed values stay readable (and copyable) in the box's details.
void tell_workspace_changed(QWidget *parent, const QString &not_saved, const QVariantMap &values);

// A record whose attributes are a copy of the dictionary's entries (unknown
// keys and values that do not convert are left out).
Project project_from_fields(const QVariantMap &fields);

} // namespace vy
