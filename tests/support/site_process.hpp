// The built site executable run in its public deployment against a given service.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_exchange.hpp"

namespace test_support {

struct SiteSettings {
  std::string publicHost;
  std::string uid;
  std::string pass;
  std::string caFile{};  // SSL_CERT_FILE for the site; empty: the system's trust store
  std::vector<std::string> environment{};  // more settings, "NAME=value"
};

class SiteProcess {
 public:
  // Starts the site on a port of the system's choosing and waits for its start-up line.
  // Proxies and trust-store settings of the environment are not passed on.
  explicit SiteProcess(const SiteSettings& settings);
  ~SiteProcess();
  SiteProcess(const SiteProcess&) = delete;
  SiteProcess& operator=(const SiteProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // The operations listener's, when PLINQO_METRICS_ADDRESS opened one; else 0.
  std::uint16_t operationsPort() const { return operationsPort_; }
  pid_t pid() const { return pid_; }

  // Reads the site's output up to the access-log line of a request for `target`. Reading as
  // requests go keeps the output pipe from filling up and stalling the site.
  void awaitAccessLineFor(std::string_view target);
  // Reads the site's output up to a line that holds `marker`.
  void awaitOutputLine(std::string_view marker);

  // Entries of /proc/PID/fd and /proc/PID/task.
  std::size_t openDescriptors() const;
  std::size_t threads() const;

  // Stops reading the site's standard output and closes the pipe, as `plinqo-demo | head` does.
  void closeStandardOutput() { child_->closeOutput(); }

  // Kills the site; its whole standard output and error.
  Finished stop();

 private:
  std::unique_ptr<ChildProcess> child_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t operationsPort_ = 0;
};

// A file of the source tree, read whole.
std::string sourceFile(std::string_view relativePath);

// The text that an answer shows when it is the error page with status 200 (still HTML-escaped),
// else nothing.
std::optional<std::string> errorPageText(const Answer& answer);

}  // namespace test_support
