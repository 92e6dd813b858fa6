#include "web/connection.hpp"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
// Instrumented builds see a false "may be used uninitialized" in Beast's optional handling.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop

#include "web/app.hpp"
#include "web/context.hpp"
#include "web/router.hpp"
#include "web/socket.hpp"

namespace web::detail {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = 1 << 20;
constexpr std::size_t kInitialReadBuffer = 4096;
// Room for a whole header at the limit, so the parser is the one to say it is too large.
constexpr std::size_t kMaxReadBuffer = kHeaderLimit + 4096;
// Idle keep-alive connections are many: what one large request grew is given back.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
constexpr std::size_t kKeptHeaderBytes = 64 * 1024;
constexpr std::size_t kKeptAnswerBuffer = 1 << 20;
// After an answer that ends the connection, what the client still sends is read and dropped
// for at most this long, so closing does not reset the connection before the answer is read.
constexpr std::chrono::milliseconds kLingerTime{1000};
// A keep-alive connection whose next request has not come within this time counts as idle and
// gives back its read buffer and the stack pages its last request touched.
constexpr int kIdleAfterMilliseconds = 1000;
// What stays below the waiting frame: its own locals and the calls it still makes.
constexpr std::uintptr_t kStackMargin = 2048;

std::string_view view(boost::beast::string_view text) {
  return {text.data(), text.size()};
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// A header text as it goes out: every control character becomes a space, so no value can
// split a header or carry NUL, ESC or DEL to the client (a label id from the service goes into
// Location).
void appendHeaderText(std::string& out, std::string_view text) {
  std::size_t start = out.size();
  out += text;
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
}

// The bytes a string holds on the heap, whatever it holds now.
std::size_t heapBytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

// The request line and header fields, kept between requests so their strings are reused.
class RequestHead {
 public:
  void clear() {
    method.clear();
    target.clear();
    version = 11;
    fieldCount_ = 0;
  }

  void addField(std::string_view name, std::string_view value) {
    if (fieldCount_ == fields_.size()) fields_.emplace_back();
    fields_[fieldCount_].name.assign(name);
    fields_[fieldCount_].value.assign(value);
    ++fieldCount_;
  }

  std::string_view get(std::string_view name) const {
    for (std::size_t i = 0; i < fieldCount_; ++i) {
      if (equalsIgnoringCase(fields_[i].name, name)) return fields_[i].value;
    }
    return {};
  }

  // Calls `visit` with every value of the fields of that name, in order.
  template <typename Visit>
  void forEachValue(std::string_view name, Visit visit) const {
    for (std::size_t i = 0; i < fieldCount_; ++i) {
      if (equalsIgnoringCase(fields_[i].name, name)) visit(std::string_view(fields_[i].value));
    }
  }

  // What the store holds in memory, by capacity: 65,000 empty fields hold megabytes even
  // though their bytes add up to nothing.
  std::size_t heldBytes() const {
    std::size_t held = fields_.capacity() * sizeof(Field) + heapBytes(method) + heapBytes(target);
    for (const Field& field : fields_) {
      held += heapBytes(field.name) + heapBytes(field.value);
    }
    return held;
  }

  // True when it gave something back.
  bool releaseIfHuge() {
    if (heldBytes() <= kKeptHeaderBytes) return false;
    release();
    return true;
  }

  void release() {
    std::vector<Field>().swap(fields_);
    std::string().swap(method);
    std::string().swap(target);
  }

  std::string method;
  std::string target;
  int version = 11;

 private:
  struct Field {
    std::string name;
    std::string value;
  };
  std::vector<Field> fields_;
  std::size_t fieldCount_ = 0;
};

enum class ReadOutcome {
  request,
  closed,
  badRequest,
  headerTooLarge,
  bodyTooLarge,
  unknownTransferCoding
};

// Only "chunked" is understood as a transfer coding, and only as the last one, once (RFC 9112
// 6.1, 6.3). Any other shape is refused: read as it stands, its body would run as the next
// request.
ReadOutcome checkTransferCodings(const RequestHead& head) {
  bool present = false;
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool lastIsChunked = false;
  head.forEachValue("Transfer-Encoding", [&](std::string_view value) {
    present = true;
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      coding.remove_prefix(std::min(coding.find_first_not_of(" \t"), coding.size()));
      coding.remove_suffix(coding.size() - (coding.find_last_not_of(" \t") + 1));
      if (coding.empty()) continue;
      ++codings;
      lastIsChunked = equalsIgnoringCase(coding, "chunked");
      if (lastIsChunked) ++chunked;
    }
  });
  if (!present) return ReadOutcome::request;
  if (codings == 0 || chunked > 1) return ReadOutcome::badRequest;
  if (chunked == 1 && !lastIsChunked) return ReadOutcome::badRequest;
  if (codings > chunked) return ReadOutcome::unknownTransferCoding;
  return ReadOutcome::request;
}

// Beast's parser with the header stored in a RequestHead and the body dropped: no route reads
// a body, so it is only counted against the limit.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(RequestHead& head) : head_(head) {}

  // Why the header was refused before Beast would have read a body; `request` when it was not.
  ReadOutcome refusal() const { return refusal_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
    head_.method.assign(view(method));
    head_.target.assign(view(target));
    head_.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    head_.addField(view(name), view(value));
  }
  void on_header_impl(error_code& ec) override {
    refusal_ = checkTransferCodings(head_);
    if (refusal_ != ReadOutcome::request) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  RequestHead& head_;
  ReadOutcome refusal_ = ReadOutcome::request;
};

// Beast itself refuses any version but 1.0 and 1.1 as a malformed request.
// The calling thread's stack, to give back pages that a deep request touched and an idle
// connection does not need.
class ThreadStack {
 public:
  ThreadStack() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
      low_ = reinterpret_cast<std::uintptr_t>(low);
      high_ = low_ + size;
    }
    pthread_attr_destroy(&attributes);
  }

  // Drops the pages wholly below `frame`, less a margin for the frames still to come.
  void releaseBelow(const void* frame) const {
    auto at = reinterpret_cast<std::uintptr_t>(frame);
    if (at <= low_ + kStackMargin || at > high_) return;
    auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t bottom = (low_ + page - 1) & ~(page - 1);
    std::uintptr_t top = (at - kStackMargin) & ~(page - 1);
    if (top > bottom) madvise(reinterpret_cast<void*>(bottom), top - bottom, MADV_DONTNEED);
  }

 private:
  std::uintptr_t low_ = 0;
  std::uintptr_t high_ = 0;
};

// The read buffer in pages of its own: pages freed to malloc stay resident, these can be handed
// back to the system while the connection is idle.
class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Keeps the contents up to the smaller size. False when the system has no memory for it.
  bool resize(std::size_t size) {
    void* moved = data_ == nullptr ? mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    data_ = static_cast<char*>(moved);
    size_ = size;
    return true;
  }

  void dropPages() {
    if (data_ != nullptr) madvise(data_, size_, MADV_DONTNEED);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The answers the server gives by itself, before any route sees the request.
std::string_view refusalStatus(ReadOutcome outcome) {
  switch (outcome) {
    case ReadOutcome::headerTooLarge:
      return "431 Request Header Fields Too Large";
    case ReadOutcome::bodyTooLarge:
      return "413 Request Entity Too Large";
    case ReadOutcome::unknownTransferCoding:
      return "501 Not Implemented";
    default:
      return "400 Bad Request";
  }
}

void appendHttpDate(std::string& out, std::time_t when) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  fmt::format_to(std::back_inserter(out), "{}, {:02} {} {} {:02}:{:02}:{:02} GMT",
                 kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                 utc.tm_hour, utc.tm_min, utc.tm_sec);
}

class Connection final : public Context {
 public:
  Connection(const ServerParts& parts, int socket, const std::string& peerHost)
      : parts_(parts), socket_(socket), peerHost_(peerHost) {
    setRenderer(parts.renderer);
    setLogger(&parts.app.logger());
    setAnswerBudget(&parts.app.answerBudget(), parts.app.answerBudgetWait());
  }

  void run() {
    for (;;) {
      if (reset()) releasedLarge_ = true;
      head_.clear();
      contentLength_ = 0;
      ReadOutcome outcome = readRequest();
      if (outcome == ReadOutcome::closed) return;
      if (outcome != ReadOutcome::request) {
        refuse(outcome);
        return;
      }
      if (!dispatch()) return;
      if (!committed() && !sendFailed_) sendAnswer(status(), responseHeaders(), {});
      if (sendFailed_) return;
      if (!keepAlive_) {
        lingerAndClose();
        return;
      }
      trimBuffers();
    }
  }

  std::string_view method() const override { return head_.method; }
  std::string_view target() const override { return head_.target; }
  std::string_view requestHeader(std::string_view name) const override { return head_.get(name); }
  std::string_view peerHost() const override { return peerHost_; }
  std::uint64_t requestContentLength() const override { return contentLength_; }

 protected:
  Result sendAnswer(int status, const Headers& headers, std::string_view body) override {
    answer_.clear();
    answer_ += head_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    http::status known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) {
      fmt::format_to(std::back_inserter(answer_), "{} status code {}\r\n", status, status);
    } else {
      fmt::format_to(std::back_inserter(answer_), "{} {}\r\n", status,
                     view(http::obsolete_reason(known)));
    }
    bool dateSet = false;
    bool connectionSet = false;
    for (const auto& [name, value] : headers.fields()) {
      if (equalsIgnoringCase(name, "Content-Length") ||
          equalsIgnoringCase(name, "Transfer-Encoding")) {
        continue;  // the length is always the body's own
      }
      if (equalsIgnoringCase(name, "Date")) dateSet = true;
      if (equalsIgnoringCase(name, "Connection")) {
        connectionSet = true;
        if (equalsIgnoringCase(value, "close")) keepAlive_ = false;
      }
      appendHeaderText(answer_, name);
      answer_ += ": ";
      appendHeaderText(answer_, value);
      answer_ += "\r\n";
    }
    if (!dateSet) {
      answer_ += "Date: ";
      appendHttpDate(answer_, std::time(nullptr));
      answer_ += "\r\n";
    }
    if (status >= 200 && status != 204 && status != 304) {
      fmt::format_to(std::back_inserter(answer_), "Content-Length: {}\r\n", body.size());
    }
    if (!connectionSet) {
      if (!keepAlive_ && head_.version >= 11) answer_ += "Connection: close\r\n";
      if (keepAlive_ && head_.version == 10) answer_ += "Connection: keep-alive\r\n";
    }
    answer_ += "\r\n";
    if (head_.method == "HEAD") body = {};
    if (int error = sendAll(answer_, body); error != 0) {
      sendFailed_ = true;
      return Error(fmt::format("write tcp {}: {}", peerHost_, errnoText(error)));
    }
    return std::nullopt;
  }

 private:
  std::string_view pending() const { return {buffer_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t count) { begin_ += count; }

  enum class ReadMore { data, end, failed, full };

  ReadMore readMore() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
      if (begin_ > 0) {
        moveToFront();
      } else if (buffer_.size() >= kMaxReadBuffer) {
        return ReadMore::full;
      } else if (!resizeBuffer(
                     std::clamp(buffer_.size() * 2, kInitialReadBuffer, kMaxReadBuffer))) {
        return ReadMore::failed;
      }
    }
    for (;;) {
      ssize_t got = ::recv(socket_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (got > 0) {
        end_ += static_cast<std::size_t>(got);
        return ReadMore::data;
      }
      if (got == 0) return ReadMore::end;
      if (errno != EINTR) return ReadMore::failed;
    }
  }

  void moveToFront() {
    if (begin_ == 0) return;
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }

  bool resizeBuffer(std::size_t size) {
    moveToFront();
    return buffer_.resize(size);
  }

  static ReadOutcome classify(const error_code& ec) {
    if (ec == http::error::header_limit) return ReadOutcome::headerTooLarge;
    if (ec == http::error::body_limit) return ReadOutcome::bodyTooLarge;
    return ReadOutcome::badRequest;
  }

  bool expectsContinue(RequestParser& parser) const {
    if (head_.version < 11 || !equalsIgnoringCase(head_.get("Expect"), "100-continue")) {
      return false;
    }
    auto length = parser.content_length();
    return parser.chunked() || (length && *length > 0);
  }

  ReadOutcome readRequest() {
    RequestParser parser(head_);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    bool continueSent = false;
    bool needMore = pending().empty();
    if (needMore) awaitNextRequest();
    try {
      while (!parser.is_done()) {
        if (needMore) {
          if (!continueSent && parser.is_header_done() && expectsContinue(parser)) {
            continueSent = true;
            if (sendAll("HTTP/1.1 100 Continue\r\n\r\n", {}) != 0) return ReadOutcome::closed;
          }
          switch (readMore()) {
            case ReadMore::data:
              break;
            case ReadMore::full:
              return ReadOutcome::headerTooLarge;
            case ReadMore::failed:
              return ReadOutcome::closed;
            case ReadMore::end: {
              if (!parser.got_some()) return ReadOutcome::closed;
              error_code ec;
              parser.put_eof(ec);
              if (ec || !parser.is_done()) return ReadOutcome::closed;  // cut off mid-request
              continue;
            }
          }
        }
        error_code ec;
        std::string_view data = pending();
        std::size_t used = parser.put(boost::asio::const_buffer(data.data(), data.size()), ec);
        consume(used);
        if (ec == http::error::need_more) {
          needMore = true;
          continue;
        }
        if (ec) return parser.refusal() != ReadOutcome::request ? parser.refusal() : classify(ec);
        needMore = pending().empty();
      }
    } catch (...) {
      // Beast throws std::length_error for a single field it cannot hold; anything thrown while
      // reading a header counts as a header too large.
      return ReadOutcome::headerTooLarge;
    }
    keepAlive_ = parser.keep_alive();
    contentLength_ = parser.content_length().value_or(0);
    return ReadOutcome::request;
  }

  // Waits until the next request begins; when it is slow to come, gives back what the last
  // request made the connection hold, so thousands of idle keep-alive connections stay cheap.
  [[gnu::noinline]] void awaitNextRequest() {
    pollfd waiting{socket_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, kIdleAfterMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready != 0) return;
    if (buffer_.size() > kInitialReadBuffer) resizeBuffer(kInitialReadBuffer);
    buffer_.dropPages();
    std::string().swap(answer_);
    head_.release();
    releaseRequestState();
    if (releasedLarge_) {
      // Memory freed after a large request stays resident in malloc's arenas; hand it back
      // once the connection rests, not after every request.
      malloc_trim(0);
      releasedLarge_ = false;
    }
    stack_.releaseBelow(__builtin_frame_address(0));
  }

  // Runs the request through its chain. False when the connection must be dropped.
  bool dispatch() {
    try {
      const Handler& chain = parts_.router.find(method(), path());
      if (Result failure = chain(*this)) parts_.app.handleError(*failure, *this);
      return true;
    } catch (const AbortConnection&) {
      return false;
    } catch (const std::exception& failure) {
      libraryLine(fmt::format("http: panic serving {}: {}", peerHost_, failure.what()));
    } catch (...) {
      libraryLine(fmt::format("http: panic serving {}: unknown exception", peerHost_));
    }
    return false;
  }

  void libraryLine(std::string_view message) const {
    const Logger& logger = parts_.app.logger();
    logger.sink()(fmt::format("{}: {}\n", logger.prefix(), message));
  }

  void refuse(ReadOutcome outcome) {
    std::string_view status = refusalStatus(outcome);
    answer_.clear();
    fmt::format_to(std::back_inserter(answer_),
                   "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                   status, status.size(), status);
    if (sendAll(answer_, {}) == 0) lingerAndClose();
  }

  // Half-closes, then reads and drops what the client still sends until it closes too or the
  // linger time is over. The caller closes the descriptor.
  void lingerAndClose() {
    ::shutdown(socket_, SHUT_WR);
    if (buffer_.size() == 0 && !resizeBuffer(kInitialReadBuffer)) return;
    auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd waiting{socket_, POLLIN, 0};
      int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      ssize_t got = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
      if (got == 0 || (got < 0 && errno != EINTR)) return;
    }
  }

  // Sends head and body with one call where the kernel takes both. Returns 0 or the errno.
  int sendAll(std::string_view head, std::string_view body) const {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body.empty() ? 1 : 2;
    while (message.msg_iovlen > 0) {
      ssize_t sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      auto left = static_cast<std::size_t>(sent);
      while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
        left -= message.msg_iov->iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      }
      if (message.msg_iovlen > 0) {
        message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
        message.msg_iov->iov_len -= left;
      }
    }
    return 0;
  }

  void trimBuffers() {
    if (buffer_.size() > kKeptReadBuffer && end_ - begin_ <= kInitialReadBuffer) {
      resizeBuffer(kInitialReadBuffer);
      releasedLarge_ = true;
    }
    if (head_.releaseIfHuge()) releasedLarge_ = true;
    if (answer_.capacity() > kKeptAnswerBuffer) {
      std::string().swap(answer_);
      releasedLarge_ = true;
    }
  }

  const ServerParts& parts_;
  ThreadStack stack_;
  int socket_;
  const std::string& peerHost_;
  RequestHead head_;
  PageBuffer buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string answer_;
  std::uint64_t contentLength_ = 0;
  bool releasedLarge_ = false;  // since the connection last went idle
  bool keepAlive_ = true;
  bool sendFailed_ = false;
};

}  // namespace

void serveConnection(const ServerParts& parts, int socket, const std::string& peerHost) noexcept {
  try {
    Connection connection(parts, socket, peerHost);
    connection.run();
  } catch (...) {
    // Out of memory for the connection's own state: it is dropped, the server goes on.
  }
}

}  // namespace web::detail
