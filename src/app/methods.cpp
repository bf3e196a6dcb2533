// The page's view of App: each method by name, its parameter types, and
// its result turned into the JSON the page receives.
#include <utility>

#include "app/app.h"
#include "auth/cert_status.h"
#include "config/records_json.h"
#include "json/json.h"

namespace tw::app {

namespace {

using shell::Arg;
using shell::Method;
using shell::ParamType;
using shell::Reply;

constexpr ParamType S = ParamType::kString;
constexpr ParamType I = ParamType::kInt;

// The index and type must match the parameter list of the same entry: std::get throws when the
// argument holds another type, and the index itself is not checked.
const std::string& Str(const std::vector<Arg>& a, size_t i) { return std::get<std::string>(a[i]); }
int64_t Int(const std::vector<Arg>& a, size_t i) { return std::get<int64_t>(a[i]); }

// null on success, the error otherwise.
Reply NullOr(Error err) {
  if (err) return Fail(std::move(err));
  return std::string("null");
}

// Replies are JSON text, so a plain string must be quoted and escaped before it is returned.
std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

}  // namespace

// Each entry pairs a name and its parameter types with a handler that calls App and returns JSON
// text or an error. The handlers keep a bare pointer to app, so it must outlive the returned list.
std::vector<Method> Methods(App& app) {
  App* a = &app;
  std::vector<Method> m;
  m.push_back({"Connect", {}, [a](const auto&) { return NullOr(a->Connect()); }});
  m.push_back({"Disconnect", {}, [a](const auto&) { return NullOr(a->Disconnect()); }});
  // All four are strings, so the compiler cannot catch a swap: the order is server, e-mail,
  // password, code.
  m.push_back({"Enroll", {S, S, S, S}, [a](const auto& x) {
                 return NullOr(a->Enroll(Str(x, 0), Str(x, 1), Str(x, 2), Str(x, 3)));
               }});
  m.push_back({"GetAppVersion", {}, [a](const auto&) -> Reply { return Quoted(a->GetAppVersion()); }});
  m.push_back({"GetCertStatus", {}, [a](const auto&) -> Reply {
                 return auth::CertStatusJson(a->GetCertStatus());
               }});
  // The page gets the record made by Config::Public, not the full configuration.
  m.push_back({"GetConfig", {}, [a](const auto&) -> Reply {
                 return json::Write(config::PublicConfigJson(a->GetConfig()));
               }});
  m.push_back({"GetDeviceInfo", {}, [a](const auto&) -> Reply {
                 return auth::DeviceInfoJson(a->GetDeviceInfo());
               }});
  m.push_back({"GetRDPResolution", {S}, [a](const auto& x) -> Reply {
                 return json::Write(config::ServicePrefJson(a->GetRDPResolution(Str(x, 0))));
               }});
  // The list is passed on as an optional, which keeps a list that was never set apart from an
  // empty one.
  m.push_back({"GetServices", {}, [a](const auto&) -> Reply {
                 return json::Write(config::ServiceListJson(a->GetServices()));
               }});
  m.push_back({"GetTunnelStatus", {}, [a](const auto&) -> Reply { return Quoted(a->GetTunnelStatus()); }});
  m.push_back({"IsEnrolled", {}, [a](const auto&) -> Reply {
                 // Written without quotes, as a JSON boolean; the string "false" would count as
                 // true in JavaScript.
                 return std::string(a->IsEnrolled() ? "true" : "false");
               }});
  m.push_back({"MountDrive", {}, [a](const auto&) { return NullOr(a->MountDrive()); }});
  m.push_back({"RDPConnect", {S}, [a](const auto& x) { return NullOr(a->RDPConnect(Str(x, 0))); }});
  m.push_back({"ResetEnrollment", {}, [a](const auto&) { return NullOr(a->ResetEnrollment()); }});
  m.push_back({"SaveConfig", {S, S}, [a](const auto& x) {
                 return NullOr(a->SaveConfig(Str(x, 0), Str(x, 1)));
               }});
  // Width comes before height, and both are integers, so a swap would go unnoticed.
  m.push_back({"SetRDPResolution", {S, I, I}, [a](const auto& x) {
                 return NullOr(a->SetRDPResolution(Str(x, 0), Int(x, 1), Int(x, 2)));
               }});
  m.push_back({"UnmountDrive", {}, [a](const auto&) { return NullOr(a->UnmountDrive()); }});
  return m;
}

}  // namespace tw::app
