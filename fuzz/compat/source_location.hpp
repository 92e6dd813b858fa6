// Forced into every file of the fuzz build. clang 14 lacks the builtin that libstdc++'s
// <source_location> needs, so that header declares nothing there; the library's experimental
// version takes the same call site through __builtin_FILE and __builtin_LINE.
#pragma once

#if defined(__cplusplus) && defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <experimental/source_location>
namespace std {
using experimental::source_location;
}  // namespace std
#endif
