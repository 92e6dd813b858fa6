// Whole console lines: the framework logger's line for any message, and the access-log line
// of a request made of the input's text, answered or failed in the ways a handler can.
//
// Input: handler kind (one byte), then request lines separated by LF: method, target, then
// "Name: value" headers; after a NUL, the text of the handler's body, error or redirect.
#include <algorithm>
#include <cstdint>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "text/ascii.hpp"
#include "text/json_string.hpp"
#include "text/log_quote.hpp"
#include "web/app.hpp"
#include "web/layers.hpp"

namespace {

// A request held in memory. It keeps views of the fuzz input, so that input must outlive it; what
// it is asked to send is only counted.
class FuzzContext final : public web::Context {
 public:
  FuzzContext(std::string_view method, std::string_view target,
              std::vector<std::pair<std::string_view, std::string_view>> headers)
      : method_(method), target_(target), headers_(std::move(headers)) {}

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  // The first header of a matching name wins and a missing one reads as empty. The expected line
  // is built through this same lookup.
  std::string_view requestHeader(std::string_view name) const override {
    for (const auto& [fieldName, value] : headers_) {
      if (text::equalsIgnoringCase(fieldName, name)) return value;
    }
    return {};
  }
  std::string_view peerHost() const override { return "::1"; }

  // Counted apart from the context's own bytesOut(), so that the two can be compared at the end.
  std::size_t bodyBytesSent = 0;

 protected:
  // An empty result means success, so sending never fails here.
  web::Result sendAnswer(int, const web::Headers&, std::string_view body) override {
    bodyBytesSent += body.size();
    return std::nullopt;
  }

 private:
  std::string_view method_;
  std::string_view target_;
  std::vector<std::pair<std::string_view, std::string_view>> headers_;
};

// The lines the app writes during one input; the target runs on one thread.
std::vector<std::string>& writtenLines() {
  // Shared by the app's output callback, which adds lines, and onlyLine(), which takes them away.
  static std::vector<std::string> lines;
  return lines;
}

// Built on first use and kept for the whole run. The callback copies each line into a string,
// because the view it gets is not known to last.
web::App& app() {
  static web::App instance(
      web::AppOptions{.name = "fuzz", .banner = false, .out = [](std::string_view line) {
                        writtenLines().emplace_back(line);
                      }});
  return instance;
}

// Takes the one line written since the last call and empties the list, so it must be called once
// after each step that logs, before the next one writes.
std::string onlyLine() {
  fuzz::check(writtenLines().size() == 1, "not exactly one line written");
  std::string line = std::move(writtenLines().front());
  writtenLines().clear();
  // The first line feed must also be the last character, so no text from the input can have split
  // the line in two.
  fuzz::check(line.ends_with("}\n") && line.find('\n') == line.size() - 1,
              "a line that does not end once with }\\n", line);
  return line;
}

void checkLoggerLine(std::string_view message) {
  // Captured once and used for both the call and the expected text, so the two line numbers agree.
  // The file name below is spelled out and must follow this file's name.
  const auto where = std::source_location::current();
  app().logger().error(message, where);
  const std::string line = onlyLine();
  // Starts with the quote that closes the time value. The time differs from run to run, so only
  // the text before and after it is compared.
  std::string expectedTail = R"(","level":"ERROR","prefix":"fuzz","file":"log_lines_fuzzer.cpp")";
  expectedTail += R"(,"line":")" + std::to_string(where.line()) + R"(","message":)";
  text::appendLogQuoted(expectedTail, message);
  expectedTail += "}\n";
  fuzz::check(line.starts_with(R"({"time":")") && line.ends_with(expectedTail), "logger line",
              line);
}

// Request values keep their bytes, except a quote, a backslash, a control byte or a byte that is
// not UTF-8, which would end the JSON string early, break the line or make it invalid text.
std::string requestValueInLine(std::string_view value) {
  std::string shown;
  text::appendLogValue(shown, value);
  return shown;
}

// The input's first byte modulo 4 is cast to this, so adding a kind means changing that number
// too.
enum class HandlerKind { answers, fails, failsWithStatus, redirectsThenFails };

void checkAccessLine(HandlerKind kind, std::string_view request, std::string_view text) {
  const auto lines = fuzz::splitAt(request, '\n');
  const std::string_view method = lines[0];
  // The split gives at least one piece, so a method is there, perhaps empty; a missing target
  // becomes "/".
  const std::string_view target = lines.size() > 1 ? lines[1] : "/";
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(": ");
    // Lines without ": " are skipped. The first one splits the line, so "A: b: c" is header A with
    // the value "b: c".
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(lines[i].substr(0, colon), lines[i].substr(colon + 2));
  }
  FuzzContext ctx(method, target, std::move(headers));

  // Lives outside the handler because the layers swallow the error, and its text is needed
  // afterwards for the expected line.
  web::Result failure;
  web::Handler handler = [&](web::Context& context) -> web::Result {
    switch (kind) {
      case HandlerKind::answers:
        return context.string(200, text);
      case HandlerKind::fails:
        failure = web::Error(std::string(text));
        return failure;
      case HandlerKind::failsWithStatus:
        failure = web::Error::http(404, std::string(text));
        return failure;
      case HandlerKind::redirectsThenFails:
        // Once the redirect has succeeded the handler still returns an error, which covers a
        // failure that comes after an answer.
        if (web::Result refused = context.redirect(302, text)) return refused;
        failure = web::Error(std::string(text));
        return failure;
    }
    return std::nullopt;
  };
  // The access log is the outermost layer, so it sees the outcome of recover and of the handler
  // inside it.
  const web::Handler chain = web::accessLog(app())(web::recover(app())(handler));
  fuzz::check(!chain(ctx), "the access-log layer passed an error on");
  const std::string line = onlyLine();

  std::string middle = R"(","method":")";
  middle += method;
  middle += R"(","uri":")";
  middle += requestValueInLine(target);
  middle += R"(","user_agent":")";
  middle += requestValueInLine(ctx.requestHeader("User-Agent"));
  // The status is read from the context after the chain has run, so this checks that line and
  // context agree, not which status is right.
  middle += R"(","status":)" + std::to_string(ctx.status()) + R"(,"error":")";
  // Stays empty when the handler answered without an error.
  if (failure) text::appendJsonEscaped(middle, failure->text());
  middle += R"(","latency":)";
  // Fields between the time and the method are not compared, hence the search. The latency varies,
  // so the expected text stops before its value and the tail resumes after it.
  fuzz::check(line.starts_with(R"({"time":")") && line.find(middle) != std::string::npos,
              "access-log line", line);

  std::string tail = R"(","bytes_in":)";
  tail += std::to_string(ctx.requestContentLength());
  tail += R"(,"bytes_out":)" + std::to_string(ctx.bodyBytesSent) + "}\n";
  fuzz::check(line.ends_with(tail), "access-log line's byte counts", line);
  fuzz::check(ctx.bytesOut() == ctx.bodyBytesSent, "bytes counted by the context", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the handler kind, so an empty input has nothing to test.
  if (size == 0) return 0;
  const auto kind = static_cast<HandlerKind>(data[0] % 4);
  const std::string_view rest = fuzz::asText(data + 1, size - 1);
  // Without a NUL the whole rest is the request and the text is empty. A first byte of 6 gives
  // kind 2, failsWithStatus.
  const std::size_t nul = rest.find('\0');
  const std::string_view request = rest.substr(0, nul);
  const std::string_view text =
      nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  writtenLines().clear();
  checkLoggerLine(text);
  checkAccessLine(kind, request, text);
  return 0;
}
