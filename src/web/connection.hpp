// One accepted connection: reads its requests one after the other and answers each through
// the composed handler chains. Internal to the framework; the one file that uses Beast.
#pragma once

#include <string>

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

// Serves the connection on `socket` until it closes or must be dropped; does not close the
// descriptor itself. Nothing escapes from it.
void serveConnection(const ServerParts& parts, int socket, const std::string& peerHost) noexcept;

}  // namespace web::detail
