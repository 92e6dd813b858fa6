/*
 * Keeps metric values and writes them out as text. Each registration takes the registry's mutex
 * and goes through one shared look-up, which validates the names, finds or adds the family and
 * series, and tells the caller whether a new series has to be filled. Counters and histograms are
 * then updated with relaxed atomics in the calling thread's shard, without that mutex. An
 * exposition walks the families under the mutex, summing shards or calling the read functions as
 * it goes.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace metrics {

namespace detail {

std::size_t shardOfThisThread() noexcept {
  // Each thread draws a number on its first call and keeps it. With eight shards the ninth thread
  // gets shard 0 again, so a shard can have several writers and its updates must stay atomic.
  static std::atomic<std::size_t> nextShard{0};
  thread_local const std::size_t shard =
      nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

}  // namespace detail

namespace {

bool nameCharacter(char c, bool first, bool colonAllowed) {
  // ASCII ranges rather than isalpha, so the locale has no say. "http_2xx" passes, "2xx" fails on
  // its first character.
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  const bool digit = c >= '0' && c <= '9';
  return letter || (colonAllowed && c == ':') || (!first && digit);
}

bool validName(std::string_view name, bool colonAllowed) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!nameCharacter(name[i], i == 0, colonAllowed)) return false;
  }
  return true;
}

void appendLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  // Without labels the braces are left out altogether.
  if (labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  auto one = [&](std::string_view name, std::string_view value) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    appendLabelValue(out, value);
    out += '"';
  };
  for (const auto& [name, value] : labels) one(name, value);
  // The extra pair comes last: code=200 with le=0.5 gives {code="200",le="0.5"}.
  if (!extraName.empty()) one(extraName, extraValue);
  out += '}';
}

void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const Labels& labels, double value, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  // The suffix joins the name directly: "wait", "_bucket", le=0.5 and 3 give wait_bucket{le="0.5"}
  // 3.
  out += name;
  out += suffix;
  appendLabels(out, labels, extraName, extraValue);
  out += ' ';
  appendSampleValue(out, value);
  out += '\n';
}

std::string_view typeName(int type) {
  // Indexed by Registry::Type, so the order here must follow that enum's: counter 0, gauge 1,
  // histogram 2.
  constexpr std::string_view names[] = {"counter", "gauge", "histogram"};
  return names[type];
}

bool sameLabelNames(const Labels& a, const Labels& b) {
  // Names are compared by position, so the same names in another order count as different. Passing
  // both ends makes lists of unequal length differ, too.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first; });
}

}  // namespace

// ---- Format pieces -----------------------------------------------------------------------

void appendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void appendHelpText(std::string& out, std::string_view help) {
  // Double quotes stay as they are, because help text is not written inside quotes.
  for (char c : help) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void appendSampleValue(std::string& out, double value) {
  // NaN and the infinities go first, since converting them to an integer is undefined. Below 1e15
  // a whole double is exact and fits in 64 bits, so 3.0 is written as 3; the rest is formatted as
  // a double.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(value));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

bool validMetricName(std::string_view name) {
  return validName(name, true);
}

bool validLabelName(std::string_view name) {
  // Names beginning with "__" are Prometheus' own.
  return validName(name, false) && !name.starts_with("__");
}

// ---- Counter and histogram ----------------------------------------------------------------

std::uint64_t Counter::value() const noexcept {
  std::uint64_t total = 0;
  // Other threads may add while the shards are read one by one, so the total need not match a
  // single instant. An addition missed now shows in a later reading.
  for (const Cell& cell : cells_) total += cell.value.load(std::memory_order_relaxed);
  return total;
}

Histogram::Histogram(std::span<const double> upperBounds) {
  // Checked before the loop, because bounds_ has room for kMaxBounds values only.
  if (upperBounds.size() > kMaxBounds) throw std::invalid_argument("too many histogram bounds");
  for (std::size_t i = 0; i < upperBounds.size(); ++i) {
    const double bound = upperBounds[i];
    // NaN would slip through the ordering test, as its comparisons are false; isfinite stops it.
    // Equal neighbours are refused as well.
    if (!std::isfinite(bound) || (i > 0 && bound <= upperBounds[i - 1])) {
      throw std::invalid_argument("histogram bounds must be finite and increasing");
    }
    bounds_[i] = bound;
  }
  boundCount_ = upperBounds.size();
}

void Histogram::observe(double value) noexcept {
  const auto bounds = this->bounds();
  // The first bound not below the value, which makes bounds inclusive. With bounds 1, 5 and 30,
  // the value 5 goes to index 1, 5.1 to index 2 and 31 to index 3, the +Inf bucket.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
  Shard& shard = shards_[detail::shardOfThisThread()];
  shard.counts[bucket].fetch_add(1, std::memory_order_relaxed);
  // Count and sum are separate atomics, so a snapshot taken between the two updates sees the count
  // without the value.
  shard.sum.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot taken;
  taken.cumulative.assign(boundCount_ + 1, 0);
  for (const Shard& shard : shards_) {
    for (std::size_t bucket = 0; bucket <= boundCount_; ++bucket) {
      taken.cumulative[bucket] += shard.counts[bucket].load(std::memory_order_relaxed);
    }
    taken.sum += shard.sum.load(std::memory_order_relaxed);
  }
  // The shards are merged bucket by bucket first, then turned into running totals: 2, 0, 3 becomes
  // 2, 2, 5. The last entry is thus the number of observations.
  for (std::size_t bucket = 1; bucket <= boundCount_; ++bucket) {
    taken.cumulative[bucket] += taken.cumulative[bucket - 1];
  }
  return taken;
}

// ---- Registry -----------------------------------------------------------------------------

Registry::Series& Registry::seriesFor(std::string_view name, std::string_view help, Type type,
                                      const Labels& labels, bool& added) {
  if (!validMetricName(name)) {
    throw std::invalid_argument(fmt::format("invalid metric name \"{}\"", name));
  }
  for (const auto& [labelName, value] : labels) {
    // "le" is reserved in histograms because appendFamily adds it to each bucket line itself.
    if (!validLabelName(labelName) || (type == Type::histogram && labelName == "le")) {
      throw std::invalid_argument(fmt::format("invalid label name \"{}\"", labelName));
    }
  }
  auto family = std::find_if(families_.begin(), families_.end(),
                             [&](const Family& known) { return known.name == name; });
  if (family == families_.end()) {
    // The search left family at the end and push_back invalidates deque iterators, so it is set
    // anew. References to existing elements stay valid.
    families_.push_back(Family{std::string(name), std::string(help), type, {}});
    family = std::prev(families_.end());
  } else if (family->type != type || family->help != help ||
             (!family->series.empty() && !sameLabelNames(family->series.front().labels, labels))) {
    // One HELP and TYPE heading covers the whole family, so a series that disagrees with it cannot
    // join.
    throw std::invalid_argument(fmt::format("metric \"{}\" registered differently before", name));
  }
  for (Series& known : family->series) {
    if (known.labels == labels) {
      added = false;
      return known;
    }
  }
  added = true;
  // All value holders start empty. The caller must fill one before it releases the lock, or the
  // exposition would write no sample for this series.
  return family->series.emplace_back(Series{labels, nullptr, nullptr, nullptr, nullptr});
}

Counter& Registry::counter(std::string_view name, std::string_view help, const Labels& labels) {
  std::scoped_lock lock(mutex_);
  bool added = false;
  Series& series = seriesFor(name, help, Type::counter, labels, added);
  if (added) series.counter = std::make_unique<Counter>();
  // A series made by counterReading has the counter type but no Counter, and ends up here.
  if (!series.counter) throw std::invalid_argument("series is read, not counted");
  return *series.counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::scoped_lock lock(mutex_);
  bool added = false;
  Series& series = seriesFor(name, help, Type::gauge, labels, added);
  if (added) series.gauge = std::make_unique<Gauge>();
  // Likewise for a series made by gaugeReading.
  if (!series.gauge) throw std::invalid_argument("series is read, not set");
  return *series.gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help,
                               std::span<const double> upperBounds, const Labels& labels) {
  std::scoped_lock lock(mutex_);
  bool added = false;
  Series& series = seriesFor(name, help, Type::histogram, labels, added);
  if (added) series.histogram = std::make_unique<Histogram>(upperBounds);
  const auto bounds = series.histogram->bounds();
  // A series found again keeps its first bounds, so a request with different ones is refused
  // rather than counted into the wrong buckets.
  if (!std::equal(bounds.begin(), bounds.end(), upperBounds.begin(), upperBounds.end())) {
    throw std::invalid_argument("histogram registered with other bounds");
  }
  return *series.histogram;
}

void Registry::gaugeReading(std::string_view name, std::string_view help, const Labels& labels,
                            std::function<double()> read) {
  std::scoped_lock lock(mutex_);
  bool added = false;
  Series& series = seriesFor(name, help, Type::gauge, labels, added);
  // Unlike gauge(), asking twice is an error: two std::function objects cannot be compared to see
  // whether they read the same value.
  if (!added) throw std::invalid_argument("series registered twice");
  series.read = std::move(read);
}

void Registry::counterReading(std::string_view name, std::string_view help, const Labels& labels,
                              std::function<double()> read) {
  std::scoped_lock lock(mutex_);
  bool added = false;
  Series& series = seriesFor(name, help, Type::counter, labels, added);
  if (!added) throw std::invalid_argument("series registered twice");
  series.read = std::move(read);
}

void Registry::appendFamily(std::string& out, const Family& family) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  appendHelpText(out, family.help);
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += typeName(static_cast<int>(family.type));
  out += '\n';
  for (const Series& series : family.series) {
    // The function runs while exposition() holds the mutex, so it must not call back into this
    // registry: it would wait for its own thread.
    if (series.read) {
      appendSample(out, family.name, "", series.labels, series.read());
    } else if (series.counter) {
      appendSample(out, family.name, "", series.labels,
                   static_cast<double>(series.counter->value()));
    } else if (series.gauge) {
      appendSample(out, family.name, "", series.labels, series.gauge->value());
    } else if (series.histogram) {
      // One snapshot serves all lines of the series, so _count equals the +Inf bucket even while
      // other threads observe.
      const Histogram::Snapshot taken = series.histogram->snapshot();
      const auto bounds = series.histogram->bounds();
      std::string bound;
      // One round more than there are bounds: 0.5 and 1 give le="0.5", le="1" and le="+Inf".
      for (std::size_t i = 0; i <= bounds.size(); ++i) {
        bound.clear();
        if (i < bounds.size()) {
          appendSampleValue(bound, bounds[i]);
        } else {
          bound = "+Inf";
        }
        appendSample(out, family.name, "_bucket", series.labels,
                     static_cast<double>(taken.cumulative[i]), "le", bound);
      }
      appendSample(out, family.name, "_sum", series.labels, taken.sum);
      appendSample(out, family.name, "_count", series.labels,
                   static_cast<double>(taken.cumulative.back()));
    }
  }
}

std::string Registry::exposition() const {
  std::string out;
  // Held for the whole walk, so no series is added meanwhile; updates to existing ones go on.
  std::scoped_lock lock(mutex_);
  for (const Family& family : families_) appendFamily(out, family);
  return out;
}

}  // namespace metrics
