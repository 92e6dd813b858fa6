/*
 * Runs a fixed chain of checks against the label service and turns what they see into findings
 * with a mark, a sentence and a suggested fix. One run state is shared by the checks: it holds the
 * deadline, the secrets to mask, the reason for skipping, the first Date header and the report.
 * Results flow forward as return values: the origin leads to a route, the route to a token, the
 * token to a label whose thumbnail is fetched. Each check adds exactly one finding, also when it
 * is skipped, so a report has the same eight lines in the same order.
 */
#include "doctor/checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "doctor/addresses.hpp"
#include "doctor/clock.hpp"
#include "doctor/explain.hpp"
#include "doctor/framing.hpp"
#include "doctor/network.hpp"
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
using std::chrono::milliseconds;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kCertificateWarningDays = 14;
// Compared through count(), so the unit must stay seconds: the threshold is 60.
constexpr std::chrono::seconds kShortTokenLifetime = std::chrono::minutes(1);

double unixSeconds(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

// One decimal of a millisecond: 12345 microseconds read "12.3 ms".
std::string describeDuration(std::chrono::microseconds duration) {
  return fmt::format("{:.1f} ms", static_cast<double>(duration.count()) / 1000.0);
}

// Adds the quotation marks and escapes nothing, so a text from elsewhere has to go through
// RunState::outside first.
std::string quoted(std::string_view text) {
  return fmt::format("\"{}\"", text);
}

// A refusal in a reply: rc present and other than "OK", with errmsg when the service sent one.
struct Refusal {
  std::string rc;
  std::optional<std::string> message;
};

// Gives nullopt when the body is not JSON, not an object, has no string rc, or has rc "OK". The
// caller then has to describe the reply in another way. The error_code overload reports bad JSON
// without throwing.
std::optional<Refusal> refusalIn(std::string_view body) {
  boost::system::error_code ec;
  const json::value value = json::parse(body, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const json::object& reply = value.get_object();
  const json::value* rc = reply.if_contains("rc");
  if (rc == nullptr || !rc->is_string() || rc->get_string() == "OK") return std::nullopt;
  Refusal refusal{std::string(rc->get_string()), std::nullopt};
  // An empty or non-string errmsg counts as no message, which makes describeRefusal name the rc
  // and the HTTP status instead.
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
  // Starts from the proxies' credentials and adds the others to that set. RunState builds its own
  // from this once, in its constructor.
  sdk::Secrets secrets = input.http.proxyCredentials();
  secrets.add(input.pass);
  secrets.add(credentialsSecret(input.host));
  return secrets;
}

// The first Date header among the service's answers, with the local times around it.
struct DateSample {
  // Kept as received; checkClock parses it, and an unreadable one leads to a skipped clock line
  // and not to a failure of the request that carried it.
  std::string header;
  double sent = 0;  // Unix seconds
  double received = 0;
};

// A request's result and the limits it ran under, which the wording of its failure names.
struct Probed {
  sdk::ProbeResult result;
  sdk::HttpLimits limits;
};

// What every check works with: the input, the clocks and the time left, the network, what no
// finding may show, and the findings so far. What one check hands to the next goes through the
// checks' results instead; only the reason for skipping and the first Date stay here, as every
// check may give the one and find the other.
class RunState {
 public:
  // The run's time starts here, as the deadline is fixed in the initialiser list. The four
  // arguments are kept as references, so they must outlive the run state.
  RunState(const DoctorInput& input, const StepLimits& limits, const DoctorClocks& clocks,
           Network& network)
      : input(input),
        limits(limits),
        clocks(clocks),
        network(network),
        deadline_(clocks.steady() + limits.run),
        secrets_(inputSecrets(input)) {
    // The report gets the base URL with its credentials already removed, so whoever prints it
    // later has nothing to mask in this field.
    report_.service = withoutCredentials(input.host);
    report_.siteOrigin = input.siteOrigin.text();
  }

  const DoctorInput& input;
  const StepLimits& limits;
  const DoctorClocks& clocks;
  Network& network;

  // `fix` without its closing period, which the report's sentence gets here.
  void add(std::string check, Mark mark, std::string found, std::string fix = {},
           json::object details = {}) {
    // Fixes are passed without a closing period so that several can be joined with "; " first. An
    // empty fix stays empty and gets no lone period.
    if (!fix.empty()) fix += '.';
    report_.findings.push_back(
        {std::move(check), mark, std::move(found), std::move(fix), std::move(details)});
  }

  // The fold adds one skip finding for each name, in the order given, and asks for the reason each
  // time. The order of the arguments is therefore the order of the lines.
  template <typename... Names>
  void skip(const Names&... names) {
    (add(names, Mark::skip, fmt::format("not checked: {}", whySkipped())), ...);
  }

  // Why the checks from here on cannot run; a failing check that stops the run says it.
  void stopBecause(std::string reason) { blocker_ = std::move(reason); }

  // A run out of time comes before a recorded blocker, since the time limit then stops the checks
  // whatever happened earlier. The last sentence is the fallback when no check has left a reason.
  std::string whySkipped() const {
    if (outOfTime()) {
      return fmt::format("the run's limit of {} is over", describeTimeLimit(limits.run));
    }
    if (!blocker_.empty()) return blocker_;
    return "an earlier check failed";
  }

  std::size_t findingCount() const { return report_.findings.size(); }

  // The latest finding moves to `index`, the ones from there on one place down.
  void moveLatestTo(std::size_t index) {
    // Rotates only the tail. With eight findings and index 3, the one at 7 goes to 3 and those at
    // 3 to 6 move to 4 to 7, keeping their order. There must be at least one finding, and the
    // index must not exceed the last one's.
    std::rotate(report_.findings.begin() + static_cast<std::ptrdiff_t>(index),
                report_.findings.end() - 1, report_.findings.end());
  }

  // Callable only on an rvalue, because it moves the report out: it has to be the last use of the
  // run state.
  Report report() && { return std::move(report_); }

  bool outOfTime() const { return clocks.steady() >= deadline_; }

  // Gives the smaller of the step's own limit and the time left: with 3 s left, a 10 s step gets 3
  // s. After the deadline the difference is zero or negative, and the lower bound makes it 1 ms.
  // std::clamp needs a step of at least 1 ms.
  milliseconds capped(milliseconds step) const {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - clocks.steady());
    return std::clamp(left, milliseconds(1), step);
  }

  // Worked out anew for every request, so the limits shrink as the run's deadline comes closer.
  sdk::HttpLimits httpLimits() const {
    sdk::HttpLimits http;
    http.connect = capped(limits.connect);
    http.tlsHandshake = capped(limits.tlsHandshake);
    http.reply = capped(limits.reply);
    return http;
  }

  Probed probe(const std::string& url, sdk::ProbeOptions options = {}) {
    // The limits are fixed before the request and returned with its result, so a failure's wording
    // can name the ones that applied and not newer, shorter ones.
    Probed probed{.result = {}, .limits = httpLimits()};
    // Points at the member and not at a copy, so a secret added after one probe is known to the
    // next. A pointer set by the caller is replaced.
    options.secrets = &secrets_;
    const double sent = unixSeconds(clocks.wall());
    probed.result = network.probe(url, input.http, probed.limits, options);
    // The first answer with a Date header supplies the sample, whichever check sent the request;
    // later ones are ignored.
    if (!firstDate_) {
      if (auto date = probed.result.header("Date")) {
        // The Date header is written between the request going out (once connected) and the
        // answer coming in.
        const auto connected = std::max(probed.result.connectTime, probed.result.tlsTime);
        // Connection times are in microseconds and the sample in seconds: sent at 100.0 and
        // connected after 250000 gives 100.25. Starting at the later of the TCP and TLS times
        // narrows the window in which the header can have been written.
        firstDate_ = {std::move(*date), sent + static_cast<double>(connected.count()) / 1e6,
                      unixSeconds(clocks.wall())};
      }
    }
    return probed;
  }

  const std::optional<DateSample>& firstDate() const { return firstDate_; }

  // Has to be called before a finding could quote the new secret, as masking happens when a text
  // is prepared and findings already added are not gone over again.
  void addSecret(std::string_view secret) { secrets_.add(secret); }

  // A value from the service, a library or the system, as a finding may show it: secrets
  // masked, controls quoted. Only values go through here, never the doctor's own sentences, in
  // which a short password would otherwise mask letters of words.
  std::string outside(std::string_view value) const { return inert(secrets_.masked(value)); }
  // Keeps the number and order of the values, so repeated headers can still be judged one by one.
  std::vector<std::string> outside(const std::vector<std::string>& values) const {
    std::vector<std::string> shown;
    for (const std::string& value : values) shown.push_back(outside(value));
    return shown;
  }

  // Names the place where the operator gave the base URL, so that a fix points to the option or to
  // the variable that is really in use.
  std::string settingName() const { return input.onPremises ? "-ip" : "PLINQO_PUBLIC_HOST"; }

  std::string trustStore() const {
    // When both a file and a directory are given, only the file is named.
    if (!input.http.caFile.empty()) return fmt::format("SSL_CERT_FILE ({})", input.http.caFile);
    if (!input.http.caDir.empty()) return fmt::format("SSL_CERT_DIR ({})", input.http.caDir);
    return "the system's trusted roots";
  }

 private:
  // On the steady clock, so that setting the wall clock during a run neither shortens nor extends
  // it.
  const std::chrono::steady_clock::time_point deadline_;
  sdk::Secrets secrets_;  // probes mask it in their causes too
  Report report_;
  // Empty until a check stops the run; a later reason replaces an earlier one.
  std::string blocker_;
  std::optional<DateSample> firstDate_;
};

// The service as its requests reach it: the origin from the settings check, the rest from the
// resolution check.
struct ServiceRoute {
  Origin origin;
  std::string proxy;                   // the proxy requests go through; empty when direct
  std::vector<std::string> addresses;  // the host's, numeric; empty when only the proxy knows
};

struct IssuedToken {
  std::string value;
  // On the steady clock, so the token's age in the list check is right even if the wall clock is
  // changed.
  std::chrono::steady_clock::time_point issued;
};

struct ListOutcome {
  std::string labelId;  // of a label to fetch the thumbnail of, as the service sent it
  // Separates a list that could not be read from an account without labels. Both leave labelId
  // empty, and the thumbnail check words them differently.
  bool failed = false;
};

std::string contentTypeNote(const RunState& run, const sdk::ProbeResult& result) {
  const auto type = result.header("Content-Type");
  // Starts with a comma because it is put straight after the status: "HTTP 200, text/html".
  // Without the header nothing is added.
  return type ? fmt::format(", {}", run.outside(*type)) : "";
}

Refusal shownRefusal(const RunState& run, const Refusal& refusal) {
  // Masks the parts and not the finished sentence, in line with the rule at RunState::outside. An
  // absent message stays absent, since describeRefusal chooses its wording by that.
  return {run.outside(refusal.rc), refusal.message
                                       ? std::optional<std::string>(run.outside(*refusal.message))
                                       : std::nullopt};
}

// The certificate the service presents, read without verifying it, as a finding may show it.
std::optional<ShownCertificate> presentedCertificate(const RunState& run) {
  // Asks the network for the chain separately, since the request that failed on the certificate
  // gave only its failure. It runs under newly capped limits.
  const std::vector<sdk::CertificateInfo> chain =
      run.network.inspectCertificates(run.input.host, run.input.http, run.httpLimits());
  // An empty chain leaves the certificate out of the explanation; the failure itself is still
  // reported.
  if (chain.empty()) return std::nullopt;
  const sdk::CertificateInfo& leaf = chain.front();
  // The alternative names are shown where there are some, and the subject stands in otherwise. The
  // time of reading goes along, so the expiry date can be compared with it.
  return ShownCertificate{.issuer = run.outside(leaf.issuer),
                          .names = leaf.alternativeNames.empty()
                                       ? run.outside(leaf.subject)
                                       : run.outside(leaf.alternativeNames),
                          .notAfter = leaf.notAfter,
                          .seen = run.clocks.wall()};
}

// A failed request in the doctor's words.
Explanation explainFailed(const RunState& run, const ServiceRoute& route, const Probed& probed,
                          std::string what) {
  // Gathers two things for explainFailure: the request with its failure, and the surroundings with
  // the setting to change, the route, the limits and the trust store. The caller's `what` becomes
  // part of the sentence.
  const sdk::ProbeResult& result = probed.result;
  FailedRequest request{.what = std::move(what),
                        .failure = result.failure,
                        .certificateProblem = result.certificateProblem,
                        .osErrno = result.osErrno,
                        // Worded by the sdk, which masks the secrets in the URL and the cause.
                        .error = result.error ? inert(result.error->text) : ""};
  // Only a certificate failure is worth another connection to the service; the other failures are
  // explained from the result at hand.
  if (result.failure == sdk::ProbeFailure::certificate) {
    request.certificate = presentedCertificate(run);
  }
  // The proxy is stripped of its credentials here, as route.proxy keeps them.
  return explainFailure(request, {.setting = run.settingName(),
                                  .service = route.origin,
                                  .proxy = withoutCredentials(route.proxy),
                                  .limits = probed.limits,
                                  .trustStore = run.trustStore()});
}

// ---- 1. settings ----

// The service's origin when the settings can be used.
std::optional<Origin> checkSettings(RunState& run) {
  const DoctorInput& input = run.input;
  // Handled before the form check, because an absent base URL needs its own advice: either setting
  // the variable or using -ip.
  if (input.host.empty()) {
    run.add("settings", Mark::fail, "PLINQO_PUBLIC_HOST is not set, and no -ip was given",
            "set PLINQO_PUBLIC_HOST to the public service's base URL (https://host, no trailing "
            "slash), or give the on-premises server's address with -ip");
    run.stopBecause("there is no base URL");
    return std::nullopt;
  }
  const std::string shown = withoutCredentials(input.host);
  BaseUrlCheck form = checkBaseUrl(input.host);
  // Moves only the list of problems out of the form; its origin is still read further down.
  std::vector<std::string> problems = std::move(form.problems);
  std::vector<std::string> fixes;
  if (!problems.empty()) {
    fixes.push_back(input.onPremises
                        ? "give -ip the server's address alone (an IPv6 address in square "
                          "brackets)"
                        : "set PLINQO_PUBLIC_HOST to the service's base URL, https://host or "
                          "https://host:port, with no path and no trailing slash");
  }
  std::vector<std::string> warnings;
  std::string account;
  if (input.onPremises) {
    account = "on-premises PlinqoCenter from -ip, which takes no user ID or password";
  } else {
    // Empty credentials are a valid setting (a service that needs none, like the emulator of
    // the deployment kit); whether the service accepts them is the token check's to say.
    account =
        fmt::format("public service from PLINQO_PUBLIC_HOST; user ID {}, password {}",
                    input.uid.empty() ? "empty" : "set", input.pass.empty() ? "empty" : "set");
    // Plain http is a warning and not a failure, as the site can work with it. Loopback is exempt
    // because the password does not leave the machine, and on-premises mode does not get here
    // because it sends none.
    if (form.origin && form.origin->scheme == "http" &&
        scopeOf(form.origin->host) != AddressScope::loopback) {
      warnings.push_back(
          "the password travels unencrypted over http to a host outside this machine");
    }
  }
  // Built before the verdict so that failure, warning and pass carry the same details. Just one of
  // the branches runs and moves them away.
  json::object details{{"baseUrl", shown}, {"onPremises", input.onPremises}};
  std::string found = fmt::format("base URL {} ({})", shown, account);
  // A wrong setting stops the run: what follows would only repeat it in other words.
  if (!problems.empty() || !form.origin) {
    run.add("settings", Mark::fail, fmt::format("{}: {}", found, fmt::join(problems, "; ")),
            fmt::format("{}", fmt::join(fixes, "; ")), std::move(details));
    run.stopBecause("the settings check failed");
    return std::nullopt;
  }
  if (!warnings.empty()) {
    run.add("settings", Mark::warn, fmt::format("{}: {}", found, fmt::join(warnings, "; ")),
            "use the service's https:// address", std::move(details));
  } else {
    run.add("settings", Mark::pass, std::move(found), {}, std::move(details));
  }
  return form.origin;
}

// ---- 2. name resolution and proxy ----

// The route to the service, unless its name resolves nowhere.
std::optional<ServiceRoute> checkResolution(RunState& run, const Origin& service) {
  const DoctorInput& input = run.input;
  ServiceRoute route{.origin = service,
                     .proxy = std::string(sdk::proxyFor(input.host, input.http)),
                     .addresses = {}};
  // A configured proxy is still bypassed when NO_PROXY covers the host, and the finding tells that
  // case apart from having no proxy at all.
  const bool direct = route.proxy.empty() || noProxyCovers(input.http.noProxy, service.host);
  const std::string proxyText =
      direct ? (route.proxy.empty() ? "no proxy" : "no proxy (NO_PROXY covers this host)")
             : fmt::format("through the proxy {}", withoutCredentials(route.proxy));
  // From here on an empty proxy means direct, which the later checks rely on for their wording.
  // The sentence above must be built first, since it reads the proxy to see why the route is
  // direct.
  if (direct) route.proxy.clear();

  json::object details;
  details["proxy"] =
      route.proxy.empty() ? json::value(nullptr) : json::value(withoutCredentials(route.proxy));
  // A numeric host needs no lookup and becomes its own single address.
  if (isIpAddress(service.host)) {
    route.addresses = {service.host};
  } else {
    // Kept in a variable so that the timeout message names the limit really used, which may be
    // shorter than the configured one near the end of the run.
    const milliseconds limit = run.capped(run.limits.resolve);
    const Resolution resolution = run.network.resolve(service.host, limit);
    if (resolution.addresses.empty()) {
      const std::string why =
          resolution.timedOut
              ? fmt::format("the resolver gave no answer within {}", describeTimeLimit(limit))
              : run.outside(resolution.error);
      // Behind a proxy the name may be resolvable only there, so this is a warning and the run
      // goes on. The route then has no addresses, and its scope is later judged from the host's
      // name.
      if (!route.proxy.empty()) {
        run.add("resolve", Mark::warn,
                fmt::format("{} does not resolve here ({}), {}", service.host, why, proxyText),
                "nothing to do if the proxy resolves it; otherwise check the host name",
                std::move(details));
        return route;
      }
      // On a direct route nothing further can work without an address, so the run stops here.
      run.add("resolve", Mark::fail, fmt::format("{} does not resolve: {}", service.host, why),
              fmt::format("check the host name in {} and this machine's DNS settings "
                          "(/etc/resolv.conf, /etc/hosts)",
                          run.settingName()),
              std::move(details));
      run.stopBecause("the service's name does not resolve");
      return std::nullopt;
    }
    route.addresses = resolution.addresses;
  }
  json::array addresses;
  std::vector<std::string> described;
  for (const std::string& address : route.addresses) {
    addresses.emplace_back(address);
    described.push_back(fmt::format("{} ({})", address, describeScope(scopeOf(address))));
  }
  details["addresses"] = std::move(addresses);
  // A host given as an address is described as such, instead of being said to resolve to itself.
  const std::string found = route.addresses.size() == 1 && route.addresses.front() == service.host
                                ? fmt::format("{} is an address ({}); {}", service.host,
                                              describeScope(scopeOf(service.host)), proxyText)
                                : fmt::format("{} resolves to {}; {}", service.host,
                                              fmt::join(described, ", "), proxyText);
  run.add("resolve", Mark::pass, found, {}, std::move(details));
  return route;
}

// ---- 3. connection, TLS, HTTP version ----

// Whether the service answers at all.
bool checkConnection(RunState& run, const ServiceRoute& route) {
  if (run.outOfTime()) {
    run.skip("connect");
    return false;
  }
  const bool https = route.origin.scheme == "https";
  // Redirects are not followed, so the address, timing and certificate are those of the configured
  // base URL and not of a page it points to.
  const Probed probed =
      run.probe(run.input.host + "/", {.followRedirects = false, .certificateInfo = https});
  const sdk::ProbeResult& root = probed.result;
  // Taken right after the answer; the certificate's remaining days are counted from this moment.
  const double received = unixSeconds(run.clocks.wall());
  // Only a request without an answer fails here. The HTTP status is not looked at, since even an
  // error page proves that the service can be reached.
  if (root.error) {
    auto [found, fix] = explainFailed(run, route, probed, "a request to the service");
    run.add("connect", Mark::fail, std::move(found), std::move(fix));
    run.stopBecause("the service cannot be reached");
    return false;
  }
  // connectTime includes the name lookup, so that is taken off: 30 ms until connected with 12 ms
  // of lookup leaves 18 ms for TCP.
  const std::chrono::microseconds tcp = root.connectTime - root.nameLookupTime;
  json::object details{{"address", root.primaryIp},
                       {"port", root.primaryPort},
                       {"connectMicroseconds", tcp.count()},
                       {"httpVersion", root.httpVersion}};
  std::string found = fmt::format("TCP connection to {}{} port {} in {}",
                                  route.proxy.empty() ? "" : "the proxy at ", root.primaryIp,
                                  root.primaryPort, describeDuration(tcp));
  Mark mark = Mark::pass;
  std::string fix;
  if (https) {
    // There is no separate verification step here: the sentence rests on the https request having
    // succeeded, as a certificate problem would have ended in the error branch.
    found += fmt::format("; certificate chain verified against {}, and it names {}",
                         run.trustStore(), route.origin.host);
    if (!root.certificates.empty() && root.certificates.front().notAfter) {
      const std::int64_t notAfter = *root.certificates.front().notAfter;
      // Floor counts whole days left, also for negative values: 14.9 days give 14 and pass, 13.9
      // give 13 and warn, and half a day past the end gives -1, where a plain cast would give 0.
      const auto daysLeft = static_cast<std::int64_t>(
          std::floor((static_cast<double>(notAfter) - received) / kSecondsPerDay));
      details["certificateExpires"] = describeDate(notAfter);
      details["certificateDaysLeft"] = daysLeft;
      found += fmt::format("; it expires in {} days ({})", daysLeft, describeDate(notAfter));
      if (daysLeft < kCertificateWarningDays) {
        mark = Mark::warn;
        fix = fmt::format("renew the service's certificate before {}", describeDate(notAfter));
      }
    }
  }
  found += fmt::format("; {}", root.httpVersion.empty() ? "no HTTP version" : root.httpVersion);
  run.add("connect", mark, std::move(found), std::move(fix), std::move(details));
  return true;
}

// ---- 4. clock ----

// A token's lifetime is a number of seconds from its issue, so a skew alone breaks nothing
// the site does; it only misleads whoever compares the two sides' times.
void checkClock(RunState& run) {
  const std::optional<DateSample>& sample = run.firstDate();
  // A missing or unreadable Date says nothing about the clock, so both cases skip the line instead
  // of failing it.
  if (!sample) {
    run.add("clock", Mark::skip,
            "not checked: none of the service's answers carried a Date header");
    return;
  }
  const auto serviceDate = parseHttpDate(sample->header);
  if (!serviceDate) {
    run.add("clock", Mark::skip,
            fmt::format("not checked: the service's Date header {} cannot be read",
                        quoted(run.outside(sample->header))));
    return;
  }
  const double offset = clockOffset(*serviceDate, sample->sent, sample->received);
  // Rounded for the details only; the verdict below uses the exact offset, so a rounded value at
  // the limit can go with either mark.
  json::object details{{"offsetSeconds", std::llround(offset)}};
  if (judgeClockOffset(offset) == ClockJudgement::inStep) {
    run.add("clock", Mark::pass,
            fmt::format("{} (within {} s)", describeClockOffset(offset), kInStepSeconds), {},
            std::move(details));
    return;
  }
  run.add("clock", Mark::warn,
          fmt::format("{} (more than {} s). Tokens are not affected (their lifetime counts from "
                      "their issue), but the times in the site's and the service's logs "
                      "disagree by as much, and a certificate within that distance of its start "
                      "or end date looks not yet valid or expired to one side",
                      describeClockOffset(offset), kInStepSeconds),
          "set the clock right on the machine that is off and keep it synchronised (NTP, e.g. "
          "timedatectl set-ntp true)",
          std::move(details));
}

// ---- 5. token exchange ----

// The token the service issued; none when the exchange failed or gave an empty one.
std::optional<IssuedToken> checkToken(RunState& run, const ServiceRoute& route) {
  const DoctorInput& input = run.input;
  if (run.outOfTime()) {
    run.skip("token");
    return std::nullopt;
  }
  // The URL carries the user ID and password. Both the failure's text and the reply's are masked
  // before they are shown.
  const Probed probed = run.probe(sdk::tokenExchangeUrl(input.host, input.uid, input.pass));
  const sdk::ProbeResult& result = probed.result;
  if (result.error) {
    auto [found, fix] = explainFailed(run, route, probed, "the token exchange");
    run.add("token", Mark::fail, std::move(found), std::move(fix));
    run.stopBecause("there is no token");
    return std::nullopt;
  }
  auto [grant, decodeErr] = sdk::decodeTokenReply(result.body);
  // Recorded before the two ways out below, since both leave the later checks without a token.
  // Whether the body is a refusal or no service reply at all only changes the advice.
  if (decodeErr) {
    run.stopBecause("there is no token");
    if (const auto refusal = refusalIn(result.body)) {
      std::string fix =
          input.onPremises
              ? "check that the on-premises server accepts third-party access without a user "
                "ID and password"
              : "check PLINQO_DEMO_UID and PLINQO_DEMO_PASS: the service does not accept this "
                "account's user ID and password";
      // Without a message the credentials are only a guess, so the service's log is named first.
      if (!refusal->message) fix = "look in the service's log for why it refuses; " + fix;
      run.add("token", Mark::fail,
              describeRefusal("the token exchange", shownRefusal(run, *refusal), result.status,
                              run.outside(decodeErr->text)),
              std::move(fix));
      return std::nullopt;
    }
    run.add("token", Mark::fail,
            fmt::format("the token exchange's reply (HTTP {}{}) is not the service's JSON: {}",
                        result.status, contentTypeNote(run, result), run.outside(decodeErr->text)),
            fmt::format("check that {} points at the label service itself, not at another "
                        "server or an error page in between",
                        run.settingName()));
    return std::nullopt;
  }
  // Timed when the reply has been decoded, so the age named in the list check counts from this
  // moment.
  const IssuedToken token{.value = grant.token, .issued = run.clocks.steady()};
  // Has to come before any later request or finding: the list and editor URLs contain the token,
  // and a service may repeat it in its answers.
  run.addSecret(token.value);
  json::object details{{"lifetimeSeconds", grant.lifetimeSeconds}};
  // Shows the mask in place of the token, so the finding proves the issue without giving the value
  // away.
  const std::string found = fmt::format("the service issued a token ({}) valid for {} s",
                                        sdk::kSecretMask, grant.lifetimeSeconds);
  if (grant.lifetimeSeconds < kShortTokenLifetime.count()) {
    run.add("token", Mark::warn, fmt::format("{}, under a minute", found),
            "raise the token lifetime in the service's settings: with under a minute, the site "
            "has to exchange the credentials again for nearly every page",
            std::move(details));
  } else {
    run.add("token", Mark::pass, found, {}, std::move(details));
  }
  // The finding above stays as it is, but an empty token is not handed on, so the list is skipped
  // and the editor is not requested.
  if (token.value.empty()) return std::nullopt;
  return token;
}

// ---- 6. label list ----

ListOutcome checkList(RunState& run, const ServiceRoute& route, const IssuedToken& token) {
  std::size_t inSubclass = 0;
  std::size_t all = 0;
  ListOutcome outcome;
  // Asks twice: first for the subclass the site's list page shows, then with an empty subclass for
  // all labels. Only one finding results: the loop returns at the first failure, and the pass is
  // added after both.
  for (const std::string_view subclass : {server::kListedSubclass, std::string_view()}) {
    if (run.outOfTime()) {
      run.skip("list");
      return outcome;
    }
    const Probed probed = run.probe(sdk::labelListUrl(run.input.host, token.value, subclass));
    const sdk::ProbeResult& result = probed.result;
    // Set before the reply is looked at, so that each early return below reports a failure without
    // having to set it itself.
    outcome.failed = true;  // until the reply has been read
    if (result.error) {
      auto [found, fix] = explainFailed(run, route, probed, "the label list");
      run.add("list", Mark::fail, std::move(found), std::move(fix));
      return outcome;
    }
    auto [decoded, decodeErr] = sdk::decodeLabelListReply(result.body);
    if (decodeErr) {
      run.add("list", Mark::fail,
              fmt::format("the label list's reply (HTTP {}{}) does not decode: {}", result.status,
                          contentTypeNote(run, result), run.outside(decodeErr->text)),
              "check the service's log: its list reply is not a complete JSON object");
      return outcome;
    }
    if (decoded.Rc != "OK") {
      // The token is seconds old here, well within its lifetime: a refusal that names it
      // means the service does not know the token it has just issued.
      const auto tokenAge =
          std::chrono::duration_cast<std::chrono::seconds>(run.clocks.steady() - token.issued);
      // An empty Errmsg becomes no message, as in refusalIn, so that describeRefusal names the rc
      // instead of quoting nothing.
      const Refusal refusal{decoded.Rc, decoded.Errmsg.empty()
                                            ? std::nullopt
                                            : std::optional<std::string>(decoded.Errmsg)};
      run.add("list", Mark::fail,
              fmt::format(
                  "{} ({} s after it issued the token)",
                  describeRefusal("the label list", shownRefusal(run, refusal), result.status, ""),
                  tokenAge.count()),
              "if the service's message is about the token, the token exchange and the list "
              "reached different service instances that do not share tokens (several behind "
              "one address), or the service ends tokens sooner than the lifetime it announces: "
              "point the base URL at one instance or have the instances share tokens, and see "
              "the service's log. Otherwise the account may not list labels: check its rights "
              "on the service");
      return outcome;
    }
    outcome.failed = false;
    if (subclass.empty()) {
      all = decoded.Data.size();
      // A label from the subclass, found in the first round, is preferred; one from the whole list
      // is taken only when the subclass had none.
      if (outcome.labelId.empty() && !decoded.Data.empty()) {
        outcome.labelId = decoded.Data.front().Id;
      }
    } else {
      inSubclass = decoded.Data.size();
      if (!decoded.Data.empty()) outcome.labelId = decoded.Data.front().Id;
    }
  }
  run.add("list", Mark::pass,
          fmt::format("the list decodes: {} label{} in all, {} in subclass {}, which the list "
                      "page shows",
                      all, all == 1 ? "" : "s", inSubclass, quoted(server::kListedSubclass)),
          {}, json::object{{"labels", all}, {"labelsInSubclass", inSubclass}});
  return outcome;
}

// ---- 7. the editor, framed by the site ----

std::optional<std::string> mixedContent(const RunState& run, const Origin& served,
                                        std::string_view what) {
  // The browser rule concerns https pages loading http content, so any other pair of schemes gives
  // no problem. `served` is the origin that really delivers the content, which after a redirect
  // need not be the configured one.
  if (run.input.siteOrigin.scheme != "https" || served.scheme != "http") return std::nullopt;
  return fmt::format(
      "the site's https pages would load {} over http, which browsers block "
      "as mixed content",
      what);
}

void checkEditor(RunState& run, const ServiceRoute& route,
                 const std::optional<IssuedToken>& token) {
  const std::string mixedFix =
      "serve the service over https (with a certificate for its host) and use its https:// "
      "address, so that the site's https pages can load it";
  // Without a token or time the page cannot be requested, but the two schemes alone can already
  // show that browsers would block it. That failure is worth more than a skipped line.
  if (!token || run.outOfTime()) {
    if (auto mixed = mixedContent(run, route.origin, "the editor")) {
      run.add("editor", Mark::fail, std::move(*mixed), mixedFix);
      return;
    }
    run.skip("editor");
    return;
  }
  const std::string url = sdk::editorUrl(run.input.host, server::kListedSubclass, "", token->value);
  const std::string site = run.input.siteOrigin.text();
  // Asks the way a browser does when it loads a frame on the site, in case the service chooses its
  // answer or its framing headers by these request headers.
  sdk::ProbeOptions browser{
      .requestHeaders = {"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/"
                         "*;q=0.8",
                         "Sec-Fetch-Dest: iframe", "Sec-Fetch-Mode: navigate",
                         "Upgrade-Insecure-Requests: 1", "Referer: " + site + "/"}};
  const Probed probed = run.probe(url, browser);
  const sdk::ProbeResult& result = probed.result;
  // The URL contains the token, so only this masked form goes into findings and details; the full
  // one is used for the request alone.
  const std::string shown = sdk::maskSecrets(url);
  if (result.error) {
    auto [found, fix] = explainFailed(run, route, probed, fmt::format("the editor ({})", shown));
    run.add("editor", Mark::fail, std::move(found), std::move(fix));
    return;
  }
  json::object details{{"status", result.status}, {"url", shown}};
  if (result.status < 200 || result.status > 299) {
    run.add("editor", Mark::fail,
            fmt::format("the editor ({}) answered HTTP {}", shown, result.status),
            "check the service: its editor page does not open for this account's token",
            std::move(details));
    return;
  }
  // Framing and mixed content are judged by the origin of the page finally reached. If no origin
  // can be read from its URL, the configured one stands in.
  const Origin editor = originOf(result.effectiveUrl).value_or(route.origin);
  // Judged on the values as they may be shown: the verdict's reason quotes them.
  const FramingVerdict framing = judgeFraming(
      run.outside(result.headerValues("X-Frame-Options")),
      run.outside(result.headerValues("Content-Security-Policy")), editor, run.input.siteOrigin);
  details["framingAllowed"] = framing.allowed;
  std::vector<std::string> problems;
  std::vector<std::string> fixes;
  // A framing problem and mixed content can occur together. Both are collected, so the operator
  // sees everything to change in one run.
  if (!framing.allowed) {
    problems.push_back(
        fmt::format("browsers will not show it in a frame of {}: {}", site, framing.reason));
    fixes.push_back(fmt::format(
        "have the service allow framing by {} (its X-Frame-Options / Content-Security-Policy "
        "frame-ancestors), or use the site's jump buttons, which open the editor as a page "
        "of its own",
        site));
  }
  if (auto mixed = mixedContent(run, editor, "the editor")) {
    problems.push_back(std::move(*mixed));
    fixes.push_back(mixedFix);
  }
  const std::string opening = fmt::format("the editor ({}) answered HTTP {}{}", shown,
                                          result.status, contentTypeNote(run, result));
  if (problems.empty()) {
    run.add("editor", Mark::pass, fmt::format("{}; {}", opening, framing.reason), {},
            std::move(details));
    return;
  }
  // The status is still mentioned, because the page itself did open; what fails is showing it
  // inside the site.
  run.add("editor", Mark::fail, fmt::format("{}, but {}", opening, fmt::join(problems, "; and ")),
          fmt::format("{}", fmt::join(fixes, "; ")), std::move(details));
}

// ---- 8. thumbnails, and what browsers can reach ----

// Whether browsers of the site's visitors come from outside the machines and networks that
// can reach the service.
bool siteIsPublic(const RunState& run) {
  const std::string& host = run.input.siteOrigin.host;
  const AddressScope scope = scopeOf(host);
  // An address in the site's origin is judged directly; only a host name costs a lookup, which is
  // capped by the time left.
  if (scope != AddressScope::name) return reachableFromOutside(scope);
  const Resolution resolution = run.network.resolve(host, run.capped(run.limits.resolve));
  // A name that does not resolve here is taken for a public one.
  return resolution.addresses.empty() ||
         std::any_of(
             resolution.addresses.begin(), resolution.addresses.end(),
             [](const std::string& address) { return reachableFromOutside(scopeOf(address)); });
}

AddressScope serviceAddressScope(const ServiceRoute& route) {
  // This happens when only the proxy can resolve the host. A host name's scope counts as reachable
  // from outside, so no reachability warning is given for it.
  if (route.addresses.empty()) return scopeOf(route.origin.host);
  // The widest reach among the addresses: one public address is enough for browsers.
  AddressScope widest = AddressScope::loopback;
  bool first = true;
  for (const std::string& address : route.addresses) {
    const AddressScope scope = scopeOf(address);
    // The first address sets the scope, and later ones replace it only when they are reachable
    // from outside. A private address followed by a public one gives public; a private one
    // followed by a link-local one stays private.
    if (first || reachableFromOutside(scope)) widest = scope;
    first = false;
  }
  return widest;
}

void checkThumbnails(RunState& run, const ServiceRoute& route,
                     const std::optional<IssuedToken>& token, const ListOutcome& list) {
  std::vector<std::string> problems;
  std::vector<std::string> fixes;
  Mark mark = Mark::pass;
  json::object details;

  if (auto mixed = mixedContent(run, route.origin, "the thumbnails")) {
    problems.push_back(std::move(*mixed));
    fixes.push_back("serve the service over https and use its https:// address");
    mark = Mark::fail;
  }
  std::string fetched;
  // No label ID or no time means no request. The mixed content check above and the address check
  // below need neither, so they are made all the same.
  if (list.labelId.empty() || run.outOfTime()) {
    // The reasons go from general to particular: no token or time, then a list that failed, and
    // only then an account that is really empty.
    if (!token || run.outOfTime()) {
      fetched = fmt::format("no thumbnail fetched ({})", run.whySkipped());
    } else if (list.failed) {
      fetched = "no thumbnail fetched: the label list failed";
    } else {
      fetched = "no thumbnail fetched: the account has no labels";
    }
    // A failure already found for mixed content is kept; only a so far clear result turns into a
    // skip.
    if (mark == Mark::pass) mark = Mark::skip;
  } else {
    const std::string label = quoted(run.outside(list.labelId));
    // The request uses the ID just as the service sent it; the masked and quoted form is for the
    // sentences only and might not name the same label.
    const Probed probed = run.probe(sdk::thumbnailUrl(run.input.host, list.labelId));
    const sdk::ProbeResult& result = probed.result;
    const auto contentType = result.header("Content-Type");
    const std::string type = contentType ? run.outside(*contentType) : "no content type";
    details["status"] = result.status;
    if (result.error) {
      auto [found, fix] =
          explainFailed(run, route, probed, fmt::format("the thumbnail of label {}", label));
      problems.push_back(std::move(found));
      fixes.push_back(std::move(fix));
      // Status 200 alone is not enough, since an error or login page can come with it too; the
      // content type has to begin with "image/".
      mark = Mark::fail;
    } else if (result.status != 200 || !type.starts_with("image/")) {
      problems.push_back(
          result.status != 200
              ? fmt::format("the thumbnail of label {} answered HTTP {}", label, result.status)
              : fmt::format("the thumbnail of label {} is not an image but {}", label, type));
      fixes.push_back(
          "check the service's thumbnails (/utils/thumb): the list page shows "
          "broken images");
      mark = Mark::fail;
    } else {
      fetched = fmt::format("the thumbnail of label {} is an image ({}, {} bytes)", label, type,
                            result.body.size());
    }
  }

  const AddressScope serviceScope = serviceAddressScope(route);
  details["serviceAddressScope"] = describeScope(serviceScope);
  // The service's scope is tested first, so the possible lookup of the site's host is made only
  // when its answer matters. A site that is not public itself gets no warning about a private
  // service.
  if (!reachableFromOutside(serviceScope) && siteIsPublic(run)) {
    problems.push_back(fmt::format(
        "the service's address is {} while the site origin {} is public: browsers load the "
        "editor and the thumbnails from the service directly, and visitors' browsers cannot "
        "reach a {} address",
        describeScope(serviceScope), run.input.siteOrigin.text(), describeScope(serviceScope)));
    fixes.push_back(
        fmt::format("give the site a service address that the visitors' browsers "
                    "reach ({})",
                    run.settingName()));
    // Raises a pass or a skip to a warning but leaves a failure as it is.
    if (mark != Mark::fail) mark = Mark::warn;
  }

  std::string found = fetched;
  if (!problems.empty()) {
    // `fetched` is empty when the thumbnail request itself failed or gave no image; the problems
    // then stand alone, without a leading "; ".
    found = fmt::format("{}{}", fetched.empty() ? "" : fetched + "; ", fmt::join(problems, "; "));
  }
  if (found.empty()) found = "nothing found";
  // Joining no fixes gives an empty text, which add() leaves without a period.
  run.add("thumbnails", mark, std::move(found), fmt::format("{}", fmt::join(fixes, "; ")),
          std::move(details));
}

}  // namespace

DoctorClocks systemClocks() {
  // The wall clock is compared with the service's dates and the certificates' end, the steady one
  // measures the deadline and the token's age. As both are passed in as functions, a caller can
  // supply others.
  return {.wall = [] { return std::chrono::system_clock::now(); },
          .steady = [] { return std::chrono::steady_clock::now(); }};
}

Report diagnose(const DoctorInput& input, const StepLimits& limits, const DoctorClocks& clocks,
                Network& network) {
  // Holds everything the checks share, for this one run. The calls below depend on each other in
  // this order, as each needs the result of an earlier one.
  RunState run(input, limits, clocks, network);
  // Every check has its line, run or skipped, so the output always reads the same way.
  std::optional<ServiceRoute> route;
  if (const std::optional<Origin> service = checkSettings(run)) {
    route = checkResolution(run, *service);
  } else {
    run.skip("resolve");
  }
  bool connected = false;
  // The route is missing both when the settings cannot be used and when the name resolves nowhere;
  // whySkipped then tells which.
  if (route) {
    connected = checkConnection(run, *route);
  } else {
    run.skip("connect");
  }
  // The clock is judged from whichever answer first carries a Date, so its line is filled in
  // after the others have run.
  const std::size_t clockLine = run.findingCount();
  std::optional<IssuedToken> token;
  if (connected) {
    token = checkToken(run, *route);
  } else {
    // Named in this order so that the clock line comes before the token line, as it does in a run
    // that connects.
    run.skip("clock", "token");
  }
  ListOutcome list;
  if (token) {
    list = checkList(run, *route, *token);
  } else {
    run.skip("list");
  }
  // The editor and thumbnail checks need only the connection. Without a token they still run,
  // because each can report problems that show from the addresses and schemes alone.
  if (connected) {
    checkEditor(run, *route, token);
    checkThumbnails(run, *route, token, list);
    // Comes after the other checks because each of their requests may be the first with a Date
    // header. The finding is added at the end, and the move below relies on it being the latest.
    checkClock(run);
    run.moveLatestTo(clockLine);
  } else {
    run.skip("editor", "thumbnails");
  }
  return std::move(run).report();
}

}  // namespace doctor
