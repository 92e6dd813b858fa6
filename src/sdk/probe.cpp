/*
 * Runs single GET requests through libcurl for diagnosis and turns what the handle recorded into
 * plain result structs. A probe checks the URL, configures a fresh easy handle around a Transfer
 * that lives on the stack, performs it, and reads the readings out before the handle is reset.
 * When the transfer failed, the curl code, the Transfer's state and the TLS verification result
 * are then reduced to a ProbeFailure and, for certificate refusals, a CertificateProblem. The
 * certificate inspection follows the same sequence but stops after the hand-shake and yields just
 * the chain.
 */
#include "sdk/probe.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "sdk/curl_transfer.hpp"

namespace sdk {
namespace {

// OpenSSL's verification results (X509_V_ERR_*), as CURLINFO_SSL_VERIFYRESULT reports them.
constexpr long kUnableToGetIssuer = 2;
constexpr long kNotYetValid = 9;
constexpr long kExpired = 10;
constexpr long kSelfSignedLeaf = 18;
constexpr long kSelfSignedInChain = 19;
constexpr long kUnableToGetLocalIssuer = 20;
constexpr long kUnableToVerifyLeaf = 21;
constexpr long kHostnameMismatch = 62;

// The value starts at zero, so a reading that libcurl does not supply comes back as zero rather
// than as garbage.
std::chrono::microseconds timeInfo(CURL* curl, CURLINFO info) {
  curl_off_t micros = 0;
  curl_easy_getinfo(curl, info, &micros);
  return std::chrono::microseconds(micros);
}

// Sorts OpenSSL's code into the causes a caller can explain: 20 (issuer not found locally) gives
// untrusted, 10 gives expired, and a code not listed gives other.
CertificateProblem certificateProblem(long verifyResult) {
  switch (verifyResult) {
    case kUnableToGetIssuer:
    case kSelfSignedLeaf:
    case kSelfSignedInChain:
    case kUnableToGetLocalIssuer:
    case kUnableToVerifyLeaf:
      return CertificateProblem::untrusted;
    case kExpired:
      return CertificateProblem::expired;
    case kNotYetValid:
      return CertificateProblem::notYetValid;
    case kHostnameMismatch:
    case 0:  // the chain verified: libcurl's own check of the name refused it
      return CertificateProblem::wrongName;
    default:
      return CertificateProblem::other;
  }
}

// `connected` says whether the TCP connection was made, which the curl code alone does not tell: a
// timeout means a late reply when it is true and an unreachable host when it is false.
ProbeFailure classify(CURLcode code, const curl::Transfer& transfer, bool connected) {
  switch (code) {
    case CURLE_OK:
      return ProbeFailure::none;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ProbeFailure::badUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return ProbeFailure::proxy;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ProbeFailure::resolve;
    case CURLE_COULDNT_CONNECT:
      return ProbeFailure::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? ProbeFailure::replyTimeout : ProbeFailure::connectTimeout;
    // An abort by callback before the request was sent is put down to the hand-shake, a later one
    // to the reply.
    case CURLE_ABORTED_BY_CALLBACK:
      return transfer.requestSent ? ProbeFailure::replyTimeout : ProbeFailure::tlsHandshake;
    // A write error counts as an oversized body only when the transfer noted a cause for stopping.
    case CURLE_WRITE_ERROR:
      return transfer.abortCause.empty() ? ProbeFailure::other : ProbeFailure::tooLarge;
    case CURLE_SSL_CONNECT_ERROR:
      return ProbeFailure::tlsHandshake;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return ProbeFailure::certificate;
    case CURLE_GOT_NOTHING:
      return ProbeFailure::noReply;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      return ProbeFailure::cutOff;
    default:
      return ProbeFailure::other;
  }
}

// curl_getdate answers -1 for text it cannot read; that becomes an absent date, so a caller never
// takes it for a moment in 1969.
std::optional<std::int64_t> certificateDate(const std::string& text) {
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  return static_cast<std::int64_t>(when);
}

// Copies every field out of libcurl's list, which belongs to the handle, so the result stays valid
// after the reset. A failed query gives an empty chain.
std::vector<CertificateInfo> certificateChain(CURL* curl) {
  std::vector<CertificateInfo> chain;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr) {
    return chain;
  }
  for (int index = 0; index < info->num_of_certs; ++index) {
    CertificateInfo certificate;
    for (const curl_slist* field = info->certinfo[index]; field != nullptr; field = field->next) {
      const std::string_view line = field->data;
      // Splits at the first colon only, because values contain colons too: "X509v3 Subject
      // Alternative Name:DNS:localhost" keeps "DNS:localhost" as its value.
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, colon);
      std::string value(line.substr(colon + 1));
      if (name == "Subject") {
        certificate.subject = std::move(value);
      } else if (name == "Issuer") {
        certificate.issuer = std::move(value);
      } else if (name == "X509v3 Subject Alternative Name") {
        certificate.alternativeNames = std::move(value);
      } else if (name == "Start date") {
        certificate.notBefore = certificateDate(value);
      } else if (name == "Expire date") {
        certificate.notAfter = certificateDate(value);
      }
    }
    // Added even when some fields were missing, so positions in the result match those in the
    // chain.
    chain.push_back(std::move(certificate));
  }
  return chain;
}

// An unknown version gives an empty name, the same as no answer at all.
std::string httpVersionName(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3";
    default:
      return {};
  }
}

// Each header found is passed back as the starting point for the next; null starts the walk. Names
// and values are copied because libcurl owns them.
std::vector<std::pair<std::string, std::string>> answerHeaders(CURL* curl) {
  std::vector<std::pair<std::string, std::string>> headers;
  curl_header* previous = nullptr;
  // -1: the last request of the transfer, the one after every redirect.
  while (curl_header* header = curl_easy_nextheader(curl, CURLH_HEADER, -1, previous)) {
    headers.emplace_back(header->name, header->value);
    previous = header;
  }
  return headers;
}

}  // namespace

// Absent when no header has that name, which differs from a header present with an empty value.
// Moving out of `values` is fine, since it is already a copy.
std::optional<std::string> ProbeResult::header(std::string_view name) const {
  std::vector<std::string> values = headerValues(name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

std::vector<std::string> ProbeResult::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [headerName, value] : headers) {
    if (equalsIgnoringCase(headerName, name)) values.push_back(value);
  }
  return values;
}

ProbeResult probeGet(const std::string& url, const HttpSettings& settings, const HttpLimits& limits,
                     const ProbeOptions& options) {
  ProbeResult result;
  // The proxies' credentials are masked even when the caller passes no secrets of its own.
  Secrets secrets = settings.proxyCredentials();
  if (options.secrets != nullptr) secrets.add(*options.secrets);
  if (Err malformed = curl::checkUrlSyntax(url)) {
    result.error = std::move(malformed);
    result.failure = ProbeFailure::badUrl;
    return result;
  }
  // Declared before the handle, so it is destroyed after it.
  const curl::Global global;
  curl::EasyHandle handle(curl_easy_init());
  if (!handle) {
    result.error = requestError("Get", url, "out of memory", secrets);
    result.failure = ProbeFailure::other;
    return result;
  }
  CURL* curl = handle.get();

  curl::HeaderList headers;
  bool namesAccept = false;
  for (const std::string& header : options.requestHeaders) {
    // Compares the first seven characters, colon included: "accept: text/html" matches, while
    // "Accept-Language: en" is cut to "Accept-" and does not.
    namesAccept =
        namesAccept || equalsIgnoringCase(std::string_view(header).substr(0, 7), "Accept:");
    // Appending may return a new list head, so the holder gives up the old pointer and takes the
    // result.
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  }
  // As the client: no "Accept: */*" of libcurl's own.
  if (!namesAccept) headers.reset(curl_slist_append(headers.release(), "Accept:"));

  curl::Transfer transfer{limits, curl};
  curl::OptionSetter setup(curl);
  curl::configureGet(setup, url, settings, limits, headers.get(), transfer);
  // Set after configureGet, because the last value given for an option is the one that counts.
  if (!options.followRedirects) setup.set(CURLOPT_FOLLOWLOCATION, 0L);
  if (options.certificateInfo) setup.set(CURLOPT_CERTINFO, 1L);
  if (auto refused = std::move(setup).failure()) {
    // The handle was declared before `headers` and `transfer` and so outlives them; the reset
    // makes it forget their addresses first.
    curl_easy_reset(curl);
    result.error = requestError("Get", url, *refused, secrets);
    result.failure = ProbeFailure::other;
    return result;
  }

  // The readings below are taken whether or not the transfer succeeded, so a failed probe still
  // reports its address and timings. They must precede the reset, which clears them.
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  // Without a status there was no answer, and the version stays empty.
  if (result.status != 0) result.httpVersion = httpVersionName(version);
  const char* primaryIp = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &primaryIp) == CURLE_OK && primaryIp) {
    result.primaryIp = primaryIp;
  }
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &result.primaryPort);
  long osErrno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  result.osErrno = static_cast<int>(osErrno);
  const char* effectiveUrl = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK && effectiveUrl) {
    result.effectiveUrl = maskSecrets(effectiveUrl);
  }
  result.nameLookupTime = timeInfo(curl, CURLINFO_NAMELOOKUP_TIME_T);
  result.connectTime = timeInfo(curl, CURLINFO_CONNECT_TIME_T);
  result.tlsTime = timeInfo(curl, CURLINFO_APPCONNECT_TIME_T);
  result.totalTime = timeInfo(curl, CURLINFO_TOTAL_TIME_T);
  result.headers = answerHeaders(curl);
  if (options.certificateInfo) result.certificates = certificateChain(curl);
  long verifyResult = 0;
  curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  // Pointers into `transfer` and `headers` must not outlive them.
  curl_easy_reset(curl);

  if (code != CURLE_OK) {
    result.error = requestError("Get", url, curl::failureCause(code, transfer), secrets);
    // A connect time above zero is the sign that TCP was established.
    result.failure = classify(code, transfer, result.connectTime.count() > 0);
    if (result.failure == ProbeFailure::certificate) {
      // libcurl checks the name itself and words its refusal so ("no alternative certificate
      // subject name matches", "subject name ... does not match"), whatever OpenSSL reported.
      const bool nameRefused =
          std::string_view(transfer.errorBuffer).find("subject name") != std::string_view::npos;
      // The order matters: an unreadable CA file says nothing about the server, so it comes first
      // as other. Next comes libcurl's own wording about the name, and only then OpenSSL's code,
      // where 18 gives untrusted.
      result.certificateProblem = code == CURLE_SSL_CACERT_BADFILE ? CertificateProblem::other
                                  : nameRefused                    ? CertificateProblem::wrongName
                                                : certificateProblem(verifyResult);
    }
    return result;
  }
  // The body is handed over only on success; after a failure it stays empty, though status and
  // headers may be filled.
  result.body = std::move(transfer.body);
  return result;
}

// Reports no reason for failing: a malformed URL, a refused option and a broken hand-shake all
// give an empty chain.
std::vector<CertificateInfo> inspectCertificates(const std::string& url,
                                                 const HttpSettings& settings,
                                                 const HttpLimits& limits) {
  if (curl::checkUrlSyntax(url)) return {};
  const curl::Global global;
  curl::EasyHandle handle(curl_easy_init());
  if (!handle) return {};
  CURL* curl = handle.get();
  curl::Transfer transfer{limits, curl};
  curl::OptionSetter setup(curl);
  curl::configureGet(setup, url, settings, limits, nullptr, transfer);
  // The hand-shake only: nothing is ever sent over a connection whose peer is not verified.
  // CONNECT_ONLY comes first and a refused option ends the inspection here, so verification
  // is never off on a handle that would send a request.
  setup.set(CURLOPT_CONNECT_ONLY, 1L);
  // With verification on, the hand-shake would fail for exactly the certificates this function is
  // meant to describe.
  setup.set(CURLOPT_SSL_VERIFYPEER, 0L);
  setup.set(CURLOPT_SSL_VERIFYHOST, 0L);
  setup.set(CURLOPT_CERTINFO, 1L);
  if (std::move(setup).failure()) {
    curl_easy_reset(curl);
    return {};
  }
  const bool shaken = curl_easy_perform(curl) == CURLE_OK;
  std::vector<CertificateInfo> chain =
      shaken ? certificateChain(curl) : std::vector<CertificateInfo>{};
  curl_easy_reset(curl);  // pointers into `transfer` must not outlive it
  return chain;
}

}  // namespace sdk
