// The service's URLs as the client writes them: the base URL, a path, and query parameters in a
// fixed order, each value percent-encoded as a query component (queryEscape).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace sdk {

struct QueryParameter {
  std::string_view name;
  std::string_view value;
};

// host, path, '?', then name=value pairs in the given order.
std::string buildServiceUrl(std::string_view host, std::string_view path,
                            std::initializer_list<QueryParameter> parameters);

// The token exchange: the account's credentials, in clear. Never show it unmasked.
std::string tokenExchangeUrl(std::string_view host, std::string_view uid, std::string_view pass);
// The labels of `subclass` (all of them for an empty one).
std::string labelListUrl(std::string_view host, std::string_view token, std::string_view subclass);
// The editor for label `tpid` (a new label when empty); carries the token for the browser.
std::string editorUrl(std::string_view host, std::string_view subclass, std::string_view tpid,
                      std::string_view token);
// The thumbnail image of label `id`, which browsers load without a token.
std::string thumbnailUrl(std::string_view host, std::string_view id);

}  // namespace sdk
