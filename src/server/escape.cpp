#include "server/escape.hpp"

namespace server {
namespace {

constexpr std::string_view kUnsafeUrl = "#ZgotmplZ";

bool isAsciiLetterOrDigit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isUnreserved(unsigned char c) {
  return isAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isReserved(unsigned char c) {
  return std::string_view("!#$&*+,/:;=?@[]").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void appendPercentEncoded(std::string& out, unsigned char c) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A value without a scheme is relative and safe; a scheme must be one that cannot run code.
bool hasSafeScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view scheme = url.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;
  return equalsIgnoringAsciiCase(scheme, "http") || equalsIgnoringAsciiCase(scheme, "https") ||
         equalsIgnoringAsciiCase(scheme, "mailto");
}

}  // namespace

void appendHtmlText(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      case '"':
        out += "&#34;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

std::string escapeHtmlText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendHtmlText(out, value);
  return out;
}

std::string escapeUrl(std::string_view value) {
  if (!hasSafeScheme(value)) return std::string(kUnsafeUrl);
  std::string normalised;
  normalised.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const bool keptEscape =
        c == '%' && i + 2 < value.size() && isHexDigit(value[i + 1]) && isHexDigit(value[i + 2]);
    if (isUnreserved(c) || isReserved(c) || keptEscape) {
      normalised += static_cast<char>(c);
    } else {
      appendPercentEncoded(normalised, c);
    }
  }
  return escapeHtmlText(normalised);
}

std::string escapeQueryComponent(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (isUnreserved(byte)) {
      out += c;
    } else {
      appendPercentEncoded(out, byte);
    }
  }
  return out;
}

}  // namespace server
