// Service client costs that need no network: the token step with a valid cached token, and
// decoding the service's replies.
#include <benchmark/benchmark.h>

#include <string>

#include "sdk/plinqo.hpp"
#include "sdk/replies.hpp"
#include "support/third_app_access.hpp"

namespace {

using Access = sdk::ThirdAppTestAccess;

// A token of the length the service hands out, valid for an hour.
std::unique_ptr<sdk::ThirdApp> recordWithValidToken() {
  auto app = sdk::NewThirdApp("https://service.invalid", "uid", "pass");
  // The host ends in .invalid, a name reserved never to resolve, so a token step that tried to
  // fetch a token could not succeed. Filling the cache by hand, with an expiry 3600 seconds ahead,
  // is what keeps the benchmarks below off the network.
  Access::setCache(*app, "3f9c2a7e51b04d6e8a1f0c9b7d2e4a6f", sdk::unixSecondsNow() + 3600);
  return app;
}

void BM_GetAccessTokenCached(benchmark::State& state) {
  // Static, so the record is built once even though the library may call this function several
  // times, and so that the two-thread run shares one record.
  static const auto app = recordWithValidToken();
  for (auto _ : state) {
    auto result = Access::getAccessToken(*app);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_GetAccessTokenCached);
// Both threads ask the same record for its token, so set against the single-thread run this shows
// what sharing costs.
BENCHMARK(BM_GetAccessTokenCached)->Threads(2);

void BM_GetEditUrlCached(benchmark::State& state) {
  static const auto app = recordWithValidToken();
  for (auto _ : state) {
    auto result = app->GetEditUrl("user1", "1234567890");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_GetEditUrlCached);

// Builds a list reply of the given number of labels; 0 gives an empty "data" array.
std::string labelListBody(int labels) {
  std::string body = R"({"rc":"OK","errmsg":"","data":[)";
  for (int i = 0; i < labels; ++i) {
    if (i > 0) body += ',';
    // The literal stops inside the name's quotes, so the number becomes part of the name and makes
    // each label distinct.
    body += R"({"name":"测试标签 )" + std::to_string(i) +
            R"(","subclass":"user1","id":"6f1c2d3e4b5a69788796a5b4c3d2e1f0)" + std::to_string(i) +
            R"(","width":600,"height":400,"dpi":300,"thumb":"/utils/thumb?id=)" +
            std::to_string(i) + "\"}";
  }
  return body + "]}";
}

void BM_DecodeLabelList(benchmark::State& state) {
  const std::string body = labelListBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = sdk::decodeLabelListReply(body);
    benchmark::DoNotOptimize(result);
  }
  // Each iteration decodes the whole body, so iterations times its size is the total from which
  // the library reports throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeLabelList)->Arg(100);

void BM_DecodeTokenReply(benchmark::State& state) {
  const std::string body =
      R"({"rc":"OK","errmsg":"","token":"3f9c2a7e51b04d6e8a1f0c9b7d2e4a6f","expirt":7200})";
  for (auto _ : state) {
    auto result = sdk::decodeTokenReply(body);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DecodeTokenReply);

void BM_QueryEscape(benchmark::State& state) {
  // Mixes multi-byte characters and spaces with &, = and #, which would otherwise split or end a
  // query string.
  const std::string value = "测试标签 a&b=c#d user1";
  for (auto _ : state) {
    auto escaped = sdk::queryEscape(value);
    benchmark::DoNotOptimize(escaped);
  }
}
BENCHMARK(BM_QueryEscape);

}  // namespace

BENCHMARK_MAIN();
