// The process's resident memory, as the memory tests measure it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace test_support {

// Sanitizers keep freed memory in quarantine and add their own: resident figures say nothing
// about the code under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumented = true;
#else
inline constexpr bool kInstrumented = false;
#endif

// Bytes of a process resident in memory: this one's, or the one of that number (0 when /proc
// cannot be read, as once the process is gone).
inline std::size_t residentBytes(std::string_view process = "self") {
  std::ifstream statm("/proc/" + std::string(process) + "/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace test_support
