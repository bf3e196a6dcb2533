// The page's view of App: each method by its member's name, its parameter
// types and result turned into JSON, all deduced from the member itself.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/bridge_contract.h"
#include "auth/cert_status.h"
#include "config/records_json.h"
#include "json/json.h"

namespace tw::app {

namespace {

using shell::Arg;
using shell::ParamType;
using shell::Reply;

// How a parameter of a member arrives from the page.
template <class T>
struct PageParam;
template <>
struct PageParam<std::string> {
  static constexpr ParamType kType = ParamType::kString;
  static const std::string& From(const Arg& a) { return std::get<std::string>(a); }
};
template <>
struct PageParam<std::int64_t> {
  static constexpr ParamType kType = ParamType::kInt;
  static std::int64_t From(const Arg& a) { return std::get<std::int64_t>(a); }
};
template <>
struct PageParam<bool> {
  static constexpr ParamType kType = ParamType::kBool;
  static bool From(const Arg& a) { return std::get<bool>(a); }
};

using json::Quoted;

// How a member's result reaches the page: its type's name and its JSON.
template <class T>
struct PageResult;
template <>
struct PageResult<Error> {  // null on success, the error otherwise
  static constexpr std::string_view kType = "null";
  static Reply Json(Error err) {
    if (err) return Fail(std::move(err));
    return std::string("null");
  }
};
template <>
struct PageResult<std::string> {
  static constexpr std::string_view kType = "string";
  static Reply Json(const std::string& s) { return Quoted(s); }
};
template <>
struct PageResult<bool> {
  static constexpr std::string_view kType = "boolean";
  static Reply Json(bool b) { return std::string(b ? "true" : "false"); }
};
template <>
struct PageResult<auth::CertStatus> {
  static constexpr std::string_view kType = "CertStatus";
  static Reply Json(const auth::CertStatus& s) { return auth::CertStatusJson(s); }
};
template <>
struct PageResult<auth::DeviceInfo> {
  static constexpr std::string_view kType = "DeviceInfo";
  static Reply Json(const auth::DeviceInfo& d) { return auth::DeviceInfoJson(d); }
};
template <>
struct PageResult<config::PublicConfig> {
  static constexpr std::string_view kType = "PublicConfig";
  static Reply Json(const config::PublicConfig& c) { return json::Write(config::PublicConfigJson(c)); }
};
template <>
struct PageResult<config::ServicePref> {
  static constexpr std::string_view kType = "ServicePref";
  static Reply Json(const config::ServicePref& p) { return json::Write(config::ServicePrefJson(p)); }
};
template <>
struct PageResult<std::optional<std::vector<config::Service>>> {
  static constexpr std::string_view kType = "Service[] | null";
  static Reply Json(const std::optional<std::vector<config::Service>>& list) {
    return json::Write(config::ServiceListJson(list));
  }
};

template <class R, class... P, class Member, std::size_t... I>
PageMethod MakeWith(std::string_view name, Member member, std::index_sequence<I...>) {
  return PageMethod{
      name,
      {PageParam<std::remove_cvref_t<P>>::kType...},
      PageResult<R>::kType,
      [member](App& app, const std::vector<Arg>& args) -> Reply {
        return PageResult<R>::Json((app.*member)(PageParam<std::remove_cvref_t<P>>::From(args[I])...));
      },
  };
}

template <class R, class... P>
PageMethod Make(std::string_view name, R (App::*member)(P...)) {
  return MakeWith<R, P...>(name, member, std::index_sequence_for<P...>{});
}
template <class R, class... P>
PageMethod Make(std::string_view name, R (App::*member)(P...) const) {
  return MakeWith<R, P...>(name, member, std::index_sequence_for<P...>{});
}

}  // namespace

// The name is the member's own: one spelling of it, in app.h.
#define TW_PAGE_METHOD(member) Make(#member, &App::member)

const std::vector<PageMethod>& PageMethods() {
  static const std::vector<PageMethod> table = {
      TW_PAGE_METHOD(Connect),          TW_PAGE_METHOD(Disconnect),
      TW_PAGE_METHOD(Enroll),           TW_PAGE_METHOD(GetAppVersion),
      TW_PAGE_METHOD(GetCertStatus),    TW_PAGE_METHOD(GetConfig),
      TW_PAGE_METHOD(GetDeviceInfo),    TW_PAGE_METHOD(GetRDPResolution),
      TW_PAGE_METHOD(GetServices),      TW_PAGE_METHOD(GetTunnelStatus),
      TW_PAGE_METHOD(IsEnrolled),       TW_PAGE_METHOD(MountDrive),
      TW_PAGE_METHOD(RDPConnect),       TW_PAGE_METHOD(ResetEnrollment),
      TW_PAGE_METHOD(SaveConfig),       TW_PAGE_METHOD(SetRDPResolution),
      TW_PAGE_METHOD(UnmountDrive),
  };
  return table;
}

#undef TW_PAGE_METHOD

std::vector<shell::Method> Methods(App& app) {
  std::vector<shell::Method> out;
  for (const PageMethod& m : PageMethods()) {
    out.push_back({std::string(m.name), m.params, [&app, call = m.call](const auto& args) { return call(app, args); }});
  }
  return out;
}

}  // namespace tw::app
