#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

// Long enough never to be reached by a working server, short enough to end a broken test.
constexpr auto kPatience = std::chrono::seconds(20);

}  // namespace

web::LineSink CapturedLines::sink() {
  return [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    arrived_.notify_all();
  };
}

std::vector<std::string> CapturedLines::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturedLines::waitFor(std::size_t count) const {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, kPatience, [&] { return lines_.size() >= count; });
  return lines_;
}

TestServer::TestServer(const std::function<void(web::App&)>& setup, std::string name) {
  web::AppOptions options;
  options.name = std::move(name);
  options.banner = false;
  options.out = lines_.sink();
  app_ = std::make_unique<web::App>(std::move(options));
  if (setup) setup(*app_);
  if (web::Result failure = app_->listen("", 0)) throw std::runtime_error(failure->text());
  port_ = app_->port();
  serving_ = std::thread([this] { app_->serve(); });
}

TestServer::~TestServer() {
  app_->shutdown();
  serving_.join();
  app_.reset();
}

Client::Client(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (socket_ < 0) throw std::runtime_error("socket failed");
  timeval patience{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
}

Client::~Client() {
  ::close(socket_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool Client::fill() {
  char chunk[16384];
  for (;;) {
    ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffered_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

std::string Client::readAnswer(bool head) {
  std::size_t headerEnd;
  while ((headerEnd = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  headerEnd += 4;
  std::string_view header(buffered_.data(), headerEnd);
  int status = statusOf(header);
  std::size_t length = 0;
  std::string lowered(header);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  auto field = lowered.find("\r\ncontent-length:");
  if (!head && status >= 200 && status != 204 && status != 304 && field != std::string::npos) {
    length = std::stoul(lowered.substr(field + 17));
  }
  while (buffered_.size() < headerEnd + length) {
    if (!fill()) break;
  }
  std::size_t taken = std::min(buffered_.size(), headerEnd + length);
  std::string answer = buffered_.substr(0, taken);
  buffered_.erase(0, taken);
  return answer;
}

std::string Client::readAll() {
  while (fill()) {
  }
  return std::exchange(buffered_, {});
}

std::string roundTrip(std::uint16_t port, std::string_view request, bool head) {
  Client client(port);
  client.send(request);
  return client.readAnswer(head);
}

std::string withoutDate(std::string answer) {
  auto start = answer.find("\r\nDate: ");
  if (start == std::string::npos) return answer;
  start += 8;
  auto end = answer.find("\r\n", start);
  return answer.replace(start, end - start, "*");
}

int statusOf(std::string_view answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
  return std::stoi(std::string(answer.substr(9, 3)));
}

std::string_view bodyOf(std::string_view answer) {
  auto headerEnd = answer.find("\r\n\r\n");
  return headerEnd == std::string_view::npos ? std::string_view{} : answer.substr(headerEnd + 4);
}

}  // namespace test_support
