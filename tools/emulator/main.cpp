// plinqo-emulator: a local stand-in of the Plinqo label service for development and tests.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "console/write.hpp"
#include "emulator/faults.hpp"
#include "emulator/label_service.hpp"
#include "emulator/options.hpp"
#include "emulator/routes.hpp"
#include "emulator/seed.hpp"
#include "emulator/server.hpp"

namespace {

void printTo(int fd, std::string_view text) {
  console::writeAll(fd, text);
}

// Waits for SIGINT or SIGTERM and stops the server; SIGUSR1 only ends the wait.
class ShutdownOnSignal {
 public:
  // Call before any other thread starts, so that every thread inherits the blocked set.
  explicit ShutdownOnSignal(emulator::Server& server) {
    // sigwait needs these signals blocked. Unblocked, SIGINT or SIGTERM would end the process by
    // its default action instead of waking the waiter; blocked, one that arrives early stays
    // pending until the wait begins.
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this, &server] {
      int received = 0;
      sigwait(&signals_, &received);
      if (received != SIGUSR1) server.stop();
    });
  }
  ~ShutdownOnSignal() {
    // Aimed at the waiter itself, so a run that ends without SIGINT or SIGTERM does not leave the
    // join hanging. The join is required: destroying a std::thread that is still joinable
    // terminates the program.
    pthread_kill(waiter_.native_handle(), SIGUSR1);
    waiter_.join();
  }
  // The waiter thread captured `this`, so the object must stay at its address; deleting the copies
  // rules out moves as well.
  ShutdownOnSignal(const ShutdownOnSignal&) = delete;
  ShutdownOnSignal& operator=(const ShutdownOnSignal&) = delete;

 private:
  sigset_t signals_{};
  std::thread waiter_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view program = argc > 0 ? argv[0] : "plinqo-emulator";
  // An argc of 0 is allowed for: std::min(argc, 1) then gives an empty range instead of one that
  // starts past its end.
  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const emulator::ParsedOptions parsed = emulator::parseOptions(args);
  // Exit status is 0 for help, 2 for a bad command line or seed file, and 1 when the server cannot
  // be opened.
  if (std::holds_alternative<emulator::HelpRequested>(parsed)) {
    printTo(STDERR_FILENO, emulator::usageText(program));
    return 0;
  }
  if (const auto* error = std::get_if<emulator::OptionError>(&parsed)) {
    printTo(STDERR_FILENO, fmt::format("{}\n{}", error->message, emulator::usageText(program)));
    return 2;
  }
  const auto& options = std::get<emulator::Options>(parsed);

  std::vector<emulator::Label> labels = emulator::sampleLabels();
  if (!options.seedFile.empty()) {
    emulator::SeedResult seed = emulator::readSeedFile(options.seedFile);
    if (!seed.error.empty()) {
      printTo(STDERR_FILENO, fmt::format("{}\n", seed.error));
      return 2;
    }
    // A seed file replaces the samples entirely; the two sets are not merged.
    labels = std::move(seed.labels);
  }

  // The service and the faults are declared before the routes and the server, so they are
  // destroyed after them.
  emulator::LabelService service(emulator::Account{.uid = options.uid, .pass = options.pass},
                                 std::chrono::seconds(options.tokenLifetimeSeconds),
                                 std::move(labels),
                                 [] { return std::chrono::system_clock::now(); });

  emulator::FaultSet faults(options.faults);
  const emulator::Routes routes(
      service, faults,
      options.strict ? emulator::Strictness::strict : emulator::Strictness::lenient);
  emulator::ServerSettings settings{.host = options.host, .port = options.port};
  // Testing the certificate alone is enough, as parseOptions refuses one of the two files without
  // the other.
  if (!options.tlsCertificate.empty()) {
    settings.tls = emulator::TlsFiles{.certificate = options.tlsCertificate, .key = options.tlsKey};
  }
  auto opened = emulator::Server::open(settings, routes,
                                       [](std::string_view line) { printTo(STDOUT_FILENO, line); });
  if (const auto* error = std::get_if<std::string>(&opened)) {
    printTo(STDERR_FILENO, fmt::format("plinqo-emulator: {}\n", *error));
    return 1;
  }
  emulator::Server& server = *std::get<std::unique_ptr<emulator::Server>>(opened);
  // Comes before run() so that threads started there inherit the blocked signals, and after
  // `opened` so that the waiter is joined before the server it refers to is destroyed.
  ShutdownOnSignal shutdownOnSignal(server);
  printTo(STDOUT_FILENO,
          fmt::format("plinqo-emulator: a local stand-in of the Plinqo label service, for "
                      "development and tests only; labels are kept in memory\n"
                      "{}plinqo-emulator listening on {}\n",
                      options.strict ? "plinqo-emulator: strict mode: API calls and editor URLs "
                                       "that break the protocol's rules are refused\n"
                                     : "",
                      server.baseUrl()));
  server.run();
  return 0;
}
