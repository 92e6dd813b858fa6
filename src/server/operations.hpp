// What the site shows its operators on a listener of their own (PLINQO_METRICS_ADDRESS): its
// metrics for Prometheus, and the liveness and readiness probes. The metrics library and the
// web framework know nothing of each other or of labels; this is where they meet.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.hpp"
#include "sdk/http_client.hpp"
#include "sdk/observer.hpp"
#include "sdk/plinqo.hpp"
#include "web/app.hpp"
#include "web/handler.hpp"
#include "web/operations_listener.hpp"

namespace server {

// Every path that is not a route is counted under this one route label.
inline constexpr std::string_view kUnknownRoute = "unknown";
// Requests refused before routing (malformed, too large, an unknown transfer coding), whatever
// their path, are counted under this one.
inline constexpr std::string_view kRefusedRoute = "refused";

// Requests to the site by route and status, and their durations by route. The route label is
// a path of the route table or kUnknownRoute, never a raw path.
class RequestMetrics {
 public:
  RequestMetrics(metrics::Registry& registry, std::span<const std::string_view> routePaths);

  // The outermost layer: it sees the final status, the error handler's included.
  web::Layer layer();
  // Counts, on `app`, the requests refused before routing, under kRefusedRoute.
  void countRefusals(web::App& app);
  // Counts one request; what the layer does after the chain.
  void count(std::string_view path, int status, std::chrono::nanoseconds duration);

 private:
  static constexpr int kLowestStatus = 100;
  static constexpr int kStatuses = 500;  // 100 to 599
  struct Route {
    std::string label;
    metrics::Histogram* duration = nullptr;
    // Made on a status' first request; read without a lock afterwards.
    std::unique_ptr<std::array<std::atomic<metrics::Counter*>, kStatuses>> byStatus;
  };
  Route& routeFor(std::string_view path);
  metrics::Counter& statusCounter(Route& route, int status);

  metrics::Registry& registry_;
  std::vector<Route> routes_;  // the route table's paths, then kUnknownRoute
  Route refused_;
};

// Counts the service client's calls, as the client tells them.
class ServiceMetrics : public sdk::ServiceObserver {
 public:
  explicit ServiceMetrics(metrics::Registry& registry);
  void serviceCall(sdk::ServiceOperation operation, sdk::CallOutcome outcome,
                   std::chrono::nanoseconds duration) noexcept override;
  void waitedForTokenExchange() noexcept override;

 private:
  static constexpr std::size_t kOperations = sdk::kServiceOperations.size();
  static constexpr std::size_t kOutcomes = sdk::kCallOutcomes.size();
  std::array<std::array<metrics::Counter*, kOutcomes>, kOperations> calls_{};
  std::array<metrics::Histogram*, kOperations> durations_{};
  std::array<metrics::Counter*, kOutcomes> exchanges_{};
  metrics::Counter* exchangeWaits_ = nullptr;
};

// Readings taken at each scrape: the server's connections and answer budget, the service
// client's requests and pool, the token's expiry, the process, and the build.
void registerReadings(metrics::Registry& registry, const web::App& app,
                      const sdk::HttpClient& client, const sdk::ThirdApp& account);

// The probes' answers. Liveness: the accept loop and the connection threads still serve (the
// accept loop starts a thread that runs an ended connection through the request loop within
// `limit`; no connection is made, so running out of descriptors is not a failure of liveness).
// Readiness: the site is serving, accepts new connections (not paused by a lack of
// descriptors) and no page waits for room in the answer budget; the label service is not
// looked at, so an outage of the service shared by every instance does not take them all out
// of the balancer (the error page is a better answer than a proxy's 502).
web::OperationsAnswer liveness(const web::App& app, std::chrono::milliseconds limit);
web::OperationsAnswer readiness(const web::App& app);

// The operations listener's routes: /metrics, /healthz, /readyz.
std::map<std::string, web::OperationsRoute, std::less<>> operationsRoutes(
    const metrics::Registry& registry, const web::App& app);

}  // namespace server
