// Load and Decode: config.json's bytes into a Config.
#include <new>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "common/diag.h"
#include "common/quote.h"
#include "platform/file_io.h"
#include "config/secret_protector.h"
#include "json/json.h"

namespace tw::config {

namespace {

using json::MatchField;
using json::ReadBool;
using json::ReadString;
using json::Value;

// A configuration file is a few kilobytes; this bounds the memory a damaged
// or hostile one can make Load use.
constexpr std::size_t kMaxFileBytes = 16 << 20;

// A string field read straight into secret text.
Error ReadSecret(const Value& v, std::string_view field, SecretText* out) {
  std::string text;
  // A failed read returns before *out is assigned, so the secret there keeps its value.
  if (Error err = ReadString(v, field, &text)) return err;
  *out = SecretText(std::move(text));
  return {};
}

// Decodes onto whatever *t already holds and stops at the first member that fails, leaving earlier
// ones set. That half-filled record goes no further: DecodeConfig passes the error up and Decode
// gives no Config.
Error DecodeTunnel(const Value& v, TunnelCfg* t) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return json::TypeError(v, "tunnel", "TunnelCfg");
  // MatchField's result selects the case, so a name's position here must equal its case number:
  // "tunnelIP" is at index 3 and is read by case 3. Inserting a name in the middle would shift the
  // ones after it into the wrong fields. The other kNames tables work the same way.
  static constexpr std::string_view kNames[] = {"serverAddr", "serverPubKey", "clientPrivKey", "tunnelIP", "dns"};
  for (const json::Member& m : v.Members()) {
    Error err;
    switch (MatchField(m.key, kNames)) {
      case 0: err = ReadString(m.value, "tunnel.serverAddr", &t->ServerAddr); break;
      case 1: err = ReadString(m.value, "tunnel.serverPubKey", &t->ServerPubKey); break;
      case 2: err = ReadSecret(m.value, "tunnel.clientPrivKey", &t->ClientPrivKey); break;
      case 3: err = ReadString(m.value, "tunnel.tunnelIP", &t->TunnelIP); break;
      case 4: err = ReadString(m.value, "tunnel.dns", &t->DNS); break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

Error DecodeService(const Value& v, Service* s) {
  // A null item is accepted and keeps its place with default values: [null, {"id": "a"}] gives two
  // entries, the first with an empty ID and disabled.
  if (v.IsNull()) return {};
  if (!v.IsObject()) return json::TypeError(v, "services", "Service");
  static constexpr std::string_view kNames[] = {"id",      "type",    "name",     "endpoint",
                                                "icon",    "enabled", "rdp_user", "rdp_pass"};
  for (const json::Member& m : v.Members()) {
    Error err;
    switch (MatchField(m.key, kNames)) {
      case 0: err = ReadString(m.value, "services.id", &s->ID); break;
      case 1: err = ReadString(m.value, "services.type", &s->Type); break;
      case 2: err = ReadString(m.value, "services.name", &s->Name); break;
      case 3: err = ReadString(m.value, "services.endpoint", &s->Endpoint); break;
      case 4: err = ReadString(m.value, "services.icon", &s->Icon); break;
      case 5: err = ReadBool(m.value, "services.enabled", &s->Enabled); break;
      case 6: err = ReadString(m.value, "services.rdp_user", &s->RDPUser); break;
      // Still the text as stored at this point; UnprotectSecrets opens it once the whole record is
      // decoded.
      case 7: err = ReadString(m.value, "services.rdp_pass", &s->RDPPass); break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

// A member that is missing stays 0, so {"rdp_width": 1280} gives 1280 by 0.
Error DecodePref(const Value& v, ServicePref* p) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return json::TypeError(v, "service_prefs", "ServicePref");
  static constexpr std::string_view kNames[] = {"rdp_width", "rdp_height"};
  for (const json::Member& m : v.Members()) {
    Error err;
    switch (MatchField(m.key, kNames)) {
      case 0: err = json::ReadInt64(m.value, "service_prefs.rdp_width", &p->RDPWidth); break;
      case 1: err = json::ReadInt64(m.value, "service_prefs.rdp_height", &p->RDPHeight); break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

// Decodes the members of the top-level object into c (no secrets touched).
Error DecodeConfig(const Value& root, Config* c) {
  // A file that holds just null loads as an empty Config, whose service list is absent, unlike the
  // one Default() builds.
  if (root.IsNull()) return {};
  if (!root.IsObject()) return json::TypeError(root, "", "Config");
  static constexpr std::string_view kNames[] = {"serverAddr", "username", "password",     "certPath",
                                                "tunnel",     "services", "service_prefs"};
  for (const json::Member& m : root.Members()) {
    const Value& v = m.value;
    Error err;
    switch (MatchField(m.key, kNames)) {
      case 0: err = ReadString(v, "serverAddr", &c->ServerAddr); break;
      case 1: err = ReadString(v, "username", &c->Username); break;
      case 2: err = ReadString(v, "password", &c->Password); break;
      case 3: err = ReadString(v, "certPath", &c->CertPath); break;
      // A later "tunnel" decodes into the same record, as for any nested
      // record: members it lacks keep their earlier values.
      case 4: err = DecodeTunnel(v, &c->Tunnel); break;
      case 5:
        if (v.IsNull()) {
          // When the key is repeated, a later null drops the list an earlier one built.
          c->Services.reset();
        } else if (!v.IsArray()) {
          err = json::TypeError(v, "services", "list of Service");
        } else {
          // Built apart and then moved in, so a repeated "services" replaces the earlier list
          // whole instead of adding to it. The vector has its full size from the start, which
          // keeps &list[i] valid throughout the loop.
          std::vector<Service> list(v.Items().size());
          for (std::size_t i = 0; i < list.size() && !err; ++i) err = DecodeService(v.Items()[i], &list[i]);
          c->Services = std::move(list);
        }
        break;
      case 6:
        if (v.IsNull()) {
          c->ServicePrefs.reset();
        } else if (!v.IsObject()) {
          err = json::TypeError(v, "service_prefs", "map of ServicePref");
        } else {
          // Entries add to the map; each entry's value is decoded fresh.
          if (!c->ServicePrefs) c->ServicePrefs.emplace();
          for (const json::Member& e : v.Members()) {
            // Declared inside the loop so nothing carries over between entries: if "a" comes first
            // with width 800 and again with only height 600, the result is 0 by 600, not 800 by
            // 600.
            ServicePref p;
            err = DecodePref(e.value, &p);
            // Leaves just the inner loop, before the entry is stored; the check after the switch
            // returns the error.
            if (err) break;
            (*c->ServicePrefs)[e.key] = p;
          }
        }
        break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

// Replaces every protected secret by its plain value. One that cannot be
// unprotected becomes empty and its stored form is kept for the next save;
// the load goes on, and one line on standard error names them all.
std::string_view Stored(const std::string& s) { return s; }
// This pair of overloads lets the one generic lambda in UnprotectSecrets read std::string and
// SecretText slots alike. Both return a view into the slot, so it must not be used after the slot
// changes.
std::string_view Stored(const SecretText& s) { return s.view(); }

void UnprotectSecrets(Config* c, SecretProtector& protector) {
  std::string failed;
  std::string reason;
  // Returns the stored form of a value that stays closed, else empty.
  auto unprotect = [&](auto* slot, const std::string& name) -> std::string {
    // A value without the protected form is taken as plain text and left in place; the next save
    // protects it, since Encode protects every secret slot that is not empty.
    if (!IsProtected(Stored(*slot))) return std::string();
    auto plain = protector.Unprotect(Stored(*slot));
    if (plain) {
      *slot = std::move(*plain);
      return std::string();
    }
    // Copied out before clear(), because Stored gives only a view into the slot.
    std::string stored(Stored(*slot));
    slot->clear();
    if (!failed.empty()) failed += ", ";
    failed += name;
    // Only the first failure's reason is reported, while every name is listed, as in "password,
    // services[0].rdp_pass".
    if (reason.empty()) reason = plain.error().Text();
    return stored;
  };
  c->Unopened.Password = unprotect(&c->Password, "password");
  c->Unopened.ClientPrivKey = unprotect(&c->Tunnel.ClientPrivKey, "tunnel.clientPrivKey");
  if (c->Services) {
    for (std::size_t i = 0; i < c->Services->size(); ++i) {
      Service& s = (*c->Services)[i];
      std::string stored = unprotect(&s.RDPPass, "services[" + std::to_string(i) + "].rdp_pass");
      // The copy of s is taken after unprotect has emptied its RDPPass. Encode finds the entry
      // again by comparing whole records, and only for entries whose RDPPass is empty, so a copy
      // made earlier would match nothing. An entry changed since the load, for example renamed, no
      // longer matches either.
      if (!stored.empty()) c->Unopened.RDPPass.emplace_back(s, std::move(stored));
    }
  }
  if (!failed.empty()) {
    DiagLine("config: cannot unprotect " + failed + " (" + Quote(reason) +
             "); loaded as empty, kept as stored until a new value replaces it");
  }
}

}  // namespace

Result<Config> Decode(std::string_view content, SecretProtector& protector) {
  // Parsing, decoding and unprotecting all run inside the try, so running out of memory in one of
  // them becomes an error result instead of an exception in the caller.
  try {
    auto parsed = json::Parse(content, json::ParseMode::kWhole);
    if (!parsed) return Fail(parsed.error());
    Config c;
    if (Error err = DecodeConfig(*parsed, &c)) return Fail(err);
    // Must follow DecodeConfig, which leaves the stored forms in the secret fields. It returns no
    // error, so a secret that stays closed does not fail the load.
    UnprotectSecrets(&c, protector);
    return c;
  } catch (const std::bad_alloc&) {
    return Fail(std::string("json: out of memory"));
  }
}

Result<Config> Load(const std::string& path, SecretProtector& protector) {
  // A file above 16 << 20 = 16,777,216 bytes fails here, before any parsing.
  auto content = ReadWholeFile(path, kMaxFileBytes);
  if (!content) return Fail(content.error());
  return Decode(*content, protector);
}

}  // namespace tw::config
