#include "sdk/secrets.hpp"

#include "sdk/plinqo.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace sdk {
namespace {

std::optional<unsigned char> hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return std::nullopt;
}

// A '%' that is not followed by two hex digits stays as it is.
std::optional<unsigned char> percentEscapeAt(std::string_view text, std::size_t at) {
  if (text[at] != '%' || at + 2 >= text.size()) return std::nullopt;
  const auto high = hexDigit(text[at + 1]);
  const auto low = hexDigit(text[at + 2]);
  if (!high || !low) return std::nullopt;
  return static_cast<unsigned char>((*high << 4) | *low);
}

std::string percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (const auto byte = percentEscapeAt(text, at)) {
      decoded.push_back(static_cast<char>(*byte));
      at += 2;
    } else {
      decoded.push_back(text[at]);
    }
  }
  return decoded;
}

void appendUtf8(std::string& out, char32_t codePoint) {
  const auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    put(0xC0 | (codePoint >> 6));
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | (codePoint >> 12));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | (codePoint >> 18));
    put(0x80 | ((codePoint >> 12) & 0x3F));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  }
}

// An HTML character reference at `at` ("&amp;", "&#39;", "&#x27;"): what it stands for, as
// UTF-8, and its length. Only the references a page or an XML text writes for escaping.
struct CharacterReference {
  std::string bytes;
  std::size_t length;
};

std::optional<CharacterReference> characterReferenceAt(std::string_view text, std::size_t at) {
  if (text[at] != '&') return std::nullopt;
  constexpr std::size_t kLongest = 10;  // "&#x10FFFF;"
  const std::size_t semicolon = text.substr(at, kLongest + 1).find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(at + 1, semicolon - 1);
  const std::size_t length = semicolon + 1;
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [named, byte] : kNamed) {
    if (name == named) return CharacterReference{std::string(1, byte), length};
  }
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  char32_t codePoint = 0;
  for (const char digit : digits) {
    const auto value = hexDigit(digit);
    if (!value || (!hex && *value > 9)) return std::nullopt;
    codePoint = codePoint * (hex ? 16 : 10) + *value;
    if (codePoint > 0x10FFFF) return std::nullopt;
  }
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return std::nullopt;
  CharacterReference reference{{}, length};
  appendUtf8(reference.bytes, codePoint);
  return reference;
}

// A text decoded as far as a few rounds go, each byte with the place in the original text where
// the escape or byte it came from begins. The places never decrease and the escapes tile the
// original, so a decoded span ends where the next byte's escape begins.
struct DecodedText {
  std::string bytes;
  std::vector<std::size_t> origins;

  std::size_t originalEnd(std::size_t last, std::size_t originalSize) const {
    for (std::size_t next = last + 1; next < origins.size(); ++next) {
      if (origins[next] != origins[last]) return origins[next];
    }
    return originalSize;
  }
};

// Enough for an escape escaped twice and then HTML-escaped, with room; a bound, so that a
// crafted text of nested escapes costs a few passes and not one per byte.
constexpr int kDecodingRounds = 6;

bool mayHoldEscapes(std::string_view text) {
  return text.find_first_of("%&") != std::string_view::npos;
}

DecodedText decodedOnce(const DecodedText& text) {
  DecodedText decoded;
  decoded.bytes.reserve(text.bytes.size());
  decoded.origins.reserve(text.bytes.size());
  const std::string_view bytes = text.bytes;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t origin = text.origins[at];
    if (const auto byte = percentEscapeAt(bytes, at)) {
      decoded.bytes.push_back(static_cast<char>(*byte));
      decoded.origins.push_back(origin);
      at += 3;
    } else if (const auto reference = characterReferenceAt(bytes, at)) {
      decoded.bytes.append(reference->bytes);
      decoded.origins.insert(decoded.origins.end(), reference->bytes.size(), origin);
      at += reference->length;
    } else {
      decoded.bytes.push_back(bytes[at]);
      decoded.origins.push_back(origin);
      ++at;
    }
  }
  return decoded;
}

DecodedText decodedFully(std::string_view original) {
  DecodedText text{std::string(original), std::vector<std::size_t>(original.size())};
  for (std::size_t at = 0; at < original.size(); ++at) text.origins[at] = at;
  for (int round = 0; round < kDecodingRounds && mayHoldEscapes(text.bytes); ++round) {
    DecodedText next = decodedOnce(text);
    // Every escape decodes to fewer bytes than it takes: a round that decoded one shrank.
    if (next.bytes.size() == text.bytes.size()) break;
    text = std::move(next);
  }
  return text;
}

// A span of a text to mask, [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
};

// The places where one of `forms` (longest first) stands in `text`, read once from the left;
// where several begin at one place, the longest.
std::vector<Span> findForms(std::string_view text, const std::vector<std::string>& forms) {
  std::vector<Span> found;
  if (forms.empty()) return found;
  // A service's message may be as long as a reply: only the places where a form can begin are
  // compared.
  std::string starts;
  for (const std::string& form : forms) {
    if (starts.find(form.front()) == std::string::npos) starts.push_back(form.front());
  }
  for (std::size_t at = text.find_first_of(starts); at != std::string_view::npos;
       at = text.find_first_of(starts, at)) {
    const std::string_view rest = text.substr(at);
    const auto form = std::ranges::find_if(
        forms, [rest](const std::string& candidate) { return rest.starts_with(candidate); });
    if (form == forms.end()) {
      ++at;
      continue;
    }
    found.push_back({at, at + form->size()});
    at += form->size();
  }
  return found;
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
    include(forms_, std::string(written));
    const std::string encoded = queryEscape(written);
    include(forms_, withLowerCaseHex(encoded));
    include(forms_, withPlusForSpace(encoded));
    include(forms_, encoded);
  }
  // As the decoded text holds it: a form-encoded space stays '+' there, as '+' is no escape.
  std::string decodedForm = decodedFully(secret).bytes;
  std::string withPlus = decodedForm;
  std::ranges::replace(withPlus, ' ', '+');
  include(decodedForms_, std::move(decodedForm));
  include(decodedForms_, std::move(withPlus));
  sortLongestFirst();
}

void Secrets::add(const Secrets& other) {
  for (const std::string& form : other.forms_) include(forms_, form);
  for (const std::string& form : other.decodedForms_) include(decodedForms_, form);
  sortLongestFirst();
}

void Secrets::include(std::vector<std::string>& forms, std::string form) {
  if (form.empty() || std::ranges::find(forms, form) != forms.end()) return;
  forms.push_back(std::move(form));
}

void Secrets::sortLongestFirst() {
  std::ranges::stable_sort(forms_, std::ranges::greater{}, &std::string::size);
  std::ranges::stable_sort(decodedForms_, std::ranges::greater{}, &std::string::size);
}

std::string Secrets::masked(std::string_view text) const {
  if (forms_.empty()) return std::string(text);
  std::vector<Span> spans = findForms(text, forms_);
  if (mayHoldEscapes(text)) {
    const DecodedText decoded = decodedFully(text);
    for (const Span found : findForms(decoded.bytes, decodedForms_)) {
      spans.push_back(
          {decoded.origins[found.begin], decoded.originalEnd(found.end - 1, text.size())});
    }
    std::ranges::sort(spans, {}, &Span::begin);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (const Span span : spans) {
    if (span.end <= done) continue;  // inside a span masked already
    if (span.begin < done) {
      done = span.end;  // an overlapping span widens the mask that covers its start
      continue;
    }
    out.append(text.substr(done, span.begin - done)).append(kSecretMask);
    done = span.end;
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
