// Where an address lies as browsers see it, and which hosts a proxy is skipped for.
#pragma once

#include <string>
#include <string_view>

namespace doctor {

enum class AddressScope {
  loopback,     // 127.0.0.0/8, ::1, "localhost": this machine only
  privateNet,   // 10/8, 172.16/12, 192.168/16, 100.64/10 (carrier NAT), fc00::/7
  linkLocal,    // 169.254/16, fe80::/10
  unspecified,  // 0.0.0.0, ::
  global,       // any other address: reachable from the internet, as far as the form tells
  name,         // not an address but a host name other than localhost
};

// The scope of an IPv4 or IPv6 address (without brackets; IPv4-mapped IPv6 counts as IPv4),
// or of the names "localhost" and "*.localhost".
AddressScope scopeOf(std::string_view host);

// Whether `host` is an IPv4 or IPv6 address (without brackets) rather than a name.
bool isIpAddress(std::string_view host);

// "loopback", "private", ... for the sentences of the findings.
std::string_view describeScope(AddressScope scope);

// Whether browsers elsewhere can reach an address of that scope.
inline bool reachableFromOutside(AddressScope scope) {
  return scope == AddressScope::global || scope == AddressScope::name;
}

// Whether a NO_PROXY value lets requests to `host` go direct, by libcurl's rules: "*" for every
// host; else comma-separated entries, each a host name that also covers its subdomains (a
// leading "." is ignored), an IP address, or an IPv4 network in CIDR form.
bool noProxyCovers(std::string_view noProxy, std::string_view host);

}  // namespace doctor
