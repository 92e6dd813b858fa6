// The request context that handlers and layers receive: the request as it arrived, the query
// lookup, and the ways to answer. One Context serves the requests of one connection in turn,
// so its buffers are reused.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/answer_budget.hpp"
#include "web/error.hpp"

namespace web {

class Logger;
class Renderer;

// Thrown by a handler that wants the connection dropped without any answer. The recovery
// layer lets it pass; the server closes the connection and logs nothing.
struct AbortConnection {};

// Answer headers that a handler sets before answering. Names compare case-insensitively.
class Headers {
 public:
  void set(std::string_view name, std::string_view value);  // replaces
  void add(std::string_view name, std::string_view value);
  std::string_view get(std::string_view name) const;  // "" when absent
  bool has(std::string_view name) const;
  void clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  friend class Context;  // gives back what a large answer made it hold
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Context {
 public:
  virtual ~Context() = default;

  // --- the request --------------------------------------------------------------------------
  virtual std::string_view method() const = 0;
  // The request target exactly as the request line carried it.
  virtual std::string_view target() const = 0;
  // A request header's value, "" when absent.
  virtual std::string_view requestHeader(std::string_view name) const = 0;
  // Host part of the connection's peer address, IPv6 without brackets.
  virtual std::string_view peerHost() const = 0;
  // The body length the request announced, as the server read it; 0 without Content-Length.
  // By default the Content-Length header when it is a plain decimal number.
  virtual std::uint64_t requestContentLength() const;

  // The target without its query, undecoded: what routing matches on.
  std::string_view path() const;
  // The query without the "?", undecoded.
  std::string_view rawQuery() const;

  // First decoded value of a query parameter; "" when the name does not occur. The query is
  // decoded once per request: split at "&", pieces that are empty or hold ";" skipped, split
  // at the first "=", "+" read as a space, pieces with a malformed escape skipped.
  const std::string& queryParam(std::string_view name);
  bool hasQueryParam(std::string_view name);

  // --- the answer ---------------------------------------------------------------------------
  Headers& responseHeaders() { return responseHeaders_; }
  // True once the status line has gone out.
  bool committed() const { return committed_; }
  // Status of the answer; 200 when nothing set another.
  int status() const { return status_; }
  // Body bytes written through the framework.
  std::uint64_t bytesOut() const { return bytesOut_; }

  // Plain answer; Content-Type "text/plain; charset=UTF-8" unless one is set.
  Result string(int status, std::string_view text);
  // Answer with a body; the content type is set unless one is set already.
  Result blob(int status, std::string_view contentType, std::string_view body);
  // Renders the page into memory with the framework's renderer, then answers it as
  // "text/html; charset=UTF-8". `data` is let go of once the page is made, before the page
  // waits or is sent, so what it was made from never stays with a slow reader. A failed render
  // sends nothing and returns the error. A large page waits for room in the answer budget;
  // when none comes in time, nothing is sent and the error carries status 503 (see
  // isAnswerBudgetExhausted).
  Result render(int status, std::string_view page, std::any data);
  // For a renderer that knows ahead how large a page will be: takes that room in the answer
  // budget before the page is made, waiting for it as render() would. False when no room came
  // in time: the render should stop and fail (answerBudgetExhausted).
  bool reservePage(std::size_t expectedBytes);
  // For a handler about to fetch the data of page `page`: takes room in the answer budget for
  // the data and the page together, which a view holds at once while the page is made (twice
  // the last such page; while none has been made, kFirstViewShare of the budget), waiting for
  // it as render() would. A view that waits then holds nothing, and the data of views never
  // grows outside the budget. False when no room came in time (answerBudgetExhausted).
  bool reserveView(std::string_view page);
  static constexpr std::size_t kFirstViewShare = 32;  // as a fraction: 1/32 of the budget
  // Statuses 300 to 308 only; sets Location to url unchanged, empty body.
  Result redirect(int status, std::string_view url);
  Result noContent(int status);
  // {"message":...} as the framework's error answers carry it; indented when the query has
  // a "pretty" parameter.
  Result jsonMessage(int status, std::string_view message);

  [[noreturn]] void abortConnection() { throw AbortConnection{}; }

  // A buffer for a layer's console line, reused across the requests of a connection.
  std::string& lineBuffer() { return lineBuffer_; }

 protected:
  // --- the framework's plumbing, for the server's connection (and test contexts) ------------
  void setRenderer(const Renderer* renderer) { renderer_ = renderer; }
  // Where the warning about a second status goes (a logger drops warnings).
  void setLogger(const Logger* logger) { logger_ = logger; }
  void setAnswerBudget(AnswerBudget* budget, std::chrono::milliseconds wait) {
    answerBudget_ = budget;
    answerBudgetWait_ = wait;
  }
  // Forget the previous request's state (keeps buffers of ordinary size). True when it gave
  // back a buffer that the request had made large.
  bool reset();
  // Gives back every buffer, for a connection that has gone idle.
  void releaseRequestState();

  // Writes status line, headers and body in one go. Returns an error when the write fails.
  virtual Result sendAnswer(int status, const Headers& headers, std::string_view body) = 0;
  // The connection a rendered page goes out on, which the answer budget may close to make room
  // for another page; none by default.
  virtual AnswerBudget::Closable* closableConnection() { return nullptr; }
  // For sendAnswer: some of the answer has gone out.
  void answerProgressed() {
    if (answerHold_) answerHold_->progressed();
  }

 private:
  Result answer(int status, std::string_view body);
  Result renderInto(std::string_view page, const std::any& data);
  std::chrono::steady_clock::time_point answerBudgetDeadline() const;
  void decodeQuery();

  Headers responseHeaders_;
  const Renderer* renderer_ = nullptr;
  const Logger* logger_ = nullptr;
  AnswerBudget* answerBudget_ = nullptr;
  std::chrono::milliseconds answerBudgetWait_{0};
  std::string renderBuffer_;
  // The budget's share for a large render buffer kept for this connection's next page.
  std::optional<AnswerBudget::Hold> keptRenderBuffer_;
  // The budget's share for the rendered page being sent.
  std::optional<AnswerBudget::Hold> answerHold_;
  std::string lineBuffer_;
  std::vector<std::pair<std::string, std::string>> query_;
  bool queryDecoded_ = false;
  bool committed_ = false;
  int status_ = 200;
  std::uint64_t bytesOut_ = 0;
};

}  // namespace web
