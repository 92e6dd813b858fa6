/*
 * Sets up a libcurl GET and polices it through callbacks while it runs. Each callback gets the
 * same Transfer, where it keeps sizes and times; one that stops the request notes the cause there
 * before returning an error to libcurl. Once the request has failed, the functions that word and
 * classify the failure prefer that note to libcurl's own code. The Transfer must therefore stay in
 * place until the request is over.
 */
#include "sdk/curl_transfer.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace sdk {

// Not text::equalsIgnoringCase: the sdk depends on nothing of src/text, so that it lifts out
// alone.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Ranges of different length are unequal at once. Only A to Z are folded, whatever the locale;
  // bytes above 127 must match exactly.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return lower(x) == lower(y);
  });
}

namespace curl {
namespace {

constexpr const char* kUserAgent = "plinqo-demo/1.0";
// libcurl counts the redirects it follows: nine are allowed, the tenth fails the request.
constexpr long kMaxRedirectsFollowed = 9;

// What the reply says its body will take, within the cap; 0 when it does not say.
std::size_t announcedLength(const Transfer& transfer) {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
          CURLE_OK ||
      announced <= 0) {
    return 0;
  }
  // Only a hint: for a gzip reply the announced length is that of the compressed bytes. The cap
  // keeps a huge announcement from reserving more than the body may ever hold.
  return std::min(static_cast<std::size_t>(announced), transfer.limits.maxBodyBytes);
}

extern "C" size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Written as a subtraction because received never exceeds the maximum, while adding length to it
  // could overflow. With a maximum of 100 and 90 received, 10 more bytes pass and 11 are refused.
  if (length > transfer.limits.maxBodyBytes - transfer.received) {
    transfer.abortCause =
        fmt::format("reply body larger than {} bytes", transfer.limits.maxBodyBytes);
    transfer.abortOutcome = CallOutcome::tooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  // Asked for at the first bytes only, so it has to come before received is raised.
  const std::size_t announced = transfer.received == 0 ? announcedLength(transfer) : 0;
  transfer.received += length;
  try {
    if (transfer.sink != nullptr) {
      (*transfer.sink)(std::string_view(data, length), announced);
      return length;
    }
    // Sized once from the announced length, so a large reply is not copied at every regrowth.
    if (announced > 0) transfer.body.reserve(announced);
    transfer.body.append(data, length);
  } catch (const std::bad_alloc&) {
    transfer.abortCause = "out of memory";
    return CURL_WRITEFUNC_ERROR;
  } catch (const std::exception& failure) {
    transfer.abortCause = failure.what();  // nothing may unwind through libcurl
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Called when a new connection starts its TLS hand-shake (the TCP connection, or the proxy
// tunnel, is up by then).
extern "C" CURLcode onTlsStart(CURL*, void*, void* user) {
  // Used for its timing alone; the SSL context is left as it is. A reused connection has no
  // hand-shake and does not come here.
  static_cast<Transfer*>(user)->tlsStarted = Clock::now();
  return CURLE_OK;
}

// libcurl calls this often while data flows and a few times a second while it waits.
extern "C" int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  // Set once and then kept, so later redirects do not restart the reply limit.
  if (!transfer.requestSent) {
    curl_off_t pretransferMicros = 0;
    long requestBytes = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransferMicros);
    curl_easy_getinfo(transfer.handle, CURLINFO_REQUEST_SIZE, &requestBytes);
    if (pretransferMicros > 0 || requestBytes > 0) {
      // libcurl measures this time from the start of the request: 80000 microseconds put the
      // sending 80 ms after started. If bytes went out while it still reads 0, the limit counts
      // from started.
      transfer.requestSent = transfer.started + std::chrono::microseconds(pretransferMicros);
    }
  }
  if (transfer.requestSent) {
    if (now - *transfer.requestSent >= transfer.limits.reply) {
      transfer.abortCause =
          fmt::format("no complete reply within {}", describeLimit(transfer.limits.reply));
      transfer.abortOutcome = CallOutcome::timeout;
      // Any value but 0 makes libcurl abort with a general "aborted by callback" code, which is
      // why cause and outcome are noted first.
      return 1;
    }
  } else if (transfer.tlsStarted && now - *transfer.tlsStarted >= transfer.limits.tlsHandshake) {
    // Reached only while no request has gone out, so a finished hand-shake followed by a slow
    // reply is not blamed on TLS.
    transfer.abortCause = "TLS handshake timeout";
    transfer.abortOutcome = CallOutcome::timeout;
    return 1;
  }
  return 0;
}

std::uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  // Matches no refused port, since onOpenSocket skips the check when that port is 0.
  return 0;
}

bool isLoopbackOrAny(std::uint32_t ipv4) {
  return (ipv4 >> 24) == 127 || ipv4 == 0;
}

// One of this machine's own addresses: loopback, the unspecified address (which reaches this
// machine too), or an address a socket can be bound to.
bool isOwnAddress(const sockaddr_storage& address, socklen_t length) {
  if (address.ss_family == AF_INET) {
    if (isLoopbackOrAny(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr))) {
      return true;
    }
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
      std::uint32_t ipv4 = 0;
      std::memcpy(&ipv4, ip.s6_addr + 12, sizeof ipv4);
      if (isLoopbackOrAny(ntohl(ipv4))) return true;
    }
  } else {
    return false;
  }
  // Port 0 lets the system pick a free port, so the bind tests the address and does not fail over
  // a port that is taken or privileged.
  sockaddr_storage anyPort = address;
  if (anyPort.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(anyPort).sin_port = 0;
  } else {
    reinterpret_cast<sockaddr_in6&>(anyPort).sin6_port = 0;
  }
  // A datagram socket, as binding one sends nothing and leaves no listener behind.
  const int probe = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&anyPort), length) == 0;
  ::close(probe);
  return bound;
}

std::string numericHost(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST keeps this from asking a name server.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr,
                  0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
}

// Opens each connection's socket in place of libcurl, and refuses one to the site itself.
extern "C" curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  // A refusedPort of 0 turns the check off.
  if (transfer.refusedPort != 0 && address->addrlen <= sizeof(sockaddr_storage)) {
    sockaddr_storage peer{};
    // The addr field is declared as a plain sockaddr, too short for IPv6, so the full addrlen
    // bytes are copied into storage that fits either family.
    std::memcpy(&peer, &address->addr, address->addrlen);
    const auto length = static_cast<socklen_t>(address->addrlen);
    // The port is compared first, which spares most connections the probing socket. Checking here,
    // after name resolution, also covers host names and redirects that lead back to the site.
    if (portOf(peer) == transfer.refusedPort && isOwnAddress(peer, length)) {
      transfer.abortCause =
          fmt::format("not connecting to {} port {}: that is this site's own address",
                      numericHost(peer, length), transfer.refusedPort);
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the descriptor out of programs this process may execute.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

std::string describeLimit(std::chrono::milliseconds limit) {
  return fmt::format("{} ms", limit.count());
}

Err checkUrlSyntax(const std::string& url) {
  UrlHandle parsed(curl_url());
  if (!parsed) return requestError("Get", url, "out of memory", Secrets{});
  // The flag lets schemes unknown to libcurl through, as only the syntax is judged here;
  // configureGet restricts the request to http and https.
  const CURLUcode parseCode =
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parseCode != CURLUE_OK)
    return requestError("parse", url, curl_url_strerror(parseCode), Secrets{});
  return std::nullopt;
}

void OptionSetter::noteResult(CURLoption option, CURLcode code) {
  // A success leaves an earlier failure in place.
  if (code == CURLE_OK) return;
  const curl_easyoption* known = curl_easy_option_by_id(option);
  failure_ = fmt::format("setting option {}: {}", known != nullptr ? known->name : "unknown",
                         curl_easy_strerror(code));
}

void configureGet(OptionSetter& options, const std::string& url, const HttpSettings& settings,
                  const HttpLimits& limits, curl_slist* headers, Transfer& transfer) {
  // May be local because libcurl copies string options. It does not copy the header list, the
  // error buffer or the Transfer, which must outlive the request.
  const std::string proxy(proxyFor(url, settings));
  options.set(CURLOPT_URL, url.c_str());
  options.set(CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which would not suit a process with several
  // threads.
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_ERRORBUFFER, transfer.errorBuffer);
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_FOLLOWLOCATION, 1L);
  options.set(CURLOPT_MAXREDIRS, kMaxRedirectsFollowed);
  // Harmless where libcurl lacks HTTP/2: the request goes out as HTTP/1.1.
  options.setUnchecked(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  options.set(CURLOPT_MAXAGE_CONN, static_cast<long>(limits.idleConnection.count()));
  // libcurl unpacks the reply itself, so onBodyBytes counts, and limits, the unpacked bytes.
  options.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  options.set(CURLOPT_USERAGENT, kUserAgent);
  options.set(CURLOPT_HTTPHEADER, headers);
  // Set even when empty, so that libcurl does not consult the environment on its own.
  options.set(CURLOPT_PROXY, proxy.c_str());
  options.set(CURLOPT_NOPROXY, settings.noProxy.c_str());
  if (!settings.caFile.empty()) options.set(CURLOPT_CAINFO, settings.caFile.c_str());
  if (!settings.caDir.empty()) options.set(CURLOPT_CAPATH, settings.caDir.c_str());
  options.set(CURLOPT_WRITEFUNCTION, onBodyBytes);
  options.set(CURLOPT_WRITEDATA, &transfer);
  options.set(CURLOPT_SSL_CTX_FUNCTION, onTlsStart);
  options.set(CURLOPT_SSL_CTX_DATA, &transfer);
  options.set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  options.set(CURLOPT_OPENSOCKETDATA, &transfer);
  // Progress reports are off by default; without this onProgress would not run and neither the
  // reply nor the hand-shake limit would apply.
  options.set(CURLOPT_NOPROGRESS, 0L);
  options.set(CURLOPT_XFERINFOFUNCTION, onProgress);
  options.set(CURLOPT_XFERINFODATA, &transfer);
}

std::string failureCause(CURLcode code, const Transfer& transfer) {
  // From the most specific to the most general: a callback's own reason, the redirect limit,
  // libcurl's detailed message, then the fixed text for the code.
  if (!transfer.abortCause.empty()) return transfer.abortCause;
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    // Nine redirects are followed and the tenth fails the request, hence 9 + 1 = 10 in the
    // message.
    return fmt::format("stopped after {} redirects", kMaxRedirectsFollowed + 1);
  }
  if (transfer.errorBuffer[0] != '\0') return transfer.errorBuffer;
  return curl_easy_strerror(code);
}

CallOutcome failureOutcome(CURLcode code, const Transfer& transfer) {
  // The same test as in failureCause, so that text and outcome describe the same event.
  if (!transfer.abortCause.empty()) return transfer.abortOutcome;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return CallOutcome::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return CallOutcome::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return CallOutcome::tls;
    case CURLE_FILESIZE_EXCEEDED:
      return CallOutcome::tooLarge;
    // The connection was made but broke off before a complete exchange.
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return CallOutcome::closed;
    // Too many redirects end up here, among others.
    default:
      return CallOutcome::other;
  }
}

}  // namespace curl
}  // namespace sdk
