// Query decoding: against a plain reference, with the output vector reused from an earlier
// query (as a connection reuses it), and through a round trip of every decoded pair.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "web/query.hpp"

namespace {

// Returns nothing when a percent sign lacks two hex digits after it. "%4" fails the length test
// because 0 + 2 reaches its size of 2, while "%41" gives "A".
std::optional<std::string> unescape(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '+') {
      out += ' ';
    } else if (encoded[i] != '%') {
      out += encoded[i];
    } else {
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int high = fuzz::hexDigitValue(encoded[i + 1]);
      const int low = fuzz::hexDigitValue(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

// Pairs keep their order and duplicates stay. A bad escape in the name or the value drops that
// pair alone, and the pieces after it are still decoded.
web::QueryPairs referenceDecode(std::string_view query) {
  web::QueryPairs pairs;
  for (std::string_view piece : fuzz::splitAt(query, '&')) {
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const std::size_t equals = piece.find('=');
    // Without an equals sign, substr takes the whole piece as the name: "a" gives the name "a" and
    // an empty value. The first equals sign splits, so "a=b=c" gives "a" and "b=c".
    auto name = unescape(piece.substr(0, equals));
    auto value =
        unescape(equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1));
    if (name && value) pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

// Letters are encoded along with the separators, so no "&", "=", ";" or "+" from a value can be
// taken for syntax. The unsigned loop variable keeps both table indexes within 0 to 15.
std::string percentEncodeAll(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  const web::QueryPairs expected = referenceDecode(input);

  web::QueryPairs fresh;
  web::decodeQuery(input, fresh);
  fuzz::check(fresh == expected, "decoded pairs differ from the reference", input);

  // A connection decodes each request's query into the vector of the previous one.
  web::QueryPairs reused;
  // The second half fills the vector first, so that the full decode starts from leftovers. The
  // later decode of the first third checks that a shorter query drops pairs from the longer one.
  web::decodeQuery(input.substr(input.size() / 2), reused);
  web::decodeQuery(input, reused);
  fuzz::check(reused == expected, "a reused vector decodes differently", input);
  web::decodeQuery(input.substr(0, input.size() / 3), reused);
  fuzz::check(reused == referenceDecode(input.substr(0, input.size() / 3)),
              "a reused vector keeps stale pairs", input);

  // Each pair adds at least "=", so the text is empty only before the first pair. A pair of two
  // empty strings becomes "=", which is not an empty piece and so is not skipped.
  std::string encoded;
  for (const auto& [name, value] : expected) {
    if (!encoded.empty()) encoded += '&';
    encoded += percentEncodeAll(name);
    encoded += '=';
    encoded += percentEncodeAll(value);
  }
  web::QueryPairs roundTrip;
  web::decodeQuery(encoded, roundTrip);
  fuzz::check(roundTrip == expected, "encoded pairs do not decode back", input);
  return 0;
}
