/*
 * Holds two helpers: one logs the exception being handled under the name of the guarded function,
 * the other asks a modal yes/no question and waits for the answer.
 */
#include "modules/common/ui.h"

#include "log/log.h"

#include <QMessageBox>
#include <QPushButton>
#include <exception>
#include <string>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace vy {

namespace {

std::string qualified(const GuardName &name)
{
    std::string out;
    if (!name.owner.empty()) {
        out.append(name.owner);
        out.push_back('.');
    }
    out.append(name.function);
    return out;
}

} // namespace

namespace detail {

void log_guard_failure(const GuardName &name) noexcept
{
    try {
        std::string text;
        std::string attached;
        try {
            // Throws the caller's current exception again to sort it by type. This works only
            // while a catch block is handling one; without one the program would terminate.
            throw;
        } catch (const std::exception &e) {
            text = e.what();
            attached = log::describe_exception(e);
        } catch (...) {
            text = "unknown exception";
            attached = "exception of type ";
#if defined(__GNUG__)
            // Names the type even of a thrown value that is no std::exception, such as an int; the
            // pointer can be null, hence the fallback.
            const std::type_info *type = abi::__cxa_current_exception_type();
            attached += type ? log::demangled_type_name(*type) : std::string("unknown");
#else
            attached += "unknown";
#endif
        }
        VY_LOG_CRITICAL("{} failed: {}\n  {}", qualified(name), text, attached);
    } catch (...) {
        // Logging itself failed; the guard must still not let anything escape.
    }
}

} // namespace detail

bool ask_yes_no(QWidget *parent, const QString &title, const QString &text, bool default_no)
{
    QMessageBox box(parent);
    box.setObjectName(QString::fromLatin1(kAskYesNoBoxName));
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(title);
    box.setText(text);
    box.setWindowModality(Qt::ApplicationModal);

    QPushButton *yes = box.addButton(QStringLiteral("Да"), QMessageBox::YesRole);
    QPushButton *no = box.addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
    yes->setObjectName(QString::fromLatin1(kAskYesNoYesName));
    no->setObjectName(QString::fromLatin1(kAskYesNoNoName));
    // The default button is the one Enter presses.
    box.setDefaultButton(default_no ? no : yes);
    // Escape or closing the window counts as "Нет", so the function returns true only when the yes
    // button was chosen.
    box.setEscapeButton(no);

    box.exec();
    return box.clickedButton() == yes;
}

} // namespace vy
