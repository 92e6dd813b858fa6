// A throw-away TLS identity for loopback tests: a self-signed certificate for 127.0.0.1 and
// "localhost", valid for a day, that is its own certificate authority. Give certificatePem to a
// FakeService::Tls and put it in a trust store file (TemporaryFile) for the client.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;

  static TestCertificate generate();
};

// A file with the given contents, removed again when the object goes.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string_view contents);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
