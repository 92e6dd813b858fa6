/*
 * Builds the text of the emulator's log lines without writing it anywhere. A request's target
 * passes through maskSecrets, then the record becomes one JSON object serialized onto a single
 * line; error lines are serialized the same way from a time and a message. The functions keep no
 * state, so calls need no order.
 */
#include "emulator/access_log.hpp"

#include <boost/json.hpp>

#include "web/log_fields.hpp"
#include "web/query.hpp"

namespace emulator {

namespace {

// Compares the name after web::decodeQuery, so that a secret whose name is spelt with escapes is
// matched as well. Text that does not decode to exactly one pair counts as not secret.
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
  // Works on the raw text so that everything but a secret value is copied unchanged:
  // "/a?x=1&token=abc&y" becomes "/a?x=1&token=***&y". A piece without "=" has no value to hide
  // and is kept whole.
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
  boost::json::object object{{"time", time},
                             {"remote_ip", record.remoteIp},
                             {"method", record.method},
                             {"uri", maskSecrets(record.target)},
                             {"status", record.status},
                             {"latency_human", latency},
                             {"bytes_out", record.bytesOut}};
  if (!record.fault.empty()) object.emplace("fault", record.fault);
  std::string line = boost::json::serialize(object);
  line += '\n';
  return line;
}

std::string formatErrorLine(std::chrono::system_clock::time_point time, std::string_view message) {
  std::string text;
  web::appendRfc3339(text, time);
  std::string line = boost::json::serialize(
      boost::json::object{{"time", text}, {"level", "ERROR"}, {"message", message}});
  line += '\n';
  return line;
}

}  // namespace emulator
