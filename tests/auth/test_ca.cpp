/*
 * Makes keys and X.509 certificates in memory with OpenSSL, so tests need no certificate files.
 * Roots, intermediates, server certificates and those made from requests all pass through one
 * builder, which fills in the fields, adds the extensions and signs last. A root signs itself; the
 * rest take their issuer name and signing key from the CA object that issues them. Failed steps
 * that are checked throw, whereas a request that does not parse or verify gives a null or empty
 * result.
 */
#include "test_ca.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>

namespace tw::auth::testing {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(OpenSslError(what));
}

// The memory BIO owns the bytes and does not end them with a NUL, so they are copied by length
// while the BIO is still alive.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names the
// subject and issuer certificates because "hash" and "keyid" are worked out from them. Adding the
// extension copies it, so the local one is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuerCert means self-signed, and the certificate then serves as its own issuer for the
// extensions. The public key must be set before the extensions, since the subject key identifier
// is a hash of it.
X509Ptr Build(EVP_PKEY* pub, X509_NAME* subject, X509* issuerCert, X509_NAME* issuerName,
              EVP_PKEY* signer, const CertParams& params) {
  X509Ptr cert(X509_new());
  // X.509 versions count from zero, so 2 means version 3, which extensions require.
  Check(X509_set_version(cert.get(), 2), "version");
  BIGNUM* bn = nullptr;
  // BN_hex2bn returns the number of digits it read, so 0 means failure. The text is hexadecimal:
  // "1000" gives serial 4096.
  Check(BN_hex2bn(&bn, params.serialHex.c_str()) > 0, "serial");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  X509_set_serialNumber(cert.get(), serial);
  ASN1_INTEGER_free(serial);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Zero selects the default, so the epoch itself cannot be asked for. With now = 1000000 the
  // default start is 996400, one hour earlier, which leaves room for small clock differences.
  int64_t nb = params.notBefore ? params.notBefore : now - 3600;
  int64_t na = params.notAfter ? params.notAfter : now + 365 * 86400;
  Check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(nb)) != nullptr, "notBefore");
  Check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(na)) != nullptr, "notAfter");
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuerName);
  X509_set_pubkey(cert.get(), pub);
  X509* issuerForExt = issuerCert ? issuerCert : cert.get();
  if (params.isCA) {
    AddExt(cert.get(), issuerForExt, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), issuerForExt, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), issuerForExt, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), issuerForExt, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  }
  AddExt(cert.get(), issuerForExt, NID_subject_key_identifier, "hash");
  // Takes the key identifier from the issuer's certificate, which has one because it is added to
  // each certificate built here. A self-signed root goes without.
  if (issuerCert) AddExt(cert.get(), issuerForExt, NID_authority_key_identifier, "keyid");
  // Both flags give "serverAuth,clientAuth"; with neither, the extension is left out instead of
  // being added empty.
  std::string eku;
  if (params.serverAuth) eku = "serverAuth";
  if (params.clientAuth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
  if (!eku.empty()) AddExt(cert.get(), issuerForExt, NID_ext_key_usage, eku);
  std::string san;
  for (const auto& d : params.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : params.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExt(cert.get(), issuerForExt, NID_subject_alt_name, san);
  // Signing comes last because the signature covers everything set above. X509_sign returns the
  // signature's size, hence the test for more than 0 rather than for 1.
  Check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "sign");
  return cert;
}

X509NamePtr NameFor(const CertParams& params) {
  X509NamePtr name(X509_NAME_new());
  if (params.commonName) {
    X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Tarnwick Test"), -1, -1, 0);
    X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(params.commonName->c_str()),
                               -1, -1, 0);
  } else {
    X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("No Common Name"), -1, -1, 0);
  }
  // These are added even when commonName is absent, in which case they are the subject's only
  // common names.
  for (const auto& cn : params.extraCommonNames) {
    X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  return name;
}

}  // namespace

EvpPkeyPtr NewEcKey() {
  EvpPkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(k != nullptr, "ec keygen");
  return k;
}

EvpPkeyPtr NewRsaKey(int bits) {
  // The key size travels through a variadic argument that OpenSSL reads as size_t, so the cast is
  // required.
  EvpPkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  Check(k != nullptr, "rsa keygen");
  return k;
}

// PKCS#8 output is unencrypted, as no cipher is passed. The other two forms share one branch,
// where the key's own type decides between SEC 1 and PKCS#1, not the enumerator given.
std::string PrivateKeyPem(EVP_PKEY* key, KeyForm form) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (form == KeyForm::kPkcs8) {
    Check(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "pkcs8");
  } else {
    // The type-specific structure: SEC 1 for EC, PKCS#1 for RSA.
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR |
                                                               OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
                                                          "PEM", "type-specific", nullptr);
    Check(ctx != nullptr, "encoder");
    int ok = OSSL_ENCODER_to_bio(ctx, bio.get());
    // Freed before the check, which may throw.
    OSSL_ENCODER_CTX_free(ctx);
    Check(ok == 1, "encode");
  }
  return BioText(bio.get());
}

std::string CertPem(const X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), const_cast<X509*>(cert)) == 1, "pem");
  return BioText(bio.get());
}

// Subject and issuer are the same name, and the key signs its own certificate. Validity starts a
// day back, so certificates with the default start of one hour ago fall inside it.
TestCA::TestCA(std::string commonName) : key_(NewEcKey()) {
  CertParams params;
  params.commonName = std::move(commonName);
  params.isCA = true;
  params.serialHex = "01";
  params.notBefore = static_cast<int64_t>(std::time(nullptr)) - 86400;
  params.notAfter = params.notBefore + 10 * 365 * 86400;
  X509NamePtr name = NameFor(params);
  cert_ = Build(key_.get(), name.get(), nullptr, name.get(), key_.get(), params);
}

TestCA::TestCA(EvpPkeyPtr key, X509Ptr cert) : key_(std::move(key)), cert_(std::move(cert)) {}

std::unique_ptr<TestCA> TestCA::NewIntermediate(std::string commonName) const {
  EvpPkeyPtr key = NewEcKey();
  CertParams params;
  params.commonName = std::move(commonName);
  params.isCA = true;
  params.serialHex = "02";
  X509Ptr cert = Issue(key.get(), params);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TestCA>(new TestCA(std::move(key), std::move(cert)));
}

std::string TestCA::CertPem() const { return testing::CertPem(cert_.get()); }

X509Ptr TestCA::Issue(EVP_PKEY* pub, const CertParams& params) const {
  X509NamePtr name = NameFor(params);
  return Build(pub, name.get(), cert_.get(), X509_get_subject_name(cert_.get()), key_.get(), params);
}

TestCA::Leaf TestCA::IssueServer(std::vector<std::string> dnsNames,
                                 std::vector<std::string> ips) const {
  EvpPkeyPtr key = NewEcKey();
  CertParams params;
  // The first DNS name must be read before the list is moved into params below.
  params.commonName = dnsNames.empty() ? "server" : dnsNames[0];
  params.serverAuth = true;
  params.dnsNames = std::move(dnsNames);
  params.ipAddresses = std::move(ips);
  X509Ptr cert = Issue(key.get(), params);
  return {testing::CertPem(cert.get()), PrivateKeyPem(key.get(), KeyForm::kPkcs8)};
}

X509ReqPtr ParseRequestPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in the thread's OpenSSL error queue, which a later call could
  // mistake for its own.
  ERR_clear_error();
  return req;
}

// Verifying the request against its own public key shows that the requester holds the private key.
// The subject comes from the request, so the name fields in params have no effect, and clientAuth
// is always switched on.
std::string TestCA::SignRequest(std::string_view csrPem, CertParams params) const {
  X509ReqPtr req = ParseRequestPem(csrPem);
  if (!req) return {};
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (!pub || X509_REQ_verify(req.get(), pub) != 1) {
    ERR_clear_error();
    return {};
  }
  params.clientAuth = true;
  X509Ptr cert = Build(pub, X509_REQ_get_subject_name(req.get()), cert_.get(),
                       X509_get_subject_name(cert_.get()), key_.get(), params);
  return testing::CertPem(cert.get());
}

}  // namespace tw::auth::testing
