// The doctor's findings and the two ways of printing them: lines for people, one JSON document
// for scripts.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

enum class Mark { pass, warn, fail, skip };

struct Finding {
  std::string check;  // "settings", "resolve", "connect", "clock", "token", "list", "editor", ...
  Mark mark = Mark::pass;
  std::string found;              // what the check found
  std::string fix;                // for a warning or failure: one sentence on how to fix it
  boost::json::object details{};  // the figures behind `found`, for scripts
};

struct Report {
  std::string service;     // the base URL, without credentials
  std::string siteOrigin;  // as browsers will load the site
  std::vector<Finding> findings;
};

// 0 when nothing failed (warnings allowed), else 1.
int exitStatus(const Report& report);

std::string renderText(const Report& report);
std::string renderJson(const Report& report);

}  // namespace doctor
