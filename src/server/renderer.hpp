// The page set and the framework renderer that executes it.
//
// Pages are mustache templates. A plain {{value}} is escaped as HTML text; a value that
// stands in a URL is written raw inside a context filter, which escapes it for that place:
//   {{#url}}{{{host}}}{{/url}}    a whole URL (scheme check, normalising, HTML text)
//   {{#query}}{{{Id}}}{{/query}}  one query component
// Nothing else may insert a value raw.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

#include "sdk/plinqo.hpp"
#include "server/static_files.hpp"
#include "web/renderer.hpp"

namespace server {

// Data of "list.html": the service's base URL and the labels, read by the keys "host" and
// "list" (each label by "Name", "Subclass", "Id").
struct ListPageData {
  std::string host;
  std::vector<sdk::TpInfo> list;
};

// Parsed pages by name ("list.html"). Built once, then only read.
using PageSet = std::map<std::string, kainjow::mustache::mustache, std::less<>>;

struct LoadedPages {
  PageSet pages;
  web::Result error;  // the engine's error when a page could not be loaded
};

// The pages of the site.
inline constexpr std::string_view kPagePattern = "statics/*.html";

// Parses every file matching `pattern` as a page named by its file name without directory.
// Fails when nothing matches, a file cannot be read or a page does not parse.
LoadedPages loadPages(const StaticFiles& files, std::string_view pattern = kPagePattern);

// Renders a page of `templates` with the data a handler passes: a ListPageData, or a
// std::string that the page reads as {{.}}. Safe to call from many threads at once.
class TemplateRenderer final : public web::Renderer {
 public:
  explicit TemplateRenderer(PageSet pages);

  web::Result Render(std::string& out, std::string_view name, const std::any& data,
                     web::Context& ctx) const override;

  const PageSet templates;

 private:
  const kainjow::mustache::data filters_;
};

}  // namespace server
