#include "server/escape.hpp"

#include <array>

#include "text/ascii.hpp"
#include "text/percent.hpp"

namespace server {
namespace {

constexpr std::string_view kUnsafeUrl = "#ZgotmplZ";

// What a byte becomes in HTML text; empty when it stays as it is.
constexpr std::string_view htmlReplacement(char c) {
  switch (c) {
    case '\0':
      return "\xEF\xBF\xBD";
    case '"':
      return "&#34;";
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '+':
      return "&#43;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return {};
  }
}

// What each byte is, looked up once per byte: the escapers run over every value of a page.
enum ByteClass : unsigned char { kUnreserved = 1, kReserved = 2, kHtmlSpecial = 4 };

constexpr std::array<unsigned char, 256> kByteClasses = [] {
  std::array<unsigned char, 256> classes{};
  for (unsigned char c : std::string_view("!#$&*+,/:;=?@[]")) classes[c] |= kReserved;
  for (int c = 0; c < 256; ++c) {
    if (text::isUnreserved(static_cast<unsigned char>(c))) classes[c] |= kUnreserved;
    if (!htmlReplacement(static_cast<char>(c)).empty()) classes[c] |= kHtmlSpecial;
  }
  return classes;
}();

bool isUnreserved(unsigned char c) {
  return (kByteClasses[c] & kUnreserved) != 0;
}
bool isReserved(unsigned char c) {
  return (kByteClasses[c] & kReserved) != 0;
}
bool isHtmlSpecial(unsigned char c) {
  return (kByteClasses[c] & kHtmlSpecial) != 0;
}

bool isHexDigit(char c) {
  return text::hexValue(c) >= 0;
}

// A value without a scheme is relative and safe; a scheme must be one that cannot run code.
bool hasSafeScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view scheme = url.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;
  return text::equalsIgnoringCase(scheme, "http") || text::equalsIgnoringCase(scheme, "https") ||
         text::equalsIgnoringCase(scheme, "mailto");
}

// The escaped copy of `value`, for callers that want a string rather than to append.
std::string escapedBy(void (*append)(std::string&, std::string_view), std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append(out, value);
  return out;
}

}  // namespace

void appendHtmlText(std::string& out, std::string_view value) {
  // Runs of bytes that need nothing are copied whole: most text is plain.
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!isHtmlSpecial(static_cast<unsigned char>(value[i]))) continue;
    out.append(value.data() + plainFrom, i - plainFrom);
    out += htmlReplacement(value[i]);
    plainFrom = i + 1;
  }
  out.append(value.data() + plainFrom, value.size() - plainFrom);
}

std::string escapeHtmlText(std::string_view value) {
  return escapedBy(appendHtmlText, value);
}

void appendUrl(std::string& out, std::string_view value) {
  if (!hasSafeScheme(value)) {
    out += kUnsafeUrl;
    return;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const bool keptEscape =
        c == '%' && i + 2 < value.size() && isHexDigit(value[i + 1]) && isHexDigit(value[i + 2]);
    if (isUnreserved(c) || isReserved(c) || keptEscape) {
      // Of the kept bytes only & and + mean something in HTML text.
      if (isHtmlSpecial(c)) {
        out += htmlReplacement(static_cast<char>(c));
      } else {
        out += static_cast<char>(c);
      }
    } else {
      text::appendPercentByte(out, c, text::HexCase::lower);
    }
  }
}

std::string escapeUrl(std::string_view value) {
  return escapedBy(appendUrl, value);
}

void appendQueryComponent(std::string& out, std::string_view value) {
  text::appendPercentEncoded(out, value, text::HexCase::lower);
}

std::string escapeQueryComponent(std::string_view value) {
  return escapedBy(appendQueryComponent, value);
}

}  // namespace server
