/*
 * Serves the embedded files with default app options by wrapping them in a view and calling
 * startSite.
 */
#include "server/start.hpp"

#include "server/site.hpp"
#include "server/static_files.hpp"

void Start(std::int64_t port, std::optional<server::OperationsAddress> operations,
           std::string host) {
  server::startSite(port, server::StaticFiles(server::embeddedStatics()), {}, std::move(operations),
                    std::move(host));
}
