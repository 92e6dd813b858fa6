/*
 * Makes P-256 keys and X.509 certificates in memory with OpenSSL, signs them with one self-signed
 * authority and hands them out as PEM text and as files. The constructor builds the authority once
 * and keeps it as PEM; issuing parses that PEM again, makes a new key and certificate, and signs
 * with the authority's key. Both paths share the same order: fill in the certificate, add the
 * extensions, sign last. A failed OpenSSL step throws, and the owning pointers free what was made
 * so far.
 */
#include "support/test_authority.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <stdexcept>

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
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what + " failed");
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// `write` gets a memory BIO and must return 1 on success, as the PEM_write_bio functions do.
template <class Write>
std::string toPem(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM_write");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// The null cipher and passphrase leave the key unencrypted, so it can be read back without a
// prompt.
std::string keyPem(EVP_PKEY* key) {
  return toPem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The BIO reads straight from the bytes of `pem` without copying them, so `pem` must outlive it.
std::unique_ptr<BIO, BioFree> reading(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  check(bio != nullptr, "BIO_new_mem_buf");
  return bio;
}

// The context tells OpenSSL whose keys to use: "hash" is computed from the certificate's public
// key, "keyid" is taken from the issuer's subject key identifier. Both must be in place before the
// call.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  check(extension != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext adds a copy at the end (-1), so `extension` still frees its own.
  check(X509_add_ext(certificate, extension.get(), -1) == 1, "X509_add_ext");
}

// A certificate with a random serial, for `key`, named `commonName`, valid from..until; its
// issuer name and extensions are the caller's.
Certificate newCertificate(EVP_PKEY* key, const char* commonName, TestAuthority::TimePoint from,
                           TestAuthority::TimePoint until) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  check(X509_set_version(cert, 2) == 1, "X509_set_version");
  // A fresh serial each time, so no cached session or certificate is mistaken for this one.
  std::array<unsigned char, 16> random{};
  check(RAND_bytes(random.data(), static_cast<int>(random.size())) == 1, "RAND_bytes");
  // Clearing the top bit keeps the serial positive within 16 bytes of DER: a first byte of 0xff
  // becomes 0x7f.
  random[0] &= 0x7f;
  std::unique_ptr<BIGNUM, BignumFree> serial(
      BN_bin2bn(random.data(), static_cast<int>(random.size()), nullptr));
  // The number is written into the certificate's own serial field; a null result means failure.
  check(serial != nullptr && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)),
        "serial");
  check(ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(from)),
        "notBefore");
  check(ASN1_TIME_set(X509_getm_notAfter(cert), std::chrono::system_clock::to_time_t(until)),
        "notAfter");
  // The certificate takes its own reference to the key, so the caller's handle may go first.
  check(X509_set_pubkey(cert, key) == 1, "X509_set_pubkey");
  check(X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) == 1,
        "X509_NAME_add_entry_by_txt");
  return certificate;
}

}  // namespace

TestAuthority::TestAuthority() {
  using std::chrono::hours;
  const auto now = std::chrono::system_clock::now();
  const Key key = newKey();
  // Ninety days either way leaves room for issued certificates that have already expired or are
  // not yet valid, within the authority's own dates.
  const Certificate certificate =
      newCertificate(key.get(), "plinqo test CA", now - hours(24 * 90), now + hours(24 * 90));
  X509* cert = certificate.get();
  // Issuer and subject are the same name, which together with signing by its own key makes this a
  // root.
  check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "X509_set_issuer_name");
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  // The signature covers the names, dates and extensions, so nothing may change after it.
  // X509_sign returns the signature's length, hence the test for more than 0.
  check(X509_sign(cert, key.get(), EVP_sha256()) > 0, "X509_sign");
  keyPem_ = keyPem(key.get());
  certificatePem_ = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
  certificateFile_ = directory_.write("ca.pem", certificatePem_);
}

IssuedCertificate TestAuthority::issue(std::string_view names) const {
  using std::chrono::hours;
  const auto now = std::chrono::system_clock::now();
  return issue(names, now - hours(1), now + hours(24));
}

IssuedCertificate TestAuthority::issue(std::string_view names, TimePoint from,
                                       TimePoint until) const {
  // The temporary BIO lives until the end of the full expression, long enough for the read.
  const Key authorityKey(
      PEM_read_bio_PrivateKey(reading(keyPem_).get(), nullptr, nullptr, nullptr));
  const Certificate authority(
      PEM_read_bio_X509(reading(certificatePem_).get(), nullptr, nullptr, nullptr));
  check(authorityKey != nullptr && authority != nullptr, "reading the authority");

  const Key key = newKey();
  const Certificate certificate = newCertificate(key.get(), "plinqo test service", from, until);
  X509* cert = certificate.get();
  // A client finds the issuer by name, so this must equal the authority's subject exactly.
  check(X509_set_issuer_name(cert, X509_get_subject_name(authority.get())) == 1,
        "X509_set_issuer_name");
  addExtension(cert, authority.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(cert, authority.get(), NID_ext_key_usage, "serverAuth");
  // `names` is in OpenSSL's own syntax, a comma-separated list of type:value; a malformed one
  // makes this throw. The copy supplies the terminating null that a string_view may lack.
  addExtension(cert, authority.get(), NID_subject_alt_name, std::string(names));
  addExtension(cert, authority.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert, authorityKey.get(), EVP_sha256()) > 0, "X509_sign");

  IssuedCertificate issued;
  issued.certificatePem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
  issued.privateKeyPem = keyPem(key.get());
  // Named after the certificate: every issue has files of its own.
  const std::string stem =
      "server-" + std::to_string(std::hash<std::string>{}(issued.certificatePem));
  // The random serial makes each certificate's text differ, and with it the hash in the stem. Both
  // files lie in the authority's directory, so the authority must outlive their use.
  issued.certificateFile = directory_.write(stem + ".pem", issued.certificatePem);
  issued.keyFile = directory_.write(stem + ".key", issued.privateKeyPem);
  return issued;
}

}  // namespace test_support
