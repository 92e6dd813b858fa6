/*
 * Checks how long issued tokens stay valid, what they look like and that issuing a new one spares
 * those still alive. Each test hands the issuer a TestClock's source and moves time with
 * advance(), so expiry is exact and nothing sleeps.
 */
#include "emulator/token_issuer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "emulator/test_clock.hpp"

namespace emulator {
namespace {

TEST(TokenIssuer, TokenIsValidUntilItsLifetimeHasRunOut) {
  TestClock clock;
  TokenIssuer issuer(std::chrono::seconds(60), clock.source());
  const std::string token = issuer.issue();
  EXPECT_TRUE(issuer.isValid(token));
  clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(issuer.isValid(token));
  // The clock now stands at exactly 60 s, the full lifetime: the end is exclusive, so 59 s passes
  // and 60 s fails.
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(issuer.isValid(token));
}

TEST(TokenIssuer, UnknownAndEmptyTokensAreInvalid) {
  TestClock clock;
  TokenIssuer issuer(std::chrono::seconds(60), clock.source());
  const std::string token = issuer.issue();
  EXPECT_FALSE(issuer.isValid(""));
  // Near misses, one character short or long, must not match.
  EXPECT_FALSE(issuer.isValid(token.substr(1)));
  EXPECT_FALSE(issuer.isValid(token + "0"));
}

TEST(TokenIssuer, TokensAreDistinct128BitHexStrings) {
  TestClock clock;
  TokenIssuer issuer(std::chrono::seconds(60), clock.source());
  std::set<std::string> tokens;
  for (int i = 0; i < 100; ++i) {
    const std::string token = issuer.issue();
    // 32 hex digits of 4 bits each make 128 bits.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 100u);
}

TEST(TokenIssuer, IssuingAfterExpiryKeepsLiveTokens) {
  TestClock clock;
  TokenIssuer issuer(std::chrono::seconds(60), clock.source());
  const std::string old = issuer.issue();
  clock.advance(std::chrono::seconds(30));
  const std::string younger = issuer.issue();
  // At 70 s "old" is past its 60 s, while "younger", issued at 30 s, is only 40 s old.
  clock.advance(std::chrono::seconds(40));
  const std::string newest = issuer.issue();  // drops `old`
  EXPECT_FALSE(issuer.isValid(old));
  EXPECT_TRUE(issuer.isValid(younger));
  EXPECT_TRUE(issuer.isValid(newest));
}

}  // namespace
}  // namespace emulator
