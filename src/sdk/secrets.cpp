#include "sdk/secrets.hpp"

#include <algorithm>
#include <optional>

namespace sdk {
namespace {

enum class HexCase { lower, upper };

std::optional<unsigned char> hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return std::nullopt;
}

// A '%' that is not followed by two hex digits stays as it is.
std::string percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size()) {
      const auto high = hexDigit(text[at + 1]);
      const auto low = hexDigit(text[at + 2]);
      if (high && low) {
        decoded.push_back(static_cast<char>((*high << 4) | *low));
        at += 2;
        continue;
      }
    }
    decoded.push_back(text[at]);
  }
  return decoded;
}

// As a query carries a value. The sdk's own copy of the encoding (queryEscape is the upper-case
// form), since a service may echo either letter case and form encoding's '+' for a space.
std::string percentEncoded(std::string_view value, HexCase hexCase, bool spaceAsPlus) {
  const char* digits = hexCase == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string encoded;
  encoded.reserve(value.size() * 3);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      encoded.push_back(c);
    } else if (c == ' ' && spaceAsPlus) {
      encoded.push_back('+');
    } else {
      encoded.push_back('%');
      encoded.push_back(digits[byte >> 4]);
      encoded.push_back(digits[byte & 0x0f]);
    }
  }
  return encoded;
}

}  // namespace

void Secrets::add(std::string_view secret) {
  if (secret.empty()) return;
  const std::string decoded = percentDecoded(secret);
  std::vector<std::string> forms{std::string(secret), decoded};
  for (const std::string_view written : {secret, std::string_view(decoded)}) {
    forms.push_back(percentEncoded(written, HexCase::upper, false));
    forms.push_back(percentEncoded(written, HexCase::lower, false));
    forms.push_back(percentEncoded(written, HexCase::upper, true));
  }
  for (std::string& form : forms) {
    if (form.empty() || std::ranges::find(forms_, form) != forms_.end()) continue;
    forms_.push_back(std::move(form));
  }
  std::ranges::stable_sort(forms_, std::ranges::greater{}, &std::string::size);
}

void Secrets::add(const Secrets& other) {
  for (const std::string& form : other.forms_) {
    if (std::ranges::find(forms_, form) == forms_.end()) forms_.push_back(form);
  }
  std::ranges::stable_sort(forms_, std::ranges::greater{}, &std::string::size);
}

std::string Secrets::firstBytes() const {
  std::string bytes;
  for (const std::string& form : forms_) {
    if (bytes.find(form.front()) == std::string::npos) bytes.push_back(form.front());
  }
  return bytes;
}

std::string Secrets::masked(std::string_view text) const {
  if (forms_.empty()) return std::string(text);
  // A service's message may be as long as a reply: only the places where a form can begin
  // are compared.
  const std::string starts = firstBytes();
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t at = text.find_first_of(starts); at != std::string_view::npos;
       at = text.find_first_of(starts, at)) {
    const std::string_view rest = text.substr(at);
    const auto form = std::ranges::find_if(
        forms_, [rest](const std::string& candidate) { return rest.starts_with(candidate); });
    if (form == forms_.end()) {
      ++at;
      continue;
    }
    out.append(text.substr(done, at - done)).append(kSecretMask);
    at += form->size();
    done = at;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace sdk
