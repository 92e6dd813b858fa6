// Pages compiled once, at start, into literal text and the places where values go, so that a
// render is one walk over a flat list appending to the caller's buffer.
//
// The syntax is a small part of mustache:
//   {{name}}                        a value, escaped as HTML text
//   {{#name}}...{{/name}}           a section: once per label of a list, once for a non-empty
//                                   text, not at all otherwise
//   {{#url}}{{{name}}}{{/url}}      a whole URL (scheme check, normalising, HTML text)
//   {{#query}}{{{name}}}{{/query}}  one query component
//   {{! comment }}
// A raw insertion ({{{name}}} or {{&name}}) compiles only as the whole content of a context
// filter, so no value can reach a page unescaped. Inverted sections, partials and delimiter
// changes do not compile. Tags never take the white space around them away.
//
// Names: "." is the value of the innermost section (the page's own data outside any); "host"
// and "list" are members of a list page, "Name", "Subclass" and "Id" of a label. A name is looked
// up from the innermost section outwards; an unknown name does not compile.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/plinqo.hpp"

namespace server {

// Data of "list.html": the service's base URL and the labels.
struct ListPageData {
  std::string host;
  std::vector<sdk::TpInfo> list;
};

// The largest page rendered. A list of kMaxListedLabels ordinary labels makes about 47 MB (4.7 MB
// for 10,000 in bench/RESULTS.md, section 8); texts whose every byte must be escaped could make
// a page many times their size. With the labels themselves and the buffer's growth, one view
// stays within about 200 MB.
inline constexpr std::size_t kMaxPageBytes = std::size_t{64} << 20;

// What a page can be rendered with: one text, or a list page.
using PageValue = std::variant<const std::string*, const ListPageData*>;

class PageTemplate {
 public:
  // The compiled page, or the reason it does not compile (with the byte offset of the fault).
  static std::variant<PageTemplate, std::string> compile(std::string source);

  // Told how large the page is going to be, once a list's first label shows it; false stops
  // the render there.
  using SizeAhead = std::function<bool(std::size_t expectedBytes)>;

  // Appends the page for `value`; every name was resolved when compiling. False when the page
  // would pass `maxBytes`, or `sizeAhead` said no: rendering stops before the value that could
  // take it there, and `out` holds a part of the page.
  bool render(std::string& out, PageValue value, std::size_t maxBytes = kMaxPageBytes,
              const SizeAhead& sizeAhead = nullptr) const;

  ~PageTemplate();
  PageTemplate(PageTemplate&&) noexcept;
  PageTemplate& operator=(PageTemplate&&) noexcept;
  PageTemplate(const PageTemplate&);
  PageTemplate& operator=(const PageTemplate&);

 private:
  // The compiled form, defined beside the compiler: names resolved, filters turned into
  // escapes, each section knowing where it ends.
  struct Step;
  struct Scope;
  class Compiler;

  PageTemplate();
  struct Limits {
    std::size_t maxBytes;
    const SizeAhead& sizeAhead;
  };
  bool renderSteps(std::string& out, std::size_t from, std::size_t to, const Scope& scope,
                   const Limits& limits) const;

  std::string source_;
  std::vector<Step> steps_;
};

}  // namespace server
