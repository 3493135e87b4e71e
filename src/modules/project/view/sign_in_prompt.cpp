/*
 * Keeps one process-wide opener in a function-local static: installing overwrites it, opening runs
 * it.
 */
#include "modules/project/view/sign_in_prompt.h"

#include "log/log.h"

#include <utility>

namespace vy {

namespace {

// Used only from the GUI thread.
SignInDialogOpener &installed_opener()
{
    static SignInDialogOpener opener;
    return opener;
}

} // namespace

void set_sign_in_dialog_opener(SignInDialogOpener opener)
{
    installed_opener() = std::move(opener);
}

bool open_sign_in_dialog(QWidget *parent)
{
    // Runs a copy, so an opener replaced while its dialog is open is not destroyed in mid-call.
    const SignInDialogOpener opener = installed_opener();
    if (!opener) {
        VY_LOG_WARNING("Sign-in dialog requested, but none is installed");
        return false;
    }
    opener(parent);
    return true;
}

} // namespace vy
