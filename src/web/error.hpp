// Error values of the web framework. A handler returns Result: empty when it has answered,
// an Error otherwise, which the error handler turns into an answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace web {

class Error {
 public:
  // A plain error: the error handler answers 500 "Internal Server Error".
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error that carries an HTTP status and the message for the answer's body.
  static Error http(int status, std::string message);
  // The same, wrapping another error; when the inner one carries a status, the error handler
  // answers with that one.
  static Error http(int status, std::string message, Error inner);

  int status() const { return status_; }  // 0 when the error carries no status
  const std::string& message() const { return message_; }
  const Error* inner() const { return inner_.get(); }

  // The error's text: as given for a plain error, "code=404, message=Not Found" for an
  // error with a status.
  const std::string& text() const { return text_; }

 private:
  Error() = default;
  int status_ = 0;
  std::string message_;
  std::string text_;
  std::shared_ptr<const Error> inner_;
};

using Result = std::optional<Error>;

// The framework's own errors.
Error notFound();          // 404 "Not Found"
Error methodNotAllowed();  // 405 "Method Not Allowed"
// 503 "Service Unavailable": a page found no room in the answer budget in time.
Error answerBudgetExhausted();
bool isAnswerBudgetExhausted(const Error& error);

}  // namespace web
