#pragma once

// The common ground of the dialogs that act on the sign-in session: they
// follow the session manager's signals while open and stop the moment they
// close, so a closed dialog (even one not yet deleted) never reacts again.

#include <QDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <utility>
#include <vector>

namespace vy {

class AuthManager;

class SessionDialog : public QDialog {
    Q_OBJECT

public:
    ~SessionDialog() override;

    // Cuts the session connections and lets the subclass drop what must not
    // outlive the dialog, then closes.
    void done(int result) override;

protected:
    SessionDialog(AuthManager &auth_manager, QWidget *parent);

    AuthManager &session() const { return m_session; }

    // Reacts to a session signal until the dialog closes.
    template <class Signal, class Handler> void follow(Signal signal, Handler &&handler)
    {
        m_connections.push_back(connect(&m_session, signal, this, std::forward<Handler>(handler)));
    }

    // A modal box over this dialog; returns when the user closed it.
    void show_box(QMessageBox::Icon icon, const QString &title, const QString &text);

    // Runs once, as the dialog closes.
    virtual void on_closing() { }

private:
    void stop_following();

    AuthManager &m_session;
    std::vector<QMetaObject::Connection> m_connections;
    bool m_closed = false;
};

} // namespace vy
