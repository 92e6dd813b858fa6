// The doctor's checks, in the order a request of the site meets the things that can go wrong:
// settings, name resolution and proxy, connection and TLS, clock, token exchange, label list,
// the editor as a browser frames it, and thumbnails. A check that cannot run because an earlier
// one failed is reported as skipped, saying why.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "doctor/network.hpp"
#include "doctor/report.hpp"
#include "doctor/urls.hpp"
#include "sdk/http_client.hpp"

namespace doctor {

struct DoctorInput {
  std::string host;  // the base URL the site would use; empty when none is configured
  std::string uid;
  std::string pass;
  bool onPremises = false;  // chosen by -ip
  std::string ip;           // the -ip value, for the findings' wording
  sdk::HttpSettings http;   // proxies and trust store, as the site reads them
  Origin siteOrigin;
};

// Limits of each network step, and of the whole run.
struct StepLimits {
  std::chrono::milliseconds resolve{std::chrono::seconds(5)};
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds tlsHandshake{std::chrono::seconds(5)};
  std::chrono::milliseconds reply{std::chrono::seconds(10)};
  std::chrono::milliseconds run{std::chrono::seconds(55)};
};

// The clocks a run reads: the wall clock for the service's Date header and the certificates'
// dates, the steady clock for the run's limit and the token's age. plinqo-doctor wires the
// system's; tests wire their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
struct DoctorClocks {
  WallClock wall;
  SteadyClock steady;
};
DoctorClocks systemClocks();

// The findings. What they quote of the service, a library or the system shows the password, the
// token and the credentials of the base URL and the proxies masked, and its control characters
// quoted; their own wording is left as it is. Every request, certificate inspection and name
// look-up goes through `network`.
Report diagnose(const DoctorInput& input, const StepLimits& limits, const DoctorClocks& clocks,
                Network& network);

}  // namespace doctor
