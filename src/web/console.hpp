// Console lines: each line is handed to its file descriptor in one write(), so lines of
// concurrent requests never mix.
#pragma once

#include <functional>
#include <string_view>

namespace web {

// Where the framework's lines go. The default writes to standard output.
using LineSink = std::function<void(std::string_view line)>;

LineSink stdoutSink();

// True when `sink` is the one stdoutSink() gives, so colour may apply where standard output is
// a terminal.
bool writesToStdout(const LineSink& sink);

}  // namespace web
