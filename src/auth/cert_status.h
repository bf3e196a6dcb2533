// The state of the device's identity as the page shows it: whether the
// device is enrolled and how long its certificate lasts, and the details of
// that certificate for the device screen.
#pragma once

#include <cstdint>
#include <string>

#include "auth/manager.h"

namespace tw::auth {

struct CertStatus {
  bool Enrolled = false;      // "enrolled"
  bool Expired = false;       // "expired"
  bool ExpiresSoon = false;   // "expiresSoon": not expired, at most 30 days left
  int64_t DaysRemaining = 0;  // "daysRemaining"
};

struct DeviceInfo {
  bool Enrolled = false;     // "enrolled"
  std::string Username;      // "username"
  std::string ServerAddr;    // "serverAddr"
  std::string CertSubject;   // "certSubject": the subject's (last) common name
  std::string CertSerial;    // "certSerial": upper-case hex, no leading zeros
  std::string CertIssuedAt;  // "certIssuedAt": notBefore, local DD-MM-YYYY HH:MM
  std::string CertExpiry;    // "certExpiry": notAfter, same form
  bool CACertPinned = false;  // "caCertPinned"
};

// Never fails: unreadable files show as false, 0 and empty strings.
CertStatus GetCertStatus(const Manager& m, const std::string& configDir);

// username and serverAddr are the configuration's values at the call.
DeviceInfo GetDeviceInfo(const Manager& m, const std::string& configDir,
                         const std::string& username, const std::string& serverAddr);

// The JSON objects the page receives; every key is always present.
std::string CertStatusJson(const CertStatus& s);
std::string DeviceInfoJson(const DeviceInfo& d);

// A serial number as upper-case hex digits without leading zeros ("0" for
// zero, "-" ahead of a negative one).
std::string SerialHex(const ASN1_INTEGER* serial);

}  // namespace tw::auth
