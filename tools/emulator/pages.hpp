// The emulator's own pages and images. Every inserted value is escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/label_store.hpp"

namespace emulator {

// What the editor shows: an existing label (id set) or a new one for `subclass`. The form
// fields are strings so that a refused entry can be shown again as the user typed it.
struct EditorView {
  std::string id{};  // empty: a new label
  std::string subclass{};
  std::string token{};
  std::string name{};
  std::string width{};
  std::string height{};
  std::int64_t dpi = 0;
  bool saved = false;
  std::string problem{};  // why the last save was refused; empty when none
};

// A page that works as a window of its own and inside a frame of another site.
std::string editorPage(const EditorView& view);

// A page that says why the editor cannot be shown.
std::string messagePage(std::string_view heading, std::string_view text);

// The label's outline at its aspect ratio, its longer side 200 px, with its name.
std::string thumbnailSvg(const Label& label);
// The image for an id the store does not hold.
std::string missingThumbnailSvg();

}  // namespace emulator
