#include "web/console.hpp"

#include <unistd.h>

namespace web {
namespace {

struct StdoutWriter {
  void operator()(std::string_view line) const { writeAll(STDOUT_FILENO, line); }
};

}  // namespace

LineSink stdoutSink() {
  return StdoutWriter{};
}

bool writesToStdout(const LineSink& sink) {
  return sink.target<StdoutWriter>() != nullptr;
}

}  // namespace web
