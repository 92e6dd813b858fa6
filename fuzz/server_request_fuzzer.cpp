// The server's request path: each input is what a client sends on a fresh connection of an
// in-process app before it closes its side, served in memory by the same request loop the
// server runs on sockets; what the server sends is checked. The routes answer from the query
// and headers in the ways the site's handlers do.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "support/memory_stream.hpp"
#include "web/app.hpp"
#include "web/layers.hpp"

namespace {

// Every line the app writes is one whole line.
void checkConsoleLine(std::string_view line) {
  fuzz::check(!line.empty() && line.find('\n') == line.size() - 1,
              "a console line that is not one line", line);
}

class Server {
 public:
  Server() {
    app_.use(web::accessLog(app_));
    app_.use(web::recover(app_));
    app_.get("/", [](web::Context& ctx) { return ctx.string(200, "q=" + ctx.queryParam("q")); });
    app_.get("/echo", [](web::Context& ctx) {
      ctx.responseHeaders().set("X-Echo", ctx.queryParam("v"));
      return ctx.blob(200, "text/html; charset=UTF-8", ctx.requestHeader("User-Agent"));
    });
    app_.get("/go", [](web::Context& ctx) { return ctx.redirect(302, ctx.queryParam("to")); });
    app_.get("/fail", [](web::Context& ctx) -> web::Result {
      return web::Error::http(403, ctx.queryParam("m"));
    });
    app_.get("/error",
             [](web::Context& ctx) -> web::Result { return web::Error(ctx.queryParam("m")); });
    app_.get("/abort", [](web::Context& ctx) -> web::Result { ctx.abortConnection(); });
    // No route throws: the recovery layer's stack dump takes most of a second under the
    // sanitizers, and would slow every run the fuzzer steers towards it.
    app_.add("POST", "/form", [](web::Context& ctx) { return ctx.noContent(204); });
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What the server sends to a client that sends `request` and then closes its side. The
  // server must end the connection by itself: nothing here ever waits.
  std::string exchange(std::string_view request) {
    test_support::MemoryStream stream(request);
    app_.serveConnection(stream, "192.0.2.1");
    fuzz::check(stream.closed(), "the server did not close the connection", request);
    return stream.sent();
  }

 private:
  web::App app_{web::AppOptions{.name = "fuzz", .banner = false, .out = checkConsoleLine}};
};

// The status line and headers of the first answer are whole lines, each "Name: value".
void checkAnswer(std::string_view answer) {
  if (answer.empty()) return;
  fuzz::check(answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "),
              "an answer without a status line", answer);
  const std::size_t headEnd = answer.find("\r\n\r\n");
  // In memory nothing cuts an answer short.
  fuzz::check(headEnd != std::string_view::npos, "an answer head without its end", answer);
  const auto lines = fuzz::splitAt(answer.substr(0, headEnd), '\r');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i > 0) {
      fuzz::check(line.starts_with('\n'), "a bare CR in the answer head", answer);
      line.remove_prefix(1);
      fuzz::check(line.find(": ") != std::string_view::npos && line.find(": ") > 0,
                  "a header line without a name", answer);
    }
    fuzz::check(line.find('\n') == std::string_view::npos, "a bare LF in the answer head", answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  checkAnswer(server.exchange(fuzz::asText(data, size)));
  return 0;
}
