// Save and Encode: a Config into config.json's bytes and onto disk.
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/file_io.h"
#include "config/records_json.h"
#include "config/secret_protector.h"
#include "json/json.h"

namespace tw::config {

using json::Value;

Result<std::string> Encode(const Config& c, SecretProtector& protector) {
  Error err;
  auto protect = [&](std::string_view plain) -> std::string {
    if (plain.empty() || err) return std::string();
    auto r = protector.Protect(plain);
    if (!r) {
      err = r.error();
      return std::string();
    }
    return std::move(*r);
  };

  // A slot still empty writes back what could not be opened at load.
  auto protectOr = [&](std::string_view plain, const std::string& unopened) -> std::string {
    if (plain.empty()) return unopened;
    return protect(plain);
  };
  const UnopenedSecrets& kept = c.Unopened;
  // Each kept rdp_pass goes to the first entry, in list order, equal to the
  // one it was loaded with; used once, so equal entries keep their own.
  std::vector<bool> used(kept.RDPPass.size());
  auto keptRDPPass = [&](const Service& s) -> std::string {
    if (!s.RDPPass.empty()) return std::string();
    for (std::size_t i = 0; i < kept.RDPPass.size(); ++i) {
      if (!used[i] && kept.RDPPass[i].first == s) {
        used[i] = true;
        return kept.RDPPass[i].second;
      }
    }
    return std::string();
  };

  Value root = Value::Object();
  root.Add("serverAddr", Value::String(c.ServerAddr));
  root.Add("username", Value::String(c.Username));
  if (!c.Password.empty() || !kept.Password.empty()) {
    root.Add("password", Value::String(protectOr(c.Password, kept.Password)));
  }
  root.Add("certPath", Value::String(c.CertPath));
  Value& t = root.Add("tunnel", Value::Object());
  t.Add("serverAddr", Value::String(c.Tunnel.ServerAddr));
  t.Add("serverPubKey", Value::String(c.Tunnel.ServerPubKey));
  t.Add("clientPrivKey", Value::String(protectOr(c.Tunnel.ClientPrivKey.view(), kept.ClientPrivKey)));
  t.Add("tunnelIP", Value::String(c.Tunnel.TunnelIP));
  t.Add("dns", Value::String(c.Tunnel.DNS));
  if (!c.Services) {
    root.Add("services", Value());
  } else {
    Value& list = root.Add("services", Value::Array());
    for (const Service& s : *c.Services) {
      Service stored = s;
      stored.RDPPass = protectOr(s.RDPPass, keptRDPPass(s));
      list.Append(ServiceJson(stored));
    }
  }
  if (c.ServicePrefs && !c.ServicePrefs->empty()) {
    // std::map orders std::string keys by their bytes.
    Value& prefs = root.Add("service_prefs", Value::Object());
    for (const auto& [id, p] : *c.ServicePrefs) prefs.Add(id, ServicePrefJson(p));
  }
  if (err) return Fail(err);
  return json::WriteIndented(root);
}

Error Config::Save(const std::string& path, SecretProtector& protector) const {
  if (Error err = MakePrivateDir(DirName(path))) return err;
  auto bytes = Encode(*this, protector);
  if (!bytes) return bytes.error();
  return WriteFileAtomic(path, *bytes, 0600);
}

}  // namespace tw::config
