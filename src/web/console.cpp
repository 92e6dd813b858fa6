/*
 * Gives the standard output sink a type of its own, so a std::function holding it can be
 * recognised later.
 */
#include "web/console.hpp"

#include <unistd.h>

#include "console/write.hpp"

namespace web {
namespace {

struct StdoutWriter {
  void operator()(std::string_view line) const { console::writeAll(STDOUT_FILENO, line); }
};

}  // namespace

LineSink stdoutSink() {
  return StdoutWriter{};
}

bool writesToStdout(const LineSink& sink) {
  return sink.target<StdoutWriter>() != nullptr;
}

}  // namespace web
