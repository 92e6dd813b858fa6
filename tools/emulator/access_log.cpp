#include "emulator/access_log.hpp"

#include <boost/json.hpp>

#include "web/app.hpp"
#include "web/log_fields.hpp"
#include "web/query.hpp"

namespace emulator {

namespace {

bool isSecretName(std::string_view rawName) {
  web::QueryPairs decoded;
  web::decodeQuery(rawName, decoded);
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
  std::string time;
  web::appendRfc3339(time, record.time);
  std::string latency;
  web::appendHumanDuration(latency, record.latency);
  // Boost.JSON leaves "&" alone, so that query strings stay readable in the log.
  std::string line = boost::json::serialize(boost::json::object{{"time", time},
                                                                {"remote_ip", record.remoteIp},
                                                                {"method", record.method},
                                                                {"uri", maskSecrets(record.target)},
                                                                {"status", record.status},
                                                                {"latency_human", latency},
                                                                {"bytes_out", record.bytesOut}});
  line += '\n';
  return line;
}

web::Layer requestLog(const web::App& app) {
  return [&app](web::Handler next) -> web::Handler {
    return [&app, next = std::move(next)](web::Context& ctx) -> web::Result {
      const auto start = std::chrono::steady_clock::now();
      if (web::Result error = next(ctx)) app.handleError(*error, ctx);
      const auto latency = std::chrono::steady_clock::now() - start;
      const std::string line = formatRequestLine(
          RequestRecord{.time = std::chrono::system_clock::now(),
                        .remoteIp = web::remoteIp(ctx.requestHeader("X-Forwarded-For"),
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
