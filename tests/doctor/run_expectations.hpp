// What every run of the doctor shows, in-process or as a program: each check in its place, and
// no token anywhere in its output.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

inline const std::vector<std::string> kChecks = {"settings", "resolve", "connect", "clock",
                                                 "token",    "list",    "editor",  "thumbnails"};

// Whether `text` holds a run of 32 hexadecimal digits, the form of the emulator's tokens.
inline bool holdsTokenLikeRun(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run >= 32) return true;
  }
  return false;
}

}  // namespace doctor
