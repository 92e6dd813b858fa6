// The site's executable: options, the label service's deployment, the one account record, then
// the web server until it stops. The server stops only when serving fails (the port cannot be
// opened, most often), so its return is a failure of the process: status 1, which service
// managers (Restart=on-failure) and scripts see.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/options.hpp"
#include "console/write.hpp"
#include "sdk/plinqo.hpp"
#include "server/start.hpp"
#include "web/idle_memory.hpp"

namespace {

constexpr std::string_view kPublicServiceNote =
    "\n使用普林克官网作为标签编辑服务器\n使用PlinqoCenter请用-ip设置IP地址\n";

// Sets the soft limit of open descriptors, up to the hard one. The failure's line, or nothing.
std::optional<std::string> setDescriptorLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_max = RLIM_INFINITY;
  const std::string prefix =
      fmt::format("环境变量 {}={}：无法设置：", cli::kDescriptorLimitVariable, wanted);
  if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) {
    return fmt::format("{}超过硬限制 {}\n", prefix, limit.rlim_max);
  }
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fmt::format("{}{}\n", prefix, std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (the site piped into `head`) must not end the process: writes
  // then fail with EPIPE and the lines are dropped.
  std::signal(SIGPIPE, SIG_IGN);
  // The site is an App: idle keep-alive connections must not pin what one large request grew.
  web::keepFreedMemoryReturnable();
  const std::string_view program = argc > 0 ? argv[0] : "";
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const auto parsed = cli::parseOptions(program, args);
  if (const auto* exit = std::get_if<cli::Exit>(&parsed)) {
    console::writeAll(STDERR_FILENO, exit->stderrText);
    return exit->status;
  }
  const auto& options = std::get<cli::Options>(parsed);

  auto chosen = cli::chooseDeployment(options, cli::environmentSetting);
  if (const auto* exit = std::get_if<cli::Exit>(&chosen)) {
    console::writeAll(STDERR_FILENO, exit->stderrText);
    return exit->status;
  }
  auto& deployment = std::get<cli::Deployment>(chosen);
  auto metricsAddress = cli::chooseMetricsAddress(cli::environmentSetting);
  if (const auto* exit = std::get_if<cli::Exit>(&metricsAddress)) {
    console::writeAll(STDERR_FILENO, exit->stderrText);
    return exit->status;
  }
  auto listenAddress = cli::chooseListenAddress(cli::environmentSetting);
  if (const auto* exit = std::get_if<cli::Exit>(&listenAddress)) {
    console::writeAll(STDERR_FILENO, exit->stderrText);
    return exit->status;
  }
  auto descriptorLimit = cli::chooseDescriptorLimit(cli::environmentSetting);
  if (const auto* exit = std::get_if<cli::Exit>(&descriptorLimit)) {
    console::writeAll(STDERR_FILENO, exit->stderrText);
    return exit->status;
  }
  if (const auto& wanted = std::get<std::optional<std::uint64_t>>(descriptorLimit)) {
    if (const auto failure = setDescriptorLimit(*wanted)) {
      console::writeAll(STDERR_FILENO, *failure);
      return cli::kExitBadSetting;
    }
  }
  std::optional<server::OperationsAddress> operations;
  if (const auto& address = std::get<std::optional<cli::MetricsAddress>>(metricsAddress)) {
    operations = server::OperationsAddress{address->host, address->port, address->text};
  }

  thirdApp = sdk::NewThirdApp(std::move(deployment.host), std::move(deployment.uid),
                              std::move(deployment.pass));
  if (deployment.isPublic) console::writeAll(STDOUT_FILENO, kPublicServiceNote);

  Start(options.port, std::move(operations), std::get<std::string>(std::move(listenAddress)));
  return EXIT_FAILURE;
}
