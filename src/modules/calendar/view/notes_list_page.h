#pragma once

// The page that lists every note of the workspace in one table: sorted by a
// header click, edited by a double click, several deleted at once, and two
// ways back to the calendar. Each change goes straight to the note store and
// the month view is told, so that its badges follow.

#include "app/workspace_token.h"
#include "modules/calendar/note_model.h"
#include "modules/ui/page_interfaces.h"

#include <QList>
#include <QModelIndex>
#include <QPoint>
#include <QWidget>
#include <functional>
#include <memory>

class QMenu;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

namespace vy {

class AdaptiveColumnController;
class NotesTableModel;

// Object names, for tests and styling.
inline constexpr const char *kNotesPageName = "notesListPage";
inline constexpr const char *kNotesTableName = "notesTable";
inline constexpr const char *kNotesBackName = "notesBack";
inline constexpr const char *kNotesRefreshName = "notesRefresh";
inline constexpr const char *kNotesDeleteName = "notesDelete";
inline constexpr const char *kNotesCloseName = "notesClose";
inline constexpr const char *kNotesMenuName = "notesMenu";

// A widget that offers the notes page placed in it a way back; the page
// falls back on it when no way back was set on the page itself.
class NotesBackProvider {
public:
    virtual ~NotesBackProvider() = default;
    virtual std::function<void()> on_notes_back() const = 0;
};

class NotesListPage : public QWidget,
                      public Reloadable,
                      public Clearable,
                      public NotesSink,
                      public NoteModelAware,
                      public NotesBackHandler,
                      public NotesBackProvider {
    Q_OBJECT

public:
    // Without defer_initial_load the page fills itself from the store at once.
    explicit NotesListPage(
        std::shared_ptr<NoteModel> model, QWidget *parent = nullptr, bool defer_initial_load = false);
    ~NotesListPage() override;

    // Reads every note from the store and shows it in date order.
    void reload() override;
    // Shows the notes in the order given (the reload cycle hands them by date),
    // then sorts by date.
    void apply_notes(const QList<DatedNote> &notes) override;
    // Empties the table; the store is not touched.
    void clear() override;
    // Takes the store of a new workspace database and reloads.
    void set_model(std::shared_ptr<NoteModel> model) override;
    void set_on_notes_back(std::function<void()> handler) override;
    std::function<void()> on_notes_back() const override { return m_on_notes_back; }

    const std::shared_ptr<NoteModel> &model() const { return m_model; }
    QTableView *table() const { return m_table; }
    NotesTableModel *table_model() const { return m_table_model; }
    QSortFilterProxyModel *proxy() const { return m_proxy; }
    QPushButton *refresh_button() const { return m_refresh_button; }
    QPushButton *back_button() const { return m_back_button; }
    QPushButton *delete_button() const { return m_delete_button; }
    QPushButton *close_button() const { return m_close_button; }

    // The user's actions, as the buttons, the double click and the menu run them.
    // Back: the page's own way back, else its parent's, else nothing.
    void go_back();
    void edit_note(const QModelIndex &proxy_index);
    void delete_selected_notes();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _show_notes(QList<Note> notes);
    void _apply_column_sizes();
    void _open_context_menu(const QPoint &pos);
    // The notes of the selected rows, in table order; without a selection the
    // note of the current cell.
    QList<Note> _selected_notes() const;
    std::optional<Note> _note_at(const QModelIndex &proxy_index) const;
    void _tell_month_view();
    // The workspace of the page's store now.
    WorkspaceToken _workspace() const;

    std::shared_ptr<NoteModel> m_model;
    std::function<void()> m_on_notes_back;
    NotesTableModel *m_table_model = nullptr;
    QSortFilterProxyModel *m_proxy = nullptr;
    QTableView *m_table = nullptr;
    AdaptiveColumnController *m_columns = nullptr;
    QPushButton *m_back_button = nullptr;
    QPushButton *m_refresh_button = nullptr;
    QPushButton *m_delete_button = nullptr;
    QPushButton *m_close_button = nullptr;
};

} // namespace vy
