// A stand-in for the doctor's network: it answers from a script, records what it was asked, and
// opens no socket. For the tests of each check's findings; what libcurl and the resolver do is
// tested against real listeners.
//
//   doctor::ScriptedNetwork network;
//   network.answer("/api/get-access-token",
//                  ScriptedNetwork::reply(200, R"({"rc":"OK","token":"t1","expirt":7200})"));
//   network.resolves("service.example", {.addresses = {"10.0.0.5"}});
//   ... diagnose(input, limits, clocks, network) ...
//   EXPECT_EQ(network.probes("/api/get-access-token").size(), 1u);
//
// A probe gets, by the path of its URL (between the authority and '?'), the oldest answer queued
// with enqueue() for that path, else the standing one set with answer(); a look-up gets the
// resolution set for its host. Anything unscripted fails the test. The doctor runs its checks
// on one thread, so none of this is locked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doctor/network.hpp"

namespace doctor {

class ScriptedNetwork final : public Network {
 public:
  struct Answer {
    sdk::ProbeResult result;
    // Runs while the probe is under way: e.g. a clock steps forward.
    std::function<void()> whileSent{};
  };

  // What a probe was asked to do.
  struct Probe {
    std::string url;
    sdk::HttpLimits limits;
    bool followRedirects = true;
    bool certificateInfo = false;
    std::vector<std::string> requestHeaders;
    bool secretsGiven = false;  // a failure's cause would be masked
  };

  // A complete HTTP/1.1 answer from 127.0.0.1 port 7000, connected in 1.5 ms.
  static sdk::ProbeResult reply(long status, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    sdk::ProbeResult result;
    result.status = status;
    result.body = std::move(body);
    result.headers = std::move(headers);
    result.httpVersion = "HTTP/1.1";
    result.primaryIp = "127.0.0.1";
    result.primaryPort = 7000;
    result.nameLookupTime = std::chrono::microseconds(100);
    result.connectTime = std::chrono::microseconds(1600);
    result.totalTime = std::chrono::microseconds(3000);
    return result;
  }

  // A failed probe, `text` as the sdk words it.
  static sdk::ProbeResult failed(sdk::ProbeFailure failure, std::string text, int osErrno = 0) {
    sdk::ProbeResult result;
    result.failure = failure;
    result.error = sdk::Error{std::move(text)};
    result.osErrno = osErrno;
    return result;
  }

  void answer(const std::string& path, Answer answer) { standing_[path] = std::move(answer); }
  void answer(const std::string& path, sdk::ProbeResult result) {
    answer(path, Answer{.result = std::move(result)});
  }
  void enqueue(const std::string& path, Answer answer) {
    queued_[path].push_back(std::move(answer));
  }
  void enqueue(const std::string& path, sdk::ProbeResult result) {
    enqueue(path, Answer{.result = std::move(result)});
  }
  // Forget what was scripted for `path`.
  void forget(const std::string& path) {
    standing_.erase(path);
    queued_.erase(path);
  }

  void resolves(const std::string& host, Resolution resolution) {
    resolutions_[host] = std::move(resolution);
  }
  void presents(std::vector<sdk::CertificateInfo> chain) { chain_ = std::move(chain); }

  // The probes of `path`, in order.
  std::vector<Probe> probes(const std::string& path) const {
    std::vector<Probe> found;
    for (const Probe& probe : probes_) {
      if (pathOf(probe.url) == path) found.push_back(probe);
    }
    return found;
  }
  const std::vector<Probe>& probes() const { return probes_; }
  const std::vector<std::string>& lookups() const { return lookups_; }
  std::size_t inspections() const { return inspections_; }

  sdk::ProbeResult probe(const std::string& url, const sdk::HttpSettings&,
                         const sdk::HttpLimits& limits, const sdk::ProbeOptions& options) override {
    probes_.push_back({.url = url,
                       .limits = limits,
                       .followRedirects = options.followRedirects,
                       .certificateInfo = options.certificateInfo,
                       .requestHeaders = options.requestHeaders,
                       .secretsGiven = options.secrets != nullptr});
    const std::string path = pathOf(url);
    Answer found;
    if (auto queue = queued_.find(path); queue != queued_.end() && !queue->second.empty()) {
      found = std::move(queue->second.front());
      queue->second.pop_front();
    } else if (auto standing = standing_.find(path); standing != standing_.end()) {
      found = standing->second;
    } else {
      ADD_FAILURE() << "no answer scripted for " << url;
      return failed(sdk::ProbeFailure::other, "unscripted");
    }
    if (found.whileSent) found.whileSent();
    return found.result;
  }

  std::vector<sdk::CertificateInfo> inspectCertificates(const std::string&,
                                                        const sdk::HttpSettings&,
                                                        const sdk::HttpLimits&) override {
    ++inspections_;
    return chain_;
  }

  Resolution resolve(const std::string& host, std::chrono::milliseconds) override {
    lookups_.push_back(host);
    const auto found = resolutions_.find(host);
    if (found == resolutions_.end()) {
      ADD_FAILURE() << "no resolution scripted for " << host;
      return {.addresses = {}, .error = "unscripted", .timedOut = false};
    }
    return found->second;
  }

  static std::string pathOf(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (start == std::string_view::npos) return "/";
    return std::string(url.substr(start, url.find('?', start) - start));
  }

 private:
  std::map<std::string, Answer> standing_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, Resolution> resolutions_;
  std::vector<sdk::CertificateInfo> chain_;
  std::vector<Probe> probes_;
  std::vector<std::string> lookups_;
  std::size_t inspections_ = 0;
};

}  // namespace doctor
