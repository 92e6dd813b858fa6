#include "doctor/checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "doctor/addresses.hpp"
#include "doctor/clock.hpp"
#include "doctor/framing.hpp"
#include "doctor/resolver.hpp"
#include "sdk/plinqo.hpp"
#include "sdk/probe.hpp"
#include "sdk/replies.hpp"
#include "sdk/secrets.hpp"
#include "sdk/service_urls.hpp"
#include "server/listed_subclass.hpp"
#include "text/json_string.hpp"

namespace doctor {
namespace {

namespace json = boost::json;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kCertificateWarningDays = 14;
constexpr std::int64_t kShortTokenLifetimeSeconds = 60;

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string describeLimit(milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::string describeDuration(std::chrono::microseconds duration) {
  return fmt::format("{:.1f} ms", static_cast<double>(duration.count()) / 1000.0);
}

std::string describeDate(std::int64_t unixSeconds) {
  const std::time_t when = static_cast<std::time_t>(unixSeconds);
  std::tm fields{};
  gmtime_r(&when, &fields);
  return fmt::format("{:04}-{:02}-{:02}", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
}

std::string quoted(std::string_view text) {
  return fmt::format("\"{}\"", text);
}

// A refusal in a reply: rc present and other than "OK", with errmsg when the service sent one.
struct Refusal {
  std::string rc;
  std::optional<std::string> message;
};

std::optional<Refusal> refusalIn(std::string_view body) {
  boost::system::error_code ec;
  const json::value value = json::parse(body, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const json::object& reply = value.get_object();
  const json::value* rc = reply.if_contains("rc");
  if (rc == nullptr || !rc->is_string() || rc->get_string() == "OK") return std::nullopt;
  Refusal refusal{std::string(rc->get_string()), std::nullopt};
  if (const json::value* message = reply.if_contains("errmsg");
      message != nullptr && message->is_string() && !message->get_string().empty()) {
    refusal.message = std::string(message->get_string());
  }
  return refusal;
}

// `siteShows`: the error text the site's error page would show instead of a message.
std::string describeRefusal(std::string_view what, const Refusal& refusal, long status,
                            std::string_view siteShows) {
  if (refusal.message) {
    return fmt::format("the service refused {}: {}", what, quoted(*refusal.message));
  }
  return fmt::format(
      "the service refused {} without a message (rc {}, HTTP {}), so the site's "
      "error page would show {}",
      what, quoted(refusal.rc), status, siteShows.empty() ? "no reason" : quoted(siteShows));
}

// A text that comes from elsewhere, with nothing in it that could drive the terminal.
std::string inert(std::string_view text) {
  std::string out;
  text::appendInertValue(out, text);
  return out;
}

// What the run must not show: the password, the base URL's and the proxies' credentials; the
// token joins once there is one.
sdk::Secrets inputSecrets(const DoctorInput& input) {
  sdk::Secrets secrets = input.http.proxyCredentials();
  secrets.add(input.pass);
  secrets.add(credentialsSecret(input.host));
  return secrets;
}

class Run {
 public:
  Run(const DoctorInput& input, const StepLimits& limits)
      : input_(input),
        limits_(limits),
        deadline_(SteadyClock::now() + limits.run),
        secrets_(inputSecrets(input)) {}

  Report report() {
    report_.service = withoutCredentials(input_.host);
    report_.siteOrigin = input_.siteOrigin.text();
    // Every check has its line, run or skipped, so the output always reads the same way.
    const bool usable = checkSettings();
    const bool resolved = usable ? checkResolution() : skipped("resolve");
    const bool connected = resolved ? checkConnection() : skipped("connect");
    // The clock is judged from whichever answer first carries a Date, so its line is filled
    // in after the others have run.
    const std::size_t clockLine = report_.findings.size();
    if (connected) {
      checkToken();
    } else {
      skip("clock", "token");
    }
    if (!token_.empty()) {
      checkList();
    } else {
      skip("list");
    }
    if (connected) {
      checkEditor();
      checkThumbnails();
      checkClock();
      std::rotate(report_.findings.begin() + static_cast<std::ptrdiff_t>(clockLine),
                  report_.findings.end() - 1, report_.findings.end());
    } else {
      skip("editor", "thumbnails");
    }
    return std::move(report_);
  }

 private:
  // ---- plumbing ----

  // A value from the service, a library or the system, as a finding may show it: secrets
  // masked, controls quoted. Only values go through here, never the doctor's own sentences, in
  // which a short password would otherwise mask letters of words.
  std::string outside(std::string_view value) const { return inert(secrets_.masked(value)); }
  std::vector<std::string> outside(const std::vector<std::string>& values) const {
    std::vector<std::string> shown;
    for (const std::string& value : values) shown.push_back(outside(value));
    return shown;
  }

  void add(std::string check, Mark mark, std::string found, std::string fix = {},
           json::object details = {}) {
    report_.findings.push_back(
        {std::move(check), mark, std::move(found), std::move(fix), std::move(details)});
  }

  template <typename... Names>
  void skip(const Names&... names) {
    (add(names, Mark::skip, fmt::format("not checked: {}", whySkipped())), ...);
  }

  std::string whySkipped() const {
    if (outOfTime())
      return fmt::format("the run's limit of {} is over", describeLimit(limits_.run));
    if (!blocker_.empty()) return blocker_;
    return "an earlier check failed";
  }

  bool outOfTime() const { return SteadyClock::now() >= deadline_; }

  milliseconds capped(milliseconds step) const {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - SteadyClock::now());
    return std::clamp(left, milliseconds(1), step);
  }

  sdk::HttpLimits httpLimits() const {
    sdk::HttpLimits limits;
    limits.connect = capped(limits_.connect);
    limits.tlsHandshake = capped(limits_.tlsHandshake);
    limits.reply = capped(limits_.reply);
    return limits;
  }

  std::string settingName() const { return input_.onPremises ? "-ip" : "PLINQO_PUBLIC_HOST"; }

  std::string trustStore() const {
    if (!input_.http.caFile.empty()) return fmt::format("SSL_CERT_FILE ({})", input_.http.caFile);
    if (!input_.http.caDir.empty()) return fmt::format("SSL_CERT_DIR ({})", input_.http.caDir);
    return "the system's trusted roots";
  }

  std::string hostAndPort() const {
    return fmt::format("{} port {}", service_.host, service_.port);
  }

  sdk::ProbeResult probe(const std::string& url, sdk::ProbeOptions options = {}) {
    lastLimits_ = httpLimits();
    options.secrets = &secrets_;
    const double sent = unixNow();
    sdk::ProbeResult result = sdk::probeGet(url, input_.http, lastLimits_, options);
    if (!serviceDate_) {
      if (auto date = result.header("Date")) {
        // The Date header is written between the request going out (once connected) and the
        // answer coming in.
        const auto connected = std::max(result.connectTime, result.tlsTime);
        serviceDate_ = {std::move(*date), sent + static_cast<double>(connected.count()) / 1e6,
                        unixNow()};
      }
    }
    return result;
  }

  // A failed request in the doctor's words: what happened and how to fix it.
  std::pair<std::string, std::string> explain(const sdk::ProbeResult& result,
                                              std::string_view what) {
    // Worded by the sdk, which masks the secrets in the URL and in libcurl's cause.
    const std::string error = result.error ? inert(result.error->text) : "";
    switch (result.failure) {
      case sdk::ProbeFailure::badUrl:
        return {fmt::format("{} could not be sent: {}", what, error),
                fmt::format("correct the base URL ({}).", settingName())};
      case sdk::ProbeFailure::resolve:
        return {fmt::format("{} does not resolve: {}", service_.host, error),
                fmt::format("check the host name in {} and this machine's DNS settings.",
                            settingName())};
      case sdk::ProbeFailure::proxy:
        return {fmt::format("the proxy {} failed: {}", withoutCredentials(proxy_), error),
                "check the proxy variables (https_proxy, http_proxy, NO_PROXY) and the proxy "
                "itself."};
      case sdk::ProbeFailure::connect:
      case sdk::ProbeFailure::connectTimeout:
        if (!proxy_.empty()) {
          return {
              fmt::format("no connection to the proxy {}: {}", withoutCredentials(proxy_), error),
              "check the proxy variables (https_proxy, http_proxy) and the proxy itself, or "
              "add the service's host to NO_PROXY if it is to be reached directly."};
        }
        if (result.failure == sdk::ProbeFailure::connectTimeout) {
          return {fmt::format("no TCP connection to {} within {}", hostAndPort(),
                              describeLimit(lastLimits_.connect)),
                  "check that the service's machine is up and that no firewall silently drops "
                  "the connection."};
        }
        if (result.osErrno == ECONNREFUSED) {
          return {
              fmt::format("connection refused: nothing listens on {} ({})", hostAndPort(), error),
              fmt::format("start the service, or correct the address and port in {}.",
                          settingName())};
        }
        return {fmt::format("no connection to {}: {}", hostAndPort(), error),
                fmt::format("check that the service's machine is up and reachable from here "
                            "(routes, firewalls), and the address in {}.",
                            settingName())};
      case sdk::ProbeFailure::tlsHandshake:
        return {fmt::format("the TLS handshake with {} failed: {}", hostAndPort(), error),
                fmt::format("check that the service speaks HTTPS on this port; a plain-HTTP "
                            "service needs an http:// base URL in {}.",
                            settingName())};
      case sdk::ProbeFailure::certificate:
        return explainCertificate(result, error);
      case sdk::ProbeFailure::replyTimeout:
        return {fmt::format("{} got no complete reply within {}, although {} accepted the "
                            "connection: the service does not answer",
                            what, describeLimit(lastLimits_.reply), hostAndPort()),
                "check that the service runs normally (its log, its load) and that no proxy or "
                "firewall in between holds the request."};
      case sdk::ProbeFailure::noReply:
        return {fmt::format("{}: the service closed the connection without an answer ({})", what,
                            error),
                "check the service's log; a server on this port that does not speak HTTP, or a "
                "proxy in between, can also do this."};
      case sdk::ProbeFailure::cutOff:
        return {fmt::format("{}: the reply was cut off before its end ({})", what, error),
                "check the service's log and anything in between (proxy, load balancer) that "
                "closes connections early."};
      case sdk::ProbeFailure::tooLarge:
        return {fmt::format("{}: {}; the site refuses a reply over {} MiB (after gzip is "
                            "undone) the same way, so its page would show this error",
                            what, error, lastLimits_.maxBodyBytes >> 20),
                fmt::format("check that {} points at the label service itself and that no proxy "
                            "in between answers instead; if the reply really is the service's, "
                            "the account holds more labels than one reply can carry: delete "
                            "labels the demo does not need.",
                            settingName())};
      case sdk::ProbeFailure::none:
      case sdk::ProbeFailure::other:
        break;
    }
    return {fmt::format("{} failed: {}", what, error),
            "check the service and the network between this machine and it."};
  }

  std::pair<std::string, std::string> explainCertificate(const sdk::ProbeResult& result,
                                                         const std::string& error) {
    const std::vector<sdk::CertificateInfo> chain =
        sdk::inspectCertificates(input_.host, input_.http, httpLimits());
    const sdk::CertificateInfo* leaf = chain.empty() ? nullptr : &chain.front();
    const std::string names = leaf == nullptr                  ? ""
                              : leaf->alternativeNames.empty() ? outside(leaf->subject)
                                                               : outside(leaf->alternativeNames);
    switch (result.certificateProblem) {
      case sdk::CertificateProblem::untrusted:
        return {fmt::format("the service's certificate{} is not trusted by {} ({})",
                            leaf ? fmt::format(" (issued by {})", outside(leaf->issuer)) : "",
                            trustStore(), error),
                "add the certificate of the authority that issued it to the trust store, or "
                "point SSL_CERT_FILE at a bundle that holds it."};
      case sdk::CertificateProblem::expired: {
        std::string when;
        if (leaf && leaf->notAfter) {
          const auto daysAgo = static_cast<std::int64_t>(
              (unixNow() - static_cast<double>(*leaf->notAfter)) / kSecondsPerDay);
          when = fmt::format(" on {} ({} days ago)", describeDate(*leaf->notAfter), daysAgo);
        }
        return {fmt::format("the service's certificate expired{} ({})", when, error),
                "renew the service's certificate, and check that this machine's clock is "
                "right."};
      }
      case sdk::CertificateProblem::notYetValid:
        return {fmt::format("the service's certificate is not valid yet ({})", error),
                "check this machine's clock, and the certificate's dates."};
      case sdk::CertificateProblem::wrongName:
        return {fmt::format("the service's certificate is for another name{}, not {} ({})",
                            names.empty() ? "" : fmt::format(" ({})", names), service_.host, error),
                fmt::format("use a host name that the certificate names in {}, or give the "
                            "service a certificate for {}.",
                            settingName(), service_.host)};
      case sdk::CertificateProblem::none:
      case sdk::CertificateProblem::other:
        break;
    }
    return {fmt::format("the service's certificate was not accepted: {}", error),
            "check SSL_CERT_FILE / SSL_CERT_DIR and the service's certificate."};
  }

  // ---- 1. settings ----

  bool checkSettings() {
    if (input_.host.empty()) {
      add("settings", Mark::fail, "PLINQO_PUBLIC_HOST is not set, and no -ip was given",
          "set PLINQO_PUBLIC_HOST to the public service's base URL (https://host, no trailing "
          "slash), or give the on-premises server's address with -ip.");
      blocker_ = "there is no base URL";
      return false;
    }
    const std::string shown = withoutCredentials(input_.host);
    BaseUrlCheck form = checkBaseUrl(input_.host);
    std::vector<std::string> problems = std::move(form.problems);
    std::vector<std::string> fixes;
    if (!problems.empty()) {
      fixes.push_back(input_.onPremises
                          ? "give -ip the server's address alone (an IPv6 address in square "
                            "brackets)"
                          : "set PLINQO_PUBLIC_HOST to the service's base URL, https://host or "
                            "https://host:port, with no path and no trailing slash");
    }
    std::vector<std::string> warnings;
    std::string account;
    if (input_.onPremises) {
      account = "on-premises PlinqoCenter from -ip, which takes no user ID or password";
    } else {
      // Empty credentials are a valid setting (a service that needs none, like the emulator of
      // the deployment kit); whether the service accepts them is the token check's to say.
      account =
          fmt::format("public service from PLINQO_PUBLIC_HOST; user ID {}, password {}",
                      input_.uid.empty() ? "empty" : "set", input_.pass.empty() ? "empty" : "set");
      if (form.origin && form.origin->scheme == "http" &&
          scopeOf(form.origin->host) != AddressScope::loopback) {
        warnings.push_back(
            "the password travels unencrypted over http to a host outside this machine");
      }
    }
    json::object details{{"baseUrl", shown}, {"onPremises", input_.onPremises}};
    std::string found = fmt::format("base URL {} ({})", shown, account);
    // A wrong setting stops the run: what follows would only repeat it in other words.
    if (!problems.empty() || !form.origin) {
      add("settings", Mark::fail, fmt::format("{}: {}", found, fmt::join(problems, "; ")),
          fmt::format("{}.", fmt::join(fixes, "; ")), std::move(details));
      blocker_ = "the settings check failed";
      return false;
    }
    if (!warnings.empty()) {
      add("settings", Mark::warn, fmt::format("{}: {}", found, fmt::join(warnings, "; ")),
          "use the service's https:// address.", std::move(details));
    } else {
      add("settings", Mark::pass, std::move(found), {}, std::move(details));
    }
    service_ = *form.origin;
    return true;
  }

  // ---- 2. name resolution and proxy ----

  bool checkResolution() {
    proxy_ = std::string(sdk::proxyFor(input_.host, input_.http));
    const bool direct = proxy_.empty() || noProxyCovers(input_.http.noProxy, service_.host);
    const std::string proxyText =
        direct ? (proxy_.empty() ? "no proxy" : "no proxy (NO_PROXY covers this host)")
               : fmt::format("through the proxy {}", withoutCredentials(proxy_));
    if (direct) proxy_.clear();

    json::object details;
    details["proxy"] =
        proxy_.empty() ? json::value(nullptr) : json::value(withoutCredentials(proxy_));
    if (isIpAddress(service_.host)) {
      addresses_ = {service_.host};
    } else {
      const milliseconds limit = capped(limits_.resolve);
      const Resolution resolution = resolveHost(service_.host, limit);
      if (resolution.addresses.empty()) {
        const std::string why =
            resolution.timedOut
                ? fmt::format("the resolver gave no answer within {}", describeLimit(limit))
                : outside(resolution.error);
        if (!proxy_.empty()) {
          add("resolve", Mark::warn,
              fmt::format("{} does not resolve here ({}), {}", service_.host, why, proxyText),
              "nothing to do if the proxy resolves it; otherwise check the host name.",
              std::move(details));
          return true;
        }
        add("resolve", Mark::fail, fmt::format("{} does not resolve: {}", service_.host, why),
            fmt::format("check the host name in {} and this machine's DNS settings "
                        "(/etc/resolv.conf, /etc/hosts).",
                        settingName()),
            std::move(details));
        blocker_ = "the service's name does not resolve";
        return false;
      }
      addresses_ = resolution.addresses;
    }
    json::array addresses;
    std::vector<std::string> described;
    for (const std::string& address : addresses_) {
      addresses.emplace_back(address);
      described.push_back(fmt::format("{} ({})", address, describeScope(scopeOf(address))));
    }
    details["addresses"] = std::move(addresses);
    const std::string found = addresses_.size() == 1 && addresses_.front() == service_.host
                                  ? fmt::format("{} is an address ({}); {}", service_.host,
                                                describeScope(scopeOf(service_.host)), proxyText)
                                  : fmt::format("{} resolves to {}; {}", service_.host,
                                                fmt::join(described, ", "), proxyText);
    add("resolve", Mark::pass, found, {}, std::move(details));
    return true;
  }

  // ---- 3. connection, TLS, HTTP version ----

  bool checkConnection() {
    if (outOfTime()) return skipped("connect");
    const bool https = service_.scheme == "https";
    sdk::ProbeResult root =
        probe(input_.host + "/", {.followRedirects = false, .certificateInfo = https});
    const double received = unixNow();
    if (root.error) {
      auto [found, fix] = explain(root, "a request to the service");
      add("connect", Mark::fail, std::move(found), std::move(fix));
      blocker_ = "the service cannot be reached";
      return false;
    }
    const std::chrono::microseconds tcp = root.connectTime - root.nameLookupTime;
    json::object details{{"address", root.primaryIp},
                         {"port", root.primaryPort},
                         {"connectMicroseconds", tcp.count()},
                         {"httpVersion", root.httpVersion}};
    std::string found =
        fmt::format("TCP connection to {}{} port {} in {}", proxy_.empty() ? "" : "the proxy at ",
                    root.primaryIp, root.primaryPort, describeDuration(tcp));
    Mark mark = Mark::pass;
    std::string fix;
    if (https) {
      found += fmt::format("; certificate chain verified against {}, and it names {}", trustStore(),
                           service_.host);
      if (!root.certificates.empty() && root.certificates.front().notAfter) {
        const std::int64_t notAfter = *root.certificates.front().notAfter;
        const auto daysLeft = static_cast<std::int64_t>(
            std::floor((static_cast<double>(notAfter) - received) / kSecondsPerDay));
        details["certificateExpires"] = describeDate(notAfter);
        details["certificateDaysLeft"] = daysLeft;
        found += fmt::format("; it expires in {} days ({})", daysLeft, describeDate(notAfter));
        if (daysLeft < kCertificateWarningDays) {
          mark = Mark::warn;
          fix = fmt::format("renew the service's certificate before {}.", describeDate(notAfter));
        }
      }
    }
    found += fmt::format("; {}", root.httpVersion.empty() ? "no HTTP version" : root.httpVersion);
    add("connect", mark, std::move(found), std::move(fix), std::move(details));
    return true;
  }

  bool skipped(const std::string& check) {
    add(check, Mark::skip, fmt::format("not checked: {}", whySkipped()));
    return false;
  }

  // ---- 4. clock ----

  // A token's lifetime is a number of seconds from its issue, so a skew alone breaks nothing
  // the site does; it only misleads whoever compares the two sides' times.
  void checkClock() {
    if (!serviceDate_) {
      add("clock", Mark::skip, "not checked: none of the service's answers carried a Date header");
      return;
    }
    const auto serviceDate = parseHttpDate(serviceDate_->header);
    if (!serviceDate) {
      add("clock", Mark::skip,
          fmt::format("not checked: the service's Date header {} cannot be read",
                      quoted(outside(serviceDate_->header))));
      return;
    }
    const double offset = clockOffset(*serviceDate, serviceDate_->sent, serviceDate_->received);
    json::object details{{"offsetSeconds", std::llround(offset)}};
    if (judgeClockOffset(offset) == ClockJudgement::inStep) {
      add("clock", Mark::pass, fmt::format("{} (within 30 s)", describeClockOffset(offset)), {},
          std::move(details));
      return;
    }
    add("clock", Mark::warn,
        fmt::format("{} (more than 30 s). Tokens are not affected (their lifetime counts from "
                    "their issue), but the times in the site's and the service's logs disagree "
                    "by as much, and a certificate within that distance of its start or end "
                    "date looks not yet valid or expired to one side",
                    describeClockOffset(offset)),
        "set the clock right on the machine that is off and keep it synchronised (NTP, e.g. "
        "timedatectl set-ntp true).",
        std::move(details));
  }

  // ---- 5. token exchange ----

  void checkToken() {
    if (outOfTime()) {
      skipped("token");
      return;
    }
    const sdk::ProbeResult result =
        probe(sdk::tokenExchangeUrl(input_.host, input_.uid, input_.pass));
    if (result.error) {
      auto [found, fix] = explain(result, "the token exchange");
      add("token", Mark::fail, std::move(found), std::move(fix));
      blocker_ = "there is no token";
      return;
    }
    auto [grant, decodeErr] = sdk::decodeTokenReply(result.body);
    if (decodeErr) {
      blocker_ = "there is no token";
      if (const auto refusal = refusalIn(result.body)) {
        std::string fix =
            input_.onPremises
                ? "check that the on-premises server accepts third-party access without a user "
                  "ID and password."
                : "check PLINQO_DEMO_UID and PLINQO_DEMO_PASS: the service does not accept this "
                  "account's user ID and password.";
        if (!refusal->message) fix = "look in the service's log for why it refuses; " + fix;
        add("token", Mark::fail,
            describeRefusal("the token exchange", shownRefusal(*refusal), result.status,
                            outside(decodeErr->text)),
            std::move(fix));
        return;
      }
      add("token", Mark::fail,
          fmt::format("the token exchange's reply (HTTP {}{}) is not the service's JSON: {}",
                      result.status, contentTypeNote(result), outside(decodeErr->text)),
          fmt::format("check that {} points at the label service itself, not at another "
                      "server or an error page in between.",
                      settingName()));
      return;
    }
    token_ = grant.token;
    tokenIssued_ = SteadyClock::now();
    secrets_.add(token_);
    json::object details{{"lifetimeSeconds", grant.lifetimeSeconds}};
    const std::string found = fmt::format("the service issued a token ({}) valid for {} s",
                                          sdk::kSecretMask, grant.lifetimeSeconds);
    if (grant.lifetimeSeconds < kShortTokenLifetimeSeconds) {
      add("token", Mark::warn, fmt::format("{}, under a minute", found),
          "raise the token lifetime in the service's settings: with under a minute, the site "
          "has to exchange the credentials again for nearly every page.",
          std::move(details));
      return;
    }
    add("token", Mark::pass, found, {}, std::move(details));
  }

  std::string contentTypeNote(const sdk::ProbeResult& result) const {
    const auto type = result.header("Content-Type");
    return type ? fmt::format(", {}", outside(*type)) : "";
  }

  Refusal shownRefusal(const Refusal& refusal) const {
    return {outside(refusal.rc),
            refusal.message ? std::optional<std::string>(outside(*refusal.message)) : std::nullopt};
  }

  // ---- 6. label list ----

  void checkList() {
    std::size_t inSubclass = 0;
    std::size_t all = 0;
    for (const std::string_view subclass : {server::kListedSubclass, std::string_view()}) {
      if (outOfTime()) {
        skipped("list");
        return;
      }
      const sdk::ProbeResult result = probe(sdk::labelListUrl(input_.host, token_, subclass));
      listFailed_ = true;  // until the reply has been read
      if (result.error) {
        auto [found, fix] = explain(result, "the label list");
        add("list", Mark::fail, std::move(found), std::move(fix));
        return;
      }
      auto [decoded, decodeErr] = sdk::decodeLabelListReply(result.body);
      if (decodeErr) {
        add("list", Mark::fail,
            fmt::format("the label list's reply (HTTP {}{}) does not decode: {}", result.status,
                        contentTypeNote(result), outside(decodeErr->text)),
            "check the service's log: its list reply is not a complete JSON object.");
        return;
      }
      if (decoded.Rc != "OK") {
        // The token is seconds old here, well within its lifetime: a refusal that names it
        // means the service does not know the token it has just issued.
        const auto tokenAge =
            std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - tokenIssued_);
        add("list", Mark::fail,
            fmt::format(
                "{} ({} s after it issued the token)",
                describeRefusal("the label list",
                                shownRefusal(Refusal{
                                    decoded.Rc, decoded.Errmsg.empty()
                                                    ? std::nullopt
                                                    : std::optional<std::string>(decoded.Errmsg)}),
                                result.status, ""),
                tokenAge.count()),
            "if the service's message is about the token, the token exchange and the list "
            "reached different service instances that do not share tokens (several behind one "
            "address), or the service ends tokens sooner than the lifetime it announces: point "
            "the base URL at one instance or have the instances share tokens, and see the "
            "service's log. Otherwise the account may not list labels: check its rights on the "
            "service.");
        return;
      }
      listFailed_ = false;
      if (subclass.empty()) {
        all = decoded.Data.size();
        if (labelId_.empty() && !decoded.Data.empty()) labelId_ = decoded.Data.front().Id;
      } else {
        inSubclass = decoded.Data.size();
        if (!decoded.Data.empty()) labelId_ = decoded.Data.front().Id;
      }
    }
    add("list", Mark::pass,
        fmt::format("the list decodes: {} label{} in all, {} in subclass {}, which the list "
                    "page shows",
                    all, all == 1 ? "" : "s", inSubclass, quoted(server::kListedSubclass)),
        {}, json::object{{"labels", all}, {"labelsInSubclass", inSubclass}});
  }

  // ---- 7. the editor, framed by the site ----

  std::optional<std::string> mixedContent(const Origin& served, std::string_view what) const {
    if (input_.siteOrigin.scheme != "https" || served.scheme != "http") return std::nullopt;
    return fmt::format(
        "the site's https pages would load {} over http, which browsers block "
        "as mixed content",
        what);
  }

  void checkEditor() {
    const std::string mixedFix =
        "serve the service over https (with a certificate for its host) and use its https:// "
        "address, so that the site's https pages can load it.";
    if (token_.empty() || outOfTime()) {
      if (auto mixed = mixedContent(service_, "the editor")) {
        add("editor", Mark::fail, std::move(*mixed), mixedFix);
        return;
      }
      skipped("editor");
      return;
    }
    const std::string url = sdk::editorUrl(input_.host, server::kListedSubclass, "", token_);
    const std::string site = input_.siteOrigin.text();
    sdk::ProbeOptions browser{
        .requestHeaders = {"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/"
                           "*;q=0.8",
                           "Sec-Fetch-Dest: iframe", "Sec-Fetch-Mode: navigate",
                           "Upgrade-Insecure-Requests: 1", "Referer: " + site + "/"}};
    const sdk::ProbeResult result = probe(url, browser);
    const std::string shown = sdk::maskSecrets(url);
    if (result.error) {
      auto [found, fix] = explain(result, fmt::format("the editor ({})", shown));
      add("editor", Mark::fail, std::move(found), std::move(fix));
      return;
    }
    json::object details{{"status", result.status}, {"url", shown}};
    if (result.status < 200 || result.status > 299) {
      add("editor", Mark::fail,
          fmt::format("the editor ({}) answered HTTP {}", shown, result.status),
          "check the service: its editor page does not open for this account's token.",
          std::move(details));
      return;
    }
    const Origin editor = originOf(result.effectiveUrl).value_or(service_);
    // Judged on the values as they may be shown: the verdict's reason quotes them.
    const FramingVerdict framing = judgeFraming(
        outside(result.headerValues("X-Frame-Options")),
        outside(result.headerValues("Content-Security-Policy")), editor, input_.siteOrigin);
    details["framingAllowed"] = framing.allowed;
    std::vector<std::string> problems;
    std::vector<std::string> fixes;
    if (!framing.allowed) {
      problems.push_back(
          fmt::format("browsers will not show it in a frame of {}: {}", site, framing.reason));
      fixes.push_back(fmt::format(
          "have the service allow framing by {} (its X-Frame-Options / Content-Security-Policy "
          "frame-ancestors), or use the site's jump buttons, which open the editor as a page "
          "of its own",
          site));
    }
    const auto mixed = mixedContent(editor, "the editor");
    if (mixed) {
      problems.push_back(*mixed);
      fixes.push_back(mixedFix.substr(0, mixedFix.size() - 1));
    }
    const std::string opening = fmt::format("the editor ({}) answered HTTP {}{}", shown,
                                            result.status, contentTypeNote(result));
    if (problems.empty()) {
      add("editor", Mark::pass, fmt::format("{}; {}", opening, framing.reason), {},
          std::move(details));
      return;
    }
    add("editor", Mark::fail, fmt::format("{}, but {}", opening, fmt::join(problems, "; and ")),
        fmt::format("{}.", fmt::join(fixes, "; ")), std::move(details));
  }

  // ---- 8. thumbnails, and what browsers can reach ----

  // Whether browsers of the site's visitors come from outside the machines and networks that
  // can reach the service.
  bool siteIsPublic() {
    const AddressScope scope = scopeOf(input_.siteOrigin.host);
    if (scope != AddressScope::name) return reachableFromOutside(scope);
    const Resolution resolution = resolveHost(input_.siteOrigin.host, capped(limits_.resolve));
    // A name that does not resolve here is taken for a public one.
    return resolution.addresses.empty() ||
           std::any_of(
               resolution.addresses.begin(), resolution.addresses.end(),
               [](const std::string& address) { return reachableFromOutside(scopeOf(address)); });
  }

  void checkThumbnails() {
    std::vector<std::string> problems;
    std::vector<std::string> fixes;
    Mark mark = Mark::pass;
    json::object details;

    if (auto mixed = mixedContent(service_, "the thumbnails")) {
      problems.push_back(std::move(*mixed));
      fixes.push_back("serve the service over https and use its https:// address");
      mark = Mark::fail;
    }
    std::string fetched;
    if (labelId_.empty() || outOfTime()) {
      if (token_.empty() || outOfTime()) {
        fetched = fmt::format("no thumbnail fetched ({})", whySkipped());
      } else if (listFailed_) {
        fetched = "no thumbnail fetched: the label list failed";
      } else {
        fetched = "no thumbnail fetched: the account has no labels";
      }
      if (mark == Mark::pass) mark = Mark::skip;
    } else {
      const sdk::ProbeResult result = probe(sdk::thumbnailUrl(input_.host, labelId_));
      const auto contentType = result.header("Content-Type");
      const std::string type = contentType ? outside(*contentType) : "no content type";
      details["status"] = result.status;
      if (result.error) {
        auto [found, fix] =
            explain(result, fmt::format("the thumbnail of label {}", quoted(outside(labelId_))));
        problems.push_back(std::move(found));
        fixes.push_back(fix.substr(0, fix.size() - 1));
        mark = Mark::fail;
      } else if (result.status != 200 || !type.starts_with("image/")) {
        problems.push_back(result.status != 200
                               ? fmt::format("the thumbnail of label {} answered HTTP {}",
                                             quoted(outside(labelId_)), result.status)
                               : fmt::format("the thumbnail of label {} is not an image but {}",
                                             quoted(outside(labelId_)), type));
        fixes.push_back(
            "check the service's thumbnails (/utils/thumb): the list page shows "
            "broken images");
        mark = Mark::fail;
      } else {
        fetched = fmt::format("the thumbnail of label {} is an image ({}, {} bytes)",
                              quoted(outside(labelId_)), type, result.body.size());
      }
    }

    const AddressScope serviceScope = serviceAddressScope();
    details["serviceAddressScope"] = describeScope(serviceScope);
    if (!reachableFromOutside(serviceScope) && siteIsPublic()) {
      problems.push_back(fmt::format(
          "the service's address is {} while the site origin {} is public: browsers load the "
          "editor and the thumbnails from the service directly, and visitors' browsers cannot "
          "reach a {} address",
          describeScope(serviceScope), input_.siteOrigin.text(), describeScope(serviceScope)));
      fixes.push_back(
          fmt::format("give the site a service address that the visitors' browsers "
                      "reach ({})",
                      settingName()));
      if (mark != Mark::fail) mark = Mark::warn;
    }

    std::string found = fetched;
    if (!problems.empty()) {
      found = fmt::format("{}{}", fetched.empty() ? "" : fetched + "; ", fmt::join(problems, "; "));
    }
    if (found.empty()) found = "nothing found";
    add("thumbnails", mark, std::move(found),
        fixes.empty() ? std::string() : fmt::format("{}.", fmt::join(fixes, "; ")),
        std::move(details));
  }

  AddressScope serviceAddressScope() const {
    // The widest reach among the addresses: one public address is enough for browsers.
    AddressScope widest = AddressScope::loopback;
    bool first = true;
    for (const std::string& address : addresses_) {
      const AddressScope scope = scopeOf(address);
      if (first || reachableFromOutside(scope)) widest = scope;
      first = false;
    }
    if (addresses_.empty()) return scopeOf(service_.host);
    return widest;
  }

  const DoctorInput& input_;
  const StepLimits& limits_;
  const SteadyClock::time_point deadline_;
  Report report_;

  Origin service_;
  std::string proxy_;           // the proxy requests go through; empty when they go direct
  sdk::HttpLimits lastLimits_;  // of the latest probe, for the wording of its failure
  std::vector<std::string> addresses_;
  // The first Date header among the service's answers, with the local times around it.
  struct DateSample {
    std::string header;
    double sent = 0;
    double received = 0;
  };
  std::optional<DateSample> serviceDate_;
  std::string token_;
  SteadyClock::time_point tokenIssued_;
  sdk::Secrets secrets_;  // what no finding may show; probes mask it in their causes too
  std::string labelId_;   // as the service sent it
  bool listFailed_ = false;
  std::string blocker_;  // why the checks after the last failure cannot run
};

}  // namespace

Report diagnose(const DoctorInput& input, const StepLimits& limits) {
  return Run(input, limits).report();
}

}  // namespace doctor
