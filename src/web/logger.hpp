// The framework's logger: one JSON object per line,
// {"time","level","prefix","file","line","message"}, level "-" for plain messages and
// "ERROR" for errors; lower levels are dropped.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "web/console.hpp"

namespace web {

class Logger {
 public:
  // `colour` paints the level names, for a sink that reaches a terminal.
  explicit Logger(std::string prefix, LineSink sink, bool colour = false);

  // A plain message (level "-").
  void print(std::string_view message,
             std::source_location where = std::source_location::current()) const;
  // An error (level "ERROR").
  void error(std::string_view message,
             std::source_location where = std::source_location::current()) const;
  // Warnings are below the logger's level: dropped.
  void warn(std::string_view, std::source_location = std::source_location::current()) const {}

  const std::string& prefix() const { return prefix_; }
  const LineSink& sink() const { return sink_; }

 private:
  void write(std::string_view level, std::string_view message, std::source_location where) const;
  std::string prefix_;
  LineSink sink_;
  bool colour_ = false;
};

}  // namespace web
