/*
 * Holds the session connections a dialog made through follow() and cuts them when it finishes
 * through done() or is destroyed.
 */
#include "modules/auth/view/session_dialog.h"

#include "modules/ui/ui.h"
#include "modules/core/auth_manager.h"
#include "modules/ui/modal_dialog.h"

namespace vy {

SessionDialog::SessionDialog(AuthManager &auth_manager, QWidget *parent)
    : QDialog(parent)
    , m_session(auth_manager)
{
    setModal(true);
}

SessionDialog::~SessionDialog()
{
    // Covers a dialog destroyed without done(); on_closing() does not run then.
    stop_following();
}

void SessionDialog::stop_following()
{
    for (QMetaObject::Connection &connection : m_connections)
        disconnect(connection);
    m_connections.clear();
}

void SessionDialog::done(int result)
{
    stop_following();
    // The flag is set before the hook, so a done() called from within on_closing() does not run it
    // again.
    if (!m_closed) {
        m_closed = true;
        on_closing();
    }
    QDialog::done(result);
}

void SessionDialog::show_box(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    show_message_box(this, icon, title, text, QString(), QStringLiteral("sessionMessageBox"));
}

} // namespace vy
