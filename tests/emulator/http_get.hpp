// An HTTP request over loopback for tests: no redirects followed, headers kept.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/header_fields.hpp"

namespace emulator::testing_support {

// When the request fails, error is set, status stays 0, and headers and body may hold the part
// that arrived.
struct HttpAnswer {
  long status = 0;
  std::string headers;  // raw header block
  std::string body;
  std::string error;  // libcurl's text when the request failed

  // The value of the first header of that name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const {
    test_support::HeaderFields fields;
    std::size_t start = 0;
    while (start < headers.size()) {
      const std::size_t end = headers.find("\r\n", start);
      const std::string_view line(headers.data() + start,
                                  (end == std::string::npos ? headers.size() : end) - start);
      // A line without a colon, such as the status line or the empty line that ends the block, is
      // no field and is skipped.
      if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        fields.emplace_back(line.substr(0, colon), value);
      }
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return test_support::fieldValue(fields, name).value_or("");
  }
};

struct RequestSpec {
  std::string method = "GET";
  std::string body{};
  std::string caFile{};  // the trust store for https; empty: the system's
  std::string header{};  // one more request header, "Name: value"
};

inline HttpAnswer httpRequest(const std::string& url, const RequestSpec& spec) {
  struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  HttpAnswer answer;
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. The function serves body and headers alike; returning anything but the number of bytes
  // received would make libcurl abort the transfer.
  const auto append = +[](char* data, size_t size, size_t count, void* target) -> size_t {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  };
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  // Ignores proxies set in the environment, so that loopback requests go straight to the server.
  curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &answer.headers);
  // HEAD needs CURLOPT_NOBODY: with only a custom method name, libcurl would wait for the body
  // that Content-Length announces.
  if (spec.method == "HEAD") {
    curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
  } else if (spec.method != "GET") {
    curl_easy_setopt(handle.get(), CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  }
  if (!spec.body.empty()) {
    // libcurl does not copy this data, so spec.body must live until the transfer is done. Setting
    // it also makes the request a POST unless a custom method was set above.
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, spec.body.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(spec.body.size()));
  }
  if (!spec.caFile.empty()) curl_easy_setopt(handle.get(), CURLOPT_CAINFO, spec.caFile.c_str());
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  const std::unique_ptr<curl_slist, ListDeleter> headers(
      spec.header.empty() ? nullptr : curl_slist_append(nullptr, spec.header.c_str()));
  // The list is not copied either; its owner frees it only after the transfer, when the function
  // returns.
  if (headers) curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
  if (curl_easy_perform(handle.get()) != CURLE_OK) {
    answer.error = errorBuffer;
    return answer;
  }
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

inline HttpAnswer httpGet(const std::string& url) {
  return httpRequest(url, {});
}

}  // namespace emulator::testing_support
