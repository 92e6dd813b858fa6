// Pure text helpers of the framework: query decoding and the pieces of its console lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::text {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Decodes a raw query (without "?") into name/value pairs in order of appearance: split at
// "&"; empty pieces and pieces holding ";" skipped; split at the first "=" (none: empty value);
// name and value percent-decoded with "+" as a space; a piece with a malformed escape skipped.
// `out` is cleared first (its capacity is kept).
void decodeQuery(std::string_view rawQuery, QueryPairs& out);

// The logger's "message": the text between double quotes; \" and \\; \a \b \f \n \r \t \v;
// other bytes below 0x20, 0x7F and bytes that are not valid UTF-8 as \xhh; other characters
// that are not printable as \uhhhh or \Uhhhhhhhh (lower-case hex); the rest unchanged.
void appendLogQuoted(std::string& out, std::string_view message);

// The content of a JSON string as a JSON encoder writes it (no quotes added): \" \\ \n \r \t
// \b \f, other bytes below 0x20 as \u00hh, < > & as \u003c \u003e \u0026, U+2028 and U+2029
// as \u2028 \u2029, bytes that are not valid UTF-8 as \ufffd.
void appendJsonEscaped(std::string& out, std::string_view value);

// A request value as an access-log line carries it (no quotes added): copied as it came, except
// what would break the JSON line: \" and \\, bytes below 0x20 and the C1 controls U+0080 to
// U+009F as \u00hh, bytes that are not valid UTF-8 as \ufffd.
void appendLogValue(std::string& out, std::string_view value);

// Local time in RFC 3339 with up to nine fraction digits, trailing zeros (and the point)
// dropped; "Z" for a zero offset, else +hh:mm / -hh:mm.
void appendRfc3339(std::string& out, std::chrono::system_clock::time_point when);

// A span in short human form: "0s", "850ns", "1.5µs", "12.345ms", "1m30s", "2h0m0s".
void appendHumanDuration(std::string& out, std::chrono::nanoseconds span);

// The client's address: X-Forwarded-For (part before a comma that follows its first
// character, trimmed, one "[" and "]" removed; else the whole value), then X-Real-Ip (one "["
// and "]" removed), then the peer's host.
std::string_view remoteIp(std::string_view xForwardedFor, std::string_view xRealIp,
                          std::string_view peerHost);

}  // namespace web::text
