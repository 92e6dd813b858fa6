#include "sdk/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "sdk/curl_transfer.hpp"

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
struct HttpClient::Pool {
  struct Idle {
    EasyHandle handle;
    Clock::time_point since;
  };

  curl::Global global;  // first member: outlives every handle below
  // Without this libcurl adds "Accept: */*"; the program sends no header of its own.
  HeaderList headers{curl_slist_append(nullptr, "Accept:")};
  std::mutex mutex;
  std::vector<Idle> idle;

  EasyHandle take(std::chrono::seconds idleLimit) {
    std::vector<Idle> expired;  // closed outside the lock
    EasyHandle handle;
    {
      std::scoped_lock lock(mutex);
      const auto now = Clock::now();
      std::erase_if(idle, [&](Idle& entry) {
        if (now - entry.since < idleLimit) return false;
        expired.push_back(std::move(entry));
        return true;
      });
      if (!idle.empty()) {
        handle = std::move(idle.back().handle);
        idle.pop_back();
      }
    }
    if (!handle) handle.reset(curl_easy_init());
    return handle;
  }

  void giveBack(EasyHandle handle) {
    std::scoped_lock lock(mutex);
    idle.push_back({std::move(handle), Clock::now()});
  }
};

HttpClient::HttpClient(HttpSettings settings, HttpLimits limits)
    : settings_(std::move(settings)), limits_(limits), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

HttpClient& HttpClient::shared() {
  static HttpClient client;
  return client;
}

std::pair<HttpReply, Err> HttpClient::get(const std::string& url, RequestOptions options) {
  if (Err malformed = curl::checkUrlSyntax(url)) return {{}, std::move(malformed)};

  EasyHandle handle = pool_->take(limits_.idleConnection);
  if (!handle) return {{}, curl::requestError("Get", url, "out of memory")};
  CURL* curl = handle.get();
  // Options left behind by the handle's previous request are cleared; its connections stay.
  curl_easy_reset(curl);

  curl::Transfer transfer{limits_, curl};
  curl::configureGet(curl, url, settings_, limits_, pool_->headers.get(), transfer);
  if (options.freshConnection) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);

  const CURLcode code = curl_easy_perform(curl);
  HttpReply reply;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // Pointers into `transfer` must not outlive this call.
  curl_easy_reset(curl);
  pool_->giveBack(std::move(handle));

  if (code != CURLE_OK)
    return {{}, curl::requestError("Get", url, curl::failureCause(code, transfer))};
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
