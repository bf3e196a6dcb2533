/*
 * Turns OpenSSL's error queue into text and converts certificates between DER and owned handles.
 */
#include "auth/ossl.h"

#include <openssl/err.h>

namespace tw::auth {

std::string OpenSslError(std::string_view what) {
  unsigned long last = 0;
  // The queue yields its oldest entry first, so draining it leaves the newest in last and nothing
  // behind for a later call to report.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) last = e;
  std::string text(what);
  if (last != 0) {
    const char* reason = ERR_reason_error_string(last);
    text += ": ";
    if (reason) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(last, buf, sizeof buf);
      text += buf;
    }
  }
  return text;
}

Result<X509Ptr> ParseDerCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(OpenSslError("x509: malformed certificate"));
  if (static_cast<size_t>(p - start) != der.size()) return Fail("x509: trailing data");
  return cert;
}

std::string CertificateDer(const X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer itself, hence the OPENSSL_free below.
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace tw::auth
