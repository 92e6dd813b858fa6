/*
 * Starts the site's executable as a child process, finds its pid and port, and talks plain HTTP to
 * it over loopback. The constructor compares this process's children before and after the start to
 * learn the pid, then reads the port from the start-up line; the pid opens the way to descriptor
 * and thread counts under /proc. fetch gathers raw bytes until the peer closes and hands them to
 * parseAnswer. Trouble with a request is recorded in Answer::error, whereas trouble with start-up,
 * /proc counts or source files throws std::runtime_error.
 */
#include "faults/site_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/header_fields.hpp"

namespace faults {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves both as the text to wait for and as the anchor of the port search, so it must match the
// site's output byte for byte.
constexpr std::string_view kStartedLine = "⇨ http server started on ";

// Variables that would send the site's requests elsewhere or change whom it trusts.
const std::vector<std::string> kWithheldVariables = {
    "PLINQO_PUBLIC_HOST", "PLINQO_DEMO_UID", "PLINQO_DEMO_PASS", "http_proxy",    "HTTP_PROXY",
    "https_proxy",        "HTTPS_PROXY",     "no_proxy",         "NO_PROXY",      "all_proxy",
    "ALL_PROXY",          "SSL_CERT_FILE",   "SSL_CERT_DIR",     "REQUEST_METHOD"};

// The processes whose parent is this one.
std::set<pid_t> ownChildren() {
  std::set<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code error;
  // If /proc cannot be opened, the iterator is already at its end and the set stays empty.
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes, which also lets stoi below take the whole name.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // gone meanwhile
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const std::size_t commEnd = line.rfind(')');
    if (commEnd == std::string::npos) continue;
    // From "12 (a) b) S 7" this leaves " S 7": state reads "S" and parent 7.
    std::istringstream fields(line.substr(commEnd + 1));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == self) children.insert(std::stoi(name));
  }
  return children;
}

// Counts by walking the directory. For a child's fd directory, the descriptor opened here belongs
// to this process and so is not counted.
std::size_t entriesOf(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) throw std::runtime_error("cannot list " + directory.string());
  return static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
}

std::uint16_t portOfStartedLine(const std::string& output) {
  const std::size_t line = output.find(kStartedLine);
  const std::size_t lineEnd = output.find('\n', line);
  // Searching back from the line's end passes over the colons of an IPv6 address: "[::]:41873"
  // gives 41873.
  const std::size_t colon = output.rfind(':', lineEnd);
  // A colon before the line belongs to earlier output. If the line or its end is missing, the
  // positions found above are not used.
  if (line == std::string::npos || lineEnd == std::string::npos || colon < line) {
    throw std::runtime_error("no start-up line in:\n" + output);
  }
  return static_cast<std::uint16_t>(std::stoul(output.substr(colon + 1, lineEnd - colon - 1)));
}

// Fills status, headers and body from raw, stopping at the first fault in the head. A wrong length
// is noted last, so the parsed fields stay readable beside the error.
void parseAnswer(Answer& answer) {
  const std::size_t headEnd = answer.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    answer.error = "no complete head in " + std::to_string(answer.raw.size()) + " bytes";
    return;
  }
  // Keeps the last header line's own CRLF, so each line in the loop below ends in one and find
  // cannot miss.
  std::string_view head = std::string_view(answer.raw).substr(0, headEnd + 2);
  answer.body = answer.raw.substr(headEnd + 4);
  const std::size_t statusEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, statusEnd);
  // Twelve is the length of "HTTP/1.1 200": nine characters of prefix and the three digits read
  // below.
  if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.1 ")) {
    answer.error = "bad status line: " + std::string(statusLine);
    return;
  }
  answer.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  head.remove_prefix(statusEnd + 2);
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    // A line without a colon is kept as a header with the whole line as its name and an empty
    // value.
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    answer.headers.emplace_back(line.substr(0, colon), value);
  }
  // Compared as text: a body of 5 bytes needs exactly "5". This exposes an answer cut short by an
  // early close; an answer without the field counts as an error too.
  if (const auto length = answer.header("Content-Length");
      !length || *length != std::to_string(answer.body.size())) {
    answer.error = "body of " + std::to_string(answer.body.size()) + " bytes, Content-Length " +
                   length.value_or("absent");
  }
}

}  // namespace

std::string siteExecutable() {
  const char* buildDir = std::getenv("PLINQO_BUILD_DIR");
  return std::string(buildDir != nullptr ? buildDir : ".") + "/plinqo-demo";
}

std::string sourceFile(std::string_view relativePath) {
  std::ifstream in(std::string(PLINQO_SOURCE_DIR) + "/" + std::string(relativePath),
                   std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + std::string(relativePath));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SiteProcess::SiteProcess(const SiteSettings& settings) {
  // Must be taken before the child starts, or the newcomer could not be told from children already
  // running.
  const std::set<pid_t> before = ownChildren();
  std::vector<std::string> deployment = {"PLINQO_PUBLIC_HOST=" + settings.publicHost,
                                         "PLINQO_DEMO_UID=" + settings.uid,
                                         "PLINQO_DEMO_PASS=" + settings.pass};
  if (!settings.caFile.empty()) deployment.push_back("SSL_CERT_FILE=" + settings.caFile);
  child_ = std::make_unique<test_support::ChildProcess>(
      siteExecutable(), std::vector<std::string>{"-p", "0"},
      test_support::environmentWithout(kWithheldVariables, deployment));
  // Children are started from one thread at a time, so the new one is the only newcomer.
  for (const pid_t child : ownChildren()) {
    if (!before.contains(child)) pid_ = child;
  }
  if (pid_ < 0) throw std::runtime_error("the site's process was not found");
  // The output must reach the newline ending the start-up line, or portOfStartedLine throws. After
  // a throw here the destructor does not run, but child_ is still destroyed as a member.
  port_ = portOfStartedLine(child_->readOutputThroughLine(kStartedLine));
}

SiteProcess::~SiteProcess() = default;

void SiteProcess::awaitAccessLineFor(std::string_view target) {
  // The closing quote keeps "/list" from matching a line for "/list2". The target must be spelled
  // as the log writes it.
  child_->readOutputThroughLine(R"("uri":")" + std::string(target) + '"');
}

std::size_t SiteProcess::openDescriptors() const {
  return entriesOf(fs::path("/proc") / std::to_string(pid_) / "fd");
}

// Linux keeps one entry per thread under task, the main thread included.
std::size_t SiteProcess::threads() const {
  return entriesOf(fs::path("/proc") / std::to_string(pid_) / "task");
}

test_support::Finished SiteProcess::stop() {
  return child_->kill();
}

std::optional<std::string> Answer::header(std::string_view name) const {
  return test_support::fieldValue(headers, name);
}

// Returns what stands in the template's slot: with a page "<p>{{.}}</p>", the body "<p>no</p>"
// gives "no". The template is read once and kept for later calls.
std::optional<std::string> errorPageText(const Answer& answer) {
  static const std::string page = sourceFile("statics/err.html");
  const std::size_t slot = page.find("{{.}}");
  const std::string_view before = std::string_view(page).substr(0, slot);
  const std::string_view after = std::string_view(page).substr(slot + 5);
  const std::string& body = answer.body;
  // The size test stops the two halves from overlapping: "ab" and "bc" both fit the ends of "abc",
  // yet need four characters.
  if (!answer.error.empty() || answer.status != 200 || !body.starts_with(before) ||
      !body.ends_with(after) || body.size() < before.size() + after.size()) {
    return std::nullopt;
  }
  std::string text = body.substr(before.size(), body.size() - before.size() - after.size());
  // Escaped text holds no markup: this tells the error page from another page of the same frame.
  if (text.find('<') != std::string::npos) return std::nullopt;
  return text;
}

// The limit is tested only in the receive loop; connect and send block outside it, though their
// time counts towards it.
Answer fetch(std::uint16_t port, std::string_view target, std::chrono::milliseconds limit) {
  Answer answer;
  const auto started = Clock::now();
  const auto deadline = started + limit;
  // Returns a copy of answer, so bytes received before a failure stay in raw, unparsed.
  const auto finish = [&](std::string error) {
    answer.elapsed = Clock::now() - started;
    answer.error = std::move(error);
    return answer;
  };

  // Close-on-exec keeps this socket out of a site process started meanwhile.
  const test_support::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return finish(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return finish(std::string("connect: ") + std::strerror(errno));
  }
  std::string_view request;
  const std::string requestText =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  request = requestText;
  while (!request.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would end the test process with SIGPIPE instead
    // of an error to report. A partial send only shortens the view.
    const ssize_t sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return finish(std::string("send: ") + std::strerror(errno));
    request.remove_prefix(static_cast<std::size_t>(sent));
  }

  for (;;) {
    // Rounded up, so 0.4 ms left still polls for 1 ms; zero or less means the deadline has really
    // been reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return finish("no complete answer within the limit");
    pollfd entry{.fd = socket.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return finish(std::string("poll: ") + std::strerror(errno));
    // The deadline test at the top of the loop reports the timeout.
    if (ready == 0) continue;
    std::array<char, 16384> buffer{};
    const ssize_t count = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return finish(std::string("recv: ") + std::strerror(errno));
    // The peer's close marks the end of the answer, which is why the request asks for "Connection:
    // close"; on a connection kept open, the loop would run to the limit.
    if (count == 0) break;
    answer.raw.append(buffer.data(), static_cast<std::size_t>(count));
  }
  answer.elapsed = Clock::now() - started;
  parseAnswer(answer);
  return answer;
}

}  // namespace faults
