/*
 * Finds files by scanning the viewed table from front to back: read compares whole paths, glob
 * asks fnmatch about each one. Results are views into the table, so no file bytes are copied.
 */
#include "server/static_files.hpp"

#include <fnmatch.h>

#include <string>

namespace server {

std::pair<std::string_view, web::Result> StaticFiles::read(std::string_view path) const {
  for (const EmbeddedFile& file : files_) {
    if (file.path == path) return {file.bytes, std::nullopt};
  }
  return {{}, web::Error("open " + std::string(path) + ": file does not exist")};
}

std::vector<EmbeddedFile> StaticFiles::glob(std::string_view pattern) const {
  // fnmatch needs null-terminated strings, which a string_view does not promise.
  const std::string terminatedPattern(pattern);
  std::vector<EmbeddedFile> matches;
  std::string terminatedPath;
  for (const EmbeddedFile& file : files_) {
    terminatedPath.assign(file.path);
    if (fnmatch(terminatedPattern.c_str(), terminatedPath.c_str(), FNM_PATHNAME) == 0) {
      matches.push_back(file);
    }
  }
  return matches;
}

}  // namespace server
