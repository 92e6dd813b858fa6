// The emulator's labels: an in-memory store shared by all request threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

struct Label {
  std::string id{};
  std::string name{};
  std::string subclass{};
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t dpi = 0;
  std::string refid{};
  friend bool operator==(const Label&, const Label&) = default;
};

// Everything of a label but its id, which the store assigns.
struct LabelDraft {
  std::string name{};
  std::string subclass{};
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t dpi = 0;
  std::string refid{};
};

// Thread-safe. Labels keep the order in which they were added; ids are unique.
class LabelStore {
 public:
  // Labels with an empty id get one assigned. A repeated id is an error (returned as text).
  static std::optional<std::string> validateSeed(const std::vector<Label>& labels);
  // Precondition: validateSeed(labels) found nothing.
  explicit LabelStore(std::vector<Label> labels = {});

  Label create(LabelDraft draft);
  bool remove(std::string_view id);
  // Changes name and size; false when there is no such label.
  bool update(std::string_view id, std::string name, std::int64_t width, std::int64_t height);
  std::optional<Label> find(std::string_view id) const;
  // The labels of a subclass; an empty subclass gives all labels.
  std::vector<Label> list(std::string_view subclass) const;

 private:
  std::string nextFreeIdLocked();
  const Label* findLocked(std::string_view id) const;

  mutable std::mutex mutex_;
  std::vector<Label> labels_{};
  std::uint64_t nextNumber_ = 1;
};

}  // namespace emulator
