// A stand-in for the service client's HTTP client: it answers from a script, records what it
// was asked, and opens no socket. For the tests of what ThirdApp sends and what it makes of
// the replies; what libcurl does on the wire is tested against the loopback fake service.
//
//   test_support::FakeHttpClient client;
//   client.reply("/api/get-access-token",
//                test_support::ScriptedReply::json(R"({"rc":"OK","token":"t1","expirt":7200})"));
//   sdk::ThirdApp app(test_support::FakeHttpClient::kBaseUrl, "uid", "pass", client, clock);
//   ... exercise the code under test ...
//   EXPECT_EQ(client.requests("/api/get-access-token").size(), 1u);
//
// A request gets, by the path of its URL (the part before '?'), the oldest reply queued with
// enqueue() for that path, else the standing reply set with reply(); a request with neither
// fails the test and gets an empty 404. All member functions are thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/http_client.hpp"
#include "sdk/observer.hpp"
#include "sdk/plinqo.hpp"
#include "sdk/secrets.hpp"

namespace test_support {

// One scripted answer: a reply, or a failure of the request itself.
struct ScriptedReply {
  long status = 200;
  std::string body;
  // Set: the request fails with this cause, worded as the client words a failure.
  std::optional<std::string> failureCause;
  sdk::CallOutcome transport = sdk::CallOutcome::ok;  // the failure's kind
  // Runs while the request is under way, after it is recorded: e.g. a clock steps forward.
  std::function<void()> whileSent;

  static ScriptedReply json(std::string body, long status = 200) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
  static ScriptedReply failed(sdk::CallOutcome kind, std::string cause) {
    ScriptedReply reply;
    reply.status = 0;
    reply.failureCause = std::move(cause);
    reply.transport = kind;
    return reply;
  }
};

// A request as the client was asked to send it.
struct SentRequest {
  std::string url;
  bool freshConnection = false;

  // The URL from the path on, e.g. "/api/x?token=a%20b".
  std::string target() const {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
    return start == std::string::npos ? std::string("/") : url.substr(start);
  }
  // The target up to '?'.
  std::string path() const {
    const std::string whole = target();
    return whole.substr(0, whole.find('?'));
  }
};

class FakeHttpClient final : public sdk::HttpClient {
 public:
  // Never resolved: no request leaves the process.
  static constexpr std::string_view kBaseUrl = "http://labels.test";
  // A listed body reaches a body sink in parts of this size, as a transfer delivers it.
  static constexpr std::size_t kPartBytes = 1000;

  explicit FakeHttpClient(sdk::HttpSettings settings = {}) : settings_(std::move(settings)) {}

  // The reply to every request for `path` that finds none queued.
  void reply(const std::string& path, ScriptedReply reply) {
    std::scoped_lock lock(mutex_);
    standing_[path] = std::move(reply);
  }
  // The reply to the next request for `path` only, after those queued before it.
  void enqueue(const std::string& path, ScriptedReply reply) {
    std::scoped_lock lock(mutex_);
    queued_[path].push_back(std::move(reply));
  }

  std::vector<SentRequest> requests() const {
    std::scoped_lock lock(mutex_);
    return sent_;
  }
  std::vector<SentRequest> requests(std::string_view path) const {
    std::vector<SentRequest> matching = requests();
    std::erase_if(matching, [path](const SentRequest& request) { return request.path() != path; });
    return matching;
  }

  const sdk::HttpSettings& settings() const override { return settings_; }
  // It holds no connections and bounds nothing.
  sdk::HttpClientState state() const override { return {}; }

 private:
  std::pair<sdk::HttpReply, sdk::Err> doGet(const std::string& url,
                                            sdk::RequestOptions options) override {
    const SentRequest request{url, options.freshConnection};
    ScriptedReply scripted = answerTo(request);
    if (scripted.whileSent) scripted.whileSent();
    if (scripted.failureCause) {
      sdk::Secrets secrets = settings_.proxyCredentials();
      if (options.secrets != nullptr) secrets.add(*options.secrets);
      sdk::HttpReply failure;
      failure.transport = scripted.transport;
      return {std::move(failure), sdk::requestError("Get", url, *scripted.failureCause, secrets)};
    }
    sdk::HttpReply reply;
    reply.status = scripted.status;
    if (!options.onBody) {
      reply.body = std::move(scripted.body);
      return {std::move(reply), std::nullopt};
    }
    const std::string_view body = scripted.body;
    for (std::size_t at = 0; at < body.size(); at += kPartBytes) {
      options.onBody(body.substr(at, kPartBytes), at == 0 ? body.size() : 0);
    }
    return {std::move(reply), std::nullopt};
  }

  ScriptedReply answerTo(const SentRequest& request) {
    std::scoped_lock lock(mutex_);
    sent_.push_back(request);
    const std::string path = request.path();
    if (auto queue = queued_.find(path); queue != queued_.end() && !queue->second.empty()) {
      ScriptedReply next = std::move(queue->second.front());
      queue->second.pop_front();
      return next;
    }
    if (auto standing = standing_.find(path); standing != standing_.end()) return standing->second;
    ADD_FAILURE() << "no reply scripted for " << path;
    return ScriptedReply::json("", 404);
  }

  const sdk::HttpSettings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedReply>> queued_;
  std::map<std::string, ScriptedReply> standing_;
  std::vector<SentRequest> sent_;
};

}  // namespace test_support
