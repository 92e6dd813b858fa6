/*
 * Turns one request into an Answer. The fault controls and the health check are served first, so
 * the active faults never shape their replies. Any other path works on one copy of the active
 * faults: some end the request before the service is called, some stand in for its result, and
 * some alter the finished reply or how it is delivered. The order of these checks therefore
 * decides whether the service acts at all and which faults the answer lists as used.
 */
#include "emulator/routes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "emulator/integer.hpp"
#include "emulator/pages.hpp"
#include "emulator/strict.hpp"
#include "web/query.hpp"

namespace emulator {

namespace {

using Operation = Reply (LabelService::*)(const Params&, const Conditions&);

// Which faults make sense for a route.
enum class RouteKind { tokenExchange, labelCall, editor, editorForm, thumbnail };

struct Route {
  std::string_view path;
  RouteKind kind;
  Operation operation;  // null for the thumbnail, which takes no conditions
};

constexpr std::array kRoutes{
    Route{"/api/get-access-token", RouteKind::tokenExchange, &LabelService::getAccessToken},
    Route{"/api/new-label", RouteKind::labelCall, &LabelService::newLabel},
    Route{"/api/del-label", RouteKind::labelCall, &LabelService::delLabel},
    Route{"/api/get-label-list", RouteKind::labelCall, &LabelService::getLabelList},
    Route{"/third-edit", RouteKind::editor, &LabelService::editor},
    Route{"/third-edit/save", RouteKind::editorForm, &LabelService::saveEditor},
    Route{"/utils/thumb", RouteKind::thumbnail, nullptr},
};

constexpr std::string_view kStrictPrefix = "strict mode: ";
constexpr std::string_view kJson = "application/json; charset=UTF-8";

std::int64_t integerValue(const std::string& text) {
  return parseInteger(text).value_or(0);  // validated when set
}

Reply jsonText(int status, std::string body) {
  return Reply{.status = status, .contentType = std::string(kJson), .body = std::move(body)};
}

Reply message(int status, std::string_view text) {
  return jsonText(status, boost::json::serialize(boost::json::object{{"message", text}}));
}

// HTTP requires a 405 to carry an Allow header, so the methods are passed in with the refusal.
Reply methodNotAllowed(std::string_view allowed) {
  Reply reply = message(405, "Method Not Allowed");
  reply.headers.emplace_back("Allow", allowed);
  return reply;
}

// What a proxy in front of a failing service sends.
Reply htmlErrorPage(const std::string& status) {
  // The page prints the fault's text as given, but any value other than "502" goes out with status
  // 500.
  const std::string_view reason = status == "502" ? "Bad Gateway" : "Internal Server Error";
  return Reply{.status = status == "502" ? 502 : 500,
               .contentType = "text/html; charset=UTF-8",
               .body = fmt::format("<html>\r\n<head><title>{0} {1}</title></head>\r\n<body>\r\n"
                                   "<center><h1>{0} {1}</h1></center>\r\n</body>\r\n</html>\r\n",
                                   status, reason)};
}

// Spaces before the closing brace keep the reply the same JSON value.
void padJson(Reply& reply, std::int64_t mebibytes) {
  // The shift by 20 turns mebibytes into bytes, so 1 becomes 1048576. The 12-byte body
  // {"rc":"ERR"} then gets 1048564 spaces before its brace and ends at exactly that size.
  const std::size_t target = static_cast<std::size_t>(mebibytes) << 20;
  // Both unsigned subtractions below depend on this check: a body already at the target, or an
  // empty one, would wrap around to a huge count or position.
  if (reply.body.size() >= target || !reply.body.ends_with('}')) return;
  reply.body.insert(reply.body.size() - 1, target - reply.body.size(), ' ');
}

std::string_view pathOf(std::string_view target) {
  // Without a "?" find() returns npos, and substr() then yields the whole target.
  return target.substr(0, target.find('?'));
}

}  // namespace

Answer Routes::answer(const Request& request) const {
  const std::string_view path = pathOf(request.target);
  // This comes before any fault is looked up, so a client can still clear a drop fault that would
  // otherwise swallow its own request.
  if (path == kFaultsRoute) return controlFaults(request);
  if (path == kHealthRoute) {
    // HEAD for probes that only look at the status; the server leaves the body out.
    if (request.method != "GET" && request.method != "HEAD") {
      return Answer{.reply = methodNotAllowed("GET, HEAD")};
    }
    return health();
  }

  // One copy serves the whole request: a PUT to the control route meanwhile cannot change which
  // faults this answer sees.
  const std::vector<Fault> active = faults_.active();
  ApplicableFaults faults(active, path);
  Answer answer;
  // The delay and the clock offset are taken before the first early return, so they also hold for
  // dropped answers and for the HTML error page.
  if (const auto delay = faults.use(FaultName::delay)) {
    answer.delay = std::chrono::milliseconds(integerValue(*delay));
  }
  if (const auto offset = faults.use(FaultName::clockOffset)) {
    answer.clockOffset = std::chrono::seconds(integerValue(*offset));
  }
  // Moves the answer out, so it may be called once only, as the last step of a path. The list of
  // used faults is read here, after the caller's argument was evaluated, which is why a truncate
  // fault tested in that argument is still listed.
  const auto finish = [&](Delivery delivery) {
    answer.delivery = delivery;
    answer.faults = faults.used();
    return std::move(answer);
  };
  // Dropped before the route is looked up: the service has done nothing, unlike with
  // closeAfterActing further down.
  if (faults.use(FaultName::drop)) return finish(Delivery::dropped);
  if (const auto status = faults.use(FaultName::htmlError)) {
    answer.reply = htmlErrorPage(*status);
    return finish(faults.use(FaultName::truncate) ? Delivery::truncated : Delivery::whole);
  }

  // The match is exact: "/third-edit/" with a trailing slash finds no route and gets the 404.
  const auto* route =
      std::find_if(kRoutes.begin(), kRoutes.end(), [&](const Route& r) { return r.path == path; });
  if (route == kRoutes.end()) {
    answer.reply = message(404, "Not Found");
  } else if (request.method != "GET") {
    answer.reply = methodNotAllowed("GET");
  } else {
    web::QueryPairs query;
    // The 1 skips the "?". With no query, path.size() + 1 lies past the end and substr() would
    // throw; for "/api/new-label" min() picks 14 over 15 and the query is empty.
    web::decodeQuery(request.target.substr(std::min(request.target.size(), path.size() + 1)),
                     query);
    // The first pair of a repeated name wins, and an absent name reads as an empty string, so an
    // operation cannot tell absent from empty. It refers to the local query and must not be kept
    // beyond this block.
    const Params params = [&query](std::string_view name) -> std::string {
      for (const auto& [key, value] : query) {
        if (key == name) return value;
      }
      return {};
    };
    Conditions conditions{.clockOffset = answer.clockOffset};
    const bool isApi =
        route->kind == RouteKind::tokenExchange || route->kind == RouteKind::labelCall;
    // The check gets the query as it was sent, since decoding would lose the spelling of the
    // escapes it judges.
    const std::optional<std::string> breach =
        strictness_ == Strictness::strict
            ? strictBreach(path, std::string_view(request.target)
                                     .substr(std::min(request.target.size(), path.size() + 1)))
            : std::nullopt;
    // The first branch that matches decides the reply, and a breach outranks the faults below it.
    // Each fault is asked for only after its route kind has matched, so one that does not fit the
    // route is not marked as used.
    if (breach && isApi) {
      answer.reply = refusalReply(fmt::format("{}{}", kStrictPrefix, *breach));
    } else if (breach) {
      answer.reply = Reply{.status = 400,
                           .contentType = "text/plain; charset=UTF-8",
                           .body = fmt::format("{}{}\n", kStrictPrefix, *breach)};
    } else if (route->kind == RouteKind::tokenExchange &&
               faults.use(FaultName::refuseCredentials)) {
      answer.reply = refusalReply(refusal::kCredentials);
    } else if (route->kind == RouteKind::labelCall && faults.use(FaultName::expiredToken)) {
      answer.reply = refusalReply(refusal::kToken);
    } else if (isApi && faults.use(FaultName::errWithoutMessage)) {
      answer.reply = jsonText(200, R"({"rc":"ERR"})");
    } else if (route->kind == RouteKind::thumbnail) {
      answer.reply = faults.use(FaultName::missingThumbnails)
                         ? Reply{.status = 404,
                                 .contentType = "image/svg+xml",
                                 .body = missingThumbnailSvg(),
                                 .headers = {{"Cache-Control", "no-cache"}}}
                         : service_.thumbnail(params);
    } else {
      if (route->kind == RouteKind::tokenExchange) {
        if (const auto lifetime = faults.use(FaultName::tokenLifetime)) {
          conditions.tokenLifetime = std::chrono::seconds(integerValue(*lifetime));
        }
      }
      // The operation cannot be null here, because the thumbnail route, the one entry without an
      // operation, has its own branch above.
      answer.reply = (service_.*(route->operation))(params, conditions);
    }
    // Added after the reply is chosen, so a strict-mode refusal of the editor page carries these
    // headers too. The save route has another kind and gets neither.
    if (route->kind == RouteKind::editor) {
      if (const auto value = faults.use(FaultName::frameOptions)) {
        answer.reply.headers.emplace_back("X-Frame-Options", *value);
      }
      if (const auto value = faults.use(FaultName::frameAncestors)) {
        answer.reply.headers.emplace_back("Content-Security-Policy", "frame-ancestors " + *value);
      }
    }
    // Runs on refusals as well as on the service's own replies, whichever branch filled the body.
    if (isApi) {
      if (const auto mebibytes = faults.use(FaultName::largeBody)) {
        padJson(answer.reply, integerValue(*mebibytes));
      }
    }
  }
  // The operation has already run, so a new label may exist although the client sees only a lost
  // connection.
  if (faults.use(FaultName::closeAfterActing)) return finish(Delivery::dropped);
  return finish(faults.use(FaultName::truncate) ? Delivery::truncated : Delivery::whole);
}

Answer Routes::controlFaults(const Request& request) const {
  // Whoever can switch faults can break every client of this emulator.
  if (!request.fromLoopback) {
    return Answer{.reply = message(403, "the fault controls answer loopback clients only"),
                  .logPeer = true};
  }
  if (request.method == "GET") {
    return Answer{.reply = jsonText(200, faultListJson(faults_.active()))};
  }
  if (request.method == "DELETE") {
    // Replacing with an empty list clears the faults; the reply then reads the set back instead of
    // assuming the result.
    faults_.replace({});
    return Answer{.reply = jsonText(200, faultListJson(faults_.active()))};
  }
  if (request.method == "PUT") {
    // The body is parsed as a whole before anything is replaced, so a bad list gets a 400 and
    // leaves the active faults as they were. A good one takes the place of the old list and is not
    // added to it.
    auto parsed = parseFaultList(request.body);
    if (const auto* error = std::get_if<FaultError>(&parsed)) {
      return Answer{.reply = message(400, error->message)};
    }
    faults_.replace(std::get<std::vector<Fault>>(std::move(parsed)));
    return Answer{.reply = jsonText(200, faultListJson(faults_.active()))};
  }
  return Answer{.reply = methodNotAllowed("GET, PUT, DELETE")};
}

Answer Routes::health() const {
  // The fault list is parsed back from its text so that it nests as JSON; inserted directly, it
  // would appear as one quoted string.
  boost::json::object body{
      {"labels", service_.store().list("").size()},
      {"faults", boost::json::parse(faultListJson(faults_.active()))},
  };
  return Answer{.reply = jsonText(200, boost::json::serialize(body))};
}

}  // namespace emulator
