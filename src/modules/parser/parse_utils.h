#pragma once

// Text helpers for procurement data as notices and the backend write it.

#include <QDate>
#include <QVariant>
#include <optional>

namespace vy {

// Reads a date written as "05.03.2024 14:30", "05.03.2024" or "2024-03-05"
// (one or two digits for day, month, hours and minutes; four for the year).
// Runs of white space, no-break spaces included, count as one blank; the
// whole text must match one form and name a real day. The time is dropped.
// Absent for anything else; never throws.
std::optional<QDate> to_date(const QVariant &value);

} // namespace vy
