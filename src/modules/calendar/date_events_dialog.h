#pragma once

// The list of one date's notes, with adding and deleting.

#include <QDate>
#include <QDialog>
#include <QString>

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
    // The store must outlive the dialog.
    DateEventsDialog(const QDate &date, NoteStore *model, QWidget *parent = nullptr);

    // True once a note was added or deleted here.
    bool changed() const { return m_changed; }
    NoteStore *model() const { return m_model; }

private:
    void _build();
    void _fill_table();
    void _on_delete(const QString &text);
    void _on_create();
    void _refresh_month_view();

    QDate m_date;
    NoteStore *m_model = nullptr;
    bool m_changed = false;
    QTableWidget *m_table = nullptr;
    QPlainTextEdit *m_input = nullptr;
};

} // namespace vy
