// A clock for tests that moves only when told to.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "emulator/token_issuer.hpp"

namespace emulator {

class TestClock {
 public:
  Clock source() const {
    return [offset = offset_] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
             std::chrono::seconds(offset->load());
    };
  }
  void advance(std::chrono::seconds by) { offset_->fetch_add(by.count()); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> offset_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace emulator
