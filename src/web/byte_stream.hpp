// The bytes of one connection, as the request loop sees them: reading with a wait limit,
// sending an answer's two parts, shutting down the sending side, closing. The server runs the
// loop over a socket; tests and fuzzers run the same loop over memory. Internal to the
// framework.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace web::detail {

class ByteStream {
 public:
  enum class Read { data, end, timedOut, failed };
  struct ReadResult {
    Read outcome;
    std::size_t size = 0;  // bytes placed, for Read::data
  };

  virtual ~ByteStream() = default;

  // Reads what has arrived into `into` (not empty), waiting for the first byte at most
  // `waitLimit` (nullopt: as long as it takes). `end` when the peer has closed its side.
  virtual ReadResult read(std::span<char> into,
                          std::optional<std::chrono::milliseconds> waitLimit) = 0;
  // Sends head then body, wholly, as one unit where the transport allows. Returns 0 or the
  // errno of the failure.
  virtual int send(std::string_view head, std::string_view body) = 0;
  // The same, calling `progressed` whenever some of it has gone out.
  virtual int sendWatched(std::string_view head, std::string_view body,
                          const std::function<void()>& progressed) {
    const int error = send(head, body);
    if (error == 0) progressed();
    return error;
  }
  // From another thread: ends the connection, so that a send or read under way fails at once.
  // The stream still has to be closed by its own thread.
  virtual void cutOff() {}
  // Tells the peer nothing more will come; reading goes on.
  virtual void shutdownWrite() = 0;
  // Ends the connection; later calls do nothing.
  virtual void close() = 0;
};

// A connected socket. `close` runs once, on close() or at destruction, and closes the
// descriptor: the server's registry of open connections does that under its own lock.
class SocketStream final : public ByteStream {
 public:
  SocketStream(int socket, std::function<void()> close);
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  ReadResult read(std::span<char> into,
                  std::optional<std::chrono::milliseconds> waitLimit) override;
  int send(std::string_view head, std::string_view body) override;
  int sendWatched(std::string_view head, std::string_view body,
                  const std::function<void()>& progressed) override;
  void cutOff() override;
  void shutdownWrite() override;
  void close() override;

 private:
  int sendAll(std::string_view head, std::string_view body,
              const std::function<void()>* progressed);

  const int socket_;
  std::function<void()> close_;
};

}  // namespace web::detail
