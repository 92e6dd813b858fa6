// Files built into the executable (the pages and the style sheet), read by path and selected
// by a glob pattern.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "web/error.hpp"

namespace server {

struct EmbeddedFile {
  std::string_view path;  // relative to the project, e.g. "statics/style.css"
  std::string_view bytes;
};

// The files under statics/, as the build stored them, sorted by path.
std::span<const EmbeddedFile> embeddedStatics();

// A read-only view over a table of files; the table must outlive it.
class StaticFiles {
 public:
  explicit StaticFiles(std::span<const EmbeddedFile> files) : files_(files) {}

  // The bytes of the file at exactly `path`, or the error of a failed read.
  std::pair<std::string_view, web::Result> read(std::string_view path) const;

  // The files whose path matches `pattern` as fnmatch() with FNM_PATHNAME matches it ("*"
  // stops at "/"), in the order of the table.
  std::vector<EmbeddedFile> glob(std::string_view pattern) const;

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace server
