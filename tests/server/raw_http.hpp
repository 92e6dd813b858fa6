// One HTTP/1.1 GET over a fresh loopback connection, with the answer kept as the bytes came:
// the raw head shows exactly which header lines the server wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and header lines, up to the blank line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // set when no complete answer came

  // The value of the first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends "GET <target> HTTP/1.1" with Host and "Connection: close" and reads to the end.
RawAnswer rawGet(std::uint16_t port, std::string_view target);

}  // namespace server
