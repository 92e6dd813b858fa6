/*
 * Builds error values whose text is composed once, when they are made, from the status, the
 * message and, for a wrapping error, the inner error's text. The budget error is told apart from
 * other 503s by its inner text, so maker and test share one constant.
 */
#include "web/error.hpp"

#include <fmt/format.h>

namespace web {

Error Error::http(int status, std::string message) {
  Error error;
  error.status_ = status;
  error.text_ = fmt::format("code={}, message={}", status, message);
  error.message_ = std::move(message);
  return error;
}

Error Error::http(int status, std::string message, Error inner) {
  Error error = http(status, std::move(message));
  error.text_ += ", internal=";
  error.text_ += inner.text();
  // Moved last, since the text of the inner error is still read just before.
  error.inner_ = std::make_shared<const Error>(std::move(inner));
  return error;
}

Error notFound() {
  return Error::http(404, "Not Found");
}

Error methodNotAllowed() {
  return Error::http(405, "Method Not Allowed");
}

namespace {
constexpr std::string_view kBudgetExhausted =
    "the server is busy: too many large answers are waiting to be sent; try again later";
}

Error answerBudgetExhausted() {
  return Error::http(503, "Service Unavailable", Error(std::string(kBudgetExhausted)));
}

bool isAnswerBudgetExhausted(const Error& error) {
  return error.status() == 503 && error.inner() != nullptr &&
         error.inner()->text() == kBudgetExhausted;
}

}  // namespace web
