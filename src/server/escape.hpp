// The escapers that the page templates apply to inserted values, one per kind of place.
#pragma once

#include <string>
#include <string_view>

namespace server {

// Text in an element or a quoted attribute: NUL becomes U+FFFD; " & ' + < > become
// &#34; &amp; &#39; &#43; &lt; &gt;; every other byte is kept.
void appendHtmlText(std::string& out, std::string_view value);
std::string escapeHtmlText(std::string_view value);

// A whole URL in an attribute. A scheme other than http, https or mailto (any case) turns the
// value into "#ZgotmplZ"; bytes that cannot stand in a URL become %hh (lower-case hex), while
// letters, digits, - . _ ~, the reserved ! # $ & * + , / : ; = ? @ [ ] and existing %hh
// escapes are kept; the result is then escaped as HTML text.
void appendUrl(std::string& out, std::string_view value);
std::string escapeUrl(std::string_view value);

// One query component: every byte but letters, digits and - . _ ~ becomes %hh (lower-case).
void appendQueryComponent(std::string& out, std::string_view value);
std::string escapeQueryComponent(std::string_view value);

}  // namespace server
