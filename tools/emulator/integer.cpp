/*
 * Parses with std::from_chars and accepts the number only if the whole text was consumed, so "12x"
 * gives nothing.
 */
#include "emulator/integer.hpp"

#include <charconv>

namespace emulator {

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace emulator
