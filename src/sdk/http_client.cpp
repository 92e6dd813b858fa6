#include "sdk/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

namespace sdk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "plinqo-demo/1.0";
// libcurl counts the redirects it follows: nine are allowed, the tenth fails the request.
constexpr long kMaxRedirectsFollowed = 9;

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// libcurl keeps a reference count: every client holds one for its lifetime.
class CurlGlobal {
 public:
  CurlGlobal() : initialised_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlGlobal() {
    if (initialised_) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;

 private:
  bool initialised_;
};

std::string firstSetVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string describeLimit(std::chrono::milliseconds limit) {
  return fmt::format("{} ms", limit.count());
}

// One request's state, shared with libcurl's callbacks.
struct Transfer {
  Transfer(const HttpLimits& transferLimits, CURL* curl) : limits(transferLimits), handle(curl) {}

  const HttpLimits& limits;
  CURL* handle;
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> tlsStarted;
  std::optional<Clock::time_point> requestSent;
  std::string body;
  std::string abortCause;  // why a callback stopped the transfer
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

extern "C" size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (length > transfer.limits.maxBodyBytes - transfer.body.size()) {
    transfer.abortCause =
        fmt::format("reply body larger than {} bytes", transfer.limits.maxBodyBytes);
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    transfer.body.append(data, length);
  } catch (const std::bad_alloc&) {
    transfer.abortCause = "out of memory";
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Called when a new connection starts its TLS hand-shake (the TCP connection, or the proxy
// tunnel, is up by then).
extern "C" CURLcode onTlsStart(CURL*, void*, void* user) {
  static_cast<Transfer*>(user)->tlsStarted = Clock::now();
  return CURLE_OK;
}

// libcurl calls this often while data flows and a few times a second while it waits.
extern "C" int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (!transfer.requestSent) {
    curl_off_t pretransferMicros = 0;
    long requestBytes = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransferMicros);
    curl_easy_getinfo(transfer.handle, CURLINFO_REQUEST_SIZE, &requestBytes);
    if (pretransferMicros > 0 || requestBytes > 0) {
      transfer.requestSent = transfer.started + std::chrono::microseconds(pretransferMicros);
    }
  }
  if (transfer.requestSent) {
    if (now - *transfer.requestSent >= transfer.limits.reply) {
      transfer.abortCause =
          fmt::format("no complete reply within {}", describeLimit(transfer.limits.reply));
      return 1;
    }
  } else if (transfer.tlsStarted && now - *transfer.tlsStarted >= transfer.limits.tlsHandshake) {
    transfer.abortCause = "TLS handshake timeout";
    return 1;
  }
  return 0;
}

bool isHttps(std::string_view url) {
  constexpr std::string_view scheme = "https:";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return false;
  }
  return true;
}

// The one place where a failed request becomes an error text.
Error requestError(std::string_view operation, std::string_view url, std::string_view cause) {
  return Error{fmt::format("{} \"{}\": {}", operation, maskSecrets(url), cause)};
}

}  // namespace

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

// Easy handles waiting for their next request, most recently used last: taking from the back
// keeps the number of handles (and so of connections) at the number of concurrent requests.
// A sweeper closes handles that have been idle for the limit, so connections do not stay open
// for ever after a burst, and at most `maxIdleHandles` are kept at all.
struct HttpClient::Pool {
  struct Idle {
    EasyHandle handle;
    Clock::time_point since;
  };

  explicit Pool(const HttpLimits& limits)
      : idleLimit(limits.idleConnection),
        maxIdle(limits.maxIdleHandles),
        inFlight(static_cast<std::ptrdiff_t>(limits.maxInFlight)),
        sweeper([this] { sweep(); }) {}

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
    if (!handle) handle.reset(curl_easy_init());
    return handle;
  }

  void giveBack(EasyHandle handle) {
    std::vector<Idle> surplus;  // closed outside the lock
    {
      std::scoped_lock lock(mutex);
      idle.push_back({std::move(handle), Clock::now()});
      if (idle.size() > maxIdle) {
        const auto excess = static_cast<std::ptrdiff_t>(idle.size() - maxIdle);
        surplus.assign(std::make_move_iterator(idle.begin()),
                       std::make_move_iterator(idle.begin() + excess));
        idle.erase(idle.begin(), idle.begin() + excess);
      }
    }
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
      const auto due = idle.front().since + idleLimit;
      if (Clock::now() < due) {
        changed.wait_until(lock, due);
        continue;
      }
      std::vector<Idle> expired;
      const auto now = Clock::now();
      auto firstKept = std::find_if(idle.begin(), idle.end(), [&](const Idle& entry) {
        return now - entry.since < idleLimit;
      });
      expired.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(firstKept));
      idle.erase(idle.begin(), firstKept);
      lock.unlock();
      expired.clear();
      lock.lock();
    }
  }

  const Clock::duration idleLimit;
  const std::size_t maxIdle;
  CurlGlobal global;  // outlives every handle below
  // Without this libcurl adds "Accept: */*"; the program sends no header of its own.
  HeaderList headers{curl_slist_append(nullptr, "Accept:")};
  std::counting_semaphore<> inFlight;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Idle> idle;
  bool stopping = false;
  std::thread sweeper;  // last: starts once everything above exists
};

// A place among the requests under way, given back when the request is done.
class InFlightSlot {
 public:
  explicit InFlightSlot(std::counting_semaphore<>& slots) : slots_(slots) {}
  ~InFlightSlot() { slots_.release(); }
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;

 private:
  std::counting_semaphore<>& slots_;
};

HttpClient::HttpClient(HttpSettings settings, HttpLimits limits)
    : settings_(std::move(settings)), limits_(limits), pool_(std::make_unique<Pool>(limits_)) {}

HttpClient::~HttpClient() = default;

HttpClient& HttpClient::shared() {
  static HttpClient client;
  return client;
}

std::pair<HttpReply, Err> HttpClient::get(const std::string& url, RequestOptions options) {
  {
    UrlHandle parsed(curl_url());
    if (!parsed) return {{}, requestError("Get", url, "out of memory")};
    // Syntax only: an unsupported scheme is refused when the request is made.
    const CURLUcode parseCode =
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (parseCode != CURLUE_OK)
      return {{}, requestError("parse", url, curl_url_strerror(parseCode))};
  }

  if (!pool_->inFlight.try_acquire_for(limits_.inFlightWait)) {
    return {{},
            requestError("Get", url,
                         fmt::format("more than {} requests under way for {}", limits_.maxInFlight,
                                     describeLimit(limits_.inFlightWait)))};
  }
  const InFlightSlot slot(pool_->inFlight);

  EasyHandle handle = pool_->take();
  if (!handle) return {{}, requestError("Get", url, "out of memory")};
  CURL* curl = handle.get();
  // Options left behind by the handle's previous request are cleared; its connections stay.
  curl_easy_reset(curl);

  Transfer transfer{limits_, curl};
  const std::string& proxy = isHttps(url) ? settings_.httpsProxy : settings_.httpProxy;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirectsFollowed);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(limits_.idleConnection.count()));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, pool_->headers.get());
  // Set even when empty, so that libcurl does not consult the environment on its own.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, settings_.noProxy.c_str());
  if (!settings_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.caFile.c_str());
  if (!settings_.caDir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, settings_.caDir.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onTlsStart);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (options.freshConnection) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);

  const CURLcode code = curl_easy_perform(curl);
  HttpReply reply;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // Pointers into `transfer` must not outlive this call.
  curl_easy_reset(curl);
  pool_->giveBack(std::move(handle));

  if (code != CURLE_OK) {
    std::string cause;
    if (!transfer.abortCause.empty()) {
      cause = transfer.abortCause;
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
      cause = fmt::format("stopped after {} redirects", kMaxRedirectsFollowed + 1);
    } else if (transfer.errorBuffer[0] != '\0') {
      cause = transfer.errorBuffer;
    } else {
      cause = curl_easy_strerror(code);
    }
    return {{}, requestError("Get", url, cause)};
  }
  reply.body = std::move(transfer.body);
  return {std::move(reply), std::nullopt};
}

std::string maskSecrets(std::string_view url) {
  constexpr std::string_view secretNames[] = {"passwd", "token"};
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);

  // Every parameter after the first '?' is looked at, whatever the separator before it, so
  // an odd Host (one with its own '?' or '#') cannot hide a secret from the mask.
  std::string masked(url.substr(0, query));
  size_t start = query;
  while (start != std::string_view::npos) {
    masked.push_back(url[start]);
    const size_t end = url.find_first_of("?&#", start + 1);
    const std::string_view parameter = url.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    const size_t equals = parameter.find('=');
    const std::string_view name = parameter.substr(0, equals);
    const bool secret =
        equals != std::string_view::npos && (name == secretNames[0] || name == secretNames[1]);
    if (secret) {
      masked.append(name).append("=").append(kSecretMask);
    } else {
      masked.append(parameter);
    }
    start = end;
  }
  return masked;
}

}  // namespace sdk
