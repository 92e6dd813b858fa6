/*
 * Issues random tokens and checks them against a table of expiry times shared under one mutex.
 * Issuing also purges the table, while checking only reads it.
 */
#include "emulator/token_issuer.hpp"

#include <cstdint>
#include <utility>

#include "text/ascii.hpp"

namespace emulator {

TokenIssuer::TokenIssuer(std::chrono::seconds lifetime, Clock clock)
    : lifetime_(lifetime), clock_(std::move(clock)) {}

// The caller must hold mutex_, since random_ is shared.
std::string TokenIssuer::randomTokenLocked() {
  std::string token;
  token.reserve(32);
  for (int word = 0; word < 4; ++word) {
    const std::uint32_t bits = random_();
    // Four words of 8 digits fill the 32 reserved.
    text::appendHexDigits(token, bits, 8);
  }
  return token;
}

std::string TokenIssuer::issue(std::chrono::seconds lifetime, std::chrono::seconds clockOffset) {
  // Runs before the lock, so threads may call clock_ concurrently.
  const auto now = clock_() + clockOffset;
  std::lock_guard lock(mutex_);
  // Expired tokens are dropped here, so the table stays as small as the live tokens.
  std::erase_if(expiries_, [&](const auto& entry) { return entry.second <= now; });
  std::string token;
  do {
    token = randomTokenLocked();
  } while (expiries_.contains(token));
  expiries_.emplace(token, now + lifetime);
  return token;
}

bool TokenIssuer::isValid(std::string_view token, std::chrono::seconds clockOffset) const {
  const auto now = clock_() + clockOffset;
  std::lock_guard lock(mutex_);
  const auto found = expiries_.find(std::string(token));
  // Expiry is exclusive: issued at 100 for 60 seconds, a token fails at 160.
  return found != expiries_.end() && now < found->second;
}

}  // namespace emulator
