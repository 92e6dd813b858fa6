/*
 * Builds and sends the answer to one request. The helpers for text, pages, redirects and JSON all
 * end in answer(), which lets one answer through and hands it to sendAnswer. Query pairs are
 * decoded on first use and kept until reset(). Pages are built in renderBuffer_ and counted
 * against a budget: answerHold_ covers a page being made or sent, keptRenderBuffer_ a large buffer
 * kept between requests. reset() has to run before the next request, or the committed flag would
 * block its answer.
 */
#include "web/context.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/json_string.hpp"
#include "web/answer_budget.hpp"
#include "web/answer_head.hpp"
#include "web/idle_memory.hpp"
#include "web/logger.hpp"
#include "web/query.hpp"
#include "web/renderer.hpp"

namespace web {
namespace {

using detail::kKeptPairBytes;
using detail::kKeptTextBuffer;
using detail::releaseIfLarger;
using ::text::equalsIgnoringCase;

}  // namespace

void Headers::set(std::string_view name, std::string_view value) {
  auto matches = [name](const auto& field) { return equalsIgnoringCase(field.first, name); };
  auto first = std::ranges::find_if(fields_, matches);
  if (first == fields_.end()) {
    fields_.emplace_back(name, value);
    return;
  }
  // The first match keeps its place and the spelling of its name; only its value changes. Later
  // fields of the same name are erased, so one remains even after several add() calls.
  first->second.assign(value);
  auto rest = std::ranges::remove_if(first + 1, fields_.end(), matches);
  fields_.erase(rest.begin(), rest.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (equalsIgnoringCase(fieldName, name)) return value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(
      fields_, [name](const auto& field) { return equalsIgnoringCase(field.first, name); });
}

std::uint64_t Context::requestContentLength() const {
  std::string_view header = requestHeader("Content-Length");
  std::uint64_t length = 0;
  for (const char c : header) {
    // The bound leaves room for a last digit of 9, so the next step cannot wrap around. Any other
    // character discards what was counted: "12" gives 12, "12a" gives 0, as does a missing header.
    if (c < '0' || c > '9' || length > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
      return 0;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

std::string_view Context::path() const {
  return splitTarget(target()).path;
}

std::string_view Context::rawQuery() const {
  return splitTarget(target()).query;
}

void Context::decodeQuery() {
  if (queryDecoded_) return;
  web::decodeQuery(rawQuery(), query_);
  queryDecoded_ = true;
}

const std::string& Context::queryParam(std::string_view name) {
  decodeQuery();
  for (const auto& [paramName, value] : query_) {
    if (paramName == name) return value;
  }
  // Static, because the caller gets a reference that must outlive this call. A found value lives
  // in query_ instead, so its reference is good only until reset().
  static const std::string kAbsent;
  return kAbsent;
}

bool Context::hasQueryParam(std::string_view name) {
  decodeQuery();
  return std::ranges::any_of(query_, [name](const auto& param) { return param.first == name; });
}

Result Context::answer(int status, std::string_view body) {
  if (committed_) {
    if (logger_ != nullptr) logger_->warn("response already committed");
    return std::nullopt;
  }
  // Checked before committing, so a handler can still answer after a bad status.
  if (status < 100 || status > 999) return Error(fmt::format("invalid status code {}", status));
  // Set before sending: part of the answer may be out when a send fails, and a second one must not
  // follow it.
  committed_ = true;
  status_ = status;
  if (!detail::statusCarriesBody(status)) body = {};
  Result failure = sendAnswer(status, responseHeaders_, body);
  if (!failure) bytesOut_ += body.size();
  return failure;
}

Result Context::string(int status, std::string_view text) {
  return blob(status, "text/plain; charset=UTF-8", text);
}

Result Context::blob(int status, std::string_view contentType, std::string_view body) {
  // A content type the handler has already set wins over the helper's.
  if (!responseHeaders_.has("Content-Type")) responseHeaders_.set("Content-Type", contentType);
  return answer(status, body);
}

Result Context::renderInto(std::string_view page, const std::any& data) {
  renderBuffer_.clear();
  return renderer_->Render(renderBuffer_, page, data, *this);
}

Result Context::render(int status, std::string_view page, std::any data) {
  if (renderer_ == nullptr) return Error("renderer not registered");
  // While it is filled, the kept buffer counts as the page it holds.
  keptRenderBuffer_.reset();
  Result failure = renderInto(page, data);
  // Frees the page's data before the wait for budget room and the send, either of which can take
  // long.
  data.reset();
  if (failure) {
    answerHold_.reset();
    return failure;
  }
  // The records of a large page were freed just now, and would stay resident in malloc's
  // arenas for as long as a slow reader keeps this connection busy.
  if (renderBuffer_.size() > detail::kReturnAfterPage) detail::returnFreedMemory();
  if (answerBudget_ != nullptr) {
    // Room reserved by reservePage or reserveView was an estimate; the hold is now given the
    // page's real size.
    if (answerHold_) {
      answerHold_->settle(renderBuffer_.size());
    } else {
      // A page that has to wait keeps its page, within the budget's waiting room.
      answerHold_ =
          answerBudget_->take(renderBuffer_.size(), answerBudgetDeadline(), closableConnection());
      if (!answerHold_) return answerBudgetExhausted();
    }
  }
  Result sent = blob(status, "text/html; charset=UTF-8", renderBuffer_);
  // Held until the send has returned, since the page stays in memory that long, and given up
  // whether or not it succeeded.
  answerHold_.reset();
  return sent;
}

bool Context::reservePage(std::size_t expectedBytes) {
  // True here means the handler may go on, not that room was taken: small pages and requests that
  // already have a hold take none.
  if (answerBudget_ == nullptr || answerHold_ || expectedBytes <= AnswerBudget::kAlwaysAllowed) {
    return true;
  }
  answerHold_ = answerBudget_->take(expectedBytes, answerBudgetDeadline(), closableConnection());
  return answerHold_.has_value();
}

bool Context::reserveView(std::string_view page) {
  if (answerBudget_ == nullptr || renderer_ == nullptr || answerHold_) return true;
  // Asked again while the view waits: once the first such page is made, views waiting on the
  // first guess need far less, or nothing.
  const auto viewBytes = [this, page] {
    const std::size_t lastPage = renderer_->lastPageBytes(page);
    // A page never measured asks for a fixed share of the limit; after that, twice its last size,
    // so one that last took 3 MB asks for 6 MB.
    return lastPage == 0 ? answerBudget_->limit() / kFirstViewShare : 2 * lastPage;
  };
  if (viewBytes() <= AnswerBudget::kAlwaysAllowed) return true;
  answerHold_ = answerBudget_->reserve(viewBytes, answerBudgetDeadline(), closableConnection());
  return answerHold_.has_value();
}

std::chrono::steady_clock::time_point Context::answerBudgetDeadline() const {
  return std::chrono::steady_clock::now() + answerBudgetWait_;
}

Result Context::redirect(int status, std::string_view url) {
  // Refused before Location is set, so the headers stay as they were.
  if (status < 300 || status > 308) return Error("invalid redirect status code");
  responseHeaders_.set("Location", url);
  return answer(status, {});
}

Result Context::noContent(int status) {
  return answer(status, {});
}

Result Context::jsonMessage(int status, std::string_view message) {
  bool pretty = hasQueryParam("pretty");
  // The message must not point into renderBuffer_, which is cleared here before the message is
  // read.
  renderBuffer_.clear();
  renderBuffer_ += pretty ? "{\n  \"message\": \"" : "{\"message\":\"";
  ::text::appendJsonEscaped(renderBuffer_, message);
  renderBuffer_ += pretty ? "\"\n}\n" : "\"}\n";
  return blob(status, "application/json", renderBuffer_);
}

bool Context::reset() {
  answerHold_.reset();  // room a handler reserved and did not use
  bool released = releaseIfLarger(query_, kKeptPairBytes);
  released |= releaseIfLarger(responseHeaders_.fields_, kKeptPairBytes);
  responseHeaders_.clear();
  query_.clear();
  queryDecoded_ = false;
  committed_ = false;
  status_ = 200;
  bytesOut_ = 0;
  renderBuffer_.clear();
  lineBuffer_.clear();
  // clear() keeps the capacity, so that is what counts here. A large buffer stays only if the
  // budget grants a hold for it; otherwise it is cut back below.
  if (renderBuffer_.capacity() > kKeptTextBuffer && !keptRenderBuffer_ &&
      answerBudget_ != nullptr) {
    keptRenderBuffer_ = answerBudget_->tryKeep(renderBuffer_.capacity());
  }
  if (!keptRenderBuffer_) released |= releaseIfLarger(renderBuffer_, kKeptTextBuffer);
  released |= releaseIfLarger(lineBuffer_, kKeptTextBuffer);
  return released;
}

void Context::releaseRequestState() {
  reset();
  // Swapping with an empty temporary gives the memory back, which clear() would not.
  decltype(responseHeaders_.fields_)().swap(responseHeaders_.fields_);
  decltype(query_)().swap(query_);
  std::string().swap(renderBuffer_);
  // Dropped after the buffer itself is freed; reset() may have taken this hold just above.
  keptRenderBuffer_.reset();
  std::string().swap(lineBuffer_);
}

}  // namespace web
