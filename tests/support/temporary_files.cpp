/*
 * Creates uniquely named files and directories under the system's temporary directory and removes
 * them when their owners are destroyed. Both constructors build a name pattern, let the system
 * fill it in and create the entry, and keep the resulting path for later writes and for the
 * removal.
 */
#include "support/temporary_files.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace test_support {
namespace {

// The result is a writable, null-terminated buffer because mkstemp and mkdtemp replace the six X's
// in place; the callers then read the final name from it.
std::vector<char> pattern(std::string_view prefix) {
  const std::string text = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  std::vector<char> name(text.begin(), text.end());
  name.push_back('\0');
  return name;
}

void writeFile(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

TemporaryFile::TemporaryFile(std::string_view contents) {
  std::vector<char> name = pattern("plinqo-test-");
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
  ::close(fd);
  path_ = name.data();
  writeFile(path_, contents);
}

TemporaryFile::~TemporaryFile() {
  // With an error code the removal does not throw for a file that a test has already deleted.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

TemporaryDirectory::TemporaryDirectory() {
  std::vector<char> name = pattern("plinqo-test-dir-");
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = name.data();
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file already there under that name is replaced, since writeFile truncates.
std::string TemporaryDirectory::write(std::string_view name, std::string_view contents) const {
  const std::string path = file(name);
  writeFile(path, contents);
  return path;
}

}  // namespace test_support
