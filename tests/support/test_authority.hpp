// A throw-away certificate authority for TLS tests: it issues server certificates for given
// names and validity dates, as an operator's CA would, with the OpenSSL API (no processes).
// Trust its certificate (certificateFile) and give an issued certificate to the server:
// FakeService::Tls takes the PEM texts, the emulator the files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/temporary_files.hpp"

namespace test_support {

inline constexpr std::string_view kLoopbackNames = "IP:127.0.0.1,DNS:localhost";

struct IssuedCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
  std::string certificateFile;  // the same, in files of the authority's directory
  std::string keyFile;
};

class TestAuthority {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& certificatePem() const { return certificatePem_; }
  // The authority's certificate as a trust store (SSL_CERT_FILE, a client's CA file).
  const std::string& certificateFile() const { return certificateFile_; }

  // A certificate with a key of its own for `names` (subjectAltName, e.g. "IP:127.0.0.1" or
  // "DNS:other.example"), valid from `from` until `until`: by default for a day from an hour ago.
  IssuedCertificate issue(std::string_view names = kLoopbackNames) const;
  IssuedCertificate issue(std::string_view names, TimePoint from, TimePoint until) const;

 private:
  TemporaryDirectory directory_;
  std::string keyPem_;
  std::string certificatePem_;
  std::string certificateFile_;
};

}  // namespace test_support
