// Readable names for the rows of parameterised tests, in test names and in ctest's listing
// ("# GetParam() = ..." shows what a row's PrintTo prints), so a failing row says which case
// it is.
#pragma once

#include <cctype>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace test_support {

// Letters and digits of `text`, every other run as one "_", at most 40 characters.
inline std::string asNamePart(std::string_view text) {
  std::string part;
  for (const char c : text) {
    if (part.size() >= 40) break;
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      part.push_back(c);
    } else if (!part.empty() && part.back() != '_') {
      part.push_back('_');
    }
  }
  while (!part.empty() && part.back() == '_') part.pop_back();
  return part;
}

// A row's text for its PrintTo: quoted and escaped as gtest prints strings, cut at 60 bytes.
inline void printShort(std::string_view text, std::ostream* out) {
  constexpr std::size_t kShown = 60;
  *out << ::testing::PrintToString(std::string(text.substr(0, kShown)));
  if (text.size() > kShown) *out << "...";
}

// The name generator of a table whose rows carry a `name`.
struct ByRowName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return std::string(info.param.name);
  }
};

// Failure messages name a row that has a `name` instead of dumping its bytes. gtest finds it
// through the rows' namespace, which says `using test_support::PrintTo;`.
template <typename Row>
requires requires(const Row& row) {
  row.name;
}
void PrintTo(const Row& row, std::ostream* stream) {
  *stream << row.name;
}

// For rows without a name: the row's index, then what its PrintTo prints.
struct ByPrintedRow {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string part = asNamePart(::testing::PrintToString(info.param));
    return "Row" + std::to_string(info.index) + (part.empty() ? "" : "_" + part);
  }
};

}  // namespace test_support
