// What a label creation on a fresh connection costs against one on a reused connection: the
// site's HTTP client against the emulator in this process, over loopback, plain and TLS.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "emulator/routes.hpp"
#include "emulator/server.hpp"
#include "sdk/http_client.hpp"
#include "support/test_authority.hpp"

namespace {

// The emulator serving on a free loopback port until the object goes.
class Emulator {
 public:
  explicit Emulator(bool tls)
      : certificate_(authority_.issue()),
        service_({.uid = "u", .pass = "p"}, std::chrono::hours(1), {},
                 [] { return std::chrono::system_clock::now(); }),
        routes_(service_, faults_) {
    emulator::ServerSettings settings{.host = "127.0.0.1", .port = 0};
    if (tls) settings.tls = {certificate_.certificateFile, certificate_.keyFile};
    auto opened = emulator::Server::open(settings, routes_, [](std::string_view) {});
    server_ = std::get<std::unique_ptr<emulator::Server>>(std::move(opened));
    serving_ = std::thread([this] { server_->run(); });
  }
  ~Emulator() {
    server_->stop();
    serving_.join();
  }
  std::string baseUrl() const { return server_->baseUrl(); }
  std::string caFile() const { return authority_.certificateFile(); }

 private:
  test_support::TestAuthority authority_;
  test_support::IssuedCertificate certificate_;
  emulator::LabelService service_;
  emulator::FaultSet faults_;
  emulator::Routes routes_;
  std::unique_ptr<emulator::Server> server_;
  std::thread serving_;
};

// Arguments: TLS (0 or 1), fresh connection for each creation (0 or 1).
void BM_NewLabel(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const bool fresh = state.range(1) != 0;
  Emulator emulator(tls);
  sdk::HttpSettings settings;
  if (tls) settings.caFile = emulator.caFile();
  sdk::CurlHttpClient client(settings);
  const auto [tokenReply, tokenError] =
      client.get(emulator.baseUrl() + "/api/get-access-token?userid=u&passwd=p");
  if (tokenError) {
    state.SkipWithError(tokenError->text.c_str());
    return;
  }
  const std::string url = emulator.baseUrl() + "/api/new-label?token=" +
                          std::string(boost::json::parse(tokenReply.body).at("token").as_string()) +
                          "&refid=&name=bench&width=500&height=800&dpi=203&subclass=bench";
  for (auto _ : state) {
    auto [reply, error] = client.get(url, {.freshConnection = fresh});
    if (error) {
      state.SkipWithError(error->text.c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_NewLabel)
    ->ArgNames({"tls", "fresh"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
