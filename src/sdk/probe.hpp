// Diagnostic requests: one GET made exactly as the service client makes its own (same trust
// store, proxies, limits, user agent and error texts), reporting what the transfer saw on the
// way: the address, the timings, the negotiated HTTP version, the answer's headers and the
// server's certificate chain. Each probe opens a connection of its own, so its timings and
// certificates are those of a fresh connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/http_client.hpp"

namespace sdk {

// How a probe failed, for a caller that explains failures rather than just showing them.
enum class ProbeFailure {
  none,
  badUrl,          // the URL does not parse
  resolve,         // the host name does not resolve
  proxy,           // the proxy cannot be resolved, reached, or refused the tunnel
  connect,         // the TCP connection was refused or failed
  connectTimeout,  // no TCP connection within the connect limit
  tlsHandshake,    // the TLS hand-shake failed or ran out of time
  certificate,     // the server's certificate was not accepted (see CertificateProblem)
  replyTimeout,    // the request went out, the whole reply did not come back in time
  noReply,         // the connection closed without an answer
  cutOff,          // the answer stopped before its announced end
  tooLarge,        // the body passed the body limit
  other,
};

enum class CertificateProblem { none, untrusted, expired, notYetValid, wrongName, other };

// One certificate as the TLS library describes it.
struct CertificateInfo {
  std::string subject;
  std::string issuer;
  std::string alternativeNames;           // "DNS:localhost, IP Address:127.0.0.1", as shown
  std::optional<std::int64_t> notBefore;  // Unix seconds
  std::optional<std::int64_t> notAfter;
};

struct ProbeOptions {
  bool followRedirects = true;
  bool certificateInfo = false;               // collect the chain of a verified connection
  std::vector<std::string> requestHeaders{};  // "Name: value", besides the client's own
  // Masked, beside the proxies' credentials, in the cause of a failure, as HttpClient::get does.
  const Secrets* secrets = nullptr;
};

struct ProbeResult {
  Err error;  // as HttpClient::get words it, secrets masked (only in the URL and the cause)
  ProbeFailure failure = ProbeFailure::none;
  CertificateProblem certificateProblem = CertificateProblem::none;
  long status = 0;
  std::string httpVersion;  // "HTTP/1.1", "HTTP/2"...; empty when nothing was answered
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string body;
  std::string effectiveUrl;  // after redirects, secrets masked
  std::string primaryIp;     // the address connected to (the proxy's, through a proxy)
  long primaryPort = 0;
  int osErrno = 0;  // the system's error of the last failed connection attempt, if any
  std::chrono::microseconds nameLookupTime{};  // from the start, as libcurl counts them
  std::chrono::microseconds connectTime{};
  std::chrono::microseconds tlsTime{};  // zero for plain HTTP
  std::chrono::microseconds totalTime{};
  std::vector<CertificateInfo> certificates;  // server first; with certificateInfo only

  // The value of the first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // The values of every header of that name, in order.
  std::vector<std::string> headerValues(std::string_view name) const;
};

// GET `url` with the given settings and limits.
ProbeResult probeGet(const std::string& url, const HttpSettings& settings, const HttpLimits& limits,
                     const ProbeOptions& options = {});

// The certificate chain that `url`'s server presents, read without verifying it, to describe a
// certificate that verification refused. Only the TLS hand-shake takes place: no request is
// sent over the unverified connection. Empty when the hand-shake does not complete, and when
// libcurl refuses an option of the inspection: then it does not connect at all.
std::vector<CertificateInfo> inspectCertificates(const std::string& url,
                                                 const HttpSettings& settings,
                                                 const HttpLimits& limits);

}  // namespace sdk
