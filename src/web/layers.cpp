/*
 * Wraps handlers in two layers: one writes a JSON line per request and deals with returned errors,
 * the other deals with thrown ones. Each hands what it deals with to the app's error handler and
 * then reports no error for it, so layers further out see a request already answered for. Both
 * hold the App by reference, so it must outlive the handlers they make.
 */
#include "web/layers.hpp"

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include "web/app.hpp"
#include "web/text.hpp"

namespace web {
namespace {

constexpr std::size_t kStackDumpLimit = 4096;

// The host of an absolute-form target ("http://user@host:8000/p" gives "host:8000"), else
// the Host header.
std::string_view requestHost(const Context& ctx) {
  std::string_view target = ctx.target();
  if (!target.empty() && target.front() != '/') {
    // Targets such as "*" or "host:443" have no "://" and fall through to the Host header.
    auto schemeEnd = target.find("://");
    if (schemeEnd != std::string_view::npos) {
      std::string_view authority = target.substr(schemeEnd + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
      // The last "@" ends the user part, so "a@b@host:80" gives "host:80".
      auto userEnd = authority.rfind('@');
      if (userEnd != std::string_view::npos) authority.remove_prefix(userEnd + 1);
      return authority;
    }
  }
  return ctx.requestHeader("Host");
}

// Request values go into the line as they came, except what would end the JSON string early or
// break the line: a quote or backslash in a header must not forge members of its own, and the
// line stays valid UTF-8.
void appendRequestValue(std::string& out, std::string_view value) {
  text::appendLogValue(out, value);
}

template <typename Number>
void appendNumber(std::string& out, Number number) {
  fmt::format_to(std::back_inserter(out), "{}", number);
}

void appendAccessLine(std::string& line, Context& ctx, const Result& failure,
                      std::chrono::nanoseconds latency) {
  line += R"({"time":")";
  text::appendRfc3339(line, std::chrono::system_clock::now());
  line += R"(","id":")";
  std::string_view id = ctx.requestHeader("X-Request-Id");
  appendRequestValue(line, id.empty() ? ctx.responseHeaders().get("X-Request-Id") : id);
  line += R"(","remote_ip":")";
  appendRequestValue(line, text::remoteIp(ctx.requestHeader("X-Forwarded-For"),
                                          ctx.requestHeader("X-Real-Ip"), ctx.peerHost()));
  line += R"(","host":")";
  appendRequestValue(line, requestHost(ctx));
  line += R"(","method":")";
  line += ctx.method();
  line += R"(","uri":")";
  appendRequestValue(line, ctx.target());
  line += R"(","user_agent":")";
  appendRequestValue(line, ctx.requestHeader("User-Agent"));
  line += R"(","status":)";
  appendNumber(line, ctx.status());
  line += R"(,"error":")";
  if (failure) text::appendJsonEscaped(line, failure->text());
  line += R"(","latency":)";
  appendNumber(line, latency.count());
  line += R"(,"latency_human":")";
  text::appendHumanDuration(line, latency);
  line += R"(","bytes_in":)";
  // The length the server read the body by, not the header's text ("3, 3" is accepted).
  appendNumber(line, ctx.requestContentLength());
  line += R"(,"bytes_out":)";
  appendNumber(line, ctx.bytesOut());
  line += "}\n";
}

// The error a thrown value stands for. Call only inside a catch block.
Error thrownError() {
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type; with
    // none being handled this would end the process.
    throw;
  } catch (const Error& error) {
    return error;
  } catch (const std::exception& exception) {
    return Error(exception.what());
  } catch (const char* text) {
    return Error(text);
  } catch (const std::string& text) {
    return Error(text);
  } catch (...) {
    // Null for an exception that did not come from C++, hence the fallback text.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return Error(type != nullptr ? "exception of type " + boost::core::demangle(type->name())
                                 : std::string("unknown exception"));
  }
}

std::string stackDump() {
  std::string dump = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (dump.size() > kStackDumpLimit) {
    // Searching back from the last index within the limit keeps the result at 4096 bytes or less:
    // a newline at index 4000 leaves 4001 bytes, and a dump with no newline there is cut at the
    // limit.
    auto lastWholeLine = dump.rfind('\n', kStackDumpLimit - 1);
    dump.resize(lastWholeLine == std::string::npos ? kStackDumpLimit : lastWholeLine + 1);
  }
  return dump;
}

}  // namespace

Layer accessLog(const App& app) {
  return [&app](Handler next) -> Handler {
    return [&app, next = std::move(next)](Context& ctx) -> Result {
      auto started = std::chrono::steady_clock::now();
      // An exception from the chain leaves here at once, so an aborted connection gets no line.
      Result failure = next(ctx);
      // Comes before the clock is read and the line is built, so the latency covers the error
      // handler's work, and status and byte count are read after it.
      if (failure) app.handleError(*failure, ctx);
      auto latency = std::chrono::steady_clock::now() - started;

      std::string& line = ctx.lineBuffer();
      line.clear();
      appendAccessLine(line, ctx, failure, latency);
      try {
        app.logger().sink()(line);
      } catch (const std::exception& writeFailure) {
        // Only a failed write of the line is passed on; the chain's own error has been handled by
        // now.
        return Error(writeFailure.what());
      }
      return std::nullopt;
    };
  };
}

Layer recover(const App& app) {
  return [&app](Handler next) -> Handler {
    return [&app, next = std::move(next)](Context& ctx) -> Result {
      try {
        return next(ctx);
      } catch (const AbortConnection&) {
        // Needs its own clause ahead of the catch-all, which would otherwise log it and have it
        // answered as an error.
        throw;
      } catch (...) {
        Error error = thrownError();
        app.logger().print(fmt::format("[PANIC RECOVER] {} {}\n", error.text(), stackDump()));
        app.handleError(error, ctx);
      }
      // An accessLog outside this layer therefore logs an empty error for a recovered exception.
      return std::nullopt;
    };
  };
}

}  // namespace web
