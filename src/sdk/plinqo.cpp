#include "sdk/plinqo.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "sdk/http_client.hpp"
#include "sdk/observer.hpp"
#include "sdk/replies.hpp"
#include "sdk/service_urls.hpp"

namespace sdk {

namespace {

std::int64_t unixNow() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One line, handed to standard output in one write() where the kernel takes it whole.
void printLine(std::string line) {
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard output is gone; the request goes ahead all the same
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

Secrets accountSecrets(std::string_view pass, const HttpSettings& settings) {
  Secrets secrets = settings.proxyCredentials();
  secrets.add(pass);
  return secrets;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// Times one request to the service and tells the observer, if any, how it ended.
class ObservedCall {
 public:
  ObservedCall(ServiceObserver* observer, ServiceOperation operation)
      : observer_(observer), operation_(operation), started_(std::chrono::steady_clock::now()) {}

  void ended(CallOutcome outcome) const {
    if (observer_ == nullptr) return;
    observer_->serviceCall(operation_, outcome, std::chrono::steady_clock::now() - started_);
  }
  // A decoded label reply: refused unless rc is "OK".
  void ended(const Err& decodeErr, std::string_view rc) const {
    ended(decodeErr ? CallOutcome::undecodable
                    : (rc == "OK" ? CallOutcome::ok : CallOutcome::refused));
  }

 private:
  ServiceObserver* observer_;
  ServiceOperation operation_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

// ---- Public helpers ----------------------------------------------------------------------

// A copy of text::percentEncoded: the sdk depends on nothing of src/text, so that it lifts out
// alone.
std::string queryEscape(std::string_view value) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(value.size() * 3);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 0x0f]);
    }
  }
  return escaped;
}

// ---- ThirdApp ---------------------------------------------------------------------------

ThirdApp::ThirdApp(std::string host, std::string uid, std::string pass, HttpClient& client,
                   UnixClock clock)
    : Host(std::move(host)),
      Uid(std::move(uid)),
      Pass(std::move(pass)),
      client_(client),
      clock_(std::move(clock)),
      secrets_(accountSecrets(Pass, client.settings())) {}

Secrets ThirdApp::secretsWith(std::string_view token) const {
  Secrets secrets = secrets_;
  secrets.add(token);
  return secrets;
}

std::unique_ptr<ThirdApp> NewThirdApp(std::string host, std::string uid, std::string pass) {
  // Initialises libcurl here, before the server's threads exist.
  HttpClient& client = CurlHttpClient::shared();
  return std::make_unique<ThirdApp>(std::move(host), std::move(uid), std::move(pass), client,
                                    unixNow);
}

std::pair<std::string, Err> ThirdApp::getAccessToken() {
  const std::uint64_t exchangesBefore = exchangesEnded_.load(std::memory_order_relaxed);
  // Held across the exchange: callers arriving meanwhile wait, then find the new token.
  std::scoped_lock lock(tokenMutex_);
  if (observer_ != nullptr && exchangesEnded_.load(std::memory_order_relaxed) != exchangesBefore) {
    observer_->waitedForTokenExchange();
  }
  if (clock_() < Expired_time) return {Token, std::nullopt};
  auto exchanged = exchangeCredentials();
  exchangesEnded_.fetch_add(1, std::memory_order_relaxed);
  return exchanged;
}

// Under tokenMutex_.
std::pair<std::string, Err> ThirdApp::exchangeCredentials() {
  const ObservedCall call(observer_, ServiceOperation::tokenExchange);
  const std::string url = tokenExchangeUrl(Host, Uid, Pass);
  // A service's refusal may repeat what the request carried, the password above all.
  const Secrets secrets = secretsWith(Token);
  auto [reply, requestErr] = client_.get(url, {.secrets = &secrets});
  if (requestErr) {
    call.ended(reply.transport);
    return {{}, std::move(requestErr)};
  }
  auto [grant, decodeErr] = decodeTokenReply(reply.body);
  if (decodeErr) {
    call.ended(grant.refused ? CallOutcome::refused : CallOutcome::undecodable);
    return {{}, Error{secrets.masked(decodeErr->text)}};
  }
  call.ended(CallOutcome::ok);

  // The lifetime counts from the decoded reply, not from the sending of the request.
  Expired_time = saturatingAdd(clock_(), grant.lifetimeSeconds);
  expiryShown_.store(Expired_time, std::memory_order_relaxed);
  Token = std::move(grant.token);
  return {Token, std::nullopt};
}

std::pair<std::string, Err> ThirdApp::NewLabel(std::string_view name, std::int64_t width,
                                               std::int64_t height, std::int64_t dpi,
                                               std::string_view subclass, std::string_view refid) {
  auto [token, tokenErr] = getAccessToken();
  if (tokenErr) return {{}, std::move(tokenErr)};
  const std::string widthText = std::to_string(width);
  const std::string heightText = std::to_string(height);
  const std::string dpiText = std::to_string(dpi);
  const std::string url = buildServiceUrl(Host, "/api/new-label",
                                          {{"token", token},
                                           {"refid", refid},
                                           {"name", name},
                                           {"width", widthText},
                                           {"height", heightText},
                                           {"dpi", dpiText},
                                           {"subclass", subclass}});
  // Printed before sending, so a request that fails leaves its line all the same.
  printLine(maskSecrets(url));

  // The service creates with a GET, so a silent resend could create the label twice.
  const Secrets secrets = secretsWith(token);
  const ObservedCall call(observer_, ServiceOperation::create);
  auto [reply, requestErr] = client_.get(url, {.freshConnection = true, .secrets = &secrets});
  if (requestErr) {
    call.ended(reply.transport);
    return {{}, std::move(requestErr)};
  }
  auto [decoded, decodeErr] = decodeNewLabelReply(reply.body);
  call.ended(decodeErr, decoded.Rc);
  if (decodeErr) return {{}, Error{secrets.masked(decodeErr->text)}};
  if (decoded.Rc != "OK") return {{}, Error{secrets.masked(decoded.Errmsg)}};
  return {std::move(decoded.Id), std::nullopt};
}

Err ThirdApp::DelLabel(std::string_view id) {
  auto [token, tokenErr] = getAccessToken();
  if (tokenErr) return tokenErr;
  const std::string url = buildServiceUrl(Host, "/api/del-label", {{"token", token}, {"id", id}});
  const Secrets secrets = secretsWith(token);
  const ObservedCall call(observer_, ServiceOperation::remove);
  auto [reply, requestErr] = client_.get(url, {.secrets = &secrets});
  if (requestErr) {
    call.ended(reply.transport);
    return requestErr;
  }
  auto [decoded, decodeErr] = decodeDelLabelReply(reply.body);
  call.ended(decodeErr, decoded.Rc);
  if (decodeErr) return Error{secrets.masked(decodeErr->text)};
  if (decoded.Rc != "OK") return Error{secrets.masked(decoded.Errmsg)};
  return std::nullopt;
}

std::pair<std::optional<std::vector<TpInfo>>, Err> ThirdApp::GetList(std::string_view subclass) {
  auto [token, tokenErr] = getAccessToken();
  if (tokenErr) return {std::nullopt, std::move(tokenErr)};
  const std::string url = labelListUrl(Host, token, subclass);
  // Decoded as it arrives: a long list is never held as body and labels at once.
  LabelListDecoder decoder;
  const Secrets secrets = secretsWith(token);
  const ObservedCall call(observer_, ServiceOperation::list);
  auto [reply, requestErr] = client_.get(
      url,
      {.onBody = [&decoder](std::string_view part,
                            std::size_t announcedLength) { decoder.write(part, announcedLength); },
       .secrets = &secrets});
  if (requestErr) {
    call.ended(reply.transport);
    return {std::nullopt, std::move(requestErr)};
  }
  auto [decoded, decodeErr] = decoder.finish();
  call.ended(decodeErr, decoded.Rc);
  if (decodeErr) return {std::nullopt, Error{secrets.masked(decodeErr->text)}};
  if (decoded.Rc != "OK") return {std::nullopt, Error{secrets.masked(decoded.Errmsg)}};
  return {std::move(decoded.Data), std::nullopt};
}

std::pair<std::string, Err> ThirdApp::GetEditUrl(std::string_view subclass, std::string_view tpid) {
  auto [token, tokenErr] = getAccessToken();
  if (tokenErr) return {{}, std::move(tokenErr)};
  // Handed to the browser: the editor needs the token in clear.
  return {editorUrl(Host, subclass, tpid, token), std::nullopt};
}

}  // namespace sdk
