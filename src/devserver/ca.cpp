/*
 * Acts as a small certificate authority on top of OpenSSL. LoadOrCreate reads or makes the CA pair
 * in a folder, then does the same for a localhost server pair signed by it; the resulting DevCA
 * signs device requests and later checks the certificates it issued. CA, server and device
 * certificates are all built by MakeCert and differ in signer, lifetime and extensions. The CA
 * pair has to be in place first, because the other steps sign with it or check against it.
 */
#include "devserver/ca.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/file_io.h"

namespace tw::devserver {

namespace {

using auth::BioPtr;
using auth::BignumPtr;
using auth::EvpPkeyPtr;
using auth::OpenSslError;
using auth::X509Ptr;
using auth::X509ReqPtr;

constexpr int64_t kDay = 24 * 3600;
constexpr int64_t kCaDays = 3650;
constexpr int64_t kServerDays = 365;
// A stored server certificate with 30 days or less left is replaced by the next LoadOrCreate, so
// one made for 365 days is reused for about 335.
constexpr int64_t kRenewBeforeDays = 30;

Result<EvpPkeyPtr> NewP256Key() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(OpenSslError("generate P-256 key"));
  return key;
}

// No cipher is given, so the PEM text is unencrypted; LoadOrCreate writes it to files of mode
// 0600.
std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text must be copied before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<X509Ptr> ParseCertPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail(OpenSslError("parse certificate"));
  return cert;
}

Result<EvpPkeyPtr> ParseKeyPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(OpenSslError("parse private key"));
  return key;
}

// A positive random serial of 16 bytes.
Result<std::string> SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("no random bytes for a serial");
  // Clearing the top bit keeps the number positive in DER, and a non-zero first byte keeps it at a
  // full 16 bytes. A first byte of 0xff becomes 0x7f; 0x80 becomes 0 and then 1.
  bytes[0] &= 0x7f;
  if (bytes[0] == 0) bytes[0] = 1;
  BignumPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) {
    return Fail(OpenSslError("set serial"));
  }
  // SerialHex uses the same conversion, so a serial noted at issue can be matched as text against
  // a certificate presented later.
  char* hex = BN_bn2hex(bn.get());
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

// The context carries issuer and subject because values such as "hash" and "keyid:always" are
// worked out from those certificates, not from the text alone.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for pub with subject cn, issued by issuer (itself when
// issuer is null), valid from an hour ago for days days.
Result<X509Ptr> MakeCert(EVP_PKEY* pub, const std::string& cn, X509* issuer, EVP_PKEY* signer,
                         int64_t days, const std::vector<std::pair<int, std::string>>& exts,
                         std::string* serialHex) {
  X509Ptr cert(X509_new());
  if (!cert) return Fail(OpenSslError("new certificate"));
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  auto serial = SetRandomSerial(cert.get());
  if (!serial) return Fail(serial.error());
  if (serialHex) *serialHex = *serial;
  // The early start lets a peer whose clock is up to an hour behind accept a new certificate. The
  // end is counted from now, so 365 days means 31,536,000 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days * kDay));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // For a self-signed certificate iss is cert itself, so the subject name has to be filled in
  // before it is copied as the issuer name.
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  // The public key must be set before the extensions, since the subject key identifier is a hash
  // of it.
  if (X509_set_pubkey(cert.get(), pub) != 1) return Fail(OpenSslError("set public key"));
  for (const auto& [nid, value] : exts) {
    if (!AddExt(cert.get(), iss, nid, value.c_str())) return Fail(OpenSslError("add extension"));
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return Fail(OpenSslError("sign certificate"));
  return cert;
}

bool ExpiresWithin(X509* cert, int64_t seconds) {
  time_t limit = time(nullptr) + static_cast<time_t>(seconds);
  // X509_cmp_time gives -1 for a time at or before the limit and 0 when it cannot read the time,
  // so an unreadable expiry also leads to renewal.
  return X509_cmp_time(X509_get0_notAfter(cert), &limit) <= 0;
}

}  // namespace

std::string DevCA::SerialHex(X509* cert) {
  BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return "";
  char* hex = BN_bn2hex(bn.get());
  if (!hex) return "";
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

// Gives the first common name as UTF-8, whatever string type the certificate uses; empty when
// there is none or it cannot be converted.
std::string DevCA::CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Result<DevCA> DevCA::LoadOrCreate(const std::string& dir) {
  if (Error e = MakeDirs(dir, 0700)) return Fail(e);
  DevCA ca;
  const std::string keyPath = JoinPath(dir, "ca.key"), certPath = JoinPath(dir, "ca.crt");
  // The pair is loaded only when both files exist. If either is missing, a new pair is made and
  // overwrites the one left.
  if (PathExists(keyPath) && PathExists(certPath)) {
    auto keyPem = ReadWholeFile(keyPath, 1 << 20);
    auto certPem = ReadWholeFile(certPath, 1 << 20);
    if (!keyPem) return Fail(keyPem.error());
    if (!certPem) return Fail(certPem.error());
    auto key = ParseKeyPem(*keyPem);
    if (!key) return Fail(Error::Wrap(keyPath, key.error()));
    auto cert = ParseCertPem(*certPem);
    if (!cert) return Fail(Error::Wrap(certPath, cert.error()));
    // With a key that does not belong to ca.crt, newly signed certificates would fail verification
    // against it, so a mismatch stops here and leaves both files alone.
    if (X509_check_private_key(cert->get(), key->get()) != 1) {
      return Fail(certPath + ": does not match " + keyPath);
    }
    ca.caKey_ = std::move(*key);
    ca.caCert_ = std::move(*cert);
  } else {
    auto key = NewP256Key();
    if (!key) return Fail(key.error());
    // pathlen:0 allows this CA to sign end certificates but no further CAs. Its subject key
    // identifier is what the issued certificates' "keyid:always" refers to.
    auto cert = MakeCert(key->get(), "Tarnwick Connect Development CA", nullptr, key->get(), kCaDays,
                         {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"}},
                         nullptr);
    if (!cert) return Fail(cert.error());
    if (Error e = WriteFileAtomic(keyPath, KeyPem(key->get()), 0600)) return Fail(e);
    if (Error e = WriteFileAtomic(certPath, CertToPem(cert->get()), 0644)) return Fail(e);
    ca.caKey_ = std::move(*key);
    ca.caCert_ = std::move(*cert);
  }
  ca.caPem_ = CertToPem(ca.caCert_.get());

  const std::string skeyPath = JoinPath(dir, "server.key"), scertPath = JoinPath(dir, "server.crt");
  bool fresh = false;
  // Trouble with the stored server pair is no error, unlike with the CA's: fresh stays false and
  // the CA signs a new one.
  if (PathExists(skeyPath) && PathExists(scertPath)) {
    auto keyPem = ReadWholeFile(skeyPath, 1 << 20);
    auto certPem = ReadWholeFile(scertPath, 1 << 20);
    if (keyPem && certPem) {
      auto key = ParseKeyPem(*keyPem);
      auto cert = ParseCertPem(*certPem);
      // The signature check against the current CA key means that a newly made CA also replaces
      // the server certificate.
      if (key && cert && X509_check_private_key(cert->get(), key->get()) == 1 &&
          X509_verify(cert->get(), ca.caKey_.get()) == 1 &&
          !ExpiresWithin(cert->get(), kRenewBeforeDays * kDay)) {
        ca.serverKeyPem_ = *keyPem;
        ca.serverCertPem_ = *certPem;
        fresh = true;
      }
    }
  }
  if (!fresh) {
    auto key = NewP256Key();
    if (!key) return Fail(key.error());
    auto cert = MakeCert(key->get(), "localhost", ca.caCert_.get(), ca.caKey_.get(), kServerDays,
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                          {NID_subject_key_identifier, "hash"},
                          {NID_authority_key_identifier, "keyid:always"}},
                         nullptr);
    if (!cert) return Fail(cert.error());
    ca.serverKeyPem_ = KeyPem(key->get());
    ca.serverCertPem_ = CertToPem(cert->get());
    if (Error e = WriteFileAtomic(skeyPath, ca.serverKeyPem_, 0600)) return Fail(e);
    if (Error e = WriteFileAtomic(scertPath, ca.serverCertPem_, 0644)) return Fail(e);
  }
  return ca;
}

// Takes only the public key and the checked common name from the request; extensions it asks for
// are ignored, and usage and lifetime are set here.
Result<IssuedCert> DevCA::SignDeviceRequest(std::string_view csrPem, std::string_view email,
                                            int days) const {
  BioPtr bio(BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size())));
  X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!req) return Fail("certification request does not parse");
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (!pub) return Fail("certification request has no public key");
  // The request is signed with its own key, which proves that the sender holds the private half.
  if (X509_REQ_verify(req.get(), pub) != 1) {
    ERR_clear_error();
    return Fail("certification request signature does not verify");
  }
  char group[64] = {0};
  size_t glen = 0;
  // The key type is tested first because the group parameter belongs to EC keys; OpenSSL names
  // P-256 "prime256v1".
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen) != 1 ||
      std::string_view(group) != "prime256v1") {
    ERR_clear_error();
    return Fail("certification request key is not P-256");
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  std::string cn;
  if (idx >= 0) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx)));
    if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  // Exactly one common name is accepted: the second search starts after idx and must find nothing.
  // The match is byte for byte, so a different letter case is refused.
  if (idx < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, idx) >= 0 || cn != email) {
    return Fail("certification request common name is not the account's e-mail address");
  }
  IssuedCert out;
  auto cert = MakeCert(pub, cn, caCert_.get(), caKey_.get(), days,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "clientAuth"},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}},
                       &out.serialHex);
  if (!cert) return Fail(cert.error());
  out.certPem = CertToPem(cert->get());
  return out;
}

// Checks issuer name, CA signature, validity at now and client usage. Whether the enrollment has
// since been replaced is not decided here; Api::Services asks the registry for that.
bool DevCA::VerifyClient(X509* cert, std::chrono::system_clock::time_point now) const {
  if (!cert) return false;
  if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(caCert_.get())) != 0) return false;
  EVP_PKEY* caPub = X509_get0_pubkey(caCert_.get());
  if (X509_verify(cert, caPub) != 1) {
    ERR_clear_error();
    return false;
  }
  time_t t = std::chrono::system_clock::to_time_t(now);
  if (X509_cmp_time(X509_get0_notBefore(cert), &t) > 0) return false;
  if (X509_cmp_time(X509_get0_notAfter(cert), &t) < 0) return false;
  // A device certificate, not the server's.
  uint32_t xku = X509_get_extended_key_usage(cert);
  return (xku & XKU_SSL_CLIENT) != 0;
}

}  // namespace tw::devserver
