#pragma once

// The list of one date's notes, with adding and deleting.

#include "app/workspace_token.h"

#include <QDate>
#include <QDialog>
#include <QString>
#include <memory>

class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace vy {

class NoteStore;

// Object names, for tests and styling.
inline constexpr const char *kDateEventsTableName = "dateEventsTable";
inline constexpr const char *kNewNoteTextName = "newNoteText";
inline constexpr const char *kCreateNoteName = "createNote";
inline constexpr const char *kDateEventsBackName = "dateEventsBack";
inline constexpr const char *kDeleteNoteName = "deleteNote";

class DateEventsDialog : public QDialog {
    Q_OBJECT

public:
    // The dialog keeps the store alive and writes through it only while
    // `workspace` is current; after a switch it refuses the write with the
    // workspace warning and closes, since its list is of the workspace left.
    DateEventsDialog(
        const QDate &date, std::shared_ptr<NoteStore> model, WorkspaceToken workspace, QWidget *parent = nullptr);

    // True once a note was added or deleted here.
    bool changed() const { return m_changed; }
    const std::shared_ptr<NoteStore> &model() const { return m_model; }

private:
    void _build();
    void _fill_table();
    void _on_delete(const QString &text);
    void _on_create();
    void _refresh_month_view();
    // False (and the dialog closing) once the workspace has switched.
    bool _still_on_workspace(const QString &not_saved, const QString &typed = QString());

    QDate m_date;
    std::shared_ptr<NoteStore> m_model;
    WorkspaceToken m_workspace;
    bool m_changed = false;
    QTableWidget *m_table = nullptr;
    QPlainTextEdit *m_input = nullptr;
};

} // namespace vy
