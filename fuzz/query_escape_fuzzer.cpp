// The query component escaper: only unreserved characters and lower-case %hh remain, and
// percent-decoding gives the value back.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "server/escape.hpp"

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

// Walks the escaped text once, checking its form and building the decoded value at the same time,
// so the final comparison covers lost, added and changed bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = fuzz::asText(data, size);
  const std::string escaped = server::escapeQueryComponent(value);
  std::string decoded;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto c = static_cast<unsigned char>(escaped[i]);
    if (c != '%') {
      fuzz::check(isUnreserved(c), "a reserved byte left as it is", escaped);
      decoded += escaped[i];
      continue;
    }
    // The bound is tested before the two digits are read. "%e4" has size 3, so at index 0 the test
    // is 2 < 3 and both digits exist.
    fuzz::check(i + 2 < escaped.size() && isLowerHex(escaped[i + 1]) && isLowerHex(escaped[i + 2]),
                "a malformed escape", escaped);
    const auto byte =
        fuzz::hexDigitValue(escaped[i + 1]) * 16 + fuzz::hexDigitValue(escaped[i + 2]);
    // Decoding alone would accept "%41" for "A"; this check leaves each byte a single permitted
    // spelling.
    fuzz::check(!isUnreserved(static_cast<unsigned char>(byte)), "an unreserved byte escaped",
                escaped);
    decoded += static_cast<char>(byte);
    i += 2;
  }
  fuzz::check(decoded == value, "the escapes do not decode to the value", escaped);
  return 0;
}
