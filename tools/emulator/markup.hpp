// Text helpers for the emulator's HTML pages, SVG images and URLs.
#pragma once

#include <string>
#include <string_view>

namespace emulator {

// Text or attribute value for HTML and XML: & < > " ' as character references; C0 control
// characters other than tab, line feed and carriage return (not allowed in XML) as U+FFFD.
std::string escapeMarkup(std::string_view text);

// A query component: every byte but ASCII letters, digits and - . _ ~ as %XX.
std::string encodeQueryComponent(std::string_view value);

bool isValidUtf8(std::string_view text);

}  // namespace emulator
