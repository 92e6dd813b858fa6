/*
 * Sends HTTP/1.1 requests over raw sockets and keeps the answer's bytes as they came, so that
 * tests can check framing as well as content. A plain request goes through exchangeWith():
 * connect, sendAll(), then receiveAnswer(), which collects bytes with fill() until answerSize()
 * finds the answer whole or the connection ends, and leaves the splitting to parse().
 * HttpConnection takes the same steps on a socket it keeps, with a buffer for bytes of the next
 * answer, and throws when it cannot connect or send; elsewhere such failures go into
 * Answer::error. Requests for https go through libcurl.
 */
#include "support/http_exchange.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "support/child_process.hpp"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// An empty string when connected, else what went wrong.
std::string connectTo(int fd, const std::string& address, std::uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    return "not an IPv4 address: " + address;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    return errnoText("connect");
  }
  return {};
}

std::string sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error; the default SIGPIPE would
    // end the test process. send() may take only part of the bytes, so the loop goes on with the
    // rest.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return errnoText("send");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

enum class Filled { data, end, failed };

// Appends what arrives next to `into`; `error` says why when it fails or time runs out.
Filled fill(int fd, std::string& into, Clock::time_point deadline, std::string& error) {
  for (;;) {
    // Rounded up, so that 0.4 ms left becomes a poll of 1 ms rather than a failure before the
    // deadline. The remaining time is worked out anew on each pass, so interruptions do not extend
    // the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      error = "no complete answer within the limit";
      return Filled::failed;
    }
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = errnoText("poll");
      return Filled::failed;
    }
    if (ready == 0) continue;
    std::array<char, 16384> buffer{};
    const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      error = errnoText("recv");
      return Filled::failed;
    }
    if (count == 0) return Filled::end;
    into.append(buffer.data(), static_cast<std::size_t>(count));
    return Filled::data;
  }
}

// Answers with 1xx, 204 or 304 end at the blank line whatever their header fields say, so no body
// may be awaited for them.
bool statusCarriesBody(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// The status and header fields of `head` (up to its blank line); false for a bad status line.
bool parseHead(std::string_view head, Answer& answer) {
  const std::size_t statusEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, statusEnd);
  // "HTTP/1.1 200" is 12 characters, the least that holds a code at positions 9 to 11. A reason
  // phrase is not required.
  if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.")) {
    answer.error = "bad status line: " + std::string(statusLine);
    return false;
  }
  answer.status = std::stoi(std::string(statusLine.substr(9, 3)));
  answer.headers.clear();
  // `start` stands on the line break before the next field. Heads read from a raw socket are
  // passed with one final break, where start + 2 equals the size and the loop stops. The head from
  // libcurl ends in two; the empty line between them is skipped below.
  for (std::size_t start = statusEnd; start != std::string_view::npos && start + 2 < head.size();) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    start = end;
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    answer.headers.emplace_back(line.substr(0, colon), value);
  }
  return true;
}

// How many bytes the answer at the front of `bytes` takes: nullopt while its head is
// incomplete, npos when it runs to the end of the connection.
std::optional<std::size_t> answerSize(std::string_view bytes, bool head) {
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::nullopt;
  Answer parsed;
  // With a bad status line no length can be worked out, so the answer is cut after the head;
  // parse() meets the same line again and reports it.
  if (!parseHead(bytes.substr(0, headEnd + 2), parsed)) return headEnd + 4;
  // A reply to HEAD may state the Content-Length of a body that is not sent, so waiting for it
  // would run into the limit.
  if (head || !statusCarriesBody(parsed.status)) return headEnd + 4;
  const std::optional<std::string> length = parsed.header("Content-Length");
  if (!length) return std::string_view::npos;
  // For "HTTP/1.1 200 OK", "Content-Length: 2" and the body "hi", headEnd is 34 and the result 34
  // + 4 + 2 = 40.
  return headEnd + 4 + std::stoul(*length);
}

// Fills in everything but `raw` and `elapsed` from `raw`.
void parse(Answer& answer, const Reading& reading) {
  const std::size_t headEnd = answer.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    if (answer.error.empty()) {
      answer.error = "no complete head in " + std::to_string(answer.raw.size()) + " bytes";
    }
    return;
  }
  if (!parseHead(std::string_view(answer.raw).substr(0, headEnd + 2), answer)) return;
  answer.body = answer.raw.substr(headEnd + 4);
  if (!answer.error.empty() || reading.head || !statusCarriesBody(answer.status)) return;
  // A missing length counts as an error too, so an answer delimited only by the end of the
  // connection, or sent in chunks, gets its status and body but also an error.
  if (const auto length = answer.header("Content-Length");
      !length || *length != std::to_string(answer.body.size())) {
    answer.error = "body of " + std::to_string(answer.body.size()) + " bytes, Content-Length " +
                   length.value_or("absent");
  }
}

// Reads the answer to a request already sent on `fd` into `answer.raw`, keeping in `buffered`
// what comes after it.
void receiveAnswer(int fd, std::string& buffered, const Reading& reading, Answer& answer) {
  const auto deadline = Clock::now() + reading.limit;
  std::string error;
  for (;;) {
    if (!reading.toConnectionEnd) {
      // Looked at before the first read, because an earlier read may already have brought this
      // answer whole. When the size is npos, or larger than what is there, reading goes on.
      if (const auto size = answerSize(buffered, reading.head);
          size && *size != std::string::npos && buffered.size() >= *size) {
        answer.raw = buffered.substr(0, *size);
        buffered.erase(0, *size);
        break;
      }
    }
    const Filled filled = fill(fd, buffered, deadline, error);
    if (filled == Filled::data) continue;
    answer.raw = std::exchange(buffered, {});
    if (filled == Filled::failed) {
      answer.error = error;
    } else if (!reading.toConnectionEnd && !answerSize(answer.raw, reading.head)) {
      answer.error = "the connection ended after " + std::to_string(answer.raw.size()) + " bytes";
    }
    break;
  }
  parse(answer, reading);
}

Answer exchangeWith(const std::string& address, std::uint16_t port, std::string_view request,
                    const Reading& reading) {
  Answer answer;
  const auto started = Clock::now();
  const auto finish = [&](std::string error) {
    answer.error = std::move(error);
    answer.elapsed = Clock::now() - started;
    return answer;
  };
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return finish(errnoText("socket"));
  if (!reading.from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, reading.from.c_str(), &local.sin_addr) != 1) {
      return finish("not an IPv4 address: " + reading.from);
    }
    // Port 0 leaves the source port to the system; only the source address is fixed. This has to
    // come before connect(), which would otherwise pick one.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return finish(errnoText("bind"));
    }
  }
  if (std::string error = connectTo(socket.get(), address, port); !error.empty()) {
    return finish(std::move(error));
  }
  if (std::string error = sendAll(socket.get(), request); !error.empty()) {
    return finish(std::move(error));
  }
  std::string buffered;
  receiveAnswer(socket.get(), buffered, reading, answer);
  answer.elapsed = Clock::now() - started;
  return answer;
}

// The same request over libcurl, for https.
Answer requestThroughCurl(const std::string& url, const UrlRequest& spec) {
  struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  const auto started = Clock::now();
  const std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  std::string head;
  Answer answer;
  const auto append = +[](char* data, size_t size, size_t count, void* target) -> size_t {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  };
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  // Keeps proxy settings in the environment from taking the request.
  curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, errorBuffer.data());
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(kPatience.count() * 1000));
  // NOBODY tells libcurl not to wait for a body; naming HEAD as a custom request would leave it
  // waiting.
  if (spec.method == "HEAD") {
    curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
  } else if (spec.method != "GET") {
    curl_easy_setopt(handle.get(), CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  }
  if (!spec.body.empty()) {
    // libcurl keeps only the pointer, which holds as `spec` outlives the transfer. The explicit
    // size lets a body contain zero bytes.
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, spec.body.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(spec.body.size()));
  }
  if (!spec.caFile.empty()) curl_easy_setopt(handle.get(), CURLOPT_CAINFO, spec.caFile.c_str());
  const std::unique_ptr<curl_slist, ListFree> headers(
      spec.header.empty() ? nullptr : curl_slist_append(nullptr, spec.header.c_str()));
  if (headers) curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
  const CURLcode result = curl_easy_perform(handle.get());
  answer.elapsed = Clock::now() - started;
  answer.raw = head + answer.body;
  if (result != CURLE_OK) {
    answer.error = errorBuffer.data();
    return answer;
  }
  parseHead(head, answer);
  return answer;
}

}  // namespace

std::optional<std::string> Answer::header(std::string_view name) const {
  return fieldValue(headers, name);
}

Answer exchange(std::uint16_t port, std::string_view request, const Reading& reading) {
  return exchangeWith("127.0.0.1", port, request, reading);
}

Answer get(std::uint16_t port, std::string_view target, std::chrono::milliseconds limit) {
  // Asks the server to close and reads to the end, so a server that keeps the connection open
  // shows up as an error at the limit.
  return exchange(
      port,
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      {.limit = limit, .toConnectionEnd = true});
}

Answer request(const std::string& url, const UrlRequest& spec) {
  if (url.starts_with("https://")) return requestThroughCurl(url, spec);
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return Answer{.error = "not an http URL: " + url};
  const std::size_t authorityEnd = url.find('/', kScheme.size());
  const std::string authority = url.substr(kScheme.size(), authorityEnd - kScheme.size());
  const std::string target = authorityEnd == std::string::npos ? "/" : url.substr(authorityEnd);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return Answer{.error = "no port in " + url};
  std::string bytes =
      spec.method + " " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n";
  if (!spec.header.empty()) bytes += spec.header + "\r\n";
  if (!spec.body.empty()) bytes += "Content-Length: " + std::to_string(spec.body.size()) + "\r\n";
  bytes += "\r\n" + spec.body;
  return exchangeWith(authority.substr(0, colon),
                      static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1))), bytes,
                      {.head = spec.method == "HEAD", .toConnectionEnd = true});
}

HttpConnection::HttpConnection(std::uint16_t port)
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (socket_ < 0) throw std::runtime_error(errnoText("socket"));
  // On Linux the send timeout bounds connect() as well as send(). Reads do not need it, as fill()
  // polls against its own deadline.
  const timeval patience{kPatience.count(), 0};
  ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  if (std::string error = connectTo(socket_, "127.0.0.1", port); !error.empty()) {
    ::close(socket_);
    throw std::runtime_error(error);
  }
}

HttpConnection::~HttpConnection() {
  ::close(socket_);
}

void HttpConnection::send(std::string_view bytes) {
  if (std::string error = sendAll(socket_, bytes); !error.empty()) {
    throw std::runtime_error(error);
  }
}

Answer HttpConnection::readAnswer(bool head) {
  Answer answer;
  const auto started = Clock::now();
  // buffered_ carries over what came after this answer, so the answers to pipelined requests are
  // read one by one. `elapsed` covers the reading only, not the send.
  receiveAnswer(socket_, buffered_, {.head = head}, answer);
  answer.elapsed = Clock::now() - started;
  return answer;
}

Answer HttpConnection::readAll() {
  Answer answer;
  const auto started = Clock::now();
  receiveAnswer(socket_, buffered_, {.toConnectionEnd = true}, answer);
  answer.elapsed = Clock::now() - started;
  return answer;
}

std::string withoutDates(std::string bytes) {
  for (std::size_t at = 0; (at = bytes.find("\r\nDate: ", at)) != std::string::npos;) {
    // Skips the 8 characters of the line break and "Date: " to stand on the value. The value
    // becomes "*" with its own line break kept, and the search goes on from there; a value with no
    // line break after it is replaced to the end.
    at += 8;
    bytes.replace(at, bytes.find("\r\n", at) - at, "*");
  }
  return bytes;
}

}  // namespace test_support
