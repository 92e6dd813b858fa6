// The page compiler and renderer: any source either compiles or gives a reason; a compiled
// page renders the same bytes every time; and no value, whatever it holds, reaches the page
// with a byte that could open a tag or end an attribute.
//
// Input: the page source, then after a NUL the values: pieces separated by LF, taken in turn as
// the host and as the name, subclass and id of each label. Every value is wrapped in < and a
// quote of each kind, so the property is checked even when the fuzzer sends plain text.
// Nested list sections repeat the whole list at every level, so the page grows as
// labels^depth: renders are checked for sources of at most kMostSections sections and lists of
// at most kMostLabels labels, which keeps every page small.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.hpp"
#include "server/page_template.hpp"

namespace {

constexpr std::size_t kMostSections = 4;
constexpr std::size_t kMostLabels = 4;

std::size_t sectionsIn(std::string_view source) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = source.find("{{#", at)) != std::string_view::npos; at += 3) {
    ++count;
  }
  return count;
}

std::string hostile(std::string_view piece) {
  return "<" + std::string(piece) + "\"'";
}

server::ListPageData listPageFrom(std::string_view values) {
  const auto pieces = fuzz::splitAt(values, '\n');
  server::ListPageData page{hostile(pieces[0]), {}};
  for (std::size_t i = 1; i < pieces.size() && page.list.size() < kMostLabels; i += 3) {
    const auto piece = [&](std::size_t at) {
      return hostile(at < pieces.size() ? pieces[at] : std::string_view{});
    };
    page.list.push_back({piece(i), piece(i + 1), piece(i + 2)});
  }
  return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view source = input.substr(0, nul);
  const std::string_view values =
      nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

  auto compiled = server::PageTemplate::compile(std::string(source));
  if (const auto* reason = std::get_if<std::string>(&compiled)) {
    fuzz::check(!reason->empty(), "a page refused without a reason", source);
    return 0;
  }
  if (sectionsIn(source) > kMostSections) return 0;
  const auto& page = std::get<server::PageTemplate>(compiled);
  const server::ListPageData listPage = listPageFrom(values);
  const std::string text = hostile(values);

  std::string fromList, fromText, again;
  page.render(fromList, &listPage);
  page.render(fromText, &text);
  page.render(again, &listPage);
  fuzz::check(again == fromList, "the same page and data rendered differently", source);

  // The source holds no NUL (it ends at the first); when it holds none of < " ' either, any
  // such byte in the output came from a value unescaped.
  constexpr std::string_view kUnsafe("<\"'\0", 4);
  if (source.find_first_of(kUnsafe) != std::string_view::npos) return 0;
  fuzz::check(fromList.find_first_of(kUnsafe) == std::string::npos,
              "a list-page value reached the page unescaped", fromList);
  fuzz::check(fromText.find_first_of(kUnsafe) == std::string::npos,
              "a text value reached the page unescaped", fromText);
  return 0;
}
