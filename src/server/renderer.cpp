/*
 * Loads the embedded pages into a set keyed by file name and renders them with the mustache
 * library. Loading parses each page and gives it the site's HTML escaping. A render finds the
 * page, converts the handler's data to mustache values, and runs a copy of the template over them,
 * with the url and query filters in the outer context.
 */
#include "server/renderer.hpp"

#include <utility>

#include "server/escape.hpp"

namespace server {
namespace mustache = kainjow::mustache;

namespace {

// "pages/list.html" gives "list.html"; a path without a slash is returned whole.
std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A context filter: renders the section's raw insertion, then escapes the result for its place.
mustache::data contextFilter(std::function<std::string(std::string_view)> escape) {
  // The lambda receives the section's source text, so it has to be rendered first for the escape
  // to see the value and not the tag.
  return mustache::data(mustache::lambda2(
      [escape = std::move(escape)](const std::string& section, const mustache::renderer& render) {
        return escape(render(section));
      }));
}

mustache::data makeFilters() {
  mustache::data filters(mustache::data::type::object);
  filters.set("url", contextFilter(escapeUrl));
  filters.set("query", contextFilter(escapeQueryComponent));
  return filters;
}

mustache::data labelData(const sdk::TpInfo& label) {
  mustache::data row(mustache::data::type::object);
  row.set("Name", label.Name);
  row.set("Subclass", label.Subclass);
  row.set("Id", label.Id);
  return row;
}

// The page's view of what a handler passed; nullopt when the page cannot use it.
std::optional<mustache::data> pageData(const std::any& data) {
  // any_cast matches the exact type: a string literal or a pointer to a ListPageData ends as
  // nullopt.
  if (const auto* text = std::any_cast<std::string>(&data)) return mustache::data(*text);
  if (const auto* listPage = std::any_cast<ListPageData>(&data)) {
    mustache::data labels(mustache::data::type::list);
    for (const sdk::TpInfo& label : listPage->list) labels.push_back(labelData(label));
    mustache::data page(mustache::data::type::object);
    page.set("host", listPage->host);
    page.set("list", labels);
    return page;
  }
  return std::nullopt;
}

// Lets the engine write straight into the caller's buffer.
struct StringSink {
  // A reference, so what was written before a failed render stays in the caller's buffer.
  std::string& out;
  StringSink& operator<<(const std::string& text) {
    out += text;
    return *this;
  }
};

}  // namespace

// Stops at the first failure. Pages loaded before it stay in the result beside the error, so the
// error has to be looked at first.
LoadedPages loadPages(const StaticFiles& files, std::string_view pattern) {
  LoadedPages loaded;
  const std::vector<EmbeddedFile> matches = files.glob(pattern);
  if (matches.empty()) {
    loaded.error =
        web::Error("template: pattern matches no files: \"" + std::string(pattern) + "\"");
    return loaded;
  }
  for (const EmbeddedFile& match : matches) {
    auto [source, readError] = files.read(match.path);
    if (readError) {
      loaded.error = std::move(readError);
      return loaded;
    }
    const std::string name(baseName(match.path));
    mustache::mustache page{std::string(source)};
    // The constructor parses the source and keeps any syntax error in the object, so it is asked
    // for here, at load.
    if (!page.is_valid()) {
      loaded.error = web::Error("template: " + name + ": " + page.error_message());
      return loaded;
    }
    page.set_custom_escape([](const std::string& value) { return escapeHtmlText(value); });
    // Directories are not part of the key: of two matches with the same file name, the later one
    // replaces the earlier.
    loaded.pages.insert_or_assign(name, std::move(page));
  }
  return loaded;
}

TemplateRenderer::TemplateRenderer(PageSet pages)
    : templates(std::move(pages)), filters_(makeFilters()) {}

web::Result TemplateRenderer::Render(std::string& out, std::string_view name, const std::any& data,
                                     web::Context&) const {
  // The name and the data are checked before anything is written, so either error leaves `out` as
  // it was.
  const auto found = templates.find(name);
  if (found == templates.end()) {
    return web::Error("template: no page \"" + std::string(name) + "\"");
  }
  const std::optional<mustache::data> values = pageData(data);
  if (!values) {
    return web::Error("template: " + std::string(name) + ": unsupported page data");
  }
  // The engine keeps per-render state (and a failure) in the template object, so each render
  // runs on its own copy and the shared set stays untouched.
  mustache::mustache page = found->second;
  // The context keeps pointers, so `values` and filters_ must outlive the render. The page's data
  // is pushed last and is searched before the filters.
  mustache::context<std::string> context(&filters_);
  context.push(&*values);
  StringSink sink{out};
  page.render(context, sink);
  if (!page.is_valid()) {
    return web::Error("template: " + std::string(name) + ": " + page.error_message());
  }
  return std::nullopt;
}

}  // namespace server
