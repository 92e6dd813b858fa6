/*
 * Turns one failed request into two texts, what went wrong and how to put it right. explainFailure
 * chooses the wording by the kind of failure and passes the two kinds with several distinct
 * causes, refused certificates and failed connections, to helpers of their own. The texts are
 * built from the request, the scene and fixed phrases alone; no state is kept between calls, so
 * equal input gives equal words. The two describe functions at the end format limits and dates for
 * these sentences and can be called on their own.
 */
#include "doctor/explain.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>

namespace doctor {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::string hostAndPort(const Origin& service) {
  return fmt::format("{} port {}", service.host, service.port);
}

// The certificate may be absent even for a certificate failure, so each case that would quote it
// also has a wording without it. The sdk's own error text is part of every sentence, which keeps
// the exact cause visible when the case names only the general one.
Explanation explainCertificate(const FailedRequest& request, const RequestScene& scene) {
  const std::optional<ShownCertificate>& leaf = request.certificate;
  switch (request.certificateProblem) {
    case sdk::CertificateProblem::untrusted:
      return {fmt::format("the service's certificate{} is not trusted by {} ({})",
                          leaf ? fmt::format(" (issued by {})", leaf->issuer) : "",
                          scene.trustStore, request.error),
              "add the certificate of the authority that issued it to the trust store, or "
              "point SSL_CERT_FILE at a bundle that holds it"};
    case sdk::CertificateProblem::expired: {
      std::string when;
      // Either the certificate or its end date can be missing; `when` then stays empty and the
      // sentence simply says that the certificate expired.
      if (leaf && leaf->notAfter) {
        const double seen = std::chrono::duration<double>(leaf->seen.time_since_epoch()).count();
        // Counts from the moment the certificate was read, not from the present clock. The cast
        // drops the fraction, so only full days count: 216000 seconds past the end are 216000 /
        // 86400 = 2.5, printed as 2 days.
        const auto daysAgo = static_cast<std::int64_t>(
            (seen - static_cast<double>(*leaf->notAfter)) / kSecondsPerDay);
        when = fmt::format(" on {} ({} days ago)", describeDate(*leaf->notAfter), daysAgo);
      }
      return {fmt::format("the service's certificate expired{} ({})", when, request.error),
              "renew the service's certificate, and check that this machine's clock is right"};
    }
    case sdk::CertificateProblem::notYetValid:
      return {fmt::format("the service's certificate is not valid yet ({})", request.error),
              "check this machine's clock, and the certificate's dates"};
    case sdk::CertificateProblem::wrongName: {
      // No certificate and a certificate without names are treated alike: the list in brackets is
      // left out.
      const std::string names = leaf ? leaf->names : "";
      return {fmt::format("the service's certificate is for another name{}, not {} ({})",
                          names.empty() ? "" : fmt::format(" ({})", names), scene.service.host,
                          request.error),
              fmt::format("use a host name that the certificate names in {}, or give the "
                          "service a certificate for {}",
                          scene.setting, scene.service.host)};
    }
    // These name no particular cause and go on to the general wording after the switch. Without a
    // default label, a compiler that warns about unhandled enumerators can point here when a new
    // problem is added.
    case sdk::CertificateProblem::none:
    case sdk::CertificateProblem::other:
      break;
  }
  return {fmt::format("the service's certificate was not accepted: {}", request.error),
          "check SSL_CERT_FILE / SSL_CERT_DIR and the service's certificate"};
}

// The order of the tests matters. With a proxy in use, the connection that failed was the one to
// the proxy, so neither the service's address nor its port may be blamed; the tests after the
// first can therefore assume a direct connection.
Explanation explainConnection(const FailedRequest& request, const RequestScene& scene) {
  if (!scene.proxy.empty()) {
    return {fmt::format("no connection to the proxy {}: {}", scene.proxy, request.error),
            "check the proxy variables (https_proxy, http_proxy) and the proxy itself, or add "
            "the service's host to NO_PROXY if it is to be reached directly"};
  }
  // Tested before osErrno, which belongs to the last failed attempt: once the time limit has ended
  // the request, that limit is the cause to report, whatever errno an attempt left behind.
  if (request.failure == sdk::ProbeFailure::connectTimeout) {
    return {fmt::format("no TCP connection to {} within {}", hostAndPort(scene.service),
                        describeTimeLimit(scene.limits.connect)),
            "check that the service's machine is up and that no firewall silently drops the "
            "connection"};
  }
  if (request.osErrno == ECONNREFUSED) {
    return {fmt::format("connection refused: nothing listens on {} ({})",
                        hostAndPort(scene.service), request.error),
            // -ip takes an address only: the port is always 9011.
            scene.setting == "-ip"
                ? std::string("start PlinqoCenter so that it listens on port 9011 of that "
                              "address (-ip takes no port: the site always uses 9011), or "
                              "correct the address in -ip")
                : fmt::format("start the service, or correct the address and port in {}",
                              scene.setting)};
  }
  // Whatever is left, such as an unreachable network or host, is told apart only by the sdk's
  // error text, so the advice covers both the machine and the route to it.
  return {fmt::format("no connection to {}: {}", hostAndPort(scene.service), request.error),
          fmt::format("check that the service's machine is up and reachable from here "
                      "(routes, firewalls), and the address in {}",
                      scene.setting)};
}

}  // namespace

Explanation explainFailure(const FailedRequest& request, const RequestScene& scene) {
  const std::string& what = request.what;
  const std::string& error = request.error;
  switch (request.failure) {
    case sdk::ProbeFailure::badUrl:
      return {fmt::format("{} could not be sent: {}", what, error),
              fmt::format("correct the base URL ({})", scene.setting)};
    case sdk::ProbeFailure::resolve:
      return {
          fmt::format("{} does not resolve: {}", scene.service.host, error),
          fmt::format("check the host name in {} and this machine's DNS settings", scene.setting)};
    case sdk::ProbeFailure::proxy:
      return {fmt::format("the proxy {} failed: {}", scene.proxy, error),
              "check the proxy variables (https_proxy, http_proxy, NO_PROXY) and the proxy "
              "itself"};
    // Both kinds share a helper because a proxy changes the wording of either; the helper looks at
    // request.failure again to tell them apart.
    case sdk::ProbeFailure::connect:
    case sdk::ProbeFailure::connectTimeout:
      return explainConnection(request, scene);
    case sdk::ProbeFailure::tlsHandshake:
      return {
          fmt::format("the TLS handshake with {} failed: {}", hostAndPort(scene.service), error),
          fmt::format("check that the service speaks HTTPS on this port; a plain-HTTP "
                      "service needs an http:// base URL in {}",
                      scene.setting)};
    case sdk::ProbeFailure::certificate:
      return explainCertificate(request, scene);
    // The connection already stood, so the limit quoted is the one for the reply, not the one for
    // connecting.
    case sdk::ProbeFailure::replyTimeout:
      return {fmt::format("{} got no complete reply within {}, although {} accepted the "
                          "connection: the service does not answer",
                          what, describeTimeLimit(scene.limits.reply), hostAndPort(scene.service)),
              "check that the service runs normally (its log, its load) and that no proxy or "
              "firewall in between holds the request"};
    case sdk::ProbeFailure::noReply:
      return {
          fmt::format("{}: the service closed the connection without an answer ({})", what, error),
          "check the service's log; a server on this port that does not speak HTTP, or a "
          "proxy in between, can also do this"};
    case sdk::ProbeFailure::cutOff:
      return {fmt::format("{}: the reply was cut off before its end ({})", what, error),
              "check the service's log and anything in between (proxy, load balancer) that "
              "closes connections early"};
    case sdk::ProbeFailure::tooLarge:
      // The shift divides by 1048576 to give whole MiB: 8388608 >> 20 is 8. A remainder is
      // dropped, so a limit of 1.5 MiB would be shown as 1.
      return {fmt::format("{}: {}; the site refuses a reply over {} MiB (after gzip is "
                          "undone) the same way, so its page would show this error",
                          what, error, scene.limits.maxBodyBytes >> 20),
              fmt::format("check that {} points at the label service itself and that no proxy "
                          "in between answers instead; if the reply really is the service's, "
                          "the account holds more labels than one reply can carry: delete "
                          "labels the demo does not need",
                          scene.setting)};
    case sdk::ProbeFailure::none:
    case sdk::ProbeFailure::other:
      break;
  }
  return {fmt::format("{} failed: {}", what, error),
          "check the service and the network between this machine and it"};
}

std::string describeTimeLimit(std::chrono::milliseconds limit) {
  // Only an exact number of seconds is shortened, so no limit is rounded: 1500 leaves a remainder
  // of 500 and stays "1500 ms", while 0 becomes "0 s".
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::string describeDate(std::int64_t unixSeconds) {
  const std::time_t when = static_cast<std::time_t>(unixSeconds);
  // gmtime_r fills this local struct, where gmtime would use a static buffer shared by all
  // callers. tm_year counts from 1900 and tm_mon from 0: 1740787200 gives 125, 2 and 1, hence
  // 2025-03-01.
  std::tm fields{};
  gmtime_r(&when, &fields);
  return fmt::format("{:04}-{:02}-{:02}", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
}

}  // namespace doctor
