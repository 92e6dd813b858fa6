#include "text/percent.hpp"

#include <array>

#include "text/ascii.hpp"

namespace text {
namespace {

// Looked up once per byte: the page escapers run over every value of a page.
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> unreserved{};
  for (int c = 0; c < 256; ++c) unreserved[c] = isUnreserved(static_cast<unsigned char>(c));
  return unreserved;
}();

}  // namespace

void appendPercentByte(std::string& out, unsigned char byte, HexCase hexCase) {
  const std::string_view digits = hexCase == HexCase::lower ? kLowerHexDigits : kUpperHexDigits;
  out += '%';
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

void appendPercentEncoded(std::string& out, std::string_view value, HexCase hexCase) {
  // Runs of bytes that stay are copied whole: most values are plain.
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (kUnreserved[byte]) continue;
    out.append(value.data() + plainFrom, i - plainFrom);
    appendPercentByte(out, byte, hexCase);
    plainFrom = i + 1;
  }
  out.append(value.data() + plainFrom, value.size() - plainFrom);
}

std::string percentEncoded(std::string_view value, HexCase hexCase) {
  std::string out;
  out.reserve(value.size());
  appendPercentEncoded(out, value, hexCase);
  return out;
}

}  // namespace text
