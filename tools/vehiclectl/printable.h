// What vehiclectl lets through to a terminal or a JSON reader from bytes a device (or anyone on
// the broker) sent: every byte or code point that could move the cursor, recolour the screen,
// reorder the line or start a terminal command is shown as an escape; and numbers are taken
// only inside the range their field can hold, never cast from an arbitrary double. Pure
// functions, used by messages.cpp and the commands' output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct cJSON;

namespace vctl {

// One line of text: printable ASCII and valid UTF-8 stay as they are; a backslash becomes
// "\\"; \n, \r, \t become those two-character escapes; other C0 bytes, DEL and every byte of
// invalid UTF-8 become "\xHH"; the C1 code points (U+0080-U+009F) and the bidirectional
// controls (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) become "\u{HHHH}".
std::string escaped_text(std::string_view bytes);

// cJSON's printed text made safe: cJSON escapes only C0, quote and backslash, so DEL, C1,
// bidirectional controls become \u escapes and invalid UTF-8 bytes the six characters "\\xHH"
// (a JSON string cannot hold the raw byte). The result is valid JSON of the same structure.
std::string safe_json(std::string_view printed);

// True for code points a terminal acts on or that reorder text.
bool hidden_code_point(unsigned long cp);

// A JSON number truncated toward zero (the devices' own reading of an integer field) when the
// result lies within [min, max]; empty for anything else (a text, 1e300, an overflowed infinity).
std::optional<long> integer_in(const cJSON* item, long min, long max);
// A JSON number that is finite and within [min, max]; empty otherwise.
std::optional<double> bounded_number(const cJSON* item, double min, double max);

} // namespace vctl
