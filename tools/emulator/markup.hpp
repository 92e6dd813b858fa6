// Escaping for the emulator's HTML pages and SVG images. (Query encoding and UTF-8 checks are
// the shared text library's: text/percent.hpp, text/utf8.hpp.)
#pragma once

#include <string>
#include <string_view>

namespace emulator {

// Text or attribute value for HTML and XML: & < > " ' as character references; C0 control
// characters other than tab, line feed and carriage return (not allowed in XML) as U+FFFD.
std::string escapeMarkup(std::string_view text);

}  // namespace emulator
