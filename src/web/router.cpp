/*
 * Keeps the handlers by path and method, and answers lookups with chains that compose has built
 * ahead of the requests. add stores only the bare handler: until compose runs again, a new route
 * has an empty chain and a replaced one keeps its old chain. find compares exactly, so a GET route
 * does not serve HEAD.
 */
#include "web/router.hpp"

#include <algorithm>

namespace web {
namespace {

Handler wrap(Handler handler, const std::vector<Layer>& layers) {
  // Goes from last to first: layers A and B give A(B(handler)).
  for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
    handler = (*layer)(std::move(handler));
  }
  return handler;
}

Handler methodNotAllowedHandler(std::string allow) {
  return [allow = std::move(allow)](Context& ctx) -> Result {
    ctx.responseHeaders().set("Allow", allow);
    // Reached only when the path has no OPTIONS route of its own, since find prefers that one.
    if (ctx.method() == "OPTIONS") return ctx.noContent(204);
    return methodNotAllowed();
  };
}

}  // namespace

void Router::add(std::string method, std::string path, Handler handler) {
  auto& methods = paths_[std::move(path)].methods;
  auto same = std::ranges::find(methods, method, &MethodRoute::method);
  if (same != methods.end()) {
    same->handler = std::move(handler);
  } else {
    methods.push_back({std::move(method), std::move(handler), {}});
  }
}

void Router::compose(const std::vector<Layer>& layers) {
  notFound_ = wrap([](Context&) -> Result { return notFound(); }, layers);
  for (auto& [path, routes] : paths_) {
    std::string allow = "OPTIONS";
    for (auto& route : routes.methods) {
      // Wraps a copy and keeps route.handler bare, so composing again does not stack the layers
      // twice.
      route.chain = wrap(route.handler, layers);
      if (route.method != "OPTIONS") {
        allow += ", ";
        allow += route.method;
      }
    }
    routes.methodNotAllowed = wrap(methodNotAllowedHandler(std::move(allow)), layers);
  }
}

const Handler& Router::find(std::string_view method, std::string_view path) const {
  auto routes = paths_.find(path);
  if (routes == paths_.end()) return notFound_;
  for (const auto& route : routes->second.methods) {
    if (route.method == method) return route.chain;
  }
  return routes->second.methodNotAllowed;
}

}  // namespace web
