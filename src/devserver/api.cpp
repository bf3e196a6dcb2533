#include "devserver/api.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "devserver/log.h"
#include "devserver/password.h"
#include "json/json.h"

namespace tw::devserver {

namespace {

using json::Value;

Answer Error(int status, std::string_view code) {
  Value v = Value::Object();
  v.Add("error", Value::String(std::string(code)));
  return {status, "application/json", json::Write(v)};
}

// A device's name as the operator will read it in the registry and the
// log: 1 to 64 characters of printable UTF-8 (what PrintableText leaves
// unchanged: no controls, separators, direction overrides or backslash).
constexpr size_t kMaxDeviceNameChars = 64;
bool ValidDeviceName(std::string_view name) {
  size_t chars = std::count_if(name.begin(), name.end(),
                               [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
  return chars >= 1 && chars <= kMaxDeviceNameChars && PrintableText(name) == name;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Api::Api(Settings settings, ApiOptions options, const DevCA& ca, Registry& registry,
         Responder& responder)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      ca_(ca),
      registry_(registry),
      responder_(responder) {}

std::chrono::system_clock::time_point Api::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

const Account* Api::findAccount(std::string_view email) const {
  for (const Account& a : settings_.accounts) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

// The account's services in the settings' order, keys in the records'
// order; rdp_user and rdp_pass only when set.
json::Value Api::services(const Account& a) const {
  Value list = Value::Array();
  for (const ServiceEntry& e : settings_.services) {
    if (std::find(a.services.begin(), a.services.end(), e.id) == a.services.end()) continue;
    Value v = Value::Object();
    v.Add("id", Value::String(e.id));
    v.Add("type", Value::String(e.type));
    v.Add("name", Value::String(e.name));
    v.Add("endpoint", Value::String(e.page.empty() ? e.endpoint : options_.apiUrl + "/" + e.page + "/"));
    if (!e.rdpUser.empty()) v.Add("rdp_user", Value::String(e.rdpUser));
    if (!e.rdpPass.empty()) v.Add("rdp_pass", Value::String(e.rdpPass));
    list.Append(std::move(v));
  }
  return list;
}

bool Api::reserveAttempt(const std::string& email, std::chrono::system_clock::time_point* at) {
  std::lock_guard lock(mu_);
  auto& times = failures_[email];
  *at = now();
  auto cutoff = *at - std::chrono::minutes(1);
  std::erase_if(times, [&](auto t) { return t < cutoff; });
  if (static_cast<int>(times.size()) >= options_.maxFailuresPerMinute) return false;
  times.push_back(*at);
  return true;
}

void Api::releaseAttempt(const std::string& email, std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mu_);
  auto& times = failures_[email];
  auto it = std::find(times.begin(), times.end(), at);
  if (it != times.end()) times.erase(it);
}

std::optional<Api::EnrollRequest> Api::readEnrollRequest(std::string_view body) {
  auto doc = json::Parse(body, json::ParseMode::kWhole);
  if (!doc || !doc->IsObject()) {
    Log("enroll: body is not a JSON object");
    return std::nullopt;
  }
  EnrollRequest req;
  static constexpr std::string_view kNames[] = {"email", "password", "mfa_code", "csr_pem", "device_name"};
  std::string* fields[] = {&req.email, &req.password, &req.code, &req.csr, &req.deviceName};
  for (const json::Member& m : doc->Members()) {
    int i = json::MatchField(m.key, kNames);
    if (i < 0) continue;
    if (json::ReadString(m.value, kNames[i], fields[i])) {
      Log("enroll: \"" + std::string(kNames[i]) + "\" is not a string");
      return std::nullopt;
    }
  }
  return req;
}

Answer Api::Enroll(std::string_view body) {
  auto req = readEnrollRequest(body);
  if (!req) return Error(400, "INVALID_REQUEST");
  const std::string who = "enroll " + Clip(req->email);
  if (!ValidDeviceName(req->deviceName)) {
    Log(who + ": device name \"" + Clip(req->deviceName, 80) + "\" refused (1 to " +
        std::to_string(kMaxDeviceNameChars) + " printable characters)");
    return Error(400, "INVALID_DEVICE_NAME");
  }
  const Account* account = findAccount(req->email);
  if (!account) {
    Log(who + ": no such account");
    return Error(403, "ACCESS_DENIED");
  }
  if (auto refused = authenticate(*account, *req, who)) return std::move(*refused);
  return enrollDevice(*account, *req, who);
}

std::optional<Answer> Api::authenticate(const Account& account, const EnrollRequest& req, const std::string& who) {
  // The attempt counts as a failure from here on unless it succeeds.
  std::chrono::system_clock::time_point attempt;
  if (!reserveAttempt(account.email, &attempt)) {
    Log(who + ": too many failed attempts");
    return Error(429, "TOO_MANY_ATTEMPTS");
  }
  if (!VerifyPassword(req.password, account.passwordHash)) {
    Log(who + ": wrong password");
    return Error(401, "INVALID_CREDENTIALS");
  }
  if (account.oneTimeCode) {
    std::unique_lock lock(mu_);
    auto it = codes_.find(account.email);
    bool live = it != codes_.end() && now() < it->second.expires;
    bool missing = req.code.empty();
    if (missing || !live || !SameText(req.code, it->second.code)) {
      // A new code for every request without a good one; the old one is
      // void. A wrong, used or expired code is answered as a missing one
      // (the client then asks for the new code) and counts as a failure.
      std::string why = missing ? "one-time code required"
                        : live  ? "wrong one-time code"
                                : "one-time code expired, used or never sent";
      std::string fresh = RandomText(6, "0123456789");
      codes_[account.email] = {fresh, now() + options_.codeLifetime};
      lock.unlock();
      if (missing) releaseAttempt(account.email, attempt);
      Say("one-time code for " + account.email + ": " + fresh);
      Log(who + ": " + why + ", new code sent");
      return Error(401, "MFA_REQUIRED");
    }
    codes_.erase(it);  // used up
  }
  releaseAttempt(account.email, attempt);
  return std::nullopt;
}

Answer Api::enrollDevice(const Account& account, const EnrollRequest& req, const std::string& who) {
  auto issued = ca_.SignDeviceRequest(req.csr, account.email, settings_.certDays);
  if (!issued) {
    Log(who + ": " + issued.error().Text());
    return Error(400, "INVALID_CSR");
  }
  auto keys = NewWgKeyPair();
  if (!keys) {
    Log(who + ": " + keys.error().Text());
    return Error(500, "INTERNAL");
  }
  // Each account may fill its share of the addresses, so that none can
  // crowd the others out; beyond it its oldest device is replaced.
  size_t share = kDeviceAddresses / std::max<size_t>(settings_.accounts.size(), 1);
  auto enrolled = registry_.Enroll({account.email, req.deviceName, issued->serialHex, keys->publicKey, ""}, share);
  if (!enrolled) {
    Log(who + ": " + enrolled.error().Text());
    return Error(503, "NO_CAPACITY");
  }
  std::string previous = enrolled->replaced ? enrolled->replaced->publicKey : "";
  if (auto e = responder_.SetPeer({keys->publicKey, enrolled->device.address}, previous)) {
    Log(who + ": add WireGuard peer: " + e.Text());
    return Error(500, "INTERNAL");
  }

  Value tunnel = Value::Object();
  tunnel.Add("server_addr", Value::String(options_.wgEndpoint));
  tunnel.Add("server_pub_key", Value::String(responder_.PublicKey()));
  tunnel.Add("client_priv_key", Value::String(keys->privateKey));
  tunnel.Add("tunnel_ip", Value::String(enrolled->device.address + "/32"));
  Value answer = Value::Object();
  answer.Add("cert_pem", Value::String(issued->certPem));
  answer.Add("ca_cert", Value::String(ca_.CertPem()));
  answer.Add("services", services(account));
  answer.Add("tunnel", std::move(tunnel));
  std::string out = json::Write(answer);
  Log(who + ": enrolled device \"" + Clip(req.deviceName) + "\" as " + enrolled->device.address +
      ", certificate serial " + issued->serialHex +
      (!enrolled->replaced                                ? ""
       : enrolled->replaced->deviceName == req.deviceName ? " (replaces its earlier enrollment)"
                                                          : " (replaces the account's oldest device \"" +
                                                                Clip(enrolled->replaced->deviceName, 80) + "\")"));
  return {200, "application/json", std::move(out)};
}

Answer Api::Services(X509* peer) {
  if (!peer) {
    Log("services: no client certificate");
    return Error(401, "CERTIFICATE_REQUIRED");
  }
  std::string cn = DevCA::CommonName(peer);
  if (!ca_.VerifyClient(peer, now())) {
    Log("services " + Clip(cn) + ": certificate not issued here, not yet valid or expired");
    return Error(401, "CERTIFICATE_INVALID");
  }
  const Account* account = findAccount(cn);
  if (!account) {
    Log("services " + Clip(cn) + ": no such account");
    return Error(403, "ACCESS_DENIED");
  }
  // Only the certificate the registry holds for a device now: one of an
  // enrollment that was replaced since (or of a device that made room for
  // a newer one) no longer gets the list.
  if (!registry_.IsCurrent(account->email, DevCA::SerialHex(peer))) {
    Log("services " + Clip(cn) + ": certificate " + DevCA::SerialHex(peer) + " is not a current enrollment");
    return Error(401, "CERTIFICATE_REPLACED");
  }
  Value answer = Value::Object();
  answer.Add("services", services(*account));
  return {200, "application/json", json::Write(answer)};
}

}  // namespace tw::devserver
