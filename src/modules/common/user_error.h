#pragma once

// The one place where a failure becomes what the user reads: a Russian
// sentence for the message itself, and the technical text for the details
// part (and the log). Library and internal texts ("[json.exception...]",
// "std::bad_alloc", "Not Found", English format errors) never reach the
// sentence.

#include <QString>
#include <exception>

namespace vy {

struct UserFacingError {
    QString text; // a Russian sentence for the user
    QString details; // the technical text behind it; empty when the sentence is all there is
};

// Whether a text is fit to be shown as it stands: it holds Cyrillic letters,
// no two Latin words in a row (an English phrase in the middle of a Russian
// one) and none of the markers of internal texts.
bool is_user_sentence(const QString &text);

// A failure's own text when it is a user sentence (the Russian texts of
// backend failures, the server's own Russian details); otherwise `generic`,
// with the failure's own text (and its type for a non-standard one) as the details.
UserFacingError user_facing_error(const std::exception_ptr &error, const QString &generic);

// The same for a failure known only by its text (a task error, say).
UserFacingError user_facing_text(const QString &text, const QString &generic);

} // namespace vy
