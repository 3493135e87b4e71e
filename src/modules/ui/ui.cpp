#include "modules/ui/ui.h"

#include "log/log.h"
#include "modules/common/user_error.h"
#include "modules/ui/modal_dialog.h"

#include <QLayout>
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

// Puts a zero-width space into every run of more than kMaxBoxWordChars
// characters without white space, so that the label may break it.
QString breakable(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / kMaxBoxWordChars + 1);
    int run = 0;
    for (const QChar c : text) {
        if (c.isSpace()) {
            run = 0;
        } else if (++run > kMaxBoxWordChars) {
            out += QChar(0x200B);
            run = 1;
        }
        out += c;
    }
    return out;
}

} // namespace

BoxText fit_box_text(const QString &text, const QString &details)
{
    QString shown = text;
    bool cut = false;
    const QStringList lines = shown.split(QLatin1Char('\n'));
    if (lines.size() > kMaxBoxTextLines) {
        shown = lines.mid(0, kMaxBoxTextLines).join(QLatin1Char('\n'));
        cut = true;
    }
    if (shown.size() > kMaxBoxTextChars) {
        shown.truncate(kMaxBoxTextChars);
        // A surrogate pair is never split in half.
        if (!shown.isEmpty() && shown.back().isHighSurrogate())
            shown.chop(1);
        cut = true;
    }
    if (cut)
        shown = shown.trimmed() + QChar(0x2026);
    BoxText out { breakable(shown), details };
    if (cut)
        out.details = details.isEmpty() ? text : details + QStringLiteral("\n\n") + text;
    return out;
}

QMessageBox *make_message_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
    const QString &details, const QString &object_name)
{
    const BoxText fitted = fit_box_text(text, details);
    auto *box = new QMessageBox(icon, title, fitted.text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    if (!fitted.details.isEmpty())
        box->setDetailedText(fitted.details);
    if (!object_name.isEmpty())
        box->setObjectName(object_name);
    return box;
}

void show_message_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
    const QString &details, const QString &object_name)
{
    ModalDialog<QMessageBox> modal(make_message_box(parent, icon, title, text, details, object_name));
    modal.exec();
}

void show_nonblocking_box(
    QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text, const QString &object_name)
{
    QMessageBox *box = make_message_box(parent, icon, title, text, QString(), object_name);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setModal(false);
    box->show();
}

void show_error_box(QWidget *parent, const QString &title, const std::exception_ptr &error, const QString &generic,
    const QString &object_name)
{
    const UserFacingError shown = user_facing_error(error, generic);
    show_message_box(parent, QMessageBox::Warning, title, shown.text, shown.details, object_name);
}

void show_error_text_box(QWidget *parent, const QString &title, const QString &error_text, const QString &generic,
    const QString &object_name)
{
    const UserFacingError shown = user_facing_text(error_text, generic);
    show_message_box(parent, QMessageBox::Warning, title, shown.text, shown.details, object_name);
}

namespace detail {

void log_guard_failure(const GuardName &name) noexcept
{
    try {
        std::string text;
        std::string attached;
        try {
            throw;
        } catch (const std::exception &e) {
            text = e.what();
            attached = log::describe_exception(e);
        } catch (...) {
            text = "unknown exception";
            attached = "exception of type ";
#if defined(__GNUG__)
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
    box.setDefaultButton(default_no ? no : yes);
    box.setEscapeButton(no);

    box.exec();
    return box.clickedButton() == yes;
}

void grow_window_to_fit(QWidget *inside)
{
    QWidget *window = inside->window();
    QLayout *layout = window->layout();
    if (window == inside || !layout || !window->isVisible())
        return;
    // A changed text re-lays out its own widget now and the widgets around
    // it only later, one posted event per level: drop every level's sizes at
    // once, so that the window's layout reads the new height.
    for (QWidget *w = inside; w && w != window; w = w->parentWidget()) {
        if (w->layout())
            w->layout()->invalidate();
        w->updateGeometry();
    }
    layout->invalidate();
    layout->activate();
    const int needed = layout->hasHeightForWidth() ? layout->totalHeightForWidth(window->width())
                                                   : layout->totalMinimumSize().height();
    if (needed > window->height())
        window->resize(window->width(), needed);
}

} // namespace vy
