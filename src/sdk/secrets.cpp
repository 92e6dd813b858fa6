#include "sdk/secrets.hpp"

#include "sdk/plinqo.hpp"

#include <algorithm>
#include <optional>

namespace sdk {
namespace {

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

// The spellings of queryEscape's output a service may echo besides its own: hex digits in lower
// case, and form encoding's '+' for a space. Every '%' there begins an escape of three bytes.
std::string withLowerCaseHex(std::string encoded) {
  for (std::size_t at = encoded.find('%'); at != std::string::npos;
       at = encoded.find('%', at + 3)) {
    for (std::size_t digit = at + 1; digit <= at + 2; ++digit) {
      if (encoded[digit] >= 'A' && encoded[digit] <= 'F') encoded[digit] += 'a' - 'A';
    }
  }
  return encoded;
}

std::string withPlusForSpace(std::string_view encoded) {
  std::string plus;
  plus.reserve(encoded.size());
  for (std::size_t at = 0; at < encoded.size(); ++at) {
    if (encoded.substr(at, 3) == "%20") {
      plus.push_back('+');
      at += 2;
    } else {
      plus.push_back(encoded[at]);
    }
  }
  return plus;
}

}  // namespace

void Secrets::add(std::string_view secret) {
  if (secret.empty()) return;
  const std::string decoded = percentDecoded(secret);
  for (const std::string_view written : {secret, std::string_view(decoded)}) {
    include(std::string(written));
    const std::string encoded = queryEscape(written);
    include(withLowerCaseHex(encoded));
    include(withPlusForSpace(encoded));
    include(encoded);
  }
  sortLongestFirst();
}

void Secrets::add(const Secrets& other) {
  for (const std::string& form : other.forms_) include(form);
  sortLongestFirst();
}

void Secrets::include(std::string form) {
  if (form.empty() || std::ranges::find(forms_, form) != forms_.end()) return;
  forms_.push_back(std::move(form));
}

void Secrets::sortLongestFirst() {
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

std::optional<UrlUserInfo> userInfoOf(std::string_view url) {
  const size_t schemeEnd = url.find("://");
  const size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, authorityEnd - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view info = url.substr(start, at);
  const size_t colon = info.find(':');
  if (colon == std::string_view::npos) return UrlUserInfo{info, std::nullopt};
  return UrlUserInfo{info.substr(0, colon), info.substr(colon + 1)};
}

namespace {

std::string withUserInfoMasked(std::string_view url) {
  const auto info = userInfoOf(url);
  if (!info) return std::string(url);
  const std::string_view secret = info->password.value_or(info->user);
  const size_t secretStart = static_cast<size_t>(secret.data() - url.data());
  return std::string(url.substr(0, secretStart))
      .append(kSecretMask)
      .append(url.substr(secretStart + secret.size()));
}

}  // namespace

std::string maskSecrets(std::string_view url) {
  constexpr std::string_view secretNames[] = {"passwd", "token"};
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return withUserInfoMasked(url);

  // Every parameter after the first '?' is looked at, whatever the separator before it, so
  // an odd Host (one with its own '?' or '#') cannot hide a secret from the mask.
  std::string masked = withUserInfoMasked(url.substr(0, query));
  size_t start = query;
  while (start != std::string_view::npos) {
    masked.push_back(url[start]);
    const size_t end = url.find_first_of("?&#", start + 1);
    const std::string_view parameter = url.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    const size_t equals = parameter.find('=');
    const std::string_view name = parameter.substr(0, equals);
    const bool secret =
        equals != std::string_view::npos && (name == secretNames[0] || name == secretNames[1]);
    if (secret) {
      masked.append(name).append("=").append(kSecretMask);
    } else {
      masked.append(parameter);
    }
    start = end;
  }
  return masked;
}

}  // namespace sdk
