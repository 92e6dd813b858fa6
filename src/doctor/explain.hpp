// The doctor's words for a request that failed: what happened and how to fix it. Pure: the
// checks gather what the words name (the setting, the proxy, the limits, the certificate) and
// mask what came from elsewhere before it gets here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "doctor/urls.hpp"
#include "sdk/http_client.hpp"
#include "sdk/probe.hpp"

namespace doctor {

// The two halves of a finding. The fix has no closing period: a check may join several with
// "; ", and the period comes where the finding joins the report.
struct Explanation {
  std::string found;
  std::string fix;
};

// The service's certificate as a finding may show it: its texts masked and quoted.
struct ShownCertificate {
  std::string issuer;
  std::string names;                           // the alternative names, else the subject
  std::optional<std::int64_t> notAfter;        // Unix seconds
  std::chrono::system_clock::time_point seen;  // when it was read, for "expired ... days ago"
};

struct FailedRequest {
  std::string what;  // "the token exchange", "the editor (URL)"
  sdk::ProbeFailure failure = sdk::ProbeFailure::other;
  sdk::CertificateProblem certificateProblem = sdk::CertificateProblem::none;
  int osErrno = 0;    // of the last failed connection attempt
  std::string error;  // the sdk's wording of the failure, as a finding may show it
  // For a certificate that verification refused, when the hand-shake showed it.
  std::optional<ShownCertificate> certificate{};
};

// Where the request went and under which limits.
struct RequestScene {
  std::string setting;  // that holds the base URL: "PLINQO_PUBLIC_HOST" or "-ip"
  Origin service;
  std::string proxy;       // the proxy it went through, credentials masked; empty: direct
  sdk::HttpLimits limits;  // the request's own
  std::string trustStore;  // "SSL_CERT_FILE (/etc/ca.pem)", "the system's trusted roots"
};

Explanation explainFailure(const FailedRequest& request, const RequestScene& scene);

// "5 s"; "300 ms" for a limit of no whole number of seconds.
std::string describeTimeLimit(std::chrono::milliseconds limit);

// "2025-03-01", in UTC.
std::string describeDate(std::int64_t unixSeconds);

}  // namespace doctor
