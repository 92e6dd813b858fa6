/*
 * Converts letter case and hex digits by ASCII ranges, without consulting the locale. Bytes from
 * 0x80 up pass unchanged, so UTF-8 text stays intact.
 */
#include "text/ascii.hpp"

#include <algorithm>

namespace text {
namespace {

constexpr unsigned char lowerCase(unsigned char byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Texts of different length are unequal before a byte is compared.
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return lowerCase(x) == lowerCase(y); });
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(lowerCase(static_cast<unsigned char>(c)));
  return lower;
}

std::string upperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  // For example, 'b' gives 1 + 10 = 11.
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

void appendHexByte(std::string& out, unsigned char byte) {
  out.push_back(kLowerHexDigits[byte >> 4]);
  out.push_back(kLowerHexDigits[byte & 0x0F]);
}

void appendHexDigits(std::string& out, char32_t value, int digits) {
  // With digits = 4 the shifts are 12, 8, 4 and 0, so 0x2028 gives "2028". Higher digits are
  // dropped, and digits must not exceed 8, since a shift of 32 or more is undefined.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHexDigits[(value >> shift) & 0x0F]);
  }
}

}  // namespace text
