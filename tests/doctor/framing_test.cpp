/*
 * Checks how judgeFraming decides whether a page of one origin may show the editor in a frame,
 * given the editor's X-Frame-Options and Content-Security-Policy header values. A table of cases
 * drives a single parameterized test body, which compares both the verdict and the wording of its
 * reason. The editor's origin is fixed, so a case varies only the headers and the framing page. No
 * state passes between cases, so their order in the table has no effect on results.
 */
#include "doctor/framing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace doctor {
namespace {

using ::testing::HasSubstr;

// Rows are filled by position, so reordering or inserting a field means changing the whole table.
// The pointers refer to string literals, which live for the whole program, so copies that
// GoogleTest keeps stay valid.
struct FramingCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // One element per header received; an element may itself hold a comma-separated list. Empty
  // means the header was not sent.
  std::vector<std::string> frameOptions;
  // One element per policy header. Within an element, commas separate whole policies and
  // semicolons separate directives of one policy.
  std::vector<std::string> policies;
  const char* site;  // the framing page's origin
  bool allowed;
  const char* reason;  // a phrase of the reason
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// FramingCase. Without it, a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const FramingCase& row, std::ostream* out) {
  *out << row.name;
}

// The table repeats this origin as a literal, both as a site and inside an expected reason, so
// changing it here alone breaks the same-origin rows.
const char* const kEditor = "https://editor.example.com";

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, IsJudgedAsBrowsersDo) {
  const FramingCase& row = GetParam();
  // Both results of originOf are dereferenced unchecked, so each site in the table must be a
  // string that it can parse.
  const FramingVerdict verdict =
      judgeFraming(row.frameOptions, row.policies, *originOf(kEditor), *originOf(row.site));
  // EXPECT rather than ASSERT lets the reason be checked even when the verdict is wrong.
  EXPECT_EQ(verdict.allowed, row.allowed) << verdict.reason;
  // Guards against the right verdict reached by the wrong rule. The match is case-sensitive: a
  // header of "deny" must still give a reason containing "DENY".
  EXPECT_THAT(verdict.reason, HasSubstr(row.reason));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, Framing,
    ::testing::Values(
        FramingCase{"NoHeaders", {}, {}, "http://localhost:8000", true, "no X-Frame-Options"},
        FramingCase{"Deny", {"DENY"}, {}, "https://editor.example.com", false, "DENY"},
        FramingCase{"DenyInLowerCase", {"deny"}, {}, "http://localhost:8000", false, "DENY"},
        FramingCase{"SameOriginFromAnotherOrigin",
                    {"SAMEORIGIN"},
                    {},
                    "http://localhost:8000",
                    false,
                    "only by pages of https://editor.example.com"},
        FramingCase{"SameOriginFromTheSameOrigin",
                    {"SAMEORIGIN"},
                    {},
                    "https://editor.example.com",
                    true,
                    "SAMEORIGIN admits"},
        FramingCase{"ConflictingValues",
                    {"DENY, SAMEORIGIN"},
                    {},
                    "https://editor.example.com",
                    false,
                    "conflicting"},
        FramingCase{"ConflictingHeaders",
                    {"SAMEORIGIN", "ALLOWALL"},
                    {},
                    "https://editor.example.com",
                    false,
                    "conflicting"},
        FramingCase{"RepeatedValueIsOneValue",
                    {"DENY", "deny"},
                    {},
                    "http://localhost:8000",
                    false,
                    "DENY"},
        FramingCase{"AllowFromIsIgnored",
                    {"ALLOW-FROM https://a.example"},
                    {},
                    "http://localhost:8000",
                    true,
                    "ignore"},
        FramingCase{"FrameAncestorsOverridesDeny",
                    {"DENY"},
                    {"frame-ancestors https://labels.example.com"},
                    "https://labels.example.com",
                    true,
                    "frame-ancestors admits"},
        FramingCase{"FrameAncestorsNone",
                    {},
                    {"default-src 'self'; frame-ancestors 'none'"},
                    "https://labels.example.com",
                    false,
                    "'none'"},
        FramingCase{"FrameAncestorsOtherOrigin",
                    {},
                    {"frame-ancestors https://other.example"},
                    "https://labels.example.com",
                    false,
                    "does not admit"},
        FramingCase{"FrameAncestorsSelfFromAnotherOrigin",
                    {},
                    {"frame-ancestors 'self'"},
                    "https://labels.example.com",
                    false,
                    "does not admit"},
        FramingCase{"FrameAncestorsSelf",
                    {},
                    {"frame-ancestors 'self'"},
                    "https://editor.example.com",
                    true,
                    "admits"},
        FramingCase{"FrameAncestorsStar",
                    {},
                    {"frame-ancestors *"},
                    "http://localhost:8000",
                    true,
                    "admits"},
        FramingCase{"WildcardSubdomain",
                    {},
                    {"frame-ancestors https://*.example.com"},
                    "https://labels.example.com",
                    true,
                    "admits"},
        FramingCase{"WildcardDoesNotCoverTheDomainItself",
                    {},
                    {"frame-ancestors https://*.example.com"},
                    "https://example.com",
                    false,
                    "does not admit"},
        FramingCase{"SchemeSource",
                    {},
                    {"frame-ancestors https:"},
                    "http://localhost:8000",
                    false,
                    "does not admit"},
        FramingCase{"HttpSourceAdmitsHttps",
                    {},
                    {"frame-ancestors http://labels.example.com"},
                    "https://labels.example.com",
                    true,
                    "admits"},
        FramingCase{"PortMustMatch",
                    {},
                    {"frame-ancestors http://localhost"},
                    "http://localhost:8000",
                    false,
                    "does not admit"},
        FramingCase{"ExplicitPort",
                    {},
                    {"frame-ancestors http://localhost:8000"},
                    "http://localhost:8000",
                    true,
                    "admits"},
        FramingCase{"AnyPort",
                    {},
                    {"frame-ancestors http://localhost:*"},
                    "http://localhost:8000",
                    true,
                    "admits"},
        FramingCase{"HostWithoutSchemeTakesTheEditorsScheme",
                    {},
                    {"frame-ancestors labels.example.com"},
                    "http://labels.example.com",
                    false,
                    "does not admit"},
        FramingCase{"EveryPolicyMustAdmit",
                    {},
                    {"frame-ancestors *", "frame-ancestors https://other.example"},
                    "https://labels.example.com",
                    false,
                    "does not admit"},
        FramingCase{"PoliciesSeparatedByCommas",
                    {},
                    {"frame-ancestors *, frame-ancestors 'none'"},
                    "https://labels.example.com",
                    false,
                    "'none'"},
        FramingCase{"FirstDirectiveOfANameCounts",
                    {},
                    {"frame-ancestors *; frame-ancestors 'none'"},
                    "https://labels.example.com",
                    true,
                    "admits"},
        FramingCase{"PolicyWithoutFrameAncestorsLeavesItToXFrameOptions",
                    {"DENY"},
                    {"default-src 'none'"},
                    "https://labels.example.com",
                    false,
                    "DENY"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace doctor
