// The page set and the framework renderer that executes it. Pages are templates in the syntax
// that server/page_template.hpp describes: values are escaped for their place, and nothing
// inserts a value raw.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "server/page_template.hpp"
#include "server/static_files.hpp"
#include "web/renderer.hpp"

namespace server {

// Compiled pages by name ("list.html"). Built once, then only read.
using PageSet = std::map<std::string, PageTemplate, std::less<>>;

struct LoadedPages {
  PageSet pages;
  web::Result error;  // the engine's error when a page could not be loaded
};

// The pages of the site.
inline constexpr std::string_view kPagePattern = "statics/*.html";

// Parses every file matching `pattern` as a page named by its file name without directory.
// Fails when nothing matches, a file cannot be read or a page does not parse.
LoadedPages loadPages(const StaticFiles& files, std::string_view pattern = kPagePattern);

// The error of a page that would pass kMaxPageBytes, naming the limit.
web::Error pageTooLarge();
bool isPageTooLarge(const web::Error& error);

// Renders a page of `templates` with the data a handler passes: a ListPageData, or a
// std::string that the page reads as {{.}}. Safe to call from many threads at once.
class TemplateRenderer final : public web::Renderer {
 public:
  explicit TemplateRenderer(PageSet pages);

  web::Result Render(std::string& out, std::string_view name, const std::any& data,
                     web::Context& ctx) const override;
  std::size_t lastPageBytes(std::string_view name) const override;

  const PageSet templates;

 private:
  // One per page of `templates`, made at construction; only the counts change.
  mutable std::map<std::string, std::atomic<std::size_t>, std::less<>> lastBytes_;
};

}  // namespace server
