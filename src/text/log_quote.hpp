// The quoting of a logger's "message" (and of the command line's invalid values): Go's %q form.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The text between double quotes; \" and \\; \a \b \f \n \r \t \v; other bytes below 0x20,
// 0x7F and bytes that are not valid UTF-8 as \xhh; other characters that are not printable as
// \uhhhh or \Uhhhhhhhh (lower-case hex); the rest unchanged.
void appendLogQuoted(std::string& out, std::string_view message);

// True for letters, marks, numbers, punctuation, symbols (Unicode 15.0) and the ASCII space.
// The table is generated: scripts/printable-table.
bool isPrintable(char32_t codePoint);

}  // namespace text
