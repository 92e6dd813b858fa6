// Writing to a file descriptor whole: each piece is handed over in one write() where the
// kernel takes it all, so the lines of concurrent writers never mix. For every program of the
// project, with or without the web framework.
#pragma once

#include <string_view>

namespace console {

// Writes the whole of `bytes` to `fd` with one write() where the kernel takes it all. A failed
// write drops the rest; the first time standard output turns out closed (EPIPE, with SIGPIPE
// ignored), one line says so on standard error.
void writeAll(int fd, std::string_view bytes);

}  // namespace console
