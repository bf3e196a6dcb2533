// A certificate authority made in memory for tests: a root (or an
// intermediate), server certificates for the loopback HTTPS server, and
// device certificates issued from certification requests or keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/ossl.h"

namespace tw::auth::testing {

// A new P-256 key.
EvpPkeyPtr NewEcKey();
// A new RSA key (for the PKCS#1 form).
EvpPkeyPtr NewRsaKey(int bits = 2048);

enum class KeyForm { kSec1, kPkcs8, kPkcs1 };
// The private key as PEM in the given form ("EC PRIVATE KEY", "PRIVATE KEY",
// "RSA PRIVATE KEY").
std::string PrivateKeyPem(EVP_PKEY* key, KeyForm form);

std::string CertPem(const X509* cert);

// What a certificate says beyond key and issuer.
struct CertParams {
  std::optional<std::string> commonName;  // nullopt: no common name at all
  std::vector<std::string> extraCommonNames;  // further CN attributes after it
  int64_t notBefore = 0;                  // seconds since the epoch; 0: now - 1 h
  int64_t notAfter = 0;                   // 0: now + 365 days
  std::string serialHex = "1000";         // hex digits
  bool isCA = false;
  bool serverAuth = false;
  bool clientAuth = false;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
};

class TestCA {
 public:
  explicit TestCA(std::string commonName = "Tarnwick Test Root");
  // An intermediate CA issued by this one.
  std::unique_ptr<TestCA> NewIntermediate(std::string commonName) const;

  X509* cert() const { return cert_.get(); }
  std::string CertPem() const;

  // A certificate for pub, issued by this CA.
  X509Ptr Issue(EVP_PKEY* pub, const CertParams& params) const;

  // A server certificate and its key (PEM) for the given names.
  struct Leaf {
    std::string certPem;
    std::string keyPem;
  };
  Leaf IssueServer(std::vector<std::string> dnsNames = {"localhost"},
                   std::vector<std::string> ips = {"127.0.0.1"}) const;

  // A client certificate for the key and subject of a PEM certification
  // request; empty when the request does not parse or verify.
  std::string SignRequest(std::string_view csrPem, CertParams params = {}) const;

 private:
  TestCA(EvpPkeyPtr key, X509Ptr cert);
  EvpPkeyPtr key_;
  X509Ptr cert_;
};

// Parses a PEM certification request; nullptr when it does not parse.
X509ReqPtr ParseRequestPem(std::string_view pem);

}  // namespace tw::auth::testing
