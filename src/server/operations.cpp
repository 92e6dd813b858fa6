/*
 * Measures the site and answers its probes. RequestMetrics times routed requests in a layer round
 * the handlers and counts them by route and status, with refusals counted apart; ServiceMetrics
 * counts and times calls to the label service. Both keep pointers to series made in the registry,
 * while registerReadings hands the registry callbacks that fetch current values. operationsRoutes
 * ties the registry's text and the two probes to their paths. The registry must outlive both
 * metrics objects, and the app, client and account must outlive the callbacks that refer to them.
 */
#include "server/operations.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <boost/version.hpp>

#include "plinqo/version.hpp"

namespace server {
namespace {

using metrics::Labels;

// The metrics are kept in seconds, with fractions: 1500000000 ns becomes 1.5.
double seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// ---- The process --------------------------------------------------------------------------

double cpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto toSeconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  // User and system time are added: 2 s 500000 us and 1 s 250000 us give 3.75.
  return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// The first two numbers of statm are the total and the resident size, both in pages, so 2560
// resident pages of 4096 bytes give 10485760. An unreadable file reads as 0.
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t sizePages = 0;
  std::uint64_t residentPages = 0;
  if (!(statm >> sizePages >> residentPages)) return 0;
  return static_cast<double>(residentPages) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Counts the entries of /proc/self/fd, one per open descriptor. The listing needs a descriptor
// itself, which appears among them and is taken off at the end: 10 numbered entries give 9.
double openDescriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    // Leaves out "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count - 1;  // the directory's own descriptor
}

// The soft limit, which is the one the kernel enforces, not the hard limit it may be raised to.
double maxDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<double>(limit.rlim_cur);
}

// The process' start in Unix seconds: its start after boot (/proc/self/stat, field 22, in clock
// ticks) added to the boot time (/proc/stat, btime).
double startTimeSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces; the fields after it follow its last ')'.
  const std::size_t afterName = text.rfind(')');
  if (afterName == std::string::npos) return 0;
  // The ')' is followed by a space, so two characters on is the start of field 3.
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  // The empty body is meant: the condition itself reads and drops fields 3 to 21, which leaves the
  // stream just before field 22.
  for (int number = 3; number < 22 && fields >> field; ++number) {
  }
  std::uint64_t startTicks = 0;
  if (!(fields >> startTicks)) return 0;
  std::ifstream system("/proc/stat");
  std::string line;
  std::uint64_t bootTime = 0;
  while (std::getline(system, line)) {
    if (line.starts_with("btime ")) bootTime = std::stoull(line.substr(6));
  }
  // With a boot time of 1700000000 and 12345 ticks at 100 ticks a second, the result is
  // 1700000123.45.
  return static_cast<double>(bootTime) +
         static_cast<double>(startTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// ---- Requests to the site -----------------------------------------------------------------

RequestMetrics::RequestMetrics(metrics::Registry& registry,
                               std::span<const std::string_view> routePaths)
    : registry_(registry) {
  std::vector<std::string> labels(routePaths.begin(), routePaths.end());
  // Must stay the last label: routeFor falls back to the last route for a path it does not find.
  labels.emplace_back(kUnknownRoute);
  for (std::string& label : labels) {
    Route route;
    route.duration =
        &registry.histogram("plinqo_http_request_duration_seconds",
                            "Time from routing a request to the end of its answer, by route.",
                            metrics::kDurationBounds, {{"route", label}});
    // An atomic cannot be moved, so the array lives on the heap and the Route that owns it can
    // still move into the vector. make_unique leaves the cells null, which statusCounter takes as
    // "no series yet".
    route.byStatus = std::make_unique<std::array<std::atomic<metrics::Counter*>, kStatuses>>();
    // Moved only now, because the histogram above still needed the label.
    route.label = std::move(label);
    routes_.push_back(std::move(route));
  }
  // Never routed, so no duration.
  refused_.label = kRefusedRoute;
  refused_.byStatus = std::make_unique<std::array<std::atomic<metrics::Counter*>, kStatuses>>();
}

// Refusals go straight to statusCounter and not through count, which needs a histogram that
// refused_ is not given. The callback holds `this`, so this object must outlive the app's use of
// it.
void RequestMetrics::countRefusals(web::App& app) {
  app.whenRefused([this](int status) { statusCounter(refused_, status).add(); });
}

// Paths are compared whole, so "/list/" does not match "/list". Paths outside the list share the
// unknown route, which keeps clients from creating new series by asking for made-up paths. The
// constructor adds that route even for an empty list, so back() is valid.
RequestMetrics::Route& RequestMetrics::routeFor(std::string_view path) {
  for (Route& route : routes_) {
    if (route.label == path) return route;
  }
  return routes_.back();
}

// Makes the counter for a route and status on first use and keeps its address in the route's cell,
// so later requests need no lookup in the registry.
metrics::Counter& RequestMetrics::statusCounter(Route& route, int status) {
  // A status outside the range is counted at its nearest end, so the index stays within the array.
  const int slot = std::clamp(status, kLowestStatus, kLowestStatus + kStatuses - 1) - kLowestStatus;
  std::atomic<metrics::Counter*>& cell = (*route.byStatus)[static_cast<std::size_t>(slot)];
  metrics::Counter* counter = cell.load(std::memory_order_acquire);
  if (counter == nullptr) {
    // Racing threads get the same series from the registry.
    counter = &registry_.counter("plinqo_http_requests_total",
                                 "Requests answered by the site, by route and status code.",
                                 {{"route", route.label}, {"code", std::to_string(slot + 100)}});
    // The release store pairs with the acquire load above: a thread that sees the pointer also
    // sees the finished counter behind it.
    cell.store(counter, std::memory_order_release);
  }
  return *counter;
}

void RequestMetrics::count(std::string_view path, int status, std::chrono::nanoseconds duration) {
  Route& route = routeFor(path);
  route.duration->observe(seconds(duration));
  statusCounter(route, status).add();
}

// Wraps a handler so that each request is timed around it and its result is handed on unchanged.
// The wrapped handler holds `this`, so this object must live as long as handlers made here may
// run.
web::Layer RequestMetrics::layer() {
  return [this](web::Handler next) -> web::Handler {
    return [this, next = std::move(next)](web::Context& ctx) -> web::Result {
      // The steady clock does not jump when the system time is set, so a duration cannot come out
      // negative.
      const auto started = std::chrono::steady_clock::now();
      web::Result failure = next(ctx);
      // The status is read after `next` has returned, since the handler may set it.
      count(ctx.path(), ctx.status(), std::chrono::steady_clock::now() - started);
      return failure;
    };
  };
}

// ---- Calls to the service -----------------------------------------------------------------

ServiceMetrics::ServiceMetrics(metrics::Registry& registry) {
  // Every pairing of listed operation and outcome gets its counter now. serviceCall can then use
  // the pointers without a null check or a registry lookup, and a series is there before its first
  // call. A new enumerator must therefore be in these lists too.
  for (sdk::ServiceOperation operation : sdk::kServiceOperations) {
    const auto op = static_cast<std::size_t>(operation);
    const std::string operationLabel(sdk::operationName(operation));
    for (sdk::CallOutcome outcome : sdk::kCallOutcomes) {
      calls_[op][static_cast<std::size_t>(outcome)] = &registry.counter(
          "plinqo_service_requests_total",
          "Requests to the label service, by operation and outcome.",
          {{"operation", operationLabel}, {"outcome", std::string(sdk::outcomeName(outcome))}});
    }
    durations_[op] = &registry.histogram("plinqo_service_request_duration_seconds",
                                         "Time of requests to the label service, by operation.",
                                         metrics::kDurationBounds, {{"operation", operationLabel}});
  }
  for (sdk::CallOutcome outcome : sdk::kCallOutcomes) {
    exchanges_[static_cast<std::size_t>(outcome)] =
        &registry.counter("plinqo_token_exchanges_total",
                          "Exchanges of the account's credentials for a token, by outcome.",
                          {{"outcome", std::string(sdk::outcomeName(outcome))}});
  }
  exchangeWaits_ =
      &registry.counter("plinqo_token_exchange_waits_total",
                        "Requests that found a token exchange under way and waited for it.");
}

// Relies on the constructor having filled the slots for this operation and outcome. The duration
// is observed whatever the outcome, so failed calls are in the histogram too.
void ServiceMetrics::serviceCall(sdk::ServiceOperation operation, sdk::CallOutcome outcome,
                                 std::chrono::nanoseconds duration) noexcept {
  const auto op = static_cast<std::size_t>(operation);
  calls_[op][static_cast<std::size_t>(outcome)]->add();
  durations_[op]->observe(seconds(duration));
  // A token exchange is counted twice on purpose: as one of the service's operations above, and in
  // the series of exchanges alone. Adding the two series together would count it double.
  if (operation == sdk::ServiceOperation::tokenExchange) {
    exchanges_[static_cast<std::size_t>(outcome)]->add();
  }
}

void ServiceMetrics::waitedForTokenExchange() noexcept {
  exchangeWaits_->add();
}

// ---- Readings -----------------------------------------------------------------------------

void registerReadings(metrics::Registry& registry, const web::App& app,
                      const sdk::HttpClient& client, const sdk::ThirdApp& account) {
  // Turns the differing integer types of the readings into the double that the callbacks return.
  auto number = [](auto value) { return static_cast<double>(value); };
  registry.gaugeReading("plinqo_open_connections",
                        "Client connections open now, each served by a thread of its own.", {},
                        [&app, number] { return number(app.openConnectionCount()); });

  // Capturing this reference by reference binds to the budget itself, not to the local name, so
  // the callbacks stay valid after this function returns for as long as the budget lives.
  const web::AnswerBudget& budget = app.answerBudget();
  registry.gaugeReading("plinqo_answer_budget_limit_bytes",
                        "The bytes rendered answers waiting to be sent may hold at most.", {},
                        [&budget, number] { return number(budget.limit()); });
  registry.gaugeReading("plinqo_answer_budget_held_bytes",
                        "Bytes of rendered answers waiting to be sent, and kept buffers, now.", {},
                        [&budget, number] { return number(budget.state().held); });
  registry.gaugeReading("plinqo_answer_budget_waiting",
                        "Pages waiting for room in the answer budget now.", {},
                        [&budget, number] { return number(budget.state().waiting); });
  registry.counterReading("plinqo_answer_budget_waits_total",
                          "Pages that found no room in the answer budget and waited.", {},
                          [&budget, number] { return number(budget.state().waits); });
  registry.counterReading(
      "plinqo_answer_budget_refusals_total",
      "Pages that found no room in the answer budget in time; the error page went out.", {},
      [&budget, number] { return number(budget.state().refusals); });

  registry.gaugeReading("plinqo_service_requests_in_flight",
                        "Requests to the label service under way now.", {},
                        [&client, number] { return number(client.state().inFlight); });
  registry.counterReading(
      "plinqo_service_bound_waits_total",
      "Requests to the service that waited for a place under the bound on requests under way.", {},
      [&client, number] { return number(client.state().boundWaits); });
  registry.counterReading(
      "plinqo_service_bound_refusals_total",
      "Requests to the service that found no place under the bound in time, and failed.", {},
      [&client, number] { return number(client.state().boundRefusals); });
  registry.gaugeReading("plinqo_service_idle_connections",
                        "Idle pooled connections (handles) to the service, kept for reuse.", {},
                        [&client, number] { return number(client.state().idleHandles); });
  registry.gaugeReading(
      "plinqo_token_expiry_timestamp_seconds",
      "When the cached access token expires, in Unix seconds; 0 before the first exchange.", {},
      [&account, number] { return number(account.cachedTokenExpiry()); });

  registry.counterReading("process_cpu_seconds_total",
                          "Total user and system CPU time spent in seconds.", {}, cpuSeconds);
  registry.gaugeReading("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                        residentBytes);
  registry.gaugeReading("process_open_fds", "Number of open file descriptors.", {},
                        openDescriptors);
  registry.gaugeReading("process_max_fds", "Maximum number of open file descriptors.", {},
                        maxDescriptors);
  // Read once and captured by value, since the start of a process does not change while it runs.
  const double started = startTimeSeconds();
  registry.gaugeReading("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.", {},
                        [started] { return started; });
  // The information is in the labels, the value is constant. BOOST_VERSION packs three numbers
  // into one: 108300 splits into 1, 83 and 0, written "1.83.0".
  registry.gaugeReading(
      "plinqo_build_info",
      "Always 1; the labels tell the versions of the program and its libraries.",
      {{"version", std::string(plinqo::kVersion)},
       {"boost_version", fmt::format("{}.{}.{}", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000,
                                     BOOST_VERSION % 100)},
       {"curl_version", std::string(sdk::httpLibraryVersion())}},
      [] { return 1.0; });
}

// ---- Probes -------------------------------------------------------------------------------

web::OperationsAnswer liveness(const web::App& app, std::chrono::milliseconds limit) {
  // A result that holds something is a failure, and its text goes into the answer. An empty result
  // means that the check passed.
  if (web::Result failure = app.checkServing(limit)) {
    return {503, "text/plain; charset=utf-8", fmt::format("not serving: {}\n", failure->text())};
  }
  return {200, "text/plain; charset=utf-8", "ok\n"};
}

// The checks run in order and the first that fails gives the answer, so a site with several
// troubles reports only one. Unlike liveness, this also turns 503 while pages wait for room, a
// state that can pass by itself.
web::OperationsAnswer readiness(const web::App& app) {
  if (!app.serving()) return {503, "text/plain; charset=utf-8", "not ready: not serving\n"};
  if (const std::string failure = app.acceptFailure(); !failure.empty()) {
    return {503, "text/plain; charset=utf-8",
            fmt::format("not ready: new connections wait: {}\n", failure)};
  }
  // One copy of the state serves both the test and the message, so the number shown is the one
  // that was tested.
  const web::AnswerBudget::State budget = app.answerBudget().state();
  if (budget.waiting > 0) {
    return {
        503, "text/plain; charset=utf-8",
        fmt::format("not ready: {} pages wait for room in the answer budget\n", budget.waiting)};
  }
  return {200, "text/plain; charset=utf-8", "ready\n"};
}

// The handlers keep references to the registry and the app, so both must outlive the returned map.
// Each answer is made afresh when its route is called.
std::map<std::string, web::OperationsRoute, std::less<>> operationsRoutes(
    const metrics::Registry& registry, const web::App& app) {
  // Static, so the lambda below can use it without a capture and after this function has returned.
  static constexpr std::chrono::milliseconds kLivenessLimit{1000};
  return {
      {"/metrics",
       [&registry] {
         return web::OperationsAnswer{200, std::string(metrics::kExpositionContentType),
                                      registry.exposition()};
       }},
      {"/healthz", [&app] { return liveness(app, kLivenessLimit); }},
      {"/readyz", [&app] { return readiness(app); }},
  };
}

}  // namespace server
