/*
 * Generates a self-signed P-256 certificate with its key as PEM text, and writes given contents to
 * a uniquely named temporary file that is deleted with its owner. The certificate is filled in,
 * given its extensions and signed last, all in memory; nothing reaches the disk unless a caller
 * passes the text to a file object. Failed OpenSSL and file steps go through one check that throws
 * with the step's name.
 */
#include "support/test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace test_support {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// The certificate stands as both issuer and subject in the context, since it signs itself. Its
// public key must already be set when "hash" is asked for.
void addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  check(extension != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(certificate, extension.get(), -1) == 1, "X509_add_ext");
}

template <class Write>
std::string toPem(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM_write");
  char* data = nullptr;
  // The pointer set here belongs to the BIO, so the string copies the bytes before the BIO goes.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestCertificate TestCertificate::generate() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");

  std::unique_ptr<X509, CertificateFree> certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  // Version numbers count from zero, so 2 is version 3, which extensions require.
  check(X509_set_version(cert, 2) == 1, "X509_set_version");
  // A fresh serial each run, so no cached session or certificate is ever mistaken for this one.
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr))) == 1,
        "ASN1_INTEGER_set");
  // Offsets are in seconds from now. Starting an hour back tolerates a small clock difference
  // between the two sides.
  check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert, key.get()) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("plinqo test service"),
                                   -1, -1, 0) == 1,
        "X509_NAME_add_entry_by_txt");
  // Subject and issuer are one name, so a client that trusts this certificate needs no other to
  // complete the chain.
  check(X509_set_issuer_name(cert, name) == 1, "X509_set_issuer_name");
  addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // Clients match the address or host they connect to against these names rather than the CN.
  addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExtension(cert, NID_subject_key_identifier, "hash");
  // Signing comes after every other change, as a later one would make the signature invalid.
  check(X509_sign(cert, key.get(), EVP_sha256()) > 0, "X509_sign");

  TestCertificate result;
  result.certificatePem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
  result.privateKeyPem = toPem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return result;
}

TemporaryFile::TemporaryFile(std::string_view contents) {
  // mkstemp replaces the six X characters in place and creates the file, so it needs a writable,
  // null-terminated buffer instead of the string itself.
  std::string pattern = (std::filesystem::temp_directory_path() / "plinqo-test-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  check(fd >= 0, "mkstemp");
  ::close(fd);
  path_ = name.data();
  // The file exists by now and is reopened by name. Binary mode writes the contents byte for byte,
  // embedded nulls and line ends included.
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  check(static_cast<bool>(out), "writing the temporary file");
}

TemporaryFile::~TemporaryFile() {
  // The error_code overload reports failure without throwing, so a file that is already gone does
  // no harm in the destructor.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace test_support
