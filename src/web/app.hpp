// The framework instance: layers, routes, renderer, error handler, logger and the HTTP/1.x
// server that runs them. Each connection is served on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/answer_budget.hpp"
#include "web/console.hpp"
#include "web/handler.hpp"
#include "web/logger.hpp"
#include "web/renderer.hpp"

namespace web {

namespace detail {
class ByteStream;
}

struct AppOptions {
  std::string name = "plinqo-web";  // the logger's prefix and the library's line prefix
  bool banner = true;               // print the banner in start()
  LineSink out = stdoutSink();      // where banner, start-up and logger lines go
  // Rendered answers waiting to be sent, all connections together; a render that would go
  // beyond waits this long for room, then fails.
  std::size_t answerBudgetBytes = std::size_t{512} << 20;
  std::chrono::milliseconds answerBudgetWait{std::chrono::seconds(30)};
  // While a render waits for room, answers that have sent nothing for this long are closed.
  std::chrono::milliseconds answerStalledAfter{AnswerBudget::kStalledAfter};
};

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Layers wrap every routed handler, the not-found and method-not-allowed ones included.
  // The first added is the outermost.
  void use(Layer layer);
  void setRenderer(std::unique_ptr<Renderer> renderer);
  void add(std::string method, std::string path, Handler handler);
  void get(std::string path, Handler handler) { add("GET", std::move(path), std::move(handler)); }

  // Answers an error as the framework does: nothing when the answer has begun; the status of
  // an error that carries one, else 500; JSON body except for HEAD. A failure to send is
  // logged at level ERROR.
  void handleError(const Error& error, Context& ctx) const;

  const Logger& logger() const { return logger_; }
  AnswerBudget& answerBudget() const { return answerBudget_; }
  std::chrono::milliseconds answerBudgetWait() const { return options_.answerBudgetWait; }

  // Opens the listener on host:port ("" = all addresses, dual-stack where possible).
  Result listen(std::string_view host, std::int64_t port);
  // Called with the port each time a listener has been opened, before anything is served.
  void whenListening(std::function<void(std::uint16_t port)> listening);
  // Called with the status of each request that the connection code refuses before routing
  // (400, 413, 431, 501), which no layer sees. Set before serving.
  void whenRefused(std::function<void(int status)> refused);
  // What the connection code calls for such a request.
  void refused(int status) const;
  // The listener's address as the start-up line shows it, e.g. "[::]:8000".
  std::string listenerAddress() const;
  std::uint16_t port() const;
  // Accepts and serves until the listener fails or shutdown() is called.
  Result serve();
  // Closes the listener; serve() returns. For tests and tools.
  void shutdown();
  // Serves one connection over `stream` on the calling thread, as serve() serves each accepted
  // socket, and returns when it ends: tests and fuzzers run the request path in memory. Not
  // while serve() runs, unless nothing changed since it began.
  void serveConnection(detail::ByteStream& stream, std::string_view peerHost);

  // For the operators. Connections open now, each served by a thread of its own.
  std::size_t openConnectionCount() const;
  // Whether serve() is accepting connections.
  bool serving() const;
  // Whether the accept loop and the connection threads still serve: the accept loop, asked,
  // must start a thread as it starts connection threads, which runs a connection that ended
  // at once through the request loop, within `limit`. No connection to the listener is made,
  // so the check holds when descriptors have run out. Nothing is logged for it. Blocks for at
  // most `limit`.
  Result checkServing(std::chrono::milliseconds limit) const;
  // While accepts fail with an error that a pause may mend (descriptors or memory ran out):
  // the failure, "accept4: Too many open files"; else empty.
  std::string acceptFailure() const;

  // Banner, listen at port on `host` (empty: all addresses), start-up line, serve. Returns the
  // error that ended serving (or prevented it).
  Result start(std::int64_t port, std::string_view host = {});

 private:
  // Composes the handler chains when routes, layers or the renderer changed.
  void composeIfChanged();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  AppOptions options_;
  Logger logger_;
  mutable AnswerBudget answerBudget_;
};

}  // namespace web
