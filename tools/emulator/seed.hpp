// The labels the emulator starts with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "emulator/label_store.hpp"

namespace emulator {

// A few labels in subclass "user1" and one in "user2"; ids assigned by the store.
std::vector<Label> sampleLabels();

struct SeedResult {
  std::vector<Label> labels{};
  std::string error{};  // empty on success
};

// A JSON array of objects: "name" (required string), "id" and "subclass" (strings; an empty or
// absent id is assigned by the store, the subclass defaults to "user1"), "width", "height" and
// "dpi" (integers from 1, defaults 500, 800, 203). Ids must be unique.
SeedResult parseSeed(std::string_view json);
SeedResult readSeedFile(const std::string& path);

}  // namespace emulator
