#include "server/site.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "console/write.hpp"
#include "sdk/http_client.hpp"
#include "sdk/request_places.hpp"
#include "server/handlers.hpp"
#include "server/operations.hpp"
#include "server/process_third_app.hpp"
#include "server/template_renderer.hpp"
#include "web/layers.hpp"
#include "web/operations_listener.hpp"

namespace server {

namespace {

// The one route table: buildSite registers it, and the request metrics label by its paths.
struct SiteRoute {
  std::string_view path;
  web::Handler (*handler)();
};
constexpr SiteRoute kRoutes[] = {
    {"/style.css", [] { return file_svr("style.css", "text/css"); }},
    {"/", [] { return web::Handler(list); }},
    {"/list", [] { return web::Handler(list); }},
    {"/edit", [] { return web::Handler(edit); }},
    {"/new", [] { return web::Handler(new_); }},
    {"/del", [] { return web::Handler(del); }},
};

// The places for requests to the service go round the visitors, each in turn, so that one
// client with many connections cannot keep the others waiting for all of its requests.
web::Layer servicePlacesInTurnPerVisitor() {
  return [](web::Handler next) -> web::Handler {
    return [next = std::move(next)](web::Context& ctx) -> web::Result {
      const sdk::OnBehalfOf visitor(ctx.peerHost());
      return next(ctx);
    };
  };
}

}  // namespace

std::vector<std::string_view> siteRoutePaths() {
  std::vector<std::string_view> paths;
  for (const SiteRoute& route : kRoutes) paths.push_back(route.path);
  return paths;
}

web::Result buildSite(web::App& app, const StaticFiles& files, RequestMetrics* requests) {
  if (requests != nullptr) {
    app.use(requests->layer());
    requests->countRefusals(app);
  }
  // Whatever the service answers, the site never sends a request to itself.
  app.whenListening([](std::uint16_t port) { sdk::CurlHttpClient::shared().refuseOwnPort(port); });
  app.use(web::accessLog(app));
  app.use(web::recover(app));
  app.use(servicePlacesInTurnPerVisitor());

  LoadedPages loaded = loadPages(files);
  if (loaded.error) return loaded.error;
  app.setRenderer(std::make_unique<TemplateRenderer>(std::move(loaded.pages)));

  for (const SiteRoute& route : kRoutes) app.get(std::string(route.path), route.handler());
  return std::nullopt;
}

void startSite(std::int64_t port, const StaticFiles& files, web::AppOptions options,
               std::optional<OperationsAddress> operations, std::string host) {
  // These outlive the app: its connection threads count into them until it is gone.
  metrics::Registry registry;
  std::optional<RequestMetrics> requests;
  std::optional<ServiceMetrics> service;
  if (operations) {
    requests.emplace(registry, siteRoutePaths());
    service.emplace(registry);
  }
  {
    web::App app(std::move(options));
    if (const web::Result error = buildSite(app, files, requests ? &*requests : nullptr)) {
      console::writeAll(2, error->text() + "\n");
      std::exit(EXIT_FAILURE);
    }
    // Gone before the app, whose state its routes read.
    std::optional<web::OperationsListener> listener;
    if (operations) {
      if (thirdApp) {
        thirdApp->observeWith(&*service);
        registerReadings(registry, app, thirdApp->client(), *thirdApp);
      }
      listener.emplace(operationsRoutes(registry, app));
      if (const web::Result failure = listener->start(operations->host, operations->port)) {
        console::writeAll(2, fmt::format("环境变量 PLINQO_METRICS_ADDRESS={}：无法监听：{}\n",
                                         operations->shown, failure->text()));
        std::exit(EXIT_FAILURE);
      }
      console::writeAll(1,
                        fmt::format("⇨ operations listener on {} (/metrics, /healthz, /readyz)\n",
                                    listener->address()));
    }
    if (const web::Result failure = app.start(port, host)) {
      if (!host.empty()) {
        console::writeAll(
            2, fmt::format("环境变量 PLINQO_LISTEN_ADDRESS={}：{}\n", host, failure->text()));
      }
      // The error's own text is not shown; the usual cause is a port in use.
      console::writeAll(
          1, fmt::format("服务器启动失败\n请检查端口 {} 是否被占用， 并使用 -p 参数指定新端口\n",
                         port));
    }
  }
  if (service && thirdApp) thirdApp->observeWith(nullptr);
}

}  // namespace server
