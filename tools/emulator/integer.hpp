// Whole decimal integers, as the command line, the fault values and the label calls take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace emulator {

// All of `text` as a decimal integer, "-" allowed; nothing else around it, not even "+" or a
// space. Empty for anything else and for a value out of range.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace emulator
