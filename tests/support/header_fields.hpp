// Header fields as the tests' raw HTTP readers keep them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/ascii.hpp"

namespace test_support {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The value of the first field called `name`, letter case aside.
inline std::optional<std::string> fieldValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& [fieldName, value] : fields) {
    if (text::equalsIgnoringCase(fieldName, name)) return value;
  }
  return std::nullopt;
}

}  // namespace test_support
