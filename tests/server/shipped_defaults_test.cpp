// The bounds the programs ship with, each as the documentation states it (README, INTERNALS,
// THREATS). Every other test sets its own small values to reach a bound quickly, so this table
// is what fails when a shipped number changes without its documentation. The site starts its
// App with default AppOptions and its HTTP client with default HttpLimits; plinqo-doctor runs
// with default StepLimits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <vector>

#include "doctor/checks.hpp"
#include "sdk/http_client.hpp"
#include "sdk/replies.hpp"
#include "server/page_template.hpp"
#include "support/table_rows.hpp"
#include "web/app.hpp"

namespace server {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct ShippedDefault {
  const char* name;
  std::uint64_t value;    // as the program has it: bytes, counts, milliseconds
  std::uint64_t shipped;  // as documented
};

void PrintTo(const ShippedDefault& row, std::ostream* out) {
  *out << row.name;
}

std::uint64_t ms(milliseconds duration) {
  return static_cast<std::uint64_t>(duration.count());
}

std::vector<ShippedDefault> shippedDefaults() {
  const web::AppOptions app;
  const sdk::HttpLimits http;
  const doctor::StepLimits doctor;
  return {
      {"AnswerBudgetBytes", app.answerBudgetBytes, 512 * kMiB},
      {"AnswerBudgetWaitMs", ms(app.answerBudgetWait), 30'000},
      {"StalledAnswerMs", ms(app.answerStalledAfter), 10'000},
      {"LargestPageBytes", kMaxPageBytes, 64 * kMiB},
      {"ListedLabels", sdk::kMaxListedLabels, 100'000},
      {"ServiceConnectMs", ms(http.connect), 30'000},
      {"ServiceTlsHandshakeMs", ms(http.tlsHandshake), 10'000},
      {"ServiceReplyMs", ms(http.reply), 30'000},
      {"ServiceIdleConnectionMs", ms(http.idleConnection), 90'000},
      {"ServiceReplyBodyBytes", http.maxBodyBytes, 16 * kMiB},
      {"ServiceRequestsUnderWay", http.maxInFlight, 256},
      {"ServiceWaitForAPlaceMs", ms(http.inFlightWait), 30'000},
      {"ServiceIdleHandles", http.maxIdleHandles, 64},
      {"DoctorResolveMs", ms(doctor.resolve), 5'000},
      {"DoctorConnectMs", ms(doctor.connect), 5'000},
      {"DoctorTlsHandshakeMs", ms(doctor.tlsHandshake), 5'000},
      {"DoctorReplyMs", ms(doctor.reply), 10'000},
      {"DoctorRunMs", ms(doctor.run), 55'000},
  };
}

class ShippedDefaults : public ::testing::TestWithParam<ShippedDefault> {};

TEST_P(ShippedDefaults, AreTheDocumentedOnes) {
  EXPECT_EQ(GetParam().value, GetParam().shipped);
}

INSTANTIATE_TEST_SUITE_P(Table, ShippedDefaults, ::testing::ValuesIn(shippedDefaults()),
                         test_support::ByRowName());

}  // namespace
}  // namespace server
