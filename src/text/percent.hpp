// Percent-encoding with the RFC 3986 unreserved set: ASCII letters, digits and - . _ ~ stay,
// every other byte becomes %hh. The sdk has its own copy, so that src/sdk stays liftable.
#pragma once

#include <string>
#include <string_view>

namespace text {

enum class HexCase { lower, upper };

constexpr bool isUnreserved(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// One byte as "%hh".
void appendPercentByte(std::string& out, unsigned char byte, HexCase hexCase);
// A whole value, e.g. one query component.
void appendPercentEncoded(std::string& out, std::string_view value, HexCase hexCase);
std::string percentEncoded(std::string_view value, HexCase hexCase);

}  // namespace text
