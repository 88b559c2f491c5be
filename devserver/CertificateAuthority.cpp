/*
 * Creates, on the first start, a CA key with a self-signed CA certificate and a localhost server
 * key with a certificate that CA signed, all as PEM files in one folder. Later starts reuse them
 * once all four files exist. NewKey and NewCertificate build the objects in memory, AddExtension
 * fills in the X.509 v3 extensions, and the write helpers store keys as 0600 and certificates as
 * 0644. Every failure throws std::runtime_error through Fail.
 */
#include "CertificateAuthority.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace devserver {

namespace {

// Deleters that let std::unique_ptr free OpenSSL objects and close FILE handles.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct FileClose {
  void operator()(std::FILE* p) const { std::fclose(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("certificate authority: " + what);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

PkeyPtr NewKey() {
  // P-256 keys are generated in milliseconds; the bulk cipher does not depend on them.
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation failed");
  return key;
}

// Parses `value` in OpenSSL's config syntax; issuer and subject are set in the context because
// "hash" and "keyid:always" are computed from their keys. The built extension is freed whether or
// not it was added.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) Fail("bad extension");
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!added) Fail("cannot add extension");
}

// A certificate for `subjectKey` named `commonName`, signed by `issuerKey`;
// `issuer` null makes it self-signed.
X509Ptr NewCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer,
                       EVP_PKEY* issuerKey, bool isCa) {
  X509Ptr cert(X509_new());
  if (!cert) Fail("X509_new failed");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("RAND_bytes failed");
  // Clearing the top bit keeps the 128-bit serial a positive DER integer.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) Fail("serial");
  BN_free(bn);
  // Valid from one hour back, which tolerates a client clock slightly behind, to 315,360,000
  // seconds (ten 365-day years) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 10);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qova-devserver"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // For a self-signed certificate the issuer name is its own subject.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (isCa) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Takes the signer's subject key identifier, so the CA certificate must already carry one.
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // issuerKey is the subject's own key for the CA and the CA key for the server certificate.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) Fail("signing failed");
  return cert;
}

// Opens `path` for writing with `mode`, replacing what was there.
FilePtr OpenForWrite(const std::string& path, mode_t mode) {
  // The mode passed to open applies only to a new file; fchmod also sets it on one that already
  // existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Fail("cannot write " + path);
  ::fchmod(fd, mode);
  // Once fdopen succeeds the FILE owns the descriptor; when it fails the descriptor is closed by
  // hand.
  FilePtr file(::fdopen(fd, "w"));
  if (!file) {
    ::close(fd);
    Fail("cannot write " + path);
  }
  return file;
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FilePtr file = OpenForWrite(path, 0600);
  if (PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Fail("cannot write " + path);
}

// Writes the certificates in the order given; server.pem gets the server certificate followed by
// the CA certificate, forming a chain.
void WriteCertificates(const std::string& path, std::initializer_list<X509*> certs) {
  FilePtr file = OpenForWrite(path, 0644);
  for (X509* cert : certs)
    if (PEM_write_X509(file.get(), cert) != 1) Fail("cannot write " + path);
}

}  // namespace

// Returns the paths at once when all four files exist; if any is missing, it makes a new CA and
// server certificate and overwrites every file.
ServerCertificate EnsureServerCertificate(const std::string& dir) {
  ServerCertificate result;
  result.caFile = dir + "/ca.pem";
  result.certificateFile = dir + "/server.pem";
  result.keyFile = dir + "/server-key.pem";
  const std::string caKeyFile = dir + "/ca-key.pem";
  if (Exists(result.caFile) && Exists(caKeyFile) && Exists(result.certificateFile) &&
      Exists(result.keyFile))
    return result;

  PkeyPtr caKey = NewKey();
  X509Ptr caCert =
      NewCertificate(caKey.get(), "qova-devserver throwaway CA", nullptr, caKey.get(), true);
  PkeyPtr serverKey = NewKey();
  X509Ptr serverCert =
      NewCertificate(serverKey.get(), "localhost", caCert.get(), caKey.get(), false);

  // Keys first and the CA certificate last, so a start interrupted half-way
  // leaves a set that the check above regenerates.
  WriteKey(caKeyFile, caKey.get());
  WriteKey(result.keyFile, serverKey.get());
  WriteCertificates(result.certificateFile, {serverCert.get(), caCert.get()});
  // ca.pem comes last, so its presence means the other three were written first.
  WriteCertificates(result.caFile, {caCert.get()});
  return result;
}

}  // namespace devserver
