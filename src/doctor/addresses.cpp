/*
 * Classifies host texts by their textual form alone, with no name lookup, and decides whether a
 * NO_PROXY value exempts a host. The scope question tries the localhost names, then IPv4, then
 * IPv6, and whatever parses as neither counts as a name. IPv4-mapped IPv6 addresses are unpacked
 * and judged by the IPv4 rules, so both spellings get the same scope. The NO_PROXY matcher reuses
 * the same parsers and network comparison for its CIDR entries.
 */
#include "doctor/addresses.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "text/ascii.hpp"

namespace doctor {
namespace {

bool endsWithIgnoringCase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         text::equalsIgnoringCase(name.substr(name.size() - suffix.size()), suffix);
}

std::optional<std::uint32_t> ipv4(std::string_view text) {
  in_addr address{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::optional<std::array<unsigned char, 16>> ipv6(std::string_view text) {
  in6_addr address{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  std::copy(std::begin(address.s6_addr), std::end(address.s6_addr), bytes.begin());
  return bytes;
}

bool inNetwork(std::uint32_t address, std::uint32_t network, int prefixLength) {
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly. Prefix 12
  // gives 0xfff00000.
  const std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
  return (address & mask) == (network & mask);
}

AddressScope scopeOfIpv4(std::uint32_t address) {
  if (address == 0) return AddressScope::unspecified;
  if (inNetwork(address, 0x7f000000, 8)) return AddressScope::loopback;
  if (inNetwork(address, 0x0a000000, 8) || inNetwork(address, 0xac100000, 12) ||
      inNetwork(address, 0xc0a80000, 16) || inNetwork(address, 0x64400000, 10)) {
    return AddressScope::privateNet;
  }
  if (inNetwork(address, 0xa9fe0000, 16)) return AddressScope::linkLocal;
  return AddressScope::global;
}

}  // namespace

AddressScope scopeOf(std::string_view host) {
  if (text::equalsIgnoringCase(host, "localhost") || endsWithIgnoringCase(host, ".localhost")) {
    return AddressScope::loopback;
  }
  if (const auto address = ipv4(host)) return scopeOfIpv4(*address);
  const auto bytes = ipv6(host);
  if (!bytes) return AddressScope::name;
  const auto& b = *bytes;
  const bool zeroPrefix =
      std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  if (zeroPrefix && b[10] == 0xff && b[11] == 0xff) {
    return scopeOfIpv4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                       std::uint32_t{b[14]} << 8 | b[15]);
  }
  const bool zeroUpToLast =
      std::all_of(b.begin(), b.end() - 1, [](unsigned char c) { return c == 0; });
  if (zeroUpToLast && b[15] == 1) return AddressScope::loopback;
  if (zeroUpToLast && b[15] == 0) return AddressScope::unspecified;
  if ((b[0] & 0xfe) == 0xfc) return AddressScope::privateNet;
  // A /10 prefix fixes the first byte and the top two bits of the second, so fe80 to febf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressScope::linkLocal;
  return AddressScope::global;
}

bool isIpAddress(std::string_view host) {
  return ipv4(host) || ipv6(host);
}

std::string_view describeScope(AddressScope scope) {
  switch (scope) {
    case AddressScope::loopback:
      return "loopback";
    case AddressScope::privateNet:
      return "private";
    case AddressScope::linkLocal:
      return "link-local";
    case AddressScope::unspecified:
      return "unspecified";
    case AddressScope::global:
      return "public";
    case AddressScope::name:
      return "a host name";
  }
  return "";
}

bool noProxyCovers(std::string_view noProxy, std::string_view host) {
  if (noProxy == "*") return true;
  size_t start = 0;
  while (start <= noProxy.size()) {
    // Without a further comma, find gives npos and the end becomes the size; start then passes the
    // size and the loop ends after this entry.
    const size_t end = std::min(noProxy.find(',', start), noProxy.size());
    std::string_view entry = noProxy.substr(start, end - start);
    start = end + 1;
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;

    if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
      const auto network = ipv4(entry.substr(0, slash));
      const auto address = ipv4(host);
      const std::string_view bits = entry.substr(slash + 1);
      // At most two digits reach std::stoi, so it can neither throw nor overflow.
      const bool numeric =
          !bits.empty() && bits.size() <= 2 &&
          std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (network && address && numeric && std::stoi(std::string(bits)) <= 32 &&
          inNetwork(*address, *network, std::stoi(std::string(bits)))) {
        return true;
      }
      // An entry with a slash is judged as a network only and is not compared as a name.
      continue;
    }
    if (text::equalsIgnoringCase(host, entry)) return true;
    // The dot before the suffix keeps "example.com" from covering "myexample.com". Addresses are
    // left out, or the entry "0.0.1" would cover 10.0.0.1.
    if (!isIpAddress(host) && host.size() > entry.size() && endsWithIgnoringCase(host, entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace doctor
