/*
 * Checks LabelStore from a single thread: how it assigns ids around given ones, which seeds it
 * rejects, the order of its lists, and that updates and removals touch one label only. Each test
 * builds its own store, so no state passes between them.
 */
#include "emulator/label_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace emulator {
namespace {

using testing::ElementsAre;
using testing::Field;

// Keeps the order of the list, so that ids and order can be checked together.
std::vector<std::string> idsOf(const std::vector<Label>& labels) {
  std::vector<std::string> ids;
  for (const Label& label : labels) ids.push_back(label.id);
  return ids;
}

TEST(LabelStore, AssignedIdsNeverTakeAGivenOne) {
  // "2" is given to the last label: the first two get ids that skip it.
  LabelStore store({{.name = "a"}, {.name = "b"}, {.id = "2", .name = "c"}});
  // "a" takes 1, "b" skips the reserved 2 and takes 3, and the list keeps the seed's order. The
  // next creation goes on with 4.
  EXPECT_THAT(idsOf(store.list("")), ElementsAre("1", "3", "2"));
  EXPECT_EQ(store.create({.name = "d"}).id, "4");
}

TEST(LabelStore, ValidateSeedRejectsRepeatedIds) {
  // The result holds something only when there is a complaint. Empty ids may repeat, since the
  // store assigns those.
  EXPECT_FALSE(LabelStore::validateSeed({{.id = "a"}, {.id = ""}, {.id = ""}}));
  EXPECT_TRUE(LabelStore::validateSeed({{.id = "a"}, {.id = "b"}, {.id = "a"}}));
}

TEST(LabelStore, ListsOneSubclassOrAllInOrderOfCreation) {
  LabelStore store;
  store.create({.name = "a", .subclass = "user1"});
  store.create({.name = "b", .subclass = "user2"});
  store.create({.name = "c", .subclass = "user1"});
  EXPECT_THAT(store.list("user1"), ElementsAre(Field(&Label::name, "a"), Field(&Label::name, "c")));
  EXPECT_THAT(store.list(""), ElementsAre(Field(&Label::name, "a"), Field(&Label::name, "b"),
                                          Field(&Label::name, "c")));
  EXPECT_TRUE(store.list("user3").empty());
}

TEST(LabelStore, RemovesAndUpdatesOnlyTheNamedLabel) {
  // One id contains the other as a prefix, so a partial match would hit the wrong label.
  LabelStore store({{.id = "x y&z", .name = "a", .width = 1, .height = 2, .dpi = 3},
                    {.id = "x", .name = "b", .width = 1, .height = 2, .dpi = 3}});
  EXPECT_TRUE(store.update("x y&z", "renamed", 10, 20));
  EXPECT_EQ(store.find("x y&z"),
            (Label{.id = "x y&z", .name = "renamed", .width = 10, .height = 20, .dpi = 3}));
  EXPECT_EQ(store.find("x")->name, "b");

  EXPECT_TRUE(store.remove("x y&z"));
  EXPECT_FALSE(store.remove("x y&z"));
  EXPECT_FALSE(store.update("x y&z", "again", 1, 1));
  EXPECT_THAT(idsOf(store.list("")), ElementsAre("x"));
}

}  // namespace
}  // namespace emulator
