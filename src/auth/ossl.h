// Owning handles for the OpenSSL objects this library uses, and the text of
// OpenSSL's last error.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tw::auth {

template <auto FreeFn>
struct OsslDeleter {
  template <class T>
  void operator()(T* p) const {
    if (p) FreeFn(p);
  }
};

using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OsslDeleter<X509_REQ_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OsslDeleter<X509_NAME_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslDeleter<BN_free>>;

// The reason text of the most recent OpenSSL error ("what" when the queue is
// empty), prefixed with what; the error queue is cleared.
std::string OpenSslError(std::string_view what);

// Parses exactly one DER certificate: trailing bytes are an error.
Result<X509Ptr> ParseDerCertificate(std::string_view der);

// The certificate's DER encoding.
std::string CertificateDer(const X509* cert);

}  // namespace tw::auth
