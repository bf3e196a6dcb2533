/*
 * Keeps the list of enrolled devices in memory and mirrors it to a JSON file. Load builds the list
 * once; after that the lookups read it under the lock, and Enroll is the one place that changes
 * it. Enroll edits the list, saves it, and puts the old list back if saving fails, so memory and
 * file do not drift apart.
 */
#include "devserver/registry.h"

#include <algorithm>

#include "platform/file_io.h"
#include "json/json.h"

namespace tw::devserver {

namespace {
// Bounds reading in Load and writing in save alike.
constexpr size_t kMaxFileBytes = 16 << 20;
constexpr int kFirstHost = 2;
constexpr int kLastHost = 254;
}  // namespace

// Takes no lock, since nobody else has the object yet. One bad record fails the whole load rather
// than being dropped, as the next save would then erase it from the file.
Result<std::unique_ptr<Registry>> Registry::Load(const std::string& path) {
  std::unique_ptr<Registry> r(new Registry());
  r->path_ = path;
  if (!PathExists(path)) return r;
  auto text = ReadWholeFile(path, kMaxFileBytes);
  if (!text) return Fail(text.error());
  auto doc = json::Parse(*text);
  if (!doc) return Fail(Error::Wrap(path, doc.error()));
  const json::Value* list = doc->Find("devices");
  if (!doc->IsObject() || !list || !list->IsArray()) return Fail(path + ": expected {\"devices\": [...]}");
  for (const json::Value& v : list->Items()) {
    EnrolledDevice d;
    // A field that is absent or not a string stays empty, so a number given as "address" counts as
    // missing below. Name and serial may be empty.
    auto get = [&](const char* key, std::string* out) {
      const json::Value* f = v.Find(key);
      if (f && f->IsString()) *out = f->Text();
    };
    get("email", &d.email);
    get("device_name", &d.deviceName);
    get("serial", &d.serial);
    get("public_key", &d.publicKey);
    get("address", &d.address);
    if (d.email.empty() || d.publicKey.empty() || d.address.empty()) {
      return Fail(path + ": a device lacks its e-mail, key or address");
    }
    r->devices_.push_back(std::move(d));
  }
  return r;
}

std::vector<EnrolledDevice> Registry::All() const {
  std::lock_guard lock(mu_);
  return devices_;
}

bool Registry::IsCurrent(std::string_view email, std::string_view serial) const {
  std::lock_guard lock(mu_);
  // A record can be loaded without a serial; the empty check keeps an empty serial from matching
  // it.
  return !serial.empty() && std::any_of(devices_.begin(), devices_.end(), [&](const EnrolledDevice& d) {
    return d.email == email && d.serial == serial;
  });
}

size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return devices_.size();
}

// The keys written here must match those Load reads.
Error Registry::save() const {
  json::Value list = json::Value::Array();
  for (const EnrolledDevice& d : devices_) {
    json::Value v = json::Value::Object();
    v.Add("email", json::Value::String(d.email));
    v.Add("device_name", json::Value::String(d.deviceName));
    v.Add("serial", json::Value::String(d.serial));
    v.Add("public_key", json::Value::String(d.publicKey));
    v.Add("address", json::Value::String(d.address));
    list.Append(std::move(v));
  }
  json::Value root = json::Value::Object();
  root.Add("devices", std::move(list));
  std::string text = json::WriteIndented(root) + "\n";
  // Never write what Load would refuse: the server could not start again.
  if (text.size() > kMaxFileBytes) return Error::New(path_ + ": the device list would exceed its size bound");
  return WriteFileAtomic(path_, text, 0600);
}

Result<Registry::Enrolled> Registry::Enroll(EnrolledDevice device, size_t perAccount) {
  std::lock_guard lock(mu_);
  Enrolled out;
  // A device with the same account and name is replaced even when the account is at its limit,
  // since the count doesn't grow.
  auto same = std::find_if(devices_.begin(), devices_.end(), [&](const EnrolledDevice& d) {
    return d.email == device.email && d.deviceName == device.deviceName;
  });
  size_t owned = static_cast<size_t>(
      std::count_if(devices_.begin(), devices_.end(), [&](const EnrolledDevice& d) { return d.email == device.email; }));
  // With perAccount 2 and "laptop" then "phone" enrolled, a new "tablet" takes the place and
  // address of "laptop".
  if (same == devices_.end() && owned >= std::max<size_t>(perAccount, 1)) {
    // The account's oldest device makes room (the list is in enrollment order).
    same = std::find_if(devices_.begin(), devices_.end(),
                        [&](const EnrolledDevice& d) { return d.email == device.email; });
  }
  if (same != devices_.end()) {
    out.replaced = *same;
    device.address = same->address;
  } else {
    // Takes the lowest free host number: with .2 and .4 in use, the new device gets .3.
    for (int host = kFirstHost; host <= kLastHost && device.address.empty(); host++) {
      std::string a = "10.99.0." + std::to_string(host);
      bool taken = std::any_of(devices_.begin(), devices_.end(),
                               [&](const EnrolledDevice& d) { return d.address == a; });
      if (!taken) device.address = a;
    }
    if (device.address.empty()) return Fail("no tunnel address free");
  }
  // The copy is the way back if save fails. The new record goes at the end even for a known
  // device, which keeps the list in enrollment order and so decides who is oldest.
  std::vector<EnrolledDevice> before = devices_;
  if (same != devices_.end()) devices_.erase(same);
  devices_.push_back(device);
  if (Error e = save()) {
    devices_ = std::move(before);
    return Fail(e);
  }
  out.device = std::move(device);
  return out;
}

}  // namespace tw::devserver
