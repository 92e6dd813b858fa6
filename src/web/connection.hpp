// One connection: reads its requests one after the other and answers each through the
// composed handler chains. HTTP only: the bytes come and go through a ByteStream, and what an
// idle connection gives back is web/idle_memory's policy. Internal to the framework.
#pragma once

#include <string_view>

namespace web {
class App;
class Renderer;
class Router;
}  // namespace web

namespace web::detail {

struct ServerParts {
  const App& app;
  const Router& router;
  const Renderer* renderer;
};

class ByteStream;

// Serves the connection on `stream` until it ends or must be dropped, then closes the stream.
// Nothing escapes from it.
void serveConnection(const ServerParts& parts, ByteStream& stream,
                     std::string_view peerHost) noexcept;

}  // namespace web::detail
