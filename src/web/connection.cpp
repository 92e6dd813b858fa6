#include "web/connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
// Instrumented builds see a false "may be used uninitialized" in Beast's optional handling.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

#include "text/ascii.hpp"
#include "web/answer_head.hpp"
#include "web/app.hpp"
#include "web/byte_stream.hpp"
#include "web/context.hpp"
#include "web/idle_memory.hpp"
#include "web/router.hpp"
#include "web/socket.hpp"

namespace web::detail {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = 1 << 20;
// Room for a whole header at the limit, so the parser is the one to say it is too large.
constexpr std::size_t kMaxReadBuffer = kHeaderLimit + 4096;
// After an answer that ends the connection, what the client still sends is read and dropped
// for at most this long, so closing does not reset the connection before the answer is read.
constexpr std::chrono::milliseconds kLingerTime{1000};

std::string_view view(boost::beast::string_view text) {
  return {text.data(), text.size()};
}

using ::text::equalsIgnoringCase;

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

class Connection final : public Context, private AnswerBudget::Closable {
 public:
  Connection(const ServerParts& parts, ByteStream& stream, std::string_view peerHost)
      : parts_(parts), stream_(stream), peerHost_(peerHost) {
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
    keepAlive_ = appendAnswerHead(answer_, {.status = status,
                                            .headers = headers,
                                            .requestVersion = head_.version,
                                            .keepAlive = keepAlive_,
                                            .bodySize = body.size(),
                                            .now = std::time(nullptr)});
    if (head_.method == "HEAD") body = {};
    if (int error = stream_.sendWatched(answer_, body, [this] { answerProgressed(); });
        error != 0) {
      sendFailed_ = true;
      return Error(fmt::format("write tcp {}: {}", peerHost_, errnoText(error)));
    }
    return std::nullopt;
  }

  AnswerBudget::Closable* closableConnection() override { return this; }

 private:
  void closeToMakeRoom() override { stream_.cutOff(); }

  std::string_view pending() const { return {buffer_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t count) { begin_ += count; }

  enum class ReadMore { data, end, failed, full, timedOut };

  ReadMore readMore(std::optional<std::chrono::milliseconds> waitLimit) {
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
    auto [outcome, size] = stream_.read({buffer_.data() + end_, buffer_.size() - end_}, waitLimit);
    switch (outcome) {
      case ByteStream::Read::data:
        end_ += size;
        return ReadMore::data;
      case ByteStream::Read::end:
        return ReadMore::end;
      case ByteStream::Read::timedOut:
        return ReadMore::timedOut;
      case ByteStream::Read::failed:
        break;
    }
    return ReadMore::failed;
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
    // Only the wait for the first byte of a request can make the connection idle.
    std::optional<std::chrono::milliseconds> waitLimit;
    if (needMore) waitLimit = kIdleAfter;
    try {
      while (!parser.is_done()) {
        if (needMore) {
          if (!continueSent && parser.is_header_done() && expectsContinue(parser)) {
            continueSent = true;
            if (stream_.send(kContinueAnswer, {}) != 0) return ReadOutcome::closed;
          }
          switch (readMore(std::exchange(waitLimit, std::nullopt))) {
            case ReadMore::data:
              break;
            case ReadMore::timedOut:
              becomeIdle();
              continue;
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

  // The next request is slow to come: gives back what the last request made the connection
  // hold, so thousands of idle keep-alive connections stay cheap. Never inlined, and the stack
  // release comes last: see ThreadStack for the margin it relies on.
  [[gnu::noinline]] void becomeIdle() {
    if (buffer_.size() > kInitialReadBuffer) resizeBuffer(kInitialReadBuffer);
    buffer_.dropPages();
    std::string().swap(answer_);
    head_.release();
    releaseRequestState();
    if (releasedLarge_) {
      // Once the connection rests, not after every request.
      returnFreedMemory();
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
    const std::string_view status = refusalStatus(outcome);
    parts_.app.refused((status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0'));
    answer_.clear();
    appendRefusal(answer_, status);
    if (stream_.send(answer_, {}) == 0) lingerAndClose();
  }

  // Half-closes, then reads and drops what the client still sends until it closes too or the
  // linger time is over. The caller closes the stream.
  void lingerAndClose() {
    stream_.shutdownWrite();
    if (buffer_.size() == 0 && !resizeBuffer(kInitialReadBuffer)) return;
    auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (stream_.read({buffer_.data(), buffer_.size()}, left).outcome != ByteStream::Read::data) {
        return;
      }
    }
  }

  void trimBuffers() {
    if (buffer_.size() > kKeptReadBuffer && end_ - begin_ <= kInitialReadBuffer) {
      resizeBuffer(kInitialReadBuffer);
      releasedLarge_ = true;
    }
    if (head_.releaseIfHuge()) releasedLarge_ = true;
    if (releaseIfLarger(answer_, kKeptAnswerBuffer)) releasedLarge_ = true;
  }

  const ServerParts& parts_;
  ThreadStack stack_;
  ByteStream& stream_;
  std::string_view peerHost_;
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

// A connection dropped on an exception that escaped its own handling (out of memory for its
// state, most often): one line as the library's own lines go, unless even that cannot be made.
void logDropped(const ServerParts& parts, std::string_view peerHost,
                std::string_view why) noexcept {
  try {
    const Logger& logger = parts.app.logger();
    logger.sink()(fmt::format("{}: http: dropped the connection of {}: {}\n", logger.prefix(),
                              peerHost, why));
  } catch (...) {
    // Nothing left to say it with; the server goes on all the same.
  }
}

}  // namespace

void serveConnection(const ServerParts& parts, ByteStream& stream,
                     std::string_view peerHost) noexcept {
  try {
    Connection connection(parts, stream, peerHost);
    connection.run();
  } catch (const std::exception& failure) {
    logDropped(parts, peerHost, failure.what());
  } catch (...) {
    logDropped(parts, peerHost, "an exception that is not a std::exception");
  }
  stream.close();
}

}  // namespace web::detail
