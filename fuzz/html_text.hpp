// The entities the HTML escaper writes, read back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// Gives nothing when an ampersand starts none of the listed entities, which means the escaper let
// one through bare. "a&lt;b" reads back as "a<b".
inline std::optional<std::string> unescapeHtmlText(std::string_view html) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {{"&#34;", '"'},  {"&amp;", '&'},
                                                                    {"&#39;", '\''}, {"&#43;", '+'},
                                                                    {"&lt;", '<'},   {"&gt;", '>'}};
  std::string out;
  while (!html.empty()) {
    if (html[0] != '&') {
      out += html[0];
      html.remove_prefix(1);
      continue;
    }
    bool known = false;
    for (const auto& [entity, character] : kEntities) {
      if (html.starts_with(entity)) {
        // The decoded character goes straight to the output and is not scanned again, so
        // "&amp;lt;" reads back as "&lt;" and not as "<".
        out += character;
        html.remove_prefix(entity.size());
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

}  // namespace fuzz
