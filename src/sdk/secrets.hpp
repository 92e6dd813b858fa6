// Masking of secrets in texts that come from elsewhere: a service's message, a library's error
// text, a header. The site and the doctor mask with this one helper.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdk {

// The one mask for secrets shown on a page, in a log line or on the console.
inline constexpr std::string_view kSecretMask = "xxxxx";

// A set of secrets, each held in every form a text may echo it in: as written; percent-decoded
// (a proxy URL's user information is written encoded and sent decoded); percent-encoded as a
// query carries it (hex in either letter case, a space also as '+'). Besides, a text is read
// decoded as far as it goes (percent escapes in any letter case, again and again, and HTML
// character references), so a secret echoed encoded byte by byte, twice, with mixed-case hex or
// HTML-escaped is found too, and the span of the text it came from is masked.
class Secrets {
 public:
  // An empty secret adds nothing: masking it would corrupt every text.
  void add(std::string_view secret);
  void add(const Secrets& other);
  bool empty() const { return forms_.empty(); }

  // `text` with every form of every secret replaced by kSecretMask, read once from the left;
  // where several forms begin at one place, the longest is masked. Pass only the values a
  // program inserts into its texts, never its own sentences: a one-letter password would
  // otherwise mask letters of their words.
  std::string masked(std::string_view text) const;

 private:
  // Adds `form` to `forms` unless it is empty or held already.
  static void include(std::vector<std::string>& forms, std::string form);
  void sortLongestFirst();

  std::vector<std::string> forms_;         // longest first, no duplicates
  std::vector<std::string> decodedForms_;  // the same, as the decoded text would hold them
};

// `url` with the values of its passwd and token query parameters, and the password of its user
// information (a user name that stands alone too: it may well be a token), replaced by
// kSecretMask.
std::string maskSecrets(std::string_view url);

// The user information of a URL, as written: what stands before the '@' of its authority. The
// scheme may be left out, as proxy variables do.
struct UrlUserInfo {
  std::string_view user;
  std::optional<std::string_view> password;  // after the first ':'
};
std::optional<UrlUserInfo> userInfoOf(std::string_view url);

}  // namespace sdk
