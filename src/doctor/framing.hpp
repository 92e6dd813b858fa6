// Whether a browser lets a page of one origin show the editor in a frame, judged from the
// editor answer's X-Frame-Options and Content-Security-Policy headers as browsers apply them:
// a CSP frame-ancestors directive, where one is enforced, decides alone; otherwise
// X-Frame-Options does (the HTML standard's "check a navigation response's adherence to
// X-Frame-Options"). Mixed content is not judged here.
#pragma once

#include <string>
#include <vector>

#include "doctor/urls.hpp"

namespace doctor {

struct FramingVerdict {
  bool allowed = true;
  std::string reason;  // which header decided, and how; "no ..." when none restricts framing
};

// `frameOptions` and `securityPolicies`: every value of X-Frame-Options and of
// Content-Security-Policy in the editor's answer, in order (report-only policies excluded).
FramingVerdict judgeFraming(const std::vector<std::string>& frameOptions,
                            const std::vector<std::string>& securityPolicies, const Origin& editor,
                            const Origin& site);

}  // namespace doctor
