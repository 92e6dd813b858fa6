/*
 * Checks the two inputs that shape the emulator at start: its command line and its seed of labels.
 * parseOptions returns a variant of options, help request or error, and each test asks for the
 * alternative it expects. The seed tests look at the parsed labels or at the error text, which is
 * empty on success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "emulator/options.hpp"
#include "emulator/seed.hpp"

namespace emulator {
namespace {

using testing::HasSubstr;

// Gives the braced lists in the tests a concrete type. The views point into string literals, so
// they stay valid.
ParsedOptions parse(std::vector<std::string_view> args) {
  return parseOptions(args);
}

TEST(EmulatorOptions, DefaultsListenOnLoopbackPort9011WithEmptyAccount) {
  // std::get throws if parsing gave an error or a help request, which fails the test.
  const auto options = std::get<Options>(parse({}));
  EXPECT_EQ(options.host, "127.0.0.1");
  EXPECT_EQ(options.port, 9011);
  EXPECT_EQ(options.uid, "");
  EXPECT_EQ(options.pass, "");
  EXPECT_EQ(options.tokenLifetimeSeconds, 7200);
  EXPECT_EQ(options.seedFile, "");
  EXPECT_FALSE(options.strict);
}

TEST(EmulatorOptions, ReadsValuesAfterASpaceOrAnEqualsSign) {
  // One dash works like two. After a space the next argument is taken whole as the value, so
  // "-x=y" becomes the password although it looks like an option.
  const auto options =
      std::get<Options>(parse({"--host", "::1", "-port=0", "--uid=demo", "--pass", "-x=y",
                               "--token-lifetime", "5", "--strict", "--seed-file=s.json"}));
  EXPECT_EQ(options.host, "::1");
  EXPECT_EQ(options.port, 0);
  EXPECT_EQ(options.uid, "demo");
  EXPECT_EQ(options.pass, "-x=y");
  EXPECT_EQ(options.tokenLifetimeSeconds, 5);
  EXPECT_EQ(options.seedFile, "s.json");
  EXPECT_TRUE(options.strict);  // a flag: the next argument is an option of its own
}

TEST(EmulatorOptions, ReadsTlsFilesAndRepeatedFaults) {
  // Only the first "=" ends the option name: "--fault=delay=250" has the value "delay=250", which
  // is then split into fault name and value. An "@" sets off the path the fault is limited to.
  const auto options = std::get<Options>(parse({"--tls-cert", "c.pem", "--tls-key=k.pem", "--fault",
                                                "drop@/api/new-label", "--fault=delay=250"}));
  EXPECT_EQ(options.tlsCertificate, "c.pem");
  EXPECT_EQ(options.tlsKey, "k.pem");
  EXPECT_EQ(options.faults, (std::vector<Fault>{{.name = "drop", .path = "/api/new-label"},
                                                {.name = "delay", .value = "250"}}));
}

TEST(EmulatorOptions, HelpWinsOverEverythingAfterIt) {
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"-h"})));
  // The unknown option after "--help" is not reported, because reading stops at the help request.
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"--port", "1", "--help", "--bogus"})));
}

TEST(EmulatorOptions, RefusesBadInput) {
  // Among the cases are a port one above the largest, 65535, a certificate without its key and the
  // reverse, a fault that lacks its value, and a flag that is given one.
  const std::vector<std::vector<std::string_view>> cases = {{"--bogus"},
                                                            {"serve"},
                                                            {"--port"},
                                                            {"--port", "65536"},
                                                            {"--port", "-1"},
                                                            {"--port", "80x"},
                                                            {"--token-lifetime", "0"},
                                                            {"--token-lifetime", "soon"},
                                                            {"--host="},
                                                            {"--tls-cert", "c.pem"},
                                                            {"--tls-key", "k.pem"},
                                                            {"--fault", "delay"},
                                                            {"--fault=nothing"},
                                                            {"--strict=yes"}};
  for (const auto& args : cases) {
    EXPECT_TRUE(std::holds_alternative<OptionError>(parse(args))) << args.front();
  }
}

TEST(EmulatorSeed, SamplesHaveSeveralLabelsInUser1) {
  int inUser1 = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const Label& label : sampleLabels()) inUser1 += label.subclass == "user1";
  EXPECT_GE(inUser1, 3);
}

TEST(EmulatorSeed, ReadsLabelsWithDefaults) {
  const SeedResult seed = parseSeed(
      R"([{"id":"a b&c","name":"<img src=x>","subclass":"user1","width":10,"height":20,"dpi":300},
          {"name":"plain"}])");
  ASSERT_EQ(seed.error, "");
  ASSERT_EQ(seed.labels.size(), 2u);
  EXPECT_EQ(seed.labels[0], (Label{.id = "a b&c",
                                   .name = "<img src=x>",
                                   .subclass = "user1",
                                   .width = 10,
                                   .height = 20,
                                   .dpi = 300}));
  // Only the name is required. The id stays empty here and is assigned later by the store.
  EXPECT_EQ(seed.labels[1],
            (Label{.name = "plain", .subclass = "user1", .width = 500, .height = 800, .dpi = 203}));
}

TEST(EmulatorSeed, ReportsWhatIsWrong) {
  // Pairs each text with a word its error must contain. Labels are counted from 0, and a byte that
  // is not UTF-8 is reported as a JSON error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "array"},
      {"[1]", "label 0"},
      {R"([{"id":"x"}])", "name"},
      {R"([{"name":1}])", "name"},
      {R"([{"name":"a","width":0}])", "width"},
      {R"([{"name":"a","dpi":"203"}])", "dpi"},
      {R"([{"name":"a","id":"x"},{"name":"b","id":"x"}])", "duplicate"},
      {"[", "JSON"},
      {"[\"\xFF\"]", "JSON"}};
  for (const auto& [text, expected] : cases) {
    const SeedResult seed = parseSeed(text);
    EXPECT_THAT(seed.error, HasSubstr(expected)) << text;
    // A failed seed yields no labels at all, not the ones read before the error.
    EXPECT_TRUE(seed.labels.empty());
  }
  EXPECT_THAT(readSeedFile("/nonexistent/seed.json").error, HasSubstr("/nonexistent/seed.json"));
}

}  // namespace
}  // namespace emulator
