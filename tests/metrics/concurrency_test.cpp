// Counting from many threads while expositions run: no count lost, and (under ThreadSanitizer)
// no data race.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"

namespace metrics {
namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 20000;

TEST(MetricsConcurrencyTest, NoCountIsLostWhileExpositionsRun) {
  Registry registry;
  Counter& counter = registry.counter("hits_total", "Hits.");
  const double bounds[] = {0.5};
  Histogram& histogram = registry.histogram("sizes", "Sizes.", bounds);
  Gauge& gauge = registry.gauge("level", "Level.");

  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      const std::string text = registry.exposition();
      // A failed assertion returns from this lambda only, so the thread ends and the join below
      // still succeeds.
      ASSERT_FALSE(text.empty());
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Series found again on every thread, as each connection thread would.
      Counter& mine =
          registry.counter("per_thread_total", "Per thread.", {{"thread", std::to_string(t % 2)}});
      // With t % 2 as the label, the eight threads share two series, four threads to each.
      for (int i = 0; i < kPerThread; ++i) {
        counter.add();
        mine.add(2);
        histogram.observe(i % 2 == 0 ? 0.25 : 1.0);
        gauge.add(1);
        gauge.add(-1);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Set after the workers end, so scraping spans all the counting, and before the join, which
  // would otherwise wait forever.
  done = true;
  scraper.join();

  EXPECT_EQ(counter.value(), std::uint64_t{kThreads} * kPerThread);
  const Histogram::Snapshot taken = histogram.snapshot();
  // Only the 0.25 observations fit the 0.5 bound: 80000 of 160000. The next bucket is cumulative
  // and holds them all.
  EXPECT_EQ(taken.cumulative[0], std::uint64_t{kThreads} * kPerThread / 2);
  EXPECT_EQ(taken.cumulative[1], std::uint64_t{kThreads} * kPerThread);
  // Each pair adds 0.25 + 1.0, so 80000 pairs give 100000. Quarters add exactly in a double,
  // whatever the thread order.
  EXPECT_DOUBLE_EQ(taken.sum, kThreads * kPerThread / 2 * 1.25);
  EXPECT_EQ(gauge.value(), 0);
  // Four threads add 2 in each of 20000 rounds, which makes 160000.
  EXPECT_THAT(registry.exposition(),
              ::testing::HasSubstr("per_thread_total{thread=\"0\"} " +
                                   std::to_string(kThreads / 2 * kPerThread * 2) + "\n"));
}

}  // namespace
}  // namespace metrics
