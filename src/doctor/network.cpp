/*
 * Hands each call with its arguments unchanged to the sdk's probe functions or to resolveHost and
 * returns their result as it comes, which puts the real network behind the interface that the
 * checks use.
 */
#include "doctor/network.hpp"

namespace doctor {

sdk::ProbeResult SystemNetwork::probe(const std::string& url, const sdk::HttpSettings& settings,
                                      const sdk::HttpLimits& limits,
                                      const sdk::ProbeOptions& options) {
  return sdk::probeGet(url, settings, limits, options);
}

std::vector<sdk::CertificateInfo> SystemNetwork::inspectCertificates(
    const std::string& url, const sdk::HttpSettings& settings, const sdk::HttpLimits& limits) {
  return sdk::inspectCertificates(url, settings, limits);
}

Resolution SystemNetwork::resolve(const std::string& host, std::chrono::milliseconds limit) {
  return resolveHost(host, limit);
}

}  // namespace doctor
