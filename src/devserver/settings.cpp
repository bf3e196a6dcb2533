#include "devserver/settings.h"

#include <utility>

#include "common/port.h"
#include "platform/file_io.h"
#include "devserver/password.h"
#include "json/json.h"

namespace tw::devserver {

namespace {

using json::Value;

// 1 << 20 is 1,048,576 bytes, the limit LoadSettings passes when it reads the file.
constexpr size_t kMaxSettingsBytes = 1 << 20;

// An empty vector becomes an empty array, not null. The difference matters on reading: StrList
// takes [] as an empty list but null as "keep the default".
Value Strings(const std::vector<std::string>& v) {
  Value a = Value::Array();
  for (const auto& s : v) a.Append(Value::String(s));
  return a;
}

// Field readers: a missing key keeps the default; a wrong type fails.
struct Reader {
  // The settings file's path, put in front of each message.
  std::string file;
  // The first failure; once set it is not overwritten.
  Error err;

  bool Fail(const std::string& field, const std::string& why) {
    if (!err) err = Error::New(file + ": " + field + ": " + why);
    return false;
  }
  void Str(const Value& obj, const char* key, const std::string& where, std::string* out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    if (!v->IsString()) Fail(where + key, "expected a string");
    else *out = v->Text();
  }
  void Bool(const Value& obj, const char* key, const std::string& where, bool* out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    if (!v->IsBool()) Fail(where + key, "expected true or false");
    else *out = v->AsBool();
  }
  void Int(const Value& obj, const char* key, const std::string& where, int64_t lo, int64_t hi,
           int64_t* out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    auto n = v->IsNumber() ? json::ParseInt64(v->Text()) : std::nullopt;
    if (!n || *n < lo || *n > hi) {
      Fail(where + key, "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
    } else {
      *out = *n;
    }
  }
  void StrList(const Value& obj, const char* key, const std::string& where, std::vector<std::string>* out) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return;
    if (!v->IsArray()) {
      Fail(where + key, "expected a list of strings");
      return;
    }
    std::vector<std::string> list;
    for (const Value& item : v->Items()) {
      if (!item.IsString()) {
        Fail(where + key, "expected a list of strings");
        return;
      }
      list.push_back(item.Text());
    }
    *out = std::move(list);
  }
  const Value* Obj(const Value& obj, const char* key, const std::string& where) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return nullptr;
    if (!v->IsObject()) {
      Fail(where + key, "expected an object");
      return nullptr;
    }
    return v;
  }
  const std::vector<Value>* Arr(const Value& obj, const char* key) {
    const Value* v = obj.Find(key);
    if (!v || v->IsNull()) return nullptr;
    if (!v->IsArray()) {
      Fail(key, "expected a list");
      return nullptr;
    }
    return &v->Items();
  }
  // A port number 0 to 65535.
  void Port(const Value& obj, const char* key, const std::string& where, uint16_t* out) {
    int64_t n = *out;
    Int(obj, key, where, 0, 65535, &n);
    *out = static_cast<uint16_t>(n);
  }
  // The list of objects under key, each read by readOne(*this, item,
  // "key[i].") onto out; an item that is not an object fails the list and
  // ends it.
  template <typename T, typename ReadOne>
  void Records(const Value& obj, const char* key, std::vector<T>* out, ReadOne readOne) {
    const std::vector<Value>* list = Arr(obj, key);
    if (!list) return;
    for (size_t i = 0; i < list->size(); i++) {
      const std::string where = std::string(key) + "[" + std::to_string(i) + "].";
      const Value& v = (*list)[i];
      if (!v.IsObject()) {
        Fail(where.substr(0, where.size() - 1), "expected an object");
        return;
      }
      out->push_back(readOne(*this, v, where));
    }
  }
};

Account ReadAccount(Reader& r, const Value& v, const std::string& where) {
  Account a;
  r.Str(v, "email", where, &a.email);
  r.Str(v, "password_hash", where, &a.passwordHash);
  r.Bool(v, "one_time_code", where, &a.oneTimeCode);
  r.StrList(v, "services", where, &a.services);
  if (a.email.empty()) r.Fail(where + "email", "must not be empty");
  return a;
}

ServiceEntry ReadService(Reader& r, const Value& v, const std::string& where) {
  ServiceEntry e;
  const std::pair<const char*, std::string*> fields[] = {
      {"id", &e.id},     {"type", &e.type},         {"name", &e.name},        {"endpoint", &e.endpoint},
      {"page", &e.page}, {"rdp_user", &e.rdpUser}, {"rdp_pass", &e.rdpPass},
  };
  for (auto [key, field] : fields) r.Str(v, key, where, field);
  if (e.id.empty()) r.Fail(where + "id", "must not be empty");
  if (!e.page.empty() && e.page != "web" && e.page != "drive") {
    r.Fail(where + "page", "must be \"web\" or \"drive\"");
  }
  return e;
}

PortMap ReadPortMap(Reader& r, const Value& v, const std::string& where) {
  PortMap m;
  int64_t n = 0;
  r.Int(v, "port", where, 1, 65535, &n);
  m.port = static_cast<uint16_t>(n);
  r.Str(v, "target", where, &m.target);
  if (m.port == 0) r.Fail(where + "port", "missing");
  else if (auto hp = ParseHostPort(m.target); !hp) r.Fail(where + "target", hp.error().Text());
  return m;
}

}  // namespace

Result<HostPortNum> ParseHostPort(std::string_view text, bool allowZero) {
  std::string what = "address \"" + std::string(text) + "\"";
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(what + ": missing port");
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(what + ": an IPv6 address needs brackets");
  }
  const auto v = ParsePort(port);
  if (!v || (*v == 0 && !allowZero)) return Fail(what + ": invalid port");
  if (host.empty()) return Fail(what + ": missing host");
  return HostPortNum{std::string(host), *v};
}

// The password has the form letters-digits-letters, four of each, 14 characters with the dashes.
// Only the caller sees it in clear; the settings carry its hash.
Result<Defaults> DefaultSettings() {
  Defaults d;
  // Easy to type, no look-alike characters.
  d.password = RandomText(4, "abcdefghjkmnpqrstuvwxyz") + "-" + RandomText(4, "23456789") + "-" +
               RandomText(4, "abcdefghjkmnpqrstuvwxyz");
  auto hash = HashPassword(d.password);
  if (!hash) return Fail(hash.error());
  Settings& s = d.settings;
  // These ids must match those of the services added below.
  std::vector<std::string> all{"linux-desktop", "web", "drive"};
  s.accounts.push_back({kDemoEmail, *hash, false, all});
  s.accounts.push_back({kDemoCodeEmail, *hash, true, all});
  s.services.push_back({"linux-desktop", "linux-desktop", "Linux-skrivebord", "10.99.0.1:3389", "", "", ""});
  s.services.push_back({"web", "email", "Webmail", "", "web", "", ""});
  s.services.push_back({"drive", "drive", "Tarnwick Drev", "", "drive", "", ""});
  // Gives the "linux-desktop" endpoint its other end: port 3389 inside the tunnel leads to port
  // 3389 on this machine.
  s.portMaps.push_back({3389, "127.0.0.1:3389"});
  return d;
}

Error SaveSettings(const std::string& path, const Settings& s) {
  Value root = Value::Object();
  Value api = Value::Object();
  api.Add("listen", Strings(s.apiListen));
  api.Add("port", Value::Int(s.apiPort));
  api.Add("url", Value::String(s.apiUrl));
  root.Add("api", std::move(api));
  Value wg = Value::Object();
  wg.Add("listen", Strings(s.wgListen));
  wg.Add("port", Value::Int(s.wgPort));
  wg.Add("endpoint", Value::String(s.wgEndpoint));
  root.Add("wireguard", std::move(wg));
  root.Add("cert_days", Value::Int(s.certDays));
  Value accounts = Value::Array();
  for (const Account& a : s.accounts) {
    Value v = Value::Object();
    v.Add("email", Value::String(a.email));
    v.Add("password_hash", Value::String(a.passwordHash));
    v.Add("one_time_code", Value::Bool(a.oneTimeCode));
    v.Add("services", Strings(a.services));
    accounts.Append(std::move(v));
  }
  root.Add("accounts", std::move(accounts));
  Value services = Value::Array();
  for (const ServiceEntry& e : s.services) {
    Value v = Value::Object();
    v.Add("id", Value::String(e.id));
    v.Add("type", Value::String(e.type));
    v.Add("name", Value::String(e.name));
    // A page takes precedence: when an entry has both, its endpoint is not written and is gone
    // after the next load.
    if (!e.page.empty()) v.Add("page", Value::String(e.page));
    else v.Add("endpoint", Value::String(e.endpoint));
    // Left out when empty; LoadSettings then leaves the field empty, so nothing is lost.
    if (!e.rdpUser.empty()) v.Add("rdp_user", Value::String(e.rdpUser));
    if (!e.rdpPass.empty()) v.Add("rdp_pass", Value::String(e.rdpPass));
    services.Append(std::move(v));
  }
  root.Add("services", std::move(services));
  Value maps = Value::Array();
  for (const PortMap& m : s.portMaps) {
    Value v = Value::Object();
    v.Add("port", Value::Int(m.port));
    v.Add("target", Value::String(m.target));
    maps.Append(std::move(v));
  }
  root.Add("port_maps", std::move(maps));
  // Password hashes are not secrets, but nobody else needs to read them.
  return WriteFileAtomic(path, json::WriteIndented(root) + "\n", 0600);
}

Result<Settings> LoadSettings(const std::string& path) {
  auto text = ReadWholeFile(path, kMaxSettingsBytes);
  if (!text) return Fail(text.error());
  auto doc = json::Parse(*text);
  if (!doc) return Fail(Error::Wrap(path, doc.error()));
  if (!doc->IsObject()) return Fail(path + ": expected an object");
  Settings s;
  Reader r{path, {}};
  if (const Value* api = r.Obj(*doc, "api", "")) {
    r.StrList(*api, "listen", "api.", &s.apiListen);
    r.Port(*api, "port", "api.", &s.apiPort);
    r.Str(*api, "url", "api.", &s.apiUrl);
  }
  if (const Value* wg = r.Obj(*doc, "wireguard", "")) {
    r.StrList(*wg, "listen", "wireguard.", &s.wgListen);
    r.Port(*wg, "port", "wireguard.", &s.wgPort);
    r.Str(*wg, "endpoint", "wireguard.", &s.wgEndpoint);
  }
  int64_t days = s.certDays;
  r.Int(*doc, "cert_days", "", 1, 3650, &days);
  s.certDays = static_cast<int>(days);
  r.Records(*doc, "accounts", &s.accounts, ReadAccount);
  r.Records(*doc, "services", &s.services, ReadService);
  r.Records(*doc, "port_maps", &s.portMaps, ReadPortMap);
  if (r.err) return Fail(r.err);
  return s;
}

}  // namespace tw::devserver
