/*
 * Gathers the Manager's answers about configDir and the certificate's own fields into plain
 * structs, which the two Json functions turn into text. GetCertStatus takes its whole answer from
 * the Manager, while GetDeviceInfo also opens device.crt itself, so its enrolled flag and its
 * certificate fields are found separately. No state is kept here between calls.
 */
#include "auth/cert_status.h"

#include <openssl/x509.h>

#include "auth/cert_time.h"
#include "platform/file_io.h"
#include "json/json.h"

namespace tw::auth {

namespace {

// Each search resumes after the index found before, so the loop ends on the last common name; a
// name without one gives an empty string.
std::string LastCommonName(X509_NAME* name) {
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return {};
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the converted text, so it is copied and then released with OPENSSL_free.
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

}  // namespace

std::string SerialHex(const ASN1_INTEGER* serial) {
  BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  if (!hex) return {};
  std::string s = hex;
  OPENSSL_free(hex);
  bool negative = !s.empty() && s[0] == '-';
  std::string digits = negative ? s.substr(1) : s;
  // BN_bn2hex writes whole bytes, so ten arrives as 0A and is cut to A. The sign was taken off
  // first, or the zeros behind it would not be found.
  size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  return negative && digits != "0" ? "-" + digits : digits;
}

CertStatus GetCertStatus(const Manager& m, const std::string& configDir) {
  CertStatus s;
  // Leaves Expired false and the days at 0, so these mean nothing until Enrolled has been looked
  // at.
  if (!m.IsEnrolled(configDir)) return s;
  s.Enrolled = true;
  s.Expired = m.CertExpired(configDir);
  s.DaysRemaining = m.DaysUntilExpiry(configDir);
  // The Expired test keeps both flags from being true together, whatever the day count.
  s.ExpiresSoon = !s.Expired && s.DaysRemaining <= 30;
  return s;
}

DeviceInfo GetDeviceInfo(const Manager& m, const std::string& configDir,
                         const std::string& username, const std::string& serverAddr) {
  DeviceInfo d;
  d.Enrolled = m.IsEnrolled(configDir);
  d.CACertPinned = m.HasCACert(configDir);
  d.Username = username;
  d.ServerAddr = serverAddr;
  auto cert = ReadFirstCertificate(JoinPath(configDir, "device.crt"));
  if (!cert) return d;
  X509* c = cert->get();
  auto notBefore = CertTimeSeconds(X509_get0_notBefore(c));
  auto notAfter = CertTimeSeconds(X509_get0_notAfter(c));
  // Checked before any certificate field is set, so one unreadable time leaves subject and serial
  // empty too.
  if (!notBefore || !notAfter) return d;
  d.CertSubject = LastCommonName(X509_get_subject_name(c));
  d.CertSerial = SerialHex(X509_get0_serialNumber(c));
  d.CertIssuedAt = LocalDateTime(*notBefore);
  d.CertExpiry = LocalDateTime(*notAfter);
  return d;
}

std::string CertStatusJson(const CertStatus& s) {
  json::Value v = json::Value::Object();
  v.Add("enrolled", json::Value::Bool(s.Enrolled));
  v.Add("expired", json::Value::Bool(s.Expired));
  v.Add("expiresSoon", json::Value::Bool(s.ExpiresSoon));
  v.Add("daysRemaining", json::Value::Int(s.DaysRemaining));
  return json::Write(v);
}

std::string DeviceInfoJson(const DeviceInfo& d) {
  json::Value v = json::Value::Object();
  v.Add("enrolled", json::Value::Bool(d.Enrolled));
  v.Add("username", json::Value::String(d.Username));
  v.Add("serverAddr", json::Value::String(d.ServerAddr));
  v.Add("certSubject", json::Value::String(d.CertSubject));
  v.Add("certSerial", json::Value::String(d.CertSerial));
  v.Add("certIssuedAt", json::Value::String(d.CertIssuedAt));
  v.Add("certExpiry", json::Value::String(d.CertExpiry));
  v.Add("caCertPinned", json::Value::Bool(d.CACertPinned));
  return json::Write(v);
}

}  // namespace tw::auth
