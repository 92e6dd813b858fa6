/*
 * Compares a query, still undecoded, with the fixed parameter list of its path and describes the
 * first breach in a sentence. One pass from left to right checks the form, name, uniqueness and
 * encoding of each parameter; two further passes look for missing parameters and then for wrong
 * order. Those passes rely on the first having let through only known names, each once. No value
 * means that the rules were kept or that the path has no list.
 */
#include "emulator/strict.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text/percent.hpp"

namespace emulator {

namespace {

struct Signature {
  std::string_view path;
  std::vector<std::string_view> parameters;  // every one always sent, in this order
};

// Built on the first call; C++ makes that initialisation thread-safe, so concurrent requests can
// share the table.
const std::array<Signature, 5>& signatures() {
  static const std::array<Signature, 5> kSignatures{
      Signature{"/api/get-access-token", {"userid", "passwd"}},
      Signature{"/api/get-label-list", {"token", "subclass"}},
      Signature{"/api/new-label", {"token", "refid", "name", "width", "height", "dpi", "subclass"}},
      Signature{"/api/del-label", {"token", "id"}},
      Signature{"/third-edit", {"subclass", "tpid", "token"}},
  };
  return kSignatures;
}

bool isUpperHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}
bool isLowerHexLetter(char c) {
  return c >= 'a' && c <= 'f';
}

// The encoding rule for one value, as written in the query. The sentence quotes no byte of the
// value, which may be the password or the token.
std::optional<std::string> encodingBreach(std::string_view name, std::string_view written) {
  for (std::size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if (c == '+') {
      return fmt::format(
          "parameter \"{}\" holds \"+\": a space is written %20, and a plus sign %2B", name);
    }
    if (c == '%') {
      // substr() stops at the end of the value, so a trailing "%4" gives two characters. Both
      // tests below check the size before they index.
      const std::string_view escape = written.substr(i, 3);
      // Tested before the general case so that %2f gets the advice on upper case. %2g is not hex
      // at all, fails all_of and falls through to the next message.
      if (escape.size() == 3 && (isLowerHexLetter(escape[1]) || isLowerHexLetter(escape[2])) &&
          std::all_of(escape.begin() + 1, escape.end(),
                      [](char h) { return isUpperHexDigit(h) || isLowerHexLetter(h); })) {
        return fmt::format(
            "parameter \"{}\" holds a percent escape in lower-case hex: escapes are written "
            "with upper-case hex digits (%2F, not %2f)",
            name);
      }
      if (escape.size() < 3 || !isUpperHexDigit(escape[1]) || !isUpperHexDigit(escape[2])) {
        return fmt::format("parameter \"{}\" holds a \"%\" that starts no escape %XX", name);
      }
      // Together with the loop's own ++i this passes the whole escape: in "%2Fa" i goes from 0 to
      // 3.
      i += 2;
      continue;
    }
    // The cast matters where char is signed: a byte above 127 would otherwise be negative.
    if (!text::isUnreserved(static_cast<unsigned char>(c))) {
      return fmt::format(
          "parameter \"{}\" holds a byte left unescaped: every byte but A-Z a-z 0-9 - . _ ~ is "
          "written %XX",
          name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> strictBreach(std::string_view path, std::string_view rawQuery) {
  const auto* signature =
      std::find_if(signatures().begin(), signatures().end(),
                   [path](const Signature& candidate) { return candidate.path == path; });
  if (signature == signatures().end()) return std::nullopt;
  const auto& expected = signature->parameters;
  const std::string order = fmt::format("{}", fmt::join(expected, ", "));

  std::vector<std::string_view> names;
  std::size_t start = 0;
  // A trailing "&" leaves start equal to the size, so the loop runs once more and reports the
  // empty piece. After a normal last piece start is size + 1 and the loop ends. An empty query
  // skips the loop, and its first parameter is reported missing below.
  while (start <= rawQuery.size() && !rawQuery.empty()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view piece = rawQuery.substr(start, end - start);
    if (piece.empty()) return std::string("an empty parameter (\"&&\", or \"&\" at an end)");
    // Splits at the first "=", so a further one belongs to the value and is reported there as an
    // unescaped byte.
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      return fmt::format(
          "\"{}\" has no \"=\": every parameter is sent as name=value, an empty "
          "value as name=",
          piece);
    }
    const std::string_view name = piece.substr(0, equals);
    // Names are compared as written, so one spelled with percent escapes counts as unknown.
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
      return fmt::format("unknown parameter \"{}\": {} takes {}, in this order", name, path, order);
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return fmt::format("parameter \"{}\" is sent twice: {} takes {}, each once", name, path,
                         order);
    }
    if (auto breach = encodingBreach(name, piece.substr(equals + 1))) return breach;
    names.push_back(name);
    start = end + 1;
  }
  // Once this loop passes, `names` holds exactly the expected names, as unknown and repeated ones
  // were refused above. That makes names[i] in the next loop stay in range.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (std::find(names.begin(), names.end(), expected[i]) == names.end()) {
      return fmt::format(
          "parameter \"{}\" is missing: {} takes {}, every one always sent (an empty value as "
          "name=)",
          expected[i], path, order);
    }
  }
  // For /api/del-label, "id=1&token=x" stops at i = 0: "id" comes where "token" belongs.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (names[i] != expected[i]) {
      return fmt::format("parameter \"{}\" comes where \"{}\" belongs: {} takes {}, in this order",
                         names[i], expected[i], path, order);
    }
  }
  return std::nullopt;
}

}  // namespace emulator
