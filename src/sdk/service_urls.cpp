/*
 * Writes the service's URLs: four functions each name a path and its parameters, and
 * buildServiceUrl joins them to the host. Values pass through queryEscape, while host, path and
 * parameter names go in as given, so those must already be fit for a URL.
 */
#include "sdk/service_urls.hpp"

#include "sdk/plinqo.hpp"

namespace sdk {

std::string buildServiceUrl(std::string_view host, std::string_view path,
                            std::initializer_list<QueryParameter> parameters) {
  std::string url;
  url.reserve(host.size() + path.size() + 128);
  url.append(host).append(path);
  // Only the first pair follows '?', later ones follow '&': thumbnailUrl with host "h" and id "7"
  // gives "h/utils/thumb?id=7".
  char separator = '?';
  for (const QueryParameter& parameter : parameters) {
    url.push_back(separator);
    url.append(parameter.name).push_back('=');
    url.append(queryEscape(parameter.value));
    separator = '&';
  }
  return url;
}

std::string tokenExchangeUrl(std::string_view host, std::string_view uid, std::string_view pass) {
  return buildServiceUrl(host, "/api/get-access-token", {{"userid", uid}, {"passwd", pass}});
}

std::string labelListUrl(std::string_view host, std::string_view token, std::string_view subclass) {
  return buildServiceUrl(host, "/api/get-label-list", {{"token", token}, {"subclass", subclass}});
}

std::string editorUrl(std::string_view host, std::string_view subclass, std::string_view tpid,
                      std::string_view token) {
  return buildServiceUrl(host, "/third-edit",
                         {{"subclass", subclass}, {"tpid", tpid}, {"token", token}});
}

std::string thumbnailUrl(std::string_view host, std::string_view id) {
  return buildServiceUrl(host, "/utils/thumb", {{"id", id}});
}

}  // namespace sdk
