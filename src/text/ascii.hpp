// ASCII letter case and hex digits.
#pragma once

#include <string>
#include <string_view>

namespace text {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// Equal apart from the letter case of ASCII letters; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// `text` with its ASCII letters in lower case; other bytes as they are.
std::string lowerCase(std::string_view text);
// `text` with its ASCII letters in upper case; other bytes as they are.
std::string upperCase(std::string_view text);

// The value of a hex digit of either case; -1 for any other byte.
int hexValue(char digit);

// Two lower-case hex digits.
void appendHexByte(std::string& out, unsigned char byte);
// The low `digits` hex digits of `value`, lower case, most significant first.
void appendHexDigits(std::string& out, char32_t value, int digits);

}  // namespace text
