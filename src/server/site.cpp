#include "server/site.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sdk/http_client.hpp"
#include "server/handlers.hpp"
#include "server/template_renderer.hpp"
#include "web/console.hpp"
#include "web/layers.hpp"

namespace server {

web::Result buildSite(web::App& app, const StaticFiles& files) {
  // Whatever the service answers, the site never sends a request to itself.
  app.whenListening([](std::uint16_t port) { sdk::HttpClient::shared().refuseOwnPort(port); });
  app.use(web::accessLog(app));
  app.use(web::recover(app));

  LoadedPages loaded = loadPages(files);
  if (loaded.error) return loaded.error;
  app.setRenderer(std::make_unique<TemplateRenderer>(std::move(loaded.pages)));

  app.get("/style.css", file_svr("style.css", "text/css"));
  app.get("/", list);
  app.get("/list", list);
  app.get("/edit", edit);
  app.get("/new", new_);
  app.get("/del", del);
  return std::nullopt;
}

void startSite(std::int64_t port, const StaticFiles& files, web::AppOptions options) {
  web::App app(std::move(options));
  if (const web::Result error = buildSite(app, files)) {
    web::writeAll(2, error->text() + "\n");
    std::exit(EXIT_FAILURE);
  }
  if (app.start(port)) {
    // The error's own text is not shown; the usual cause is a port in use.
    web::writeAll(
        1,
        fmt::format("服务器启动失败\n请检查端口 {} 是否被占用， 并使用 -p 参数指定新端口\n", port));
  }
}

}  // namespace server
