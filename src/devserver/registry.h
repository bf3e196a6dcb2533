// The enrolled devices: per device its account, name, certificate serial,
// WireGuard public key and tunnel address, kept in devices.json in the
// state folder (rewritten atomically on every change).
//
// A device is the pair (account, device name): enrolling it again replaces
// its record and keeps its address. New devices get the lowest free address
// of 10.99.0.2 to 10.99.0.254 (10.99.0.1 is the server). An account holds
// at most the number of devices its caller allows; a new device beyond that
// replaces the account's oldest (the one enrolled longest ago), taking its
// address. The list is kept in the order of the last enrollment.
//
// Thread-safe (one lock around the list and its file).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tw::devserver {

struct EnrolledDevice {
  std::string email;
  std::string deviceName;
  std::string serial;
  std::string publicKey;  // WireGuard, base64
  std::string address;    // "10.99.0.N"
};

inline constexpr const char* kServerTunnelAddress = "10.99.0.1";
// Tunnel addresses for devices: 10.99.0.2 to 10.99.0.254.
inline constexpr size_t kDeviceAddresses = 253;

class Registry {
 public:
  // A missing file is an empty registry.
  static Result<std::unique_ptr<Registry>> Load(const std::string& path);

  std::vector<EnrolledDevice> All() const;
  // True when serial (upper-case hex) is the certificate that one of the
  // account's devices holds now; a replaced enrollment's is not.
  bool IsCurrent(std::string_view email, std::string_view serial) const;
  size_t Size() const;

  struct Enrolled {
    EnrolledDevice device;                  // as recorded, address filled in
    std::optional<EnrolledDevice> replaced; // the device's previous record
  };
  // Records the device (address left empty: chosen here) and saves the
  // file; perAccount (at least 1) bounds the account's devices. Fails when
  // no address is free or the file cannot be written (then nothing
  // changes).
  Result<Enrolled> Enroll(EnrolledDevice device, size_t perAccount);

 private:
  Registry() = default;
  Error save() const;  // under mu_

  std::string path_;
  mutable std::mutex mu_;  // guards devices_ and the file
  std::vector<EnrolledDevice> devices_;
};

}  // namespace tw::devserver
