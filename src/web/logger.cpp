/*
 * Turns a message and its call site into one JSON line: print and error only choose the level, and
 * write builds the whole line in a local string before handing it to the sink.
 */
#include "web/logger.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "text/log_quote.hpp"
#include "web/log_fields.hpp"

namespace web {
namespace {

// The part after the last slash, so "src/web/a.cpp" is logged as "a.cpp"; a path without a slash
// is kept whole.
std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Logger::Logger(std::string prefix, LineSink sink, bool colour)
    : prefix_(std::move(prefix)), sink_(std::move(sink)), colour_(colour) {}

void Logger::print(std::string_view message, std::source_location where) const {
  write("-", message, where);
}

void Logger::error(std::string_view message, std::source_location where) const {
  write("ERROR", message, where);
}

void Logger::write(std::string_view level, std::string_view message,
                   std::source_location where) const {
  std::string line;
  line.reserve(160 + message.size());
  line += R"({"time":")";
  appendRfc3339(line, std::chrono::system_clock::now());
  line += R"(","level":")";
  if (colour_ && level == "ERROR") {
    line += "\x1b[31m";
    line += level;
    line += "\x1b[0m";
  } else {
    line += level;
  }
  line += R"(","prefix":")";
  line += prefix_;
  line += R"(","file":")";
  line += baseName(where.file_name());
  line += R"(","line":")";
  // The number goes between quotes, so a reader of the log gets the string "42", not a JSON
  // number.
  fmt::format_to(std::back_inserter(line), "{}", where.line());
  line += R"(","message":)";
  ::text::appendLogQuoted(line, message);
  line += "}\n";
  sink_(line);
}

}  // namespace web
