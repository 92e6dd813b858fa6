// The contents of JSON strings in log lines (no quotes added), and values in lines for a
// terminal. All keep every line valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace text {

// As a JSON encoder writes it: \" \\ \n \r \t \b \f, other bytes below 0x20 as \u00hh,
// < > & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, bytes that are not
// valid UTF-8 as \ufffd.
void appendJsonEscaped(std::string& out, std::string_view value);

// A request value as an access-log line carries it: copied as it came, except what would break
// the JSON line: \" and \\, bytes below 0x20 and the C1 controls U+0080 to U+009F as \u00hh,
// bytes that are not valid UTF-8 as \ufffd.
void appendLogValue(std::string& out, std::string_view value);

// A value inside a line for a terminal, controls quoted as appendLogValue quotes them (plus DEL),
// so that no escape sequence of it reaches the terminal; quotes and backslashes as they came,
// since the line is prose, not a JSON string.
void appendInertValue(std::string& out, std::string_view value);

}  // namespace text
