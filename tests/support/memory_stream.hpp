// A connection's bytes in memory, for running the server's request loop without sockets or
// threads: what the client sends is scripted up front, what the server sends is recorded.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "web/byte_stream.hpp"

namespace test_support {

class MemoryStream final : public web::detail::ByteStream {
 public:
  // The client is slow here: a read with a wait limit times out once at this point (a read
  // without one just goes on).
  struct Pause {};

  MemoryStream() = default;
  explicit MemoryStream(std::string_view input) { arrive(input); }

  // Bytes the client sends, read in pieces of at most `readSize` bytes.
  MemoryStream& arrive(std::string_view bytes) {
    script_.emplace_back(std::string(bytes));
    return *this;
  }
  MemoryStream& pause() {
    script_.emplace_back(Pause{});
    return *this;
  }
  // At most this many bytes per read (the kernel hands over what has arrived, not a request).
  MemoryStream& readInPiecesOf(std::size_t readSize) {
    readSize_ = std::max<std::size_t>(readSize, 1);
    return *this;
  }
  // Sends fail once this many bytes have gone out.
  MemoryStream& failSendsAfter(std::size_t bytes) {
    sendLimit_ = bytes;
    return *this;
  }

  // Everything the server sent, in order.
  const std::string& sent() const { return sent_; }
  // One entry per send call: the server sends each answer with one.
  std::size_t sendCalls() const { return sendCalls_; }
  // Where in sent() the server shut down its sending side; nullopt when it did not.
  std::optional<std::size_t> shutAt() const { return shutAt_; }
  bool closed() const { return closed_; }
  // Scripted bytes the server never read.
  std::size_t unreadBytes() const {
    std::size_t left = 0;
    for (std::size_t i = next_; i < script_.size(); ++i) {
      if (const auto* bytes = std::get_if<std::string>(&script_[i])) {
        left += bytes->size() - (i == next_ ? offset_ : 0);
      }
    }
    return left;
  }
  std::size_t timeOuts() const { return timeOuts_; }
  // The room the server offered to the first read after each time-out: the size of its read
  // buffer once the connection has rested.
  const std::vector<std::size_t>& roomAfterTimeOuts() const { return roomAfterTimeOuts_; }

  ReadResult read(std::span<char> into,
                  std::optional<std::chrono::milliseconds> waitLimit) override {
    if (std::exchange(timedOut_, false)) roomAfterTimeOuts_.push_back(into.size());
    while (next_ < script_.size()) {
      if (std::holds_alternative<Pause>(script_[next_])) {
        ++next_;
        if (waitLimit) {
          ++timeOuts_;
          timedOut_ = true;
          return {Read::timedOut};
        }
        continue;
      }
      std::string& bytes = std::get<std::string>(script_[next_]);
      if (offset_ == bytes.size()) {
        ++next_;
        offset_ = 0;
        continue;
      }
      std::size_t size = std::min({into.size(), readSize_, bytes.size() - offset_});
      std::copy_n(bytes.data() + offset_, size, into.data());
      offset_ += size;
      return {Read::data, size};
    }
    return {Read::end};
  }

  int send(std::string_view head, std::string_view body) override {
    ++sendCalls_;
    if (shutAt_ || closed_) return EPIPE;
    for (std::string_view part : {head, body}) {
      std::size_t room = sendLimit_ - std::min(sendLimit_, sent_.size());
      sent_ += part.substr(0, room);
      if (part.size() > room) return ECONNRESET;
    }
    return 0;
  }

  void shutdownWrite() override {
    if (!shutAt_) shutAt_ = sent_.size();
  }
  void close() override { closed_ = true; }

 private:
  std::vector<std::variant<std::string, Pause>> script_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  std::size_t readSize_ = std::size_t{1} << 30;
  std::size_t sendLimit_ = std::size_t{1} << 40;
  std::string sent_;
  std::size_t sendCalls_ = 0;
  std::optional<std::size_t> shutAt_;
  bool closed_ = false;
  std::size_t timeOuts_ = 0;
  bool timedOut_ = false;
  std::vector<std::size_t> roomAfterTimeOuts_;
};

}  // namespace test_support
