#include "web/context.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "web/answer_budget.hpp"
#include "web/logger.hpp"
#include "web/renderer.hpp"
#include "web/text.hpp"

namespace web {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Past this, a buffer is given back after the request instead of kept for the next one.
constexpr std::size_t kKeptBufferCapacity = 1 << 20;
// The decoded query is measured by what it holds, not by what it holds now: half a million
// empty pairs take 32 MiB of vector and none of string.
constexpr std::size_t kKeptQueryBytes = 64 * 1024;

// True when it gave something back.
bool releaseIfHuge(std::string& buffer) {
  if (buffer.capacity() <= kKeptBufferCapacity) return false;
  std::string().swap(buffer);
  return true;
}

std::size_t heapBytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

template <typename Pairs>
bool releaseIfHuge(Pairs& pairs) {
  std::size_t held = pairs.capacity() * sizeof(typename Pairs::value_type);
  for (const auto& [name, value] : pairs) held += heapBytes(name) + heapBytes(value);
  if (held <= kKeptQueryBytes) return false;
  Pairs().swap(pairs);
  return true;
}

}  // namespace

void Headers::set(std::string_view name, std::string_view value) {
  auto matches = [name](const auto& field) { return equalsIgnoringCase(field.first, name); };
  auto first = std::ranges::find_if(fields_, matches);
  if (first == fields_.end()) {
    fields_.emplace_back(name, value);
    return;
  }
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
    if (c < '0' || c > '9' || length > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
      return 0;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

std::string_view Context::path() const {
  std::string_view target = this->target();
  if (!target.empty() && target.front() != '/') {
    // Absolute form, "http://host/path?query": routing looks at the path only.
    auto schemeEnd = target.find("://");
    if (schemeEnd != std::string_view::npos) {
      target.remove_prefix(schemeEnd + 3);
      auto pathStart = target.find_first_of("/?");
      target = pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
    }
  }
  return target.substr(0, target.find('?'));
}

std::string_view Context::rawQuery() const {
  std::string_view target = this->target();
  auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

void Context::decodeQuery() {
  if (queryDecoded_) return;
  text::decodeQuery(rawQuery(), query_);
  queryDecoded_ = true;
}

const std::string& Context::queryParam(std::string_view name) {
  decodeQuery();
  for (const auto& [paramName, value] : query_) {
    if (paramName == name) return value;
  }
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
  if (status < 100 || status > 999) return Error(fmt::format("invalid status code {}", status));
  committed_ = true;
  status_ = status;
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (!bodyAllowed) body = {};
  Result failure = sendAnswer(status, responseHeaders_, body);
  if (!failure) bytesOut_ += body.size();
  return failure;
}

Result Context::string(int status, std::string_view text) {
  return blob(status, "text/plain; charset=UTF-8", text);
}

Result Context::blob(int status, std::string_view contentType, std::string_view body) {
  if (!responseHeaders_.has("Content-Type")) responseHeaders_.set("Content-Type", contentType);
  return answer(status, body);
}

Result Context::renderInto(std::string_view page, const std::any& data) {
  renderBuffer_.clear();
  return renderer_->Render(renderBuffer_, page, data, *this);
}

Result Context::render(int status, std::string_view page, const std::any& data) {
  if (renderer_ == nullptr) return Error("renderer not registered");
  if (Result failure = renderInto(page, data)) return failure;
  std::optional<AnswerBudget::Hold> hold;  // until the answer has gone out
  if (answerBudget_ != nullptr) {
    hold = answerBudget_->tryTake(renderBuffer_.size());
    if (!hold) {
      // A page that has to wait holds nothing meanwhile; it is rendered again once there is
      // room for it.
      const std::size_t size = renderBuffer_.size();
      std::string().swap(renderBuffer_);
      hold = answerBudget_->take(size, std::chrono::steady_clock::now() + answerBudgetWait_);
      if (!hold) return answerBudgetExhausted();
      if (Result failure = renderInto(page, data)) return failure;
    }
  }
  return blob(status, "text/html; charset=UTF-8", renderBuffer_);
}

Result Context::redirect(int status, std::string_view url) {
  if (status < 300 || status > 308) return Error("invalid redirect status code");
  responseHeaders_.set("Location", url);
  return answer(status, {});
}

Result Context::noContent(int status) {
  return answer(status, {});
}

Result Context::jsonMessage(int status, std::string_view message) {
  bool pretty = hasQueryParam("pretty");
  renderBuffer_.clear();
  renderBuffer_ += pretty ? "{\n  \"message\": \"" : "{\"message\":\"";
  text::appendJsonEscaped(renderBuffer_, message);
  renderBuffer_ += pretty ? "\"\n}\n" : "\"}\n";
  return blob(status, "application/json", renderBuffer_);
}

bool Context::reset() {
  bool released = releaseIfHuge(query_);
  released |= releaseIfHuge(responseHeaders_.fields_);
  responseHeaders_.clear();
  query_.clear();
  queryDecoded_ = false;
  committed_ = false;
  status_ = 200;
  bytesOut_ = 0;
  renderBuffer_.clear();
  lineBuffer_.clear();
  released |= releaseIfHuge(renderBuffer_);
  released |= releaseIfHuge(lineBuffer_);
  return released;
}

void Context::releaseRequestState() {
  reset();
  decltype(responseHeaders_.fields_)().swap(responseHeaders_.fields_);
  decltype(query_)().swap(query_);
  std::string().swap(renderBuffer_);
  std::string().swap(lineBuffer_);
}

}  // namespace web
