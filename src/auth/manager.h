// src/auth (tw_auth): the device identity and the server API: Manager (this
// file), the HTTPS client (https_client.h), the server's records
// (server_records.h) and the certificate status the page shows (cert_status.h).
//
// The device identity: the device key and certification request, the three
// device files in the configuration directory (device.key, device.crt,
// ca.crt), and the two calls to the organisation's server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/client_identity.h"
#include "auth/ossl.h"
#include "auth/server_records.h"
#include "common/error.h"

namespace tw::auth {

// Returned by LoadCert when device.crt does not exist; compare with tw::Is.
extern const Error ErrNotEnrolled;

// Returned, unwrapped, by EnrollWithPassword when the server asks for a
// one-time code; compare with tw::Is.
extern const Error ErrMFARequired;

// EnrollWithPassword's refusals that the page tells apart by their text:
// wrong e-mail or password (401 without MFA_REQUIRED), no access (403), too
// many attempts (429).
inline constexpr std::string_view kWrongCredentialsText = "ugyldig brugernavn eller adgangskode";
inline constexpr std::string_view kNoAccessText = "denne bruger har ikke adgang til Tarnwick Connect";
inline constexpr std::string_view kTooManyAttemptsText = "for mange forsøg — prøv igen om lidt";

// Settings the program leaves at their defaults; tests shorten the time
// limits, fix the clock and point the system trust store at a test root.
struct ManagerOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Clock now;  // empty: the system's wall clock
  std::chrono::milliseconds enrollTimeout{30000};
  std::chrono::milliseconds servicesTimeout{15000};
  std::string systemRootsFile;  // empty: the system's trusted roots
};

// Largest answer body the client reads; a longer one fails decoding.
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

class Manager {
 public:
  Manager();
  explicit Manager(ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The three files are each replaced atomically (temporary file in dir,
  // then renamed), never written through a symbolic link, and get the mode
  // named here whatever was there before.
  //
  // Makes a new P-256 key, writes it to dir/device.key (0600; dir made
  // 0700 when missing, tightened to 0700 when others may use it) and
  // returns a PEM certification request for it with commonName as the
  // subject.
  Result<std::string> GenerateDeviceKey(const std::string& dir, const std::string& commonName);

  // Writes device.crt (0600) and records its path.
  Error SaveCert(const std::string& dir, std::string_view cert);
  // Writes ca.crt (0644).
  Error SaveCACert(const std::string& dir, std::string_view cert);
  // ErrNotEnrolled when device.crt is missing; otherwise records both paths.
  Error LoadCert(const std::string& dir);

  bool IsEnrolled(const std::string& dir) const;
  bool HasCACert(const std::string& dir) const;
  std::string CertPath() const;
  std::string KeyPath() const;
  std::string CACertPath(const std::string& dir) const;

  // True exactly when now is later than the certificate's notAfter; false
  // when the certificate cannot be read.
  bool CertExpired(const std::string& dir) const;
  // Whole days until notAfter; 0 when none are left or unreadable.
  int64_t DaysUntilExpiry(const std::string& dir) const;

  // The certificate chain of device.crt and the key of device.key.
  Result<ClientIdentity> LoadClientCert(const std::string& dir) const;

  // POST baseAddr + "/api/v1/enroll".
  Result<EnrollResponse> EnrollWithPassword(const std::string& baseAddr, const std::string& email,
                                            const std::string& password,
                                            const std::string& mfaCode,
                                            const std::string& deviceName,
                                            std::string_view csrPem) const;

  // GET baseAddr + "/api/v1/services" with the device certificate.
  Result<std::vector<ServiceConfig>> RefreshServices(const std::string& baseAddr,
                                                     const std::string& dir) const;

  // The current wall-clock time as this Manager sees it.
  std::chrono::system_clock::time_point Now() const;

  const ManagerOptions& Options() const { return options_; }

 private:
  Result<X509Ptr> parseCert(const std::string& dir) const;

  ManagerOptions options_;
  // Guards the three fields below only; operations do not serialise.
  mutable std::mutex mu_;
  EvpPkeyPtr privKey_;
  std::string certPath_;
  std::string keyPath_;
};

// A Manager with no key and no recorded paths; nothing is read from disk.
Manager NewManager();

// The first PEM block of the file (any label) parsed as one DER certificate.
Result<X509Ptr> ReadFirstCertificate(const std::string& path);

// Whole days in d (nanoseconds) as the expiry arithmetic counts them.
int64_t WholeDaysLeft(std::chrono::nanoseconds d);

}  // namespace tw::auth
