// The HTML text escaper: nothing that could end a text or a quoted attribute stays, and the
// entities read back to the value (NUL as U+FFFD).
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "html_text.hpp"
#include "server/escape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = fuzz::asText(data, size);
  const std::string escaped = server::escapeHtmlText(value);

  fuzz::check(escaped.find_first_of(std::string_view("\"'+<>\0", 6)) == std::string::npos,
              "a special character left unescaped", escaped);
  std::string expected;
  for (char c : value) {
    if (c == '\0') {
      expected += "\xEF\xBF\xBD";
    } else {
      expected += c;
    }
  }
  const auto readBack = fuzz::unescapeHtmlText(escaped);
  fuzz::check(readBack.has_value(), "a bare ampersand", escaped);
  fuzz::check(*readBack == expected, "the entities do not read back to the value", escaped);

  std::string appended = "prefix";
  server::appendHtmlText(appended, value);
  fuzz::check(appended == "prefix" + escaped, "appending differs from escaping", escaped);
  return 0;
}
