// What the service client tells an observer about its calls: which operation, how it ended and
// how long it took. The site counts these for its operators; the client itself keeps no
// figures. Outcomes are a fixed set, never a text the service sends.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace sdk {

enum class ServiceOperation { tokenExchange, list, create, remove };

enum class CallOutcome {
  ok,
  refused,      // the service answered rc other than "OK"
  connect,      // no connection: name look-up, refused or unreachable
  tls,          // the TLS handshake or the certificate check failed
  timeout,      // a connect, handshake or reply limit ran out
  tooLarge,     // the reply body went beyond its limit
  closed,       // the connection closed before the whole reply was in
  undecodable,  // the reply is not the JSON the operation expects
  busy,         // no place among the requests under way came free in time
  other,        // any other failure of the request (redirect limit, malformed URL, ...)
};

inline constexpr std::array kServiceOperations = {ServiceOperation::tokenExchange,
                                                  ServiceOperation::list, ServiceOperation::create,
                                                  ServiceOperation::remove};
inline constexpr std::array kCallOutcomes = {
    CallOutcome::ok,      CallOutcome::refused,  CallOutcome::connect, CallOutcome::tls,
    CallOutcome::timeout, CallOutcome::tooLarge, CallOutcome::closed,  CallOutcome::undecodable,
    CallOutcome::busy,    CallOutcome::other};

// Names in snake case, as labels show them.
constexpr std::string_view operationName(ServiceOperation operation) {
  constexpr std::string_view names[] = {"token_exchange", "list", "create", "delete"};
  return names[static_cast<int>(operation)];
}
constexpr std::string_view outcomeName(CallOutcome outcome) {
  constexpr std::string_view names[] = {"ok",        "refused", "connect",     "tls",  "timeout",
                                        "too_large", "closed",  "undecodable", "busy", "other"};
  return names[static_cast<int>(outcome)];
}

// Called from the threads that make the calls, at once: implementations must be thread-safe,
// quick, and must not throw.
class ServiceObserver {
 public:
  virtual ~ServiceObserver() = default;
  // One request to the service has ended (a token exchange included).
  virtual void serviceCall(ServiceOperation operation, CallOutcome outcome,
                           std::chrono::nanoseconds duration) noexcept = 0;
  // A caller found a token exchange under way and waited for its end.
  virtual void waitedForTokenExchange() noexcept = 0;
};

}  // namespace sdk
