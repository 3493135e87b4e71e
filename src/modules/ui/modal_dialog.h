#pragma once

// Runs a heap dialog modally without ever touching it after Qt deleted it: a
// dialog may delete itself on close, or go with its parent while its event
// loop runs. The runner owns whatever is left afterwards.

#include <QDialog>
#include <QPointer>
#include <optional>

namespace vy {

template <class Dialog = QDialog> class ModalDialog {
public:
    explicit ModalDialog(Dialog *dialog)
        : m_dialog(dialog)
    {
    }
    ~ModalDialog() { delete m_dialog.data(); }
    ModalDialog(const ModalDialog &) = delete;
    ModalDialog &operator=(const ModalDialog &) = delete;

    // The dialog's result, or nothing when the dialog is gone (deleted while
    // it ran, or never built).
    std::optional<int> exec()
    {
        if (!m_dialog)
            return std::nullopt;
        const int result = m_dialog->exec();
        if (!m_dialog)
            return std::nullopt;
        return result;
    }

    // Null once Qt has deleted the dialog.
    Dialog *get() const { return m_dialog.data(); }
    Dialog *operator->() const { return m_dialog.data(); }
    explicit operator bool() const { return !m_dialog.isNull(); }

private:
    QPointer<Dialog> m_dialog;
};

} // namespace vy
