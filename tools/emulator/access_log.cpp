#include "emulator/access_log.hpp"

#include "web/app.hpp"
#include "web/text.hpp"

namespace emulator {

namespace {

bool isSecretName(std::string_view rawName) {
  web::text::QueryPairs decoded;
  web::text::decodeQuery(rawName, decoded);
  if (decoded.size() != 1) return false;
  const std::string& name = decoded.front().first;
  return name == "token" || name == "passwd";
}

}  // namespace

std::string maskSecrets(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  bool first = true;
  for (;;) {
    const auto ampersand = query.find('&');
    const std::string_view piece = query.substr(0, ampersand);
    if (!first) out += '&';
    first = false;
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && isSecretName(piece.substr(0, equals))) {
      out += piece.substr(0, equals + 1);
      out += kSecretMask;
    } else {
      out += piece;
    }
    if (ampersand == std::string_view::npos) break;
    query.remove_prefix(ampersand + 1);
  }
  return out;
}

std::string formatRequestLine(const RequestRecord& record) {
  std::string line = "{\"time\":\"";
  web::text::appendRfc3339(line, record.time);
  line += "\",\"remote_ip\":\"";
  web::text::appendJsonEscaped(line, record.remoteIp);
  line += "\",\"method\":\"";
  web::text::appendJsonEscaped(line, record.method);
  line += "\",\"uri\":\"";
  web::text::appendJsonEscaped(line, maskSecrets(record.target));
  line += "\",\"status\":";
  line += std::to_string(record.status);
  line += ",\"latency_human\":\"";
  web::text::appendHumanDuration(line, record.latency);
  line += "\",\"bytes_out\":";
  line += std::to_string(record.bytesOut);
  line += "}\n";
  return line;
}

web::Layer requestLog(const web::App& app) {
  return [&app](web::Handler next) -> web::Handler {
    return [&app, next = std::move(next)](web::Context& ctx) -> web::Result {
      const auto start = std::chrono::steady_clock::now();
      if (web::Result error = next(ctx)) app.handleError(*error, ctx);
      const auto latency = std::chrono::steady_clock::now() - start;
      const std::string line = formatRequestLine(RequestRecord{
          .time = std::chrono::system_clock::now(),
          .remoteIp = web::text::remoteIp(ctx.requestHeader("X-Forwarded-For"),
                                          ctx.requestHeader("X-Real-Ip"), ctx.peerHost()),
          .method = ctx.method(),
          .target = ctx.target(),
          .status = ctx.status(),
          .latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency),
          .bytesOut = ctx.bytesOut()});
      app.logger().sink()(line);
      return std::nullopt;
    };
  };
}

}  // namespace emulator
