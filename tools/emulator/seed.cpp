/*
 * Supplies the starting labels, either from a fixed set or from JSON text. Parsing stops at the
 * first problem and returns no labels with it. The error text grows on its way out: the member
 * readers say what is wrong, parseSeed adds the label's index, and readSeedFile puts the path in
 * front.
 */
#include "emulator/seed.hpp"

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace emulator {

namespace {

constexpr std::int64_t kLargestDimension = 1'000'000;

// Reads an optional member into `out`; false with `error` set when it has the wrong form.
bool readString(const boost::json::object& object, std::string_view key, std::string& out,
                std::string& error) {
  // An absent member leaves `out` alone, so the caller's default stands. A JSON null is present
  // but no string, and is refused.
  const auto* value = object.if_contains(key);
  if (value == nullptr) return true;
  if (!value->is_string()) {
    error = fmt::format("\"{}\" must be a string", key);
    return false;
  }
  out = value->as_string();
  return true;
}

bool readDimension(const boost::json::object& object, std::string_view key, std::int64_t& out,
                   std::string& error) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) return true;
  // The type test must come first, since as_int64() fails on any other kind. 500.0 is parsed as a
  // double and so is refused, as are 0 and 1000001.
  if (!value->is_int64() || value->as_int64() < 1 || value->as_int64() > kLargestDimension) {
    error = fmt::format("\"{}\" must be an integer from 1 to {}", key, kLargestDimension);
    return false;
  }
  out = value->as_int64();
  return true;
}

}  // namespace

std::vector<Label> sampleLabels() {
  return {
      {.name = "快递面单", .subclass = "user1", .width = 1000, .height = 1500, .dpi = 203},
      {.name = "商品价签", .subclass = "user1", .width = 600, .height = 400, .dpi = 203},
      {.name = "资产标签", .subclass = "user1", .width = 500, .height = 250, .dpi = 300},
      {.name = "仓库货位", .subclass = "user2", .width = 800, .height = 500, .dpi = 203},
  };
}

SeedResult parseSeed(std::string_view json) {
  // With an error code to fill, parse() reports bad syntax here instead of throwing.
  boost::system::error_code parseError;
  const boost::json::value document = boost::json::parse(json, parseError);
  if (parseError) return {.error = "not valid JSON: " + parseError.message()};
  if (!document.is_array()) return {.error = "a seed file must hold a JSON array of labels"};

  SeedResult result;
  for (std::size_t index = 0; index < document.as_array().size(); ++index) {
    const boost::json::value& entry = document.as_array()[index];
    if (!entry.is_object()) return {.error = fmt::format("label {}: not an object", index)};
    const auto& object = entry.as_object();
    // The defaults go in first, and the readers overwrite only what the entry holds.
    Label label{.subclass = "user1", .width = 500, .height = 800, .dpi = 203};
    std::string error;
    // readString accepts an absent member, so the one required member needs its own test. An empty
    // name passes it.
    if (!object.contains("name")) error = "\"name\" is missing";
    // The chain stops at the first failure, so `error` describes that one alone; with no name, no
    // reader runs.
    const bool read = error.empty() && readString(object, "name", label.name, error) &&
                      readString(object, "id", label.id, error) &&
                      readString(object, "subclass", label.subclass, error) &&
                      readDimension(object, "width", label.width, error) &&
                      readDimension(object, "height", label.height, error) &&
                      readDimension(object, "dpi", label.dpi, error);
    if (!read) return {.error = fmt::format("label {}: {}", index, error)};
    result.labels.push_back(std::move(label));
  }
  // Needs the complete list, as a clash between two labels does not show while they are read one
  // by one.
  if (auto duplicate = LabelStore::validateSeed(result.labels)) return {.error = *duplicate};
  return result;
}

SeedResult readSeedFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {.error = fmt::format("cannot read {}", path)};
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  SeedResult result = parseSeed(text);
  // A third entry without a name in labels.json gives: labels.json: label 2: "name" is missing.
  // The index counts from 0.
  if (!result.error.empty()) result.error = fmt::format("{}: {}", path, result.error);
  return result;
}

}  // namespace emulator
