/*
 * Keeps a device's identity on disk and hands it out for client authentication. GenerateDeviceKey
 * makes the key and returns the request to be signed, SaveCert and SaveCACert store what comes
 * back, and LoadClientCert reads certificate and key again for a connection. The mutex covers the
 * recorded paths and the key in memory, not the files, so the expiry and identity calls work from
 * what is on disk at that moment.
 */
#include "auth/manager.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "auth/cert_time.h"
#include "platform/file_io.h"
#include "auth/pem.h"

namespace tw::auth {

// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this file.
const Error ErrNotEnrolled = Error::New("device not enrolled — run enrollment first");

namespace {

constexpr const char* kKeyFile = "device.key";
constexpr const char* kCertFile = "device.crt";
// EnrollWithPassword spells this name as a literal of its own, so a change here must be made there
// too.
constexpr const char* kCAFile = "ca.crt";

// The PrintableString alphabet of X.680.
bool IsPrintableStringChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ': case '\'': case '(': case ')': case '+': case ',':
    case '-': case '.': case '/': case ':': case '=': case '?':
      return true;
    default:
      return false;
  }
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    // C0 and C1 are left out because they could only lead overlong forms (C1 BF would be 0x7F), so
    // the range check below needs no case for two bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0), surrogates (ED A0 80 gives 0xD800) and values
    // past the Unicode range (F4 90 80 80 gives 0x110000).
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += static_cast<size_t>(len);
  }
  return true;
}

// SEC 1 ECPrivateKey DER: version 1, the scalar, the named curve, the
// public point.
Result<std::string> EncodeSec1(EVP_PKEY* key) {
  // The "type-specific" structure selects SEC 1 for an EC key instead of PKCS#8, which is what the
  // "EC PRIVATE KEY" label in GenerateDeviceKey promises.
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(
      key, OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, "DER",
      "type-specific", nullptr);
  if (!ectx) return Fail(OpenSslError("encoding device key"));
  unsigned char* out = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ectx, &out, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok || !out) return Fail(OpenSslError("encoding device key"));
  std::string der(reinterpret_cast<char*>(out), len);
  // The buffer holds the private scalar, so it is wiped as it is freed.
  OPENSSL_clear_free(out, len);
  return der;
}

Result<std::string> BuildRequest(EVP_PKEY* key, const std::string& commonName) {
  if (!IsValidUtf8(commonName)) return Fail("x509: common name is not valid UTF-8");
  X509ReqPtr req(X509_REQ_new());
  if (!req) return Fail(OpenSslError("x509: building request"));
  // PKCS#10 numbers its version 1 as 0.
  if (!X509_REQ_set_version(req.get(), 0)) return Fail(OpenSslError("x509: building request"));
  // One character outside the alphabet moves the whole name to UTF8String: "laptop-7" stays
  // printable, "a_b" does not because of the underscore.
  bool printable = true;
  for (unsigned char c : commonName) {
    if (!IsPrintableStringChar(c)) {
      printable = false;
      break;
    }
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // OpenSSL stores the bytes unconverted for these two types, so the checks above are what make
  // the type fit the content. The final -1 and 0 append the entry as a new name component.
  if (!X509_NAME_add_entry_by_NID(subject, NID_commonName,
                                  printable ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING,
                                  reinterpret_cast<const unsigned char*>(commonName.data()),
                                  static_cast<int>(commonName.size()), -1, 0)) {
    return Fail(OpenSslError("x509: setting subject"));
  }
  if (!X509_REQ_set_pubkey(req.get(), key)) return Fail(OpenSslError("x509: setting public key"));
  // Signing comes last because the signature covers the subject and public key set above. Success
  // is the signature's length, so zero or less means failure.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return Fail(OpenSslError("x509: signing request"));
  }
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return Fail(OpenSslError("x509: encoding request"));
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return EncodePem("CERTIFICATE REQUEST", bytes);
}

// A private key in PKCS#1, PKCS#8 or SEC 1 DER, tried in that order.
EvpPkeyPtr ParsePrivateKeyDer(std::string_view der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());
  {
    const unsigned char* p = data;
    EvpPkeyPtr k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    // d2i moves p past what it parsed; a key followed by further bytes is not accepted. Each
    // attempt starts with a fresh p for the same reason.
    if (k && p == data + len) return k;
  }
  {
    const unsigned char* p = data;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info) {
      bool whole = p == data + len;
      EvpPkeyPtr k(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
      if (k && whole) return k;
    }
  }
  {
    const unsigned char* p = data;
    EvpPkeyPtr k(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    if (k && p == data + len) return k;
  }
  // The failed attempts leave entries in OpenSSL's queue, which OpenSslError would otherwise
  // report for some later, unrelated failure.
  ERR_clear_error();
  return nullptr;
}

bool IsPrivateKeyLabel(std::string_view label) {
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  // The bare label needs its own comparison because the suffix starts with a space; "EC PRIVATE
  // KEY" matches through the suffix.
  return label == "PRIVATE KEY" ||
         (label.size() > kSuffix.size() && label.substr(label.size() - kSuffix.size()) == kSuffix);
}

Result<ClientIdentity> LoadIdentity(const std::string& certFile, const std::string& keyFile) {
  auto certText = ReadWholeFile(certFile);
  if (!certText) return Fail(certText.error());
  auto keyText = ReadWholeFile(keyFile);
  if (!keyText) return Fail(keyText.error());

  ClientIdentity id;
  std::string_view rest = *certText;
  while (auto block = NextPemBlock(&rest)) {
    // Blocks with other labels are skipped, but one CERTIFICATE block that does not parse fails
    // the whole load. File order is kept, so the device's own certificate must come first.
    if (block->label != "CERTIFICATE") continue;
    auto cert = ParseDerCertificate(block->bytes);
    if (!cert) return Fail(cert.error());
    id.chain.push_back(std::move(*cert));
  }
  if (id.chain.empty()) return Fail("no CERTIFICATE block in " + certFile);

  rest = *keyText;
  std::optional<PemBlock> keyBlock;
  while (auto block = NextPemBlock(&rest)) {
    // The first private key block is used; blocks ahead of it, such as "EC PARAMETERS", are passed
    // over.
    if (IsPrivateKeyLabel(block->label)) {
      keyBlock = std::move(block);
      break;
    }
  }
  if (!keyBlock) return Fail("no PRIVATE KEY block in " + keyFile);
  id.key = ParsePrivateKeyDer(keyBlock->bytes);
  if (!id.key) return Fail("failed to parse private key in " + keyFile);

  EVP_PKEY* pub = X509_get0_pubkey(id.chain[0].get());
  // The key must belong to chain[0]. EVP_PKEY_eq returns 1 for a match and zero or negative values
  // otherwise, so the test is against 1. pub is borrowed from the certificate and must not be
  // freed.
  if (!pub || EVP_PKEY_eq(pub, id.key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key");
  }
  return id;
}

}  // namespace

Manager::Manager() = default;

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {}

Manager NewManager() { return Manager(); }

std::chrono::system_clock::time_point Manager::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

Result<std::string> Manager::GenerateDeviceKey(const std::string& dir,
                                               const std::string& commonName) {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(OpenSslError("generating device key"));
  // The key replaces privKey_ as this call ends, on every way out and after
  // its last use here, so no other call ever reads a key this one uses.
  struct StoreOnExit {
    Manager* self;
    EvpPkeyPtr* key;
    // store is declared after key and so destroyed first, while key still exists. The return value
    // has been built by then, so BuildRequest still sees the key.
    ~StoreOnExit() {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->privKey_ = std::move(*key);
    }
  } store{this, &key};

  auto der = EncodeSec1(key.get());
  if (!der) return Fail(der.error());
  if (Error e = MakePrivateDir(dir)) return Fail(e);
  const std::string keyPath = JoinPath(dir, kKeyFile);
  std::string pem = EncodePem("EC PRIVATE KEY", *der);
  Error written = ReplaceFile(keyPath, pem, 0600);
  // No copy of the private key stays behind in freed memory.
  OPENSSL_cleanse(der->data(), der->size());
  OPENSSL_cleanse(pem.data(), pem.size());
  // Checked after the wiping, so that a failed write also clears both buffers.
  if (written) return Fail(written);
  {
    // The inner scope releases the mutex before the request is built and signed.
    std::lock_guard<std::mutex> lock(mu_);
    keyPath_ = keyPath;
  }
  // The new device.key is already in place here, so an error from this step, such as a name that
  // is not UTF-8, does not bring back the earlier key.
  return BuildRequest(key.get(), commonName);
}

Error Manager::SaveCert(const std::string& dir, std::string_view cert) {
  const std::string path = JoinPath(dir, kCertFile);
  // The path is recorded after the write succeeds, so a failure leaves the earlier certPath_. The
  // content is stored without being parsed.
  if (Error e = ReplaceFile(path, cert, 0600)) return e;
  std::lock_guard<std::mutex> lock(mu_);
  certPath_ = path;
  return Error();
}

Error Manager::SaveCACert(const std::string& dir, std::string_view cert) {
  return ReplaceFile(JoinPath(dir, kCAFile), cert, 0644);
}

Error Manager::LoadCert(const std::string& dir) {
  const std::string certPath = JoinPath(dir, kCertFile);
  // Only the presence of device.crt is tested; a missing or mismatched key shows up later, in
  // LoadClientCert.
  if (!PathExists(certPath)) return ErrNotEnrolled;
  std::lock_guard<std::mutex> lock(mu_);
  keyPath_ = JoinPath(dir, kKeyFile);
  certPath_ = certPath;
  return Error();
}

bool Manager::IsEnrolled(const std::string& dir) const { return PathExists(JoinPath(dir, kCertFile)); }

bool Manager::HasCACert(const std::string& dir) const { return PathExists(JoinPath(dir, kCAFile)); }

std::string Manager::CertPath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return certPath_;
}

std::string Manager::KeyPath() const {
  // Returns a copy made under the lock. It is empty until GenerateDeviceKey or LoadCert has
  // recorded a path; SaveCert does not set it.
  std::lock_guard<std::mutex> lock(mu_);
  return keyPath_;
}

std::string Manager::CACertPath(const std::string& dir) const { return JoinPath(dir, kCAFile); }

Result<X509Ptr> ReadFirstCertificate(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  auto block = FirstPemBlock(*text);
  // Unlike LoadIdentity, this does not skip blocks with other labels: the first block has to be
  // the certificate.
  if (!block) return Fail("invalid PEM in device.crt");
  return ParseDerCertificate(block->bytes);
}

Result<X509Ptr> Manager::parseCert(const std::string& dir) const {
  return ReadFirstCertificate(JoinPath(dir, kCertFile));
}

bool Manager::CertExpired(const std::string& dir) const {
  auto cert = parseCert(dir);
  // A false result therefore does not prove that a usable certificate exists.
  if (!cert) return false;
  auto notAfter = CertTimeSeconds(X509_get0_notAfter(cert->get()));
  if (!notAfter) return false;
  return IsAfter(Now(), *notAfter);
}

int64_t Manager::DaysUntilExpiry(const std::string& dir) const {
  auto cert = parseCert(dir);
  // Zero also stands for an unreadable certificate, so callers cannot tell that from expiry by
  // this number alone.
  if (!cert) return 0;
  auto notAfter = CertTimeSeconds(X509_get0_notAfter(cert->get()));
  if (!notAfter) return 0;
  return WholeDaysUntil(Now(), *notAfter);
}

Result<ClientIdentity> Manager::LoadClientCert(const std::string& dir) const {
  auto id = LoadIdentity(JoinPath(dir, kCertFile), JoinPath(dir, kKeyFile));
  if (!id) return Fail(Error::Wrap("load device cert/key", id.error()));
  return id;
}

}  // namespace tw::auth
