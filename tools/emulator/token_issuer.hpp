// Access tokens of the emulator: random, each valid for a fixed lifetime from its issue.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

namespace emulator {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Thread-safe.
class TokenIssuer {
 public:
  TokenIssuer(std::chrono::seconds lifetime, Clock clock);

  // A new token of 128 random bits in hexadecimal, valid for the lifetime from now.
  std::string issue() { return issue(lifetime_, std::chrono::seconds(0)); }
  // The same for a given lifetime, with "now" read as the clock plus clockOffset.
  std::string issue(std::chrono::seconds lifetime, std::chrono::seconds clockOffset);
  // True while the clock (plus clockOffset) is before the token's expiry.
  bool isValid(std::string_view token,
               std::chrono::seconds clockOffset = std::chrono::seconds(0)) const;
  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  std::string randomTokenLocked();

  const std::chrono::seconds lifetime_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::random_device random_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> expiries_;
};

}  // namespace emulator
