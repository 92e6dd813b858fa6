// The subclass whose labels the list page shows. Header-only, so that other programs of the
// product (the doctor) look at the same labels without linking the site.
#pragma once

#include <string_view>

namespace server {

inline constexpr std::string_view kListedSubclass = "user1";

}  // namespace server
