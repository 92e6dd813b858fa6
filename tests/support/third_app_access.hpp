// Test access to the token cache of a ThirdApp, which the public interface keeps private.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "sdk/plinqo.hpp"

// In namespace sdk, the kit's one exception to test_support: ThirdApp befriends this struct, and
// befriending a test_support one would put a declaration of the kit's namespace in plinqo.hpp.
namespace sdk {

struct ThirdAppTestAccess {
  struct Cache {
    std::string token;
    std::int64_t expiredTime = 0;
    friend bool operator==(const Cache&, const Cache&) = default;
  };

  static std::pair<std::string, Err> getAccessToken(ThirdApp& app) { return app.getAccessToken(); }

  static Cache cache(ThirdApp& app) {
    std::scoped_lock lock(app.tokenMutex_);
    return {app.Token, app.Expired_time};
  }

  static void setCache(ThirdApp& app, std::string token, std::int64_t expiredTime) {
    std::scoped_lock lock(app.tokenMutex_);
    app.Token = std::move(token);
    app.Expired_time = expiredTime;
  }
};

// The clock the token cache is judged by: Unix time in whole seconds.
inline std::int64_t unixSecondsNow() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace sdk
