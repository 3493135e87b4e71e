#pragma once

// What the note flows (note_dialog.h) need of the widget they serve: the
// month view, or any page that offers the same members.

#include "app/workspace_token.h"

#include <QDate>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

class QObject;
class QWidget;

namespace vy {

class NoteModel;
class NoteStore;

class NoteFlowHost {
public:
    virtual ~NoteFlowHost() = default;

    // The widget that parents the flows' dialogs and message boxes.
    virtual QWidget *note_host_widget() = 0;
    // The note store the flows read and write through. A dialog keeps the
    // one it opened on: a workspace switch hands the host another store.
    virtual std::shared_ptr<NoteStore> model() = 0;
    // The workspace of the host's notes now; a dialog takes it when it opens
    // and writes only while it is still current.
    virtual WorkspaceToken note_workspace() = 0;
    virtual void hide_tooltip() = 0;

    // Emits the host's notesChanged with the affected dates (nothing: any
    // date may have changed) and gives true; a host without that signal
    // gives false, and the flows then repaint it themselves.
    virtual bool emit_notes_changed(const std::optional<QSet<QDate>> &affected_dates)
    {
        (void)affected_dates;
        return false;
    }

    // The repaint the flows fall back on, besides the widget's update().
    virtual void refresh_highlights() { }
    virtual void update_more_buttons() { }

    // Forgets every note-badge hit area and the cached notes of the date, so
    // that the next paint reads them again.
    virtual void forget_note_badges(const QDate &date) { (void)date; }
};

// The workspace of the note store a widget holds: current while the widget
// lives and `store_now` gives a store on the same session factory.
WorkspaceToken note_store_workspace(
    const QObject *holder, const NoteModel *store, std::function<const NoteModel *()> store_now);

} // namespace vy
