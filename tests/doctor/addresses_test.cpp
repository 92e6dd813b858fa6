#include "doctor/addresses.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/table_rows.hpp"

namespace doctor {
namespace {

struct ScopeCase {
  const char* host;
  AddressScope scope;
};

void PrintTo(const ScopeCase& row, std::ostream* out) {
  *out << row.host;
}

class Scope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(Scope, OfAnAddressOrName) {
  EXPECT_EQ(scopeOf(GetParam().host), GetParam().scope) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(Addresses, Scope,
                         ::testing::Values(ScopeCase{"127.0.0.1", AddressScope::loopback},
                                           ScopeCase{"127.45.1.2", AddressScope::loopback},
                                           ScopeCase{"::1", AddressScope::loopback},
                                           ScopeCase{"localhost", AddressScope::loopback},
                                           ScopeCase{"app.localhost", AddressScope::loopback},
                                           ScopeCase{"10.1.2.3", AddressScope::privateNet},
                                           ScopeCase{"172.16.0.1", AddressScope::privateNet},
                                           ScopeCase{"172.31.255.255", AddressScope::privateNet},
                                           ScopeCase{"172.32.0.1", AddressScope::global},
                                           ScopeCase{"192.168.1.20", AddressScope::privateNet},
                                           ScopeCase{"100.64.0.1", AddressScope::privateNet},
                                           ScopeCase{"fd12:3456::1", AddressScope::privateNet},
                                           ScopeCase{"169.254.10.1", AddressScope::linkLocal},
                                           ScopeCase{"fe80::1", AddressScope::linkLocal},
                                           ScopeCase{"0.0.0.0", AddressScope::unspecified},
                                           ScopeCase{"::", AddressScope::unspecified},
                                           ScopeCase{"::ffff:192.168.1.1",
                                                     AddressScope::privateNet},
                                           ScopeCase{"203.0.113.10", AddressScope::global},
                                           ScopeCase{"2001:db8::1", AddressScope::global},
                                           ScopeCase{"labels.example.com", AddressScope::name}),
                         test_support::ByPrintedRow());

struct NoProxyCase {
  const char* noProxy;
  const char* host;
  bool covered;
};

void PrintTo(const NoProxyCase& row, std::ostream* out) {
  *out << "NO_PROXY=" << row.noProxy << " host " << row.host;
}

class NoProxy : public ::testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxy, CoversHostsAsLibcurlDoes) {
  EXPECT_EQ(noProxyCovers(GetParam().noProxy, GetParam().host), GetParam().covered)
      << "NO_PROXY=" << GetParam().noProxy << " host " << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(Lists, NoProxy,
                         ::testing::Values(NoProxyCase{"", "example.com", false},
                                           NoProxyCase{"*", "anything", true},
                                           NoProxyCase{"example.com", "example.com", true},
                                           NoProxyCase{"example.com", "api.example.com", true},
                                           NoProxyCase{".example.com", "api.example.com", true},
                                           NoProxyCase{"example.com", "badexample.com", false},
                                           NoProxyCase{"localhost, 127.0.0.1", "127.0.0.1", true},
                                           NoProxyCase{"10.0.0.0/8", "10.2.3.4", true},
                                           NoProxyCase{"10.0.0.0/8", "11.2.3.4", false},
                                           NoProxyCase{"EXAMPLE.com", "Api.Example.COM", true},
                                           NoProxyCase{"[::1]", "::1", true}),
                         test_support::ByPrintedRow());

}  // namespace
}  // namespace doctor
