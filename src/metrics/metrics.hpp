// Counters, gauges and histograms, and their text exposition for Prometheus (format 0.0.4).
//
// A Registry belongs to whoever runs the program and is handed to the parts that count. Series
// are registered at start-up (a mutex guards the registry); counting afterwards takes no lock.
// Counters and histograms are sharded: each thread adds to one of a few cache lines of its own
// choosing, and an exposition sums the shards, so threads serving requests at once do not pass
// one cache line back and forth.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// Label names and values of one series, in the order they are shown.
using Labels = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kShards = 8;
inline constexpr std::size_t kCacheLine = 64;

namespace detail {
// The shard of the calling thread: threads take shards in turn as they first count.
std::size_t shardOfThisThread() noexcept;
}  // namespace detail

// A monotonic count.
class Counter {
 public:
  void add(std::uint64_t amount = 1) noexcept {
    cells_[detail::shardOfThisThread()].value.fetch_add(amount, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept;

 private:
  struct alignas(kCacheLine) Cell {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Cell, kShards> cells_;
};

// A value that goes up and down. One atomic: gauges set on the request path are rare.
class Gauge {
 public:
  void set(double value) noexcept { value_.store(value, std::memory_order_relaxed); }
  void add(double amount) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets by upper bound (inclusive), with their sum.
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 15;

  // Bounds strictly increasing and finite; +Inf is implied. Throws std::invalid_argument.
  explicit Histogram(std::span<const double> upperBounds);

  void observe(double value) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const { return {bounds_.data(), boundCount_}; }

 private:
  struct alignas(kCacheLine) Shard {
    std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> counts{};
    std::atomic<double> sum{0};
  };
  std::array<double, kMaxBounds> bounds_{};
  std::size_t boundCount_ = 0;
  std::array<Shard, kShards> shards_;
};

// Seconds from 1 ms to 30 s: requests to the site and to the service alike.
inline constexpr std::array<double, 12> kDurationBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1,    5,     30};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The series of family `name` with `labels`, made on first use; the same reference for the
  // same name and labels. A name or label name that Prometheus would not take, or a family
  // asked for with another type, help or label names, throws std::invalid_argument: these are
  // the program's own constants.
  Counter& counter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& histogram(std::string_view name, std::string_view help,
                       std::span<const double> upperBounds, const Labels& labels = {});
  // Series whose value lives elsewhere, read at each exposition. `read` must be quick and
  // must not block for long: the exposition holds the registry's lock while it runs.
  void gaugeReading(std::string_view name, std::string_view help, const Labels& labels,
                    std::function<double()> read);
  void counterReading(std::string_view name, std::string_view help, const Labels& labels,
                      std::function<double()> read);

  // Every family in order of registration, in the text format 0.0.4.
  std::string exposition() const;

 private:
  enum class Type { counter, gauge, histogram };
  struct Series {
    Labels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::function<double()> read;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::deque<Series> series;
  };

  // The series, found or added empty; the caller fills a new one. Lock held by the caller.
  Series& seriesFor(std::string_view name, std::string_view help, Type type, const Labels& labels,
                    bool& added);
  static void appendFamily(std::string& out, const Family& family);

  mutable std::mutex mutex_;
  std::deque<Family> families_;
};

// The media type of an exposition.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Pieces of the format, for tests and for other writers.
// A label value inside its quotes: backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view value);
// Help text: backslash and line feed escaped.
void appendHelpText(std::string& out, std::string_view help);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
void appendSampleValue(std::string& out, double value);
// Letters, digits, '_' and ':', not starting with a digit; label names without ':'.
bool validMetricName(std::string_view name);
bool validLabelName(std::string_view name);

}  // namespace metrics
