/*
 * Runs blocking GET requests over libcurl on handles shared between threads. A request first
 * passes a syntax check, then waits for a place among those under way, borrows a handle, performs,
 * and puts the handle back before its result is worded. Handles wait in a list that the requesting
 * threads and one background thread share under a mutex; that thread closes the ones left unused
 * too long. Failures after the syntax check become texts through one function that masks secrets,
 * so a new failure path should go through it too.
 */
#include "sdk/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/curl_transfer.hpp"
#include "sdk/request_places.hpp"

namespace sdk {
namespace {

using curl::Clock;
using curl::EasyHandle;
using curl::HeaderList;

std::string firstSetVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The kind must be set explicitly, since a default reply says ok; status stays 0 and the body
// empty.
HttpReply failedReply(CallOutcome kind) {
  HttpReply reply;
  reply.transport = kind;
  return reply;
}

}  // namespace

// The mere presence of REQUEST_METHOD marks a CGI environment, even with an empty value.
HttpSettings HttpSettings::fromEnvironment() {
  HttpSettings settings;
  // Upper-case HTTP_PROXY may come from a request header in a CGI environment (httpoxy).
  const bool cgi = std::getenv("REQUEST_METHOD") != nullptr;
  settings.httpProxy =
      cgi ? firstSetVariable({"http_proxy"}) : firstSetVariable({"http_proxy", "HTTP_PROXY"});
  settings.httpsProxy = firstSetVariable({"https_proxy", "HTTPS_PROXY"});
  settings.noProxy = firstSetVariable({"no_proxy", "NO_PROXY"});
  settings.caFile = firstSetVariable({"SSL_CERT_FILE"});
  settings.caDir = firstSetVariable({"SSL_CERT_DIR"});
  return settings;
}

Secrets HttpSettings::proxyCredentials() const {
  Secrets secrets;
  for (const std::string_view proxy : {std::string_view(httpProxy), std::string_view(httpsProxy)}) {
    if (const auto info = userInfoOf(proxy)) {
      secrets.add(info->user);
      if (info->password) secrets.add(*info->password);
    }
  }
  return secrets;
}

std::string_view proxyFor(std::string_view url, const HttpSettings& settings) {
  constexpr std::string_view scheme = "https:";
  const bool https = equalsIgnoringCase(url.substr(0, scheme.size()), scheme);
  return https ? settings.httpsProxy : settings.httpProxy;
}

// Easy handles waiting for their next request, most recently used last: taking from the back
// keeps the number of handles (and so of connections) at the number of concurrent requests.
// A sweeper closes handles that have been idle for the limit, so connections do not stay open
// for ever after a burst, and at most `maxIdleHandles` are kept at all.
struct CurlHttpClient::Pool {
  struct Idle {
    EasyHandle handle;
    Clock::time_point since;
  };

  explicit Pool(const HttpLimits& limits)
      : idleLimit(limits.idleConnection),
        maxIdle(limits.maxIdleHandles),
        inFlight(limits.maxInFlight),
        sweeper([this] { sweep(); }) {}

  // The flag is set under the mutex so that the sweeper cannot miss it between testing it and
  // starting to wait. Joining here keeps the members alive until the thread has ended.
  ~Pool() {
    {
      std::scoped_lock lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    sweeper.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  EasyHandle take() {
    EasyHandle handle;
    {
      std::scoped_lock lock(mutex);
      if (!idle.empty()) {
        handle = std::move(idle.back().handle);
        idle.pop_back();
      }
    }
    // Created outside the lock, so other threads need not wait for it. The result is still null
    // when libcurl cannot make a handle; the caller checks.
    if (!handle) handle.reset(curl_easy_init());
    return handle;
  }

  void giveBack(EasyHandle handle) {
    std::vector<Idle> surplus;  // closed outside the lock
    {
      std::scoped_lock lock(mutex);
      // The time is read under the lock, so entries stay sorted by `since`, which the sweeper
      // relies on.
      idle.push_back({std::move(handle), Clock::now()});
      if (idle.size() > maxIdle) {
        // With a limit of 64 and 65 entries the excess is 1, and the front entry, idle longest,
        // goes.
        const auto excess = static_cast<std::ptrdiff_t>(idle.size() - maxIdle);
        surplus.assign(std::make_move_iterator(idle.begin()),
                       std::make_move_iterator(idle.begin() + excess));
        idle.erase(idle.begin(), idle.begin() + excess);
      }
    }
    // Wakes a sweeper that waits without a deadline because the list was empty.
    changed.notify_all();
  }

  // Closes each handle once it has been idle for the limit; the oldest is at the front.
  void sweep() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (idle.empty()) {
        changed.wait(lock);
        continue;
      }
      // Recomputed after every wake-up, because the front entry may have been taken or dropped
      // meanwhile.
      const auto due = idle.front().since + idleLimit;
      if (Clock::now() < due) {
        changed.wait_until(lock, due);
        continue;
      }
      std::vector<Idle> expired;
      const auto now = Clock::now();
      // With a limit of 90 s and entries idle for 95, 90 and 40 s, the first two are expired and
      // the third is the first kept.
      auto firstKept = std::find_if(idle.begin(), idle.end(), [&](const Idle& entry) {
        return now - entry.since < idleLimit;
      });
      expired.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(firstKept));
      idle.erase(idle.begin(), firstKept);
      // Closing connections can take time, so it happens unlocked; the lock is held again before
      // `stopping` is read.
      lock.unlock();
      expired.clear();
      lock.lock();
    }
  }

  const Clock::duration idleLimit;
  const std::size_t maxIdle;
  curl::Global global;  // outlives every handle below
  // Without this libcurl adds "Accept: */*"; the program sends no header of its own.
  HeaderList headers{curl_slist_append(nullptr, "Accept:")};
  RequestPlaces inFlight;
  // Guards `idle` and `stopping`.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Idle> idle;
  bool stopping = false;
  std::thread sweeper;  // last: starts once everything above exists
};

CurlHttpClient::CurlHttpClient(HttpSettings settings, HttpLimits limits)
    : settings_(std::move(settings)),
      limits_(limits),
      proxySecrets_(settings_.proxyCredentials()),
      pool_(std::make_unique<Pool>(limits_)) {}

// Defined here, where Pool is a complete type, as its unique_ptr needs.
CurlHttpClient::~CurlHttpClient() = default;

CurlHttpClient& CurlHttpClient::shared() {
  static CurlHttpClient client;
  return client;
}

std::pair<HttpReply, Err> CurlHttpClient::doGet(const std::string& url, RequestOptions options) {
  Secrets secrets = proxySecrets_;
  if (options.secrets != nullptr) secrets.add(*options.secrets);
  if (Err malformed = curl::checkUrlSyntax(url)) {
    return {failedReply(CallOutcome::other), std::move(malformed)};
  }

  // The deadline is fixed before queuing. The place is held until this function returns, so it
  // also covers giving the handle back.
  const std::optional<RequestPlaces::Place> place = pool_->inFlight.take(
      RequestPlaces::Clock::now() + limits_.inFlightWait, OnBehalfOf::current());
  // With the default limits the cause reads "more than 256 requests under way for 30000 ms".
  if (!place) {
    return {failedReply(CallOutcome::busy),
            requestError("Get", url,
                         fmt::format("more than {} requests under way for {}", limits_.maxInFlight,
                                     curl::describeLimit(limits_.inFlightWait)),
                         secrets)};
  }

  EasyHandle handle = pool_->take();
  if (!handle) {
    return {failedReply(CallOutcome::other), requestError("Get", url, "out of memory", secrets)};
  }
  CURL* curl = handle.get();
  // Options left behind by the handle's previous request are cleared; its connections stay.
  curl_easy_reset(curl);

  curl::Transfer transfer{limits_, curl};
  transfer.refusedPort = ownPort_;
  // Points into this call's own copy of the options, which lives until the transfer is over.
  if (options.onBody) transfer.sink = &options.onBody;
  curl::OptionSetter setup(curl);
  curl::configureGet(setup, url, settings_, limits_, pool_->headers.get(), transfer);
  // Has to follow configureGet, and uses the same setter so that a refusal is caught below.
  if (options.freshConnection) setup.set(CURLOPT_FRESH_CONNECT, 1L);
  if (auto refused = std::move(setup).failure()) {
    curl_easy_reset(curl);
    pool_->giveBack(std::move(handle));
    return {failedReply(CallOutcome::other), requestError("Get", url, *refused, secrets)};
  }

  const CURLcode code = curl_easy_perform(curl);
  HttpReply reply;
  // Read before the reset and the return to the pool, after which another thread may be using the
  // handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // Pointers into `transfer` must not outlive this call.
  curl_easy_reset(curl);
  pool_->giveBack(std::move(handle));

  if (code != CURLE_OK) {
    return {failedReply(curl::failureOutcome(code, transfer)),
            requestError("Get", url, curl::failureCause(code, transfer), secrets)};
  }
  // Empty when a sink took the body.
  reply.body = std::move(transfer.body);
  return {std::move(reply), std::nullopt};
}

// The two groups of figures are read one after the other, so they may differ by requests that
// start or end in between.
HttpClientState CurlHttpClient::state() const {
  const RequestPlaces::Counts places = pool_->inFlight.counts();
  HttpClientState state;
  state.inFlight = places.taken;
  state.waiting = places.waiting;
  state.boundWaits = places.waits;
  state.boundRefusals = places.refusals;
  std::scoped_lock lock(pool_->mutex);
  state.idleHandles = pool_->idle.size();
  return state;
}

std::string_view httpLibraryVersion() {
  return curl_version_info(CURLVERSION_NOW)->version;
}

// The URL and the cause are masked by different means: `secrets` applies to the cause alone.
Error requestError(std::string_view operation, std::string_view url, std::string_view cause,
                   const Secrets& secrets) {
  return Error{fmt::format("{} \"{}\": {}", operation, maskSecrets(url), secrets.masked(cause))};
}

}  // namespace sdk
