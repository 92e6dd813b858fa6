/*
 * Keeps the labels in one vector in order of arrival and finds them by a linear scan, with one
 * mutex around each operation on a live store. Results leave as copies, so no caller holds a
 * pointer into the vector once the lock is gone. The private helpers take no lock: their callers
 * already hold the non-recursive mutex, or are the constructor, whose object no other thread can
 * see yet.
 */
#include "emulator/label_store.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace emulator {

std::optional<std::string> LabelStore::validateSeed(const std::vector<Label>& labels) {
  // Holds views into the strings of `labels`, which must stay unchanged while the set is in use.
  std::set<std::string_view> seen;
  for (const Label& label : labels) {
    if (label.id.empty()) continue;
    if (!seen.insert(label.id).second) return "duplicate label id \"" + label.id + "\"";
  }
  return std::nullopt;
}

LabelStore::LabelStore(std::vector<Label> labels) {
  // Every label is in place before ids are assigned, so an assigned id never takes one that a
  // later label was given.
  labels_ = std::move(labels);
  for (Label& label : labels_) {
    if (label.id.empty()) label.id = nextFreeIdLocked();
  }
}

// The counter only moves forward, so a number it gave out does not return after that label is
// removed. With "1" and "3" seeded, the next two ids are "2" and "4".
std::string LabelStore::nextFreeIdLocked() {
  for (;;) {
    std::string candidate = std::to_string(nextNumber_++);
    if (findLocked(candidate) == nullptr) return candidate;
  }
}

// The pointer aims into labels_ and holds only until the vector next changes.
const Label* LabelStore::findLocked(std::string_view id) const {
  const auto found =
      std::find_if(labels_.begin(), labels_.end(), [&](const Label& l) { return l.id == id; });
  return found == labels_.end() ? nullptr : &*found;
}

Label LabelStore::create(LabelDraft draft) {
  std::lock_guard lock(mutex_);
  Label label{.id = nextFreeIdLocked(),
              .name = std::move(draft.name),
              .subclass = std::move(draft.subclass),
              .width = draft.width,
              .height = draft.height,
              .dpi = draft.dpi,
              .refid = std::move(draft.refid)};
  labels_.push_back(label);
  return label;
}

bool LabelStore::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto erased = std::erase_if(labels_, [&](const Label& l) { return l.id == id; });
  return erased > 0;
}

bool LabelStore::update(std::string_view id, std::string name, std::int64_t width,
                        std::int64_t height) {
  std::lock_guard lock(mutex_);
  auto found =
      std::find_if(labels_.begin(), labels_.end(), [&](const Label& l) { return l.id == id; });
  if (found == labels_.end()) return false;
  found->name = std::move(name);
  found->width = width;
  found->height = height;
  return true;
}

std::optional<Label> LabelStore::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const Label* label = findLocked(id);
  if (label == nullptr) return std::nullopt;
  return *label;
}

std::vector<Label> LabelStore::list(std::string_view subclass) const {
  std::lock_guard lock(mutex_);
  std::vector<Label> out;
  for (const Label& label : labels_) {
    if (subclass.empty() || label.subclass == subclass) out.push_back(label);
  }
  return out;
}

}  // namespace emulator
