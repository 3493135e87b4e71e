#pragma once

// Guards that keep a failing user-interface handler from breaking the event
// loop, and the program's one yes/no question box.

#include <QMessageBox>
#include <QString>
#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

class QWidget;

namespace vy {

// The name a guard reports a failure under: "Owner.function" for a method,
// the bare name for a free function. Kept as two views so that nothing is
// built unless a failure is actually logged.
struct GuardName {
    std::string_view owner;
    std::string_view function;

    GuardName(const char *name)
        : function(name)
    {
    } // NOLINT: implicit by design
    GuardName(std::string_view ownerName, std::string_view functionName)
        : owner(ownerName)
        , function(functionName)
    {
    }
};

namespace detail {

// Logs the exception being handled at critical level as
// "<name> failed: <text>", with its type on the following line. Call only
// from inside a catch block. Never throws.
void log_guard_failure(const GuardName &name) noexcept;

template <class T> struct is_optional : std::false_type {
};
template <class T> struct is_optional<std::optional<T>> : std::true_type {
};

// A result that may already be "or nothing" is not wrapped a second time.
template <class R>
using guarded_result_t = std::conditional_t<is_optional<std::remove_cvref_t<R>>::value, std::remove_cvref_t<R>,
    std::optional<std::remove_cvref_t<R>>>;

} // namespace detail

// Runs f. Any exception is logged and swallowed: the caller gets nothing
// (void for a void f, an absent optional otherwise).
template <class F> auto ui_guard(const GuardName &name, F &&f)
{
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        try {
            std::invoke(std::forward<F>(f));
        } catch (...) {
            detail::log_guard_failure(name);
        }
    } else {
        using Out = detail::guarded_result_t<R>;
        try {
            return Out(std::invoke(std::forward<F>(f)));
        } catch (...) {
            detail::log_guard_failure(name);
            return Out();
        }
    }
}

// For event filters and other handlers whose answer is a boolean: the truth
// value of f's result, false when f throws.
template <class F>
requires std::constructible_from<bool, std::invoke_result_t<F>>
bool ui_guard_bool(const GuardName &name, F &&f)
{
    try {
        return static_cast<bool>(std::invoke(std::forward<F>(f)));
    } catch (...) {
        detail::log_guard_failure(name);
        return false;
    }
}

// Grows the window that holds `inside` (a label whose text changed, say) to
// the height its layout needs at the window's width: a window does not
// follow on its own when a word-wrapped text inside it grows, and the text
// then lies under what follows it. The window never shrinks here.
void grow_window_to_fit(QWidget *inside);

// A modal question with the buttons "Да" and "Нет" (in that order). Gives true
// only when "Да" was clicked; "Нет", Escape and closing the box give false.
// "Нет" is the default button unless default_no is false.
bool ask_yes_no(QWidget *parent, const QString &title, const QString &text, bool default_no = true);

// Object names of the question box and its buttons, for tests and styling.
inline constexpr const char *kAskYesNoBoxName = "askYesNoBox";
inline constexpr const char *kAskYesNoYesName = "askYesNoYes";
inline constexpr const char *kAskYesNoNoName = "askYesNoNo";

// Message boxes. A box shows at most kMaxBoxTextChars characters in at most
// kMaxBoxTextLines lines; a longer text is cut ("…") and the whole text goes
// to the box's details part, after the details the caller gives. Runs of more
// than kMaxBoxWordChars characters without a blank (a file name, an address)
// get break opportunities, so a box never grows wider or taller than a screen.
inline constexpr int kMaxBoxTextChars = 600;
inline constexpr int kMaxBoxTextLines = 12;
inline constexpr int kMaxBoxWordChars = 60;

struct BoxText {
    QString text;
    QString details;
};
BoxText fit_box_text(const QString &text, const QString &details = QString());

// A box with an OK button, text and details fitted as above; the caller runs
// it (heap-made, parented to parent) or adds buttons first.
QMessageBox *make_message_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
    const QString &details = QString(), const QString &object_name = QString());

// Builds the box above and runs it modally.
void show_message_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
    const QString &details = QString(), const QString &object_name = QString());

// Builds the box above and shows it without waiting: the caller goes on at
// once, and the box deletes itself when closed.
void show_nonblocking_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
    const QString &object_name = QString());

// A warning box for a failure: its own text when that is a user sentence,
// else `generic`, with the technical text in the details (user_facing_error).
void show_error_box(QWidget *parent, const QString &title, const std::exception_ptr &error, const QString &generic,
    const QString &object_name = QString());
// The same for a failure known only by its text.
void show_error_text_box(QWidget *parent, const QString &title, const QString &error_text, const QString &generic,
    const QString &object_name = QString());

} // namespace vy

// Guards the rest of a method under the name "Class.method":
//   bool Foo::eventFilter(QObject *o, QEvent *e)
//   { return VY_UI_GUARD_BOOL(Foo, [&] { return handle(o, e); }); }
#define VY_UI_GUARD(Class, ...) ::vy::ui_guard(::vy::GuardName(#Class, __func__), __VA_ARGS__)
#define VY_UI_GUARD_BOOL(Class, ...) ::vy::ui_guard_bool(::vy::GuardName(#Class, __func__), __VA_ARGS__)
