// The development server's own certificate authority, kept in its state
// folder: a P-256 root (ca.key, ca.crt), the HTTPS server's certificate
// (server.key, server.crt; localhost, 127.0.0.1, ::1), and the device
// certificates it signs from certification requests.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "auth/ossl.h"
#include "common/error.h"

namespace tw::devserver {

struct IssuedCert {
  std::string certPem;
  std::string serialHex;  // upper-case hex
};

class DevCA {
 public:
  // Loads the authority and the server certificate from dir, making each
  // that is missing (and the server certificate anew when it expires within
  // 30 days). Keys are written 0600.
  static Result<DevCA> LoadOrCreate(const std::string& dir);

  const std::string& CertPem() const { return caPem_; }
  const std::string& ServerCertPem() const { return serverCertPem_; }
  const std::string& ServerKeyPem() const { return serverKeyPem_; }
  X509* cert() const { return caCert_.get(); }

  // Checks a PEM certification request (it parses, its signature holds, its
  // key is P-256, its subject's common name is exactly email) and signs a
  // client certificate for it (clientAuth, a random serial, valid from an
  // hour ago for days days). Errors say which check failed.
  Result<IssuedCert> SignDeviceRequest(std::string_view csrPem, std::string_view email,
                                       int days) const;

  // True when cert was issued by this authority (signature checked) and
  // now lies within its validity.
  bool VerifyClient(X509* cert, std::chrono::system_clock::time_point now) const;

  // The subject's common name, empty when there is none.
  static std::string CommonName(X509* cert);
  // The serial number in upper-case hex, as IssuedCert has it.
  static std::string SerialHex(X509* cert);

 private:
  DevCA() = default;
  auth::EvpPkeyPtr caKey_;
  auth::X509Ptr caCert_;
  std::string caPem_;
  std::string serverCertPem_;
  std::string serverKeyPem_;
};

}  // namespace tw::devserver
