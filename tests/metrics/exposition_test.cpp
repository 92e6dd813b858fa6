/*
 * Pins the exact text the metrics registry exposes and the registrations it refuses. The first
 * tests run the append functions on an empty string, to check escaping and number formats apart
 * from any registry. The later ones register series, record into them and compare what
 * exposition() returns, so a change in order, spacing or escaping shows up as a failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "metrics/metrics.hpp"

namespace metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct EscapeCase {
  const char* name;
  std::string value;
  // The expected characters as written out; the raw literals in the table show each backslash as
  // it appears in the output.
  std::string escaped;
};

TEST(LabelValueTest, EscapesBackslashQuoteAndLineFeedOnly) {
  const EscapeCase cases[] = {
      {"plain", "/list", "/list"},
      {"backslash", R"(a\b)", R"(a\\b)"},
      {"quote", R"(say "hi")", R"(say \"hi\")"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"tab and UTF-8 kept", "\t标签", "\t标签"},
      {"all at once", "\\\"\n", R"(\\\"\n)"},
  };
  for (const auto& row : cases) {
    std::string out;
    appendLabelValue(out, row.value);
    EXPECT_EQ(out, row.escaped) << row.name;
  }
}

TEST(HelpTextTest, EscapesBackslashAndLineFeedButNotQuotes) {
  std::string out;
  // The input holds one backslash and a real line feed; the expected raw literal holds two
  // backslashes, then a backslash and the letter n.
  appendHelpText(out, "a \"b\" \\ c\nd");
  EXPECT_EQ(out, R"(a "b" \\ c\nd)");
}

TEST(SampleValueTest, WritesIntegersWholeAndInfinitiesByName) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text rather than numbers also lets the NaN row pass, as NaN is unequal to itself.
  for (const auto& [value, text] : cases) {
    std::string out;
    appendSampleValue(out, value);
    EXPECT_EQ(out, text);
  }
}

TEST(RegistryTest, OneHelpAndTypeLinePerFamilyWithEverySeriesBelow) {
  Registry registry;
  registry.counter("requests_total", "Requests.", {{"code", "200"}}).add(3);
  registry.counter("requests_total", "Requests.", {{"code", "404"}}).add();
  registry.gauge("held_bytes", "Bytes held.").set(1.5);
  // Families come in order of registration, not by name: requests_total stands before held_bytes.
  // The second counter call adds a series without repeating the HELP and TYPE lines.
  EXPECT_EQ(registry.exposition(),
            "# HELP requests_total Requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\"} 3\n"
            "requests_total{code=\"404\"} 1\n"
            "# HELP held_bytes Bytes held.\n"
            "# TYPE held_bytes gauge\n"
            "held_bytes 1.5\n");
}

TEST(RegistryTest, SameNameAndLabelsGiveTheSameSeries) {
  Registry registry;
  Counter& first = registry.counter("a_total", "A.", {{"x", "1"}});
  Counter& again = registry.counter("a_total", "A.", {{"x", "1"}});
  // Compares addresses, because two separate counters would both read 0 and look equal.
  EXPECT_EQ(&first, &again);
}

TEST(RegistryTest, HistogramBucketsAreCumulativeAndEndWithInfSumAndCount) {
  Registry registry;
  const double bounds[] = {0.1, 1};
  Histogram& histogram =
      registry.histogram("duration_seconds", "Time.", bounds, {{"route", "/list"}});
  histogram.observe(0.05);
  histogram.observe(0.1);  // a bound is inclusive
  histogram.observe(0.5);
  histogram.observe(7);
  // 0.05 and 0.1 fall under the first bound, 0.5 joins them under the second, and 7 counts only
  // under +Inf: 2, 3, 4. The sum is 0.05 + 0.1 + 0.5 + 7 = 7.65. The le label follows the series'
  // own labels.
  EXPECT_EQ(registry.exposition(),
            "# HELP duration_seconds Time.\n"
            "# TYPE duration_seconds histogram\n"
            "duration_seconds_bucket{route=\"/list\",le=\"0.1\"} 2\n"
            "duration_seconds_bucket{route=\"/list\",le=\"1\"} 3\n"
            "duration_seconds_bucket{route=\"/list\",le=\"+Inf\"} 4\n"
            "duration_seconds_sum{route=\"/list\"} 7.65\n"
            "duration_seconds_count{route=\"/list\"} 4\n");
}

TEST(RegistryTest, ReadingsAreTakenAtEachExposition) {
  Registry registry;
  double open = 2;
  // The lambda refers to the local variable, so the later change shows without a new registration;
  // the variable must live until the last exposition.
  registry.gaugeReading("open_connections", "Open.", {}, [&open] { return open; });
  EXPECT_THAT(registry.exposition(), HasSubstr("open_connections 2\n"));
  open = 5;
  EXPECT_THAT(registry.exposition(), HasSubstr("open_connections 5\n"));
}

TEST(RegistryTest, EscapesLabelValuesInSeries) {
  Registry registry;
  registry.counter("odd_total", "Odd.", {{"v", "a\"b\\c\nd"}}).add();
  // The line feed must come out as a backslash and an n, since a real one would split the sample
  // line.
  EXPECT_THAT(registry.exposition(), HasSubstr("odd_total{v=\"a\\\"b\\\\c\\nd\"} 1\n"));
}

struct MisuseCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table capture nothing and build their own
  // bounds.
  void (*misuse)(Registry&);
};

TEST(RegistryTest, RefusesWhatPrometheusWouldNotTake) {
  const MisuseCase cases[] = {
      {"name starting with a digit", [](Registry& r) { r.counter("1_total", "x"); }},
      {"name with a dash", [](Registry& r) { r.counter("a-b_total", "x"); }},
      {"label name with a colon",
       [](Registry& r) {
         r.counter("a_total", "x", {{"a:b", "1"}});
       }},
      {"reserved label name",
       [](Registry& r) {
         r.counter("a_total", "x", {{"__x", "1"}});
       }},
      {"le on a histogram",
       [](Registry& r) {
         const double bounds[] = {1};
         // The histogram writes le itself on each bucket line, so a caller's label of that name
         // would appear twice.
         r.histogram("h", "x", bounds, {{"le", "1"}});
       }},
      {"bounds not increasing",
       [](Registry& r) {
         // Equal neighbours are refused too: bounds must strictly increase.
         const double bounds[] = {1, 1};
         r.histogram("h", "x", bounds);
       }},
      {"one name, two types",
       [](Registry& r) {
         r.counter("same", "x");
         // The clash is in the type: the name already belongs to a counter.
         r.gauge("same", "x");
       }},
      {"one family, other label names",
       [](Registry& r) {
         r.counter("same_total", "x", {{"a", "1"}});
         // Series of one family may differ in label values but not in label names.
         r.counter("same_total", "x", {{"b", "1"}});
       }},
      {"a reading registered twice",
       [](Registry& r) {
         r.gaugeReading("g", "x", {}, [] { return 1.0; });
         // Unlike a counter asked for again, a repeated reading is an error: two callbacks would
         // claim one series.
         r.gaugeReading("g", "x", {}, [] { return 1.0; });
       }},
  };
  for (const auto& row : cases) {
    // A fresh registry for each row keeps a name such as a_total, used by several rows, from
    // causing a clash that belongs to another row.
    Registry registry;
    EXPECT_THROW(row.misuse(registry), std::invalid_argument) << row.name;
  }
}

TEST(RegistryTest, AnEmptyRegistryExposesNothing) {
  Registry registry;
  // The empty string suits the Prometheus text format named below; OpenMetrics would require a
  // closing EOF line.
  EXPECT_EQ(registry.exposition(), "");
  EXPECT_THAT(std::string(kExpositionContentType), HasSubstr("version=0.0.4"));
  EXPECT_THAT(std::string(kExpositionContentType), Not(HasSubstr("openmetrics")));
}

}  // namespace
}  // namespace metrics
