/*
 * Lets eight threads create, remove and list labels in one LabelStore, then checks that no id was
 * given out twice among the labels kept.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/label_store.hpp"

namespace emulator {
namespace {

TEST(LabelStore, ConcurrentCreationsGetDistinctIds) {
  LabelStore store;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::vector<std::string>> created(kThreads);
  {
    // The jthread destructors join at the end of this scope, before created is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread appends to its own vector, so created needs no lock.
      threads.emplace_back([&store, &mine = created[t]] {
        for (int i = 0; i < kPerThread; ++i) {
          const Label label = store.create({.name = "n", .subclass = "s"});
          mine.push_back(label.id);
          // Readers and removers run alongside the writers.
          if (i % 10 == 0) {
            EXPECT_TRUE(store.remove(label.id));
            mine.pop_back();
          }
          if (i % 20 == 0) (void)store.list("s");
        }
      });
    }
  }
  std::set<std::string> unique;
  std::size_t total = 0;
  for (const auto& ids : created) {
    unique.insert(ids.begin(), ids.end());
    total += ids.size();
  }
  // Each thread drops 20 of its 200 labels, which leaves 8 * 180 = 1440.
  EXPECT_EQ(unique.size(), total);
  EXPECT_EQ(store.list("").size(), total);
}

}  // namespace
}  // namespace emulator
