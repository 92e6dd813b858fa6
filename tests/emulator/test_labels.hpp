// Seed labels for a test's service, each written on one line.
#pragma once

#include <cstdint>
#include <string>

#include "emulator/label_store.hpp"

namespace emulator {

struct LabelSize {
  std::int64_t width = 500;
  std::int64_t height = 800;
  std::int64_t dpi = 203;
};

// A label as the site creates them (500 × 800 at 203 dpi) unless `size` says otherwise.
inline Label label(std::string id, std::string name, std::string subclass, LabelSize size = {}) {
  return Label{.id = std::move(id),
               .name = std::move(name),
               .subclass = std::move(subclass),
               .width = size.width,
               .height = size.height,
               .dpi = size.dpi};
}

}  // namespace emulator
