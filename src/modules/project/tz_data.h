#pragma once

// The purchase's technical specification ("ТЗ/ООЗ") as the backend parses it:
// fetching the answer by a project's purchase number, reading its numbers and
// turning the many shapes of a position's requirements into plain rows. The
// functions keep no state; the viewer and the contract specification use them
// on the GUI thread.

#include "modules/core/backend_client.h"
#include "modules/project/project_records.h"

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace vy {


// One characteristic of a position, normalised.
struct RequirementRow {
    QString characteristic; // never empty in a row that is shown
    QString value;
    QString instruction;

    bool operator==(const RequirementRow &) const = default;
};

// The backend's answer together with the body it was read from: the parsed
// object loses how numbers were written (1.50, 1e3), the body keeps it.
using TzoozAnswer = JsonAnswer;

// The first non-empty of the project's purchase number and registry number,
// trimmed; empty when neither is set.
QString extract_purchase_number(const Project &project);

// GET tzooz/by-number/{number} through the client (the session manager's own
// client when none is given, in either edition). An empty number raises
// BackendValueError "Purchase number is required" before anything is sent;
// answers of 400 and above raise the typed backend errors; any other failure
// of the request is a std::runtime_error "TZ/OOZ request failed: …"; a body
// that is not JSON, or JSON that is not an object, a BackendFormatError.
TzoozAnswer fetch_project_tzooz_answer(const Project &project, BackendClient *client = nullptr);
nlohmann::ordered_json fetch_project_tzooz_payload(const Project &project, BackendClient *client = nullptr);

// The answer's `positions` when it is a list, else an empty list, asked for
// through the session manager's own client in either edition (the edition's
// get_backend_client() refuses in the local one, the contract specification
// still needs its positions there). Failures as for
// fetch_project_tzooz_payload.
nlohmann::ordered_json get_project_tz_items(const Project &project);

// A value read as a number: a number as it is (true and false as 1 and 0);
// text with its commas made points and trimmed, when it spells a finite
// decimal number ("2,5", "1e3"; not "1 000"); nothing for null, empty text and
// anything else.
std::optional<double> coerce_number(const nlohmann::ordered_json &value);

// A double in the shortest decimal form that reads back as the same value,
// with ".0" after a whole value and in exponent form ("1e+16", "1.5e-05") when
// the decimal exponent is 16 or more or below -4.
QString float_text(double value);

// The text form of a value: text unchanged, an integer as its digits, a
// floating-point number by float_text, a boolean as "True" or "False", null
// as empty text, a list or object as compact JSON.
QString value_text(const nlohmann::ordered_json &value);

// Compact JSON (no spaces after "," and ":"), non-ASCII letters as they are,
// floating-point numbers by float_text.
QString compact_json_text(const nlohmann::ordered_json &value);

// The JSON text `body` indented by two spaces, keys in the order written and
// every number exactly as written. Raises nlohmann's parse_error for a body
// that is not JSON.
QString indented_json_text(const QByteArray &body);

// A requirement value as one text: list items joined by "; " (blank and null
// items left out); an object by its first non-blank `text`, `name`, `value` or
// `title`, else as compact JSON; null and empty text as empty text.
QString normalize_requirement_value(const nlohmann::ordered_json &value);

// Whether an object carries requirement keys (name, value, instruction, …)
// rather than mapping characteristic names to values.
bool looks_like_requirement(const nlohmann::ordered_json &object);

// A position's `requirements` in any of the shapes the backend sends (a list
// of entries, one requirement object, an object of name → value, a text) as
// rows, every one with a non-empty characteristic.
std::vector<RequirementRow> normalize_requirements(const nlohmann::ordered_json &requirements);

// A normalised value made readable: leading registry codes (enum-/ch- codes,
// long digit or hexadecimal identifiers, a three-digit unit code before a unit
// word) removed once each, comparison words (greaterOrEqual, …) put in
// Russian, white space collapsed.
QString clean_requirement_value(const QString &value);

} // namespace vy
