#include "server/handlers.hpp"

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/listed_subclass.hpp"
#include "server/start.hpp"
#include "server/static_files.hpp"
#include "server/template_renderer.hpp"
#include "web/error.hpp"

namespace server {
namespace {

constexpr std::string_view kNewLabelName = "测试标签";
constexpr std::int64_t kNewLabelWidth = 500;
constexpr std::int64_t kNewLabelHeight = 800;
constexpr std::int64_t kNewLabelDpi = 203;

// A page that cannot be answered as it is (larger than a page may be, or finding no room among
// the answers still waiting for their readers) becomes the error page, which is small enough
// always to go out. The data goes to the render, which lets go of it as soon as the page is made.
web::Result shownAsErrorPage(web::Context& ctx, web::Result failure) {
  if (failure && web::isAnswerBudgetExhausted(*failure)) {
    return ctx.render(200, "err.html", failure->inner()->text());
  }
  if (failure && isPageTooLarge(*failure)) return ctx.render(200, "err.html", failure->text());
  return failure;
}

web::Result page(web::Context& ctx, std::string_view name, std::any data) {
  return shownAsErrorPage(ctx, ctx.render(200, name, std::move(data)));
}

// Service failures are shown to the user as a page, never as an error status.
web::Result errorPage(web::Context& ctx, const sdk::Error& error) {
  return page(ctx, "err.html", std::string(error.text));
}

// Only exactly "new" jumps to the service's editor.
bool wantsRedirect(web::Context& ctx) {
  return ctx.queryParam("target") == "new";
}

}  // namespace

web::Handler file_svr(std::string name, std::string contentType) {
  return [path = "statics/" + name, contentType = std::move(contentType)](web::Context& ctx) {
    const auto [bytes, error] = StaticFiles(embeddedStatics()).read(path);
    if (error) return error;
    ctx.responseHeaders().set("Content-Type", contentType);
    return ctx.string(200, bytes);
  };
}

web::Result list(web::Context& ctx) {
  // The room for the labels and their page is taken before the service is asked, so a view
  // that waits for room holds nothing, and views get room in the order they came.
  if (!ctx.reserveView("list.html")) return shownAsErrorPage(ctx, web::answerBudgetExhausted());
  auto [labels, error] = thirdApp->GetList(kListedSubclass);
  if (error) return errorPage(ctx, *error);
  return page(ctx, "list.html",
              ListPageData{thirdApp->Host, std::move(labels).value_or(std::vector<sdk::TpInfo>{})});
}

web::Result edit(web::Context& ctx) {
  auto [editUrl, error] = thirdApp->GetEditUrl(ctx.queryParam("subclass"), ctx.queryParam("tpid"));
  if (error) return errorPage(ctx, *error);
  if (wantsRedirect(ctx)) return ctx.redirect(302, editUrl);
  return page(ctx, "edit.html", std::move(editUrl));
}

web::Result new_(web::Context& ctx) {
  const std::string subclass = ctx.queryParam("subclass");
  auto [id, error] = thirdApp->NewLabel(kNewLabelName, kNewLabelWidth, kNewLabelHeight,
                                        kNewLabelDpi, subclass, "");
  if (error) return errorPage(ctx, *error);
  if (wantsRedirect(ctx)) {
    // A failure here leaves the new label in place; nothing is undone.
    auto [editUrl, urlError] = thirdApp->GetEditUrl(subclass, id);
    if (urlError) return errorPage(ctx, *urlError);
    return ctx.redirect(302, editUrl);
  }
  // The subclass is not passed on: the editor is asked for with an empty one.
  return ctx.redirect(307, "edit?tpid=" + id);
}

web::Result del(web::Context& ctx) {
  if (const sdk::Err error = thirdApp->DelLabel(ctx.queryParam("tpid"))) {
    return errorPage(ctx, *error);
  }
  return ctx.redirect(307, "list");
}

}  // namespace server
