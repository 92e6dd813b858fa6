#include "emulator/routes.hpp"

namespace emulator {

namespace {

using Operation = Reply (LabelService::*)(const Params&);

web::Handler handlerFor(LabelService& service, Operation operation) {
  return [&service, operation](web::Context& ctx) -> web::Result {
    const Params params = [&ctx](std::string_view name) { return ctx.queryParam(name); };
    const Reply reply = (service.*operation)(params);
    for (const auto& [name, value] : reply.headers) ctx.responseHeaders().set(name, value);
    if (!reply.location.empty()) return ctx.redirect(reply.status, reply.location);
    return ctx.blob(reply.status, reply.contentType, reply.body);
  };
}

}  // namespace

void addRoutes(web::App& app, LabelService& service) {
  app.get("/api/get-access-token", handlerFor(service, &LabelService::getAccessToken));
  app.get("/api/new-label", handlerFor(service, &LabelService::newLabel));
  app.get("/api/del-label", handlerFor(service, &LabelService::delLabel));
  app.get("/api/get-label-list", handlerFor(service, &LabelService::getLabelList));
  app.get("/third-edit", handlerFor(service, &LabelService::editor));
  app.get("/third-edit/save", handlerFor(service, &LabelService::saveEditor));
  app.get("/utils/thumb", handlerFor(service, &LabelService::thumbnail));
}

}  // namespace emulator
