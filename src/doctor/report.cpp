/*
 * Prints a finished report as text or as JSON and derives the exit status from it. All three take
 * their totals from one counting helper, so the closing line, the "ok" field and the status agree
 * on whether something failed. Findings appear in the order in which the report holds them.
 */
#include "doctor/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace doctor {
namespace {

namespace json = boost::json;

std::string_view markLabel(Mark mark) {
  switch (mark) {
    case Mark::pass:
      return "PASS";
    case Mark::warn:
      return "WARN";
    case Mark::fail:
      return "FAIL";
    case Mark::skip:
      return "SKIP";
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets compilers
  // warn when a new mark is not handled.
  return "";
}

// The spelling that scripts read in "mark"; being separate from markLabel, it is unaffected by
// changes to the text output.
std::string_view markName(Mark mark) {
  switch (mark) {
    case Mark::pass:
      return "pass";
    case Mark::warn:
      return "warn";
    case Mark::fail:
      return "fail";
    case Mark::skip:
      return "skip";
  }
  return "";
}

std::size_t count(const Report& report, Mark mark) {
  return static_cast<std::size_t>(
      std::count_if(report.findings.begin(), report.findings.end(),
                    [mark](const Finding& finding) { return finding.mark == mark; }));
}

}  // namespace

int exitStatus(const Report& report) {
  return count(report, Mark::fail) == 0 ? 0 : 1;
}

std::string renderText(const Report& report) {
  std::string text =
      fmt::format("plinqo-doctor: service {}, site origin {}\n", report.service, report.siteOrigin);
  for (const Finding& finding : report.findings) {
    text += fmt::format("[{}] {}: {}", markLabel(finding.mark), finding.check, finding.found);
    // Supplies the period that ends `found`, so neither text should bring its own; a finding
    // without a fix ends without one.
    if (!finding.fix.empty()) text += fmt::format(". Fix: {}", finding.fix);
    text += '\n';
  }
  // Skipped checks count in neither total.
  const std::size_t failed = count(report, Mark::fail);
  const std::size_t warnings = count(report, Mark::warn);
  if (failed > 0) {
    text += fmt::format(
        "{} failed, {} warning{}: the site will not work here until the "
        "failures are fixed\n",
        failed, warnings, warnings == 1 ? "" : "s");
  } else if (warnings > 0) {
    text += fmt::format("no failures, {} warning{}\n", warnings, warnings == 1 ? "" : "s");
  } else {
    text += "all checks passed\n";
  }
  return text;
}

std::string renderJson(const Report& report) {
  json::array findings;
  for (const Finding& finding : report.findings) {
    json::object entry;
    entry["check"] = finding.check;
    entry["mark"] = markName(finding.mark);
    entry["found"] = finding.found;
    // Empty parts are left out instead of written as empty values, so a reader must test whether
    // "fix" and "details" are there.
    if (!finding.fix.empty()) entry["fix"] = finding.fix;
    if (!finding.details.empty()) entry["details"] = finding.details;
    findings.emplace_back(std::move(entry));
  }
  json::object document;
  document["service"] = report.service;
  document["siteOrigin"] = report.siteOrigin;
  // Warnings leave this true, just as they leave the exit status 0.
  document["ok"] = exitStatus(report) == 0;
  document["failed"] = count(report, Mark::fail);
  document["warnings"] = count(report, Mark::warn);
  document["findings"] = std::move(findings);
  return json::serialize(document) + "\n";
}

}  // namespace doctor
