/*
 * Turns embedded page files into compiled templates and renders them for handlers. loadPages stops
 * at the first failure and returns its error; the pages it gathers go to TemplateRenderer, whose
 * Render looks one up by name, converts the handler's data to a PageValue and reserves room
 * through the context when the template asks. The size of the last successful rendering of each
 * page is remembered and read back by lastPageBytes.
 */
#include "server/template_renderer.hpp"

#include <optional>
#include <string>
#include <utility>

#include "web/context.hpp"
#include "web/error.hpp"

namespace server {
namespace {

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The page's view of what a handler passed; nullopt when no page can use it.
std::optional<PageValue> pageValue(const std::any& data) {
  // The pointer form of any_cast gives null on another type instead of throwing. The match is
  // exact, so a string literal stored as const char* is not accepted as text.
  if (const auto* text = std::any_cast<std::string>(&data)) return PageValue(text);
  if (const auto* listPage = std::any_cast<ListPageData>(&data)) return PageValue(listPage);
  return std::nullopt;
}

std::string pageTooLargeText() {
  return "page larger than " + std::to_string(kMaxPageBytes) + " bytes, the most one view may take";
}

}  // namespace

web::Error pageTooLarge() {
  return web::Error(pageTooLargeText());
}

bool isPageTooLarge(const web::Error& error) {
  // The error is recognised by its exact text, so it must keep coming from the same function that
  // pageTooLarge uses.
  return error.status() == 0 && error.text() == pageTooLargeText();
}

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
    auto compiled = PageTemplate::compile(std::string(source));
    if (auto* reason = std::get_if<std::string>(&compiled)) {
      loaded.error = web::Error("template: " + name + ": " + *reason);
      return loaded;
    }
    // If a pattern matches the same file name in two directories, the later one in the table
    // replaces the earlier.
    loaded.pages.insert_or_assign(name, std::get<PageTemplate>(std::move(compiled)));
  }
  return loaded;
}

TemplateRenderer::TemplateRenderer(PageSet pages) : templates(std::move(pages)) {
  // try_emplace builds the atomic in place, as it can be neither copied nor moved. No key is added
  // later, so concurrent renders can look up entries without a lock.
  for (const auto& [name, page] : templates) lastBytes_.try_emplace(name, 0);
}

std::size_t TemplateRenderer::lastPageBytes(std::string_view name) const {
  const auto found = lastBytes_.find(name);
  // Gives 0 for an unknown page as well as for one not rendered yet.
  return found == lastBytes_.end() ? 0 : found->second.load(std::memory_order_relaxed);
}

web::Result TemplateRenderer::Render(std::string& out, std::string_view name, const std::any& data,
                                     web::Context& ctx) const {
  const auto found = templates.find(name);
  if (found == templates.end()) {
    return web::Error("template: no page \"" + std::string(name) + "\"");
  }
  const std::optional<PageValue> value = pageValue(data);
  if (!value) return web::Error("template: " + std::string(name) + ": unsupported page data");
  // A long list's page takes its room in the answer budget before it is made, so that pages
  // waiting for room are never made first.
  bool noRoom = false;
  // render reports both kinds of failure as false; noRoom records that the reservation was the
  // cause, so the right error is returned below.
  const auto roomFor = [&ctx, &noRoom](std::size_t expectedBytes) {
    noRoom = !ctx.reservePage(expectedBytes);
    return !noRoom;
  };
  if (!found->second.render(out, *value, kMaxPageBytes, roomFor)) {
    return noRoom ? web::answerBudgetExhausted() : pageTooLarge();
  }
  // The constructor made an entry for each page, so this find succeeds. Relaxed order is enough
  // because no other data is published through the count.
  lastBytes_.find(name)->second.store(out.size(), std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace server
