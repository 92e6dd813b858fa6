// The URL escaper: an unsafe scheme gives the placeholder; otherwise only URL characters and
// %hh escapes remain, HTML-escaped, and escaping the result again changes nothing.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "html_text.hpp"
#include "server/escape.hpp"

namespace {

// The percent sign is left out because the caller checks it together with its two digits. A NUL
// byte is refused too, since the view does not include the literal's terminator.
bool isUrlCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!#$&*+,/:;=?@[]").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

// A colon after a slash belongs to the path, so "a/b:c" has no scheme. The comparison ignores
// case, and ":x", whose scheme is empty, counts as unsafe.
bool unsafeScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  if (scheme.find('/') != std::string::npos) return false;
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme != "http" && scheme != "https" && scheme != "mailto";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = fuzz::asText(data, size);
  const std::string escaped = server::escapeUrl(value);
  if (unsafeScheme(value)) {
    fuzz::check(escaped == "#ZgotmplZ", "an unsafe scheme passed", escaped);
    return 0;
  }
  // The placeholder has no colon and is therefore a valid input itself; that is the one value for
  // which this result is no refusal.
  fuzz::check(escaped != "#ZgotmplZ" || value == "#ZgotmplZ", "a safe URL refused", value);

  fuzz::check(escaped.find_first_of("\"'+<>") == std::string::npos,
              "a character that ends an attribute", escaped);
  // The URL checks below need the text as a browser would see it, with entities such as "&amp;"
  // resolved. The quote and bracket check above has to run on the text before that.
  const auto url = fuzz::unescapeHtmlText(escaped);
  fuzz::check(url.has_value(), "a bare ampersand", escaped);
  for (std::size_t i = 0; i < url->size(); ++i) {
    const auto c = static_cast<unsigned char>((*url)[i]);
    if (c == '%') {
      fuzz::check(i + 2 < url->size() && fuzz::hexDigitValue((*url)[i + 1]) >= 0 &&
                      fuzz::hexDigitValue((*url)[i + 2]) >= 0,
                  "a percent sign without two hex digits", *url);
      i += 2;
      continue;
    }
    fuzz::check(isUrlCharacter(c), "a byte that cannot stand in a URL", *url);
  }
  // The unescaped URL is fed back rather than the HTML text, so that existing percent escapes are
  // tested for being escaped twice without the ampersands of entities getting in the way.
  fuzz::check(server::escapeUrl(*url) == escaped, "escaping twice changes the URL", *url);
  return 0;
}
