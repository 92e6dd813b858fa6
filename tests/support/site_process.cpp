/*
 * Runs the site executable as a child process, learns its process id and ports, and recognises its
 * error page in an answer. The constructor compares this process's children in /proc before and
 * after the start to get the id, then reads the output through the start-up line and takes the
 * ports from that text. Later waits read on through the same child, while the descriptor and
 * thread counts go to /proc under the id found at the start. The error page check compares an
 * answer with the page's source file instead of asking the process.
 */
#include "support/site_process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

namespace test_support {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStartedLine = "⇨ http server started on ";
constexpr std::string_view kOperationsLine = "⇨ operations listener on ";

// Variables that would send the site's requests elsewhere or change whom it trusts.
const std::vector<std::string> kWithheldVariables = {"PLINQO_PUBLIC_HOST",
                                                     "PLINQO_DEMO_UID",
                                                     "PLINQO_DEMO_PASS",
                                                     "http_proxy",
                                                     "HTTP_PROXY",
                                                     "https_proxy",
                                                     "HTTPS_PROXY",
                                                     "no_proxy",
                                                     "NO_PROXY",
                                                     "all_proxy",
                                                     "ALL_PROXY",
                                                     "SSL_CERT_FILE",
                                                     "SSL_CERT_DIR",
                                                     "REQUEST_METHOD",
                                                     "PLINQO_METRICS_ADDRESS",
                                                     "PLINQO_LISTEN_ADDRESS",
                                                     "PLINQO_DESCRIPTOR_LIMIT"};

// The processes whose parent is this one.
std::set<pid_t> ownChildren() {
  // Stays empty when /proc cannot be opened: the error code then leaves the loop nothing to visit.
  std::set<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only names made wholly of digits are processes; the others would make std::stoi below throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // gone meanwhile
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const std::size_t commEnd = line.rfind(')');
    if (commEnd == std::string::npos) continue;
    // Cutting after the last parenthesis keeps the fields aligned: "42 (a) b) S 7 1" leaves " S 7
    // 1", so the state is "S" and the parent 7.
    std::istringstream fields(line.substr(commEnd + 1));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == self) children.insert(std::stoi(name));
  }
  return children;
}

// Counts what is in the directory at this moment, without "." and "..", which the iterator skips.
// A directory that cannot be opened throws, so it is not mistaken for an empty one.
std::size_t entriesOf(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) throw std::runtime_error("cannot list " + directory.string());
  return static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
}

// Takes the digits between the last colon of the started line and its end, so colons inside the
// address do no harm: "[::]:40123" gives 40123. A colon that lies before the marker belongs to
// earlier output and counts as no start-up line.
std::uint16_t portOfStartedLine(const std::string& output) {
  const std::size_t line = output.find(kStartedLine);
  const std::size_t lineEnd = output.find('\n', line);
  const std::size_t colon = output.rfind(':', lineEnd);
  if (line == std::string::npos || lineEnd == std::string::npos || colon < line) {
    throw std::runtime_error("no start-up line in:\n" + output);
  }
  return static_cast<std::uint16_t>(std::stoul(output.substr(colon + 1, lineEnd - colon - 1)));
}

}  // namespace

std::string sourceFile(std::string_view relativePath) {
  std::ifstream in(std::string(PLINQO_SOURCE_DIR) + "/" + std::string(relativePath),
                   std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + std::string(relativePath));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SiteProcess::SiteProcess(const SiteSettings& settings) {
  // Must be taken before the child starts, or the new process would be among the known ones and
  // never be found.
  const std::set<pid_t> before = ownChildren();
  std::vector<std::string> deployment = {"PLINQO_PUBLIC_HOST=" + settings.publicHost,
                                         "PLINQO_DEMO_UID=" + settings.uid,
                                         "PLINQO_DEMO_PASS=" + settings.pass};
  // An empty caFile adds no entry at all, rather than a variable with an empty value.
  if (!settings.caFile.empty()) deployment.push_back("SSL_CERT_FILE=" + settings.caFile);
  deployment.insert(deployment.end(), settings.environment.begin(), settings.environment.end());
  child_ = std::make_unique<ChildProcess>(builtProgram("plinqo-demo"),
                                          std::vector<std::string>{"-p", "0"},
                                          environmentWithout(kWithheldVariables, deployment));
  // Children are started from one thread at a time, so the new one is the only newcomer.
  for (const pid_t child : ownChildren()) {
    if (!before.contains(child)) pid_ = child;
  }
  if (pid_ < 0) throw std::runtime_error("the site's process was not found");
  // Port 0 on the command line leaves the choice to the system, so the real port is known only
  // from this output. The operations line is looked for in the same text, and operationsPort_
  // stays 0 when it is not there.
  const std::string output = child_->readOutputThroughLine(kStartedLine);
  port_ = portOfStartedLine(output);
  if (const std::size_t at = output.find(kOperationsLine); at != std::string::npos) {
    const std::size_t lineEnd = output.find(' ', at + kOperationsLine.size());
    const std::size_t colon = output.rfind(':', lineEnd);
    operationsPort_ =
        static_cast<std::uint16_t>(std::stoul(output.substr(colon + 1, lineEnd - colon - 1)));
  }
}

void SiteProcess::awaitOutputLine(std::string_view marker) {
  child_->readOutputThroughLine(marker);
}

SiteProcess::~SiteProcess() = default;

void SiteProcess::awaitAccessLineFor(std::string_view target) {
  // The closing quote keeps a wait for "/a" from ending at the line of "/ab". The target goes in
  // as given, so it must be spelled as the log spells it.
  child_->readOutputThroughLine(R"("uri":")" + std::string(target) + '"');
}

std::size_t SiteProcess::openDescriptors() const {
  return entriesOf(fs::path("/proc") / std::to_string(pid_) / "fd");
}

std::size_t SiteProcess::threads() const {
  return entriesOf(fs::path("/proc") / std::to_string(pid_) / "task");
}

Finished SiteProcess::stop() {
  return child_->kill();
}

std::optional<std::string> errorPageText(const Answer& answer) {
  // Read once, at the first call, and kept for the rest of the run; the text around the "{{.}}"
  // slot is what an answer must begin and end with.
  static const std::string page = sourceFile("statics/err.html");
  const std::size_t slot = page.find("{{.}}");
  const std::string_view before = std::string_view(page).substr(0, slot);
  const std::string_view after = std::string_view(page).substr(slot + 5);
  const std::string& body = answer.body;
  // The size test matters when the two parts could overlap: with "ab" before and "ba" after, the
  // body "aba" passes both other tests, but 3 is less than 4 and the subtraction below would wrap
  // around.
  if (!answer.error.empty() || answer.status != 200 || !body.starts_with(before) ||
      !body.ends_with(after) || body.size() < before.size() + after.size()) {
    return std::nullopt;
  }
  std::string text = body.substr(before.size(), body.size() - before.size() - after.size());
  // Escaped text holds no markup: this tells the error page from another page of the same frame.
  if (text.find('<') != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace test_support
