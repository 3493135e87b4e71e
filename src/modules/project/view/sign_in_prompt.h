#pragma once

// The way screens that meet a refused session open the sign-in dialog. The
// dialog's own module installs the opener; until one is installed, asking
// for it only logs a warning.

#include <functional>

class QWidget;

namespace vy {

// Opens the sign-in dialog modally over `parent`.
using SignInDialogOpener = std::function<void(QWidget *parent)>;

// Installs the opener (an empty one removes it). Call on the GUI thread.
void set_sign_in_dialog_opener(SignInDialogOpener opener);

// Runs the installed opener; false when none is installed.
bool open_sign_in_dialog(QWidget *parent);

} // namespace vy
