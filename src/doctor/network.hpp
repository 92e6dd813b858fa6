// What the doctor's checks ask of the network: one diagnostic request, the certificates a server
// presents, and a host name's addresses. An interface, so that a test can script what the
// network answers (tests/doctor/scripted_network.hpp); SystemNetwork is the one plinqo-doctor
// uses.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "doctor/resolver.hpp"
#include "sdk/http_client.hpp"
#include "sdk/probe.hpp"

namespace doctor {

class Network {
 public:
  virtual ~Network() = default;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // As sdk::probeGet: one GET on a connection of its own.
  virtual sdk::ProbeResult probe(const std::string& url, const sdk::HttpSettings& settings,
                                 const sdk::HttpLimits& limits,
                                 const sdk::ProbeOptions& options) = 0;
  // As sdk::inspectCertificates: the chain `url`'s server presents, unverified; server first.
  virtual std::vector<sdk::CertificateInfo> inspectCertificates(const std::string& url,
                                                                const sdk::HttpSettings& settings,
                                                                const sdk::HttpLimits& limits) = 0;
  // As resolveHost: the host's addresses, within `limit`.
  virtual Resolution resolve(const std::string& host, std::chrono::milliseconds limit) = 0;

 protected:
  Network() = default;
};

// The network of this machine, through libcurl and the system's resolver.
class SystemNetwork final : public Network {
 public:
  SystemNetwork() = default;
  sdk::ProbeResult probe(const std::string& url, const sdk::HttpSettings& settings,
                         const sdk::HttpLimits& limits, const sdk::ProbeOptions& options) override;
  std::vector<sdk::CertificateInfo> inspectCertificates(const std::string& url,
                                                        const sdk::HttpSettings& settings,
                                                        const sdk::HttpLimits& limits) override;
  Resolution resolve(const std::string& host, std::chrono::milliseconds limit) override;
};

}  // namespace doctor
