// Console lines: each line is handed to its file descriptor in one write(), so lines of
// concurrent requests never mix.
#pragma once

#include <functional>
#include <string_view>

namespace web {

// Where the framework's lines go. The default writes to standard output.
using LineSink = std::function<void(std::string_view line)>;

// Writes the whole of `bytes` to `fd` with one write() where the kernel takes it all. A failed
// write drops the rest; the first time standard output turns out closed (EPIPE, with SIGPIPE
// ignored), one line says so on standard error.
void writeAll(int fd, std::string_view bytes);

LineSink stdoutSink();

// True when `sink` is the one stdoutSink() gives, so colour may apply where standard output is
// a terminal.
bool writesToStdout(const LineSink& sink);

}  // namespace web
