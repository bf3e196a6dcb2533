#include "app/bridge_contract.h"

#include "auth/manager.h"
#include "json/json.h"

namespace tw::app {

const std::vector<PageEvent>& PageEvents() {
  static const std::vector<PageEvent> events = {kTunnelStatusEvent, kServicesUpdatedEvent, kServicesErrorEvent,
                                                kEnrolledEvent};
  return events;
}

// As config/records_json.cpp and auth/cert_status.cpp write them.
const std::vector<PageRecord>& PageRecords() {
  static const std::vector<PageRecord> records = {
      {"CertStatus",
       {{"enrolled", "boolean"}, {"expired", "boolean"}, {"expiresSoon", "boolean"}, {"daysRemaining", "integer"}}},
      {"DeviceInfo",
       {{"enrolled", "boolean"},
        {"username", "string"},
        {"serverAddr", "string"},
        {"certSubject", "string"},
        {"certSerial", "string"},
        {"certIssuedAt", "string"},
        {"certExpiry", "string"},
        {"caCertPinned", "boolean"}}},
      {"PublicConfig", {{"serverAddr", "string"}, {"username", "string"}, {"services", "Service[] | null"}}},
      {"Service",
       {{"id", "string"},
        {"type", "string"},
        {"name", "string"},
        {"endpoint", "string"},
        {"icon", "string"},
        {"enabled", "boolean"},
        {"rdp_user?", "string"},
        {"rdp_pass?", "string"}}},
      {"ServicePref", {{"rdp_width?", "integer"}, {"rdp_height?", "integer"}}},
  };
  return records;
}

std::string_view ParamTypeName(shell::ParamType t) {
  switch (t) {
    case shell::ParamType::kString:
      return "string";
    case shell::ParamType::kInt:
      return "integer";
    case shell::ParamType::kBool:
      return "boolean";
  }
  return "";
}

std::string BridgeContractJson() {
  using json::Value;
  auto str = [](std::string_view s) { return Value::String(std::string(s)); };

  Value methods = Value::Array();
  for (const PageMethod& m : PageMethods()) {
    Value params = Value::Array();
    for (shell::ParamType t : m.params) params.Append(str(ParamTypeName(t)));
    Value entry = Value::Object();
    entry.Add("name", str(m.name));
    entry.Add("params", std::move(params));
    entry.Add("result", str(m.result));
    methods.Append(std::move(entry));
  }

  Value events = Value::Array();
  for (const PageEvent& e : PageEvents()) {
    Value args = Value::Array();
    args.Append(str(e.arg));
    Value entry = Value::Object();
    entry.Add("name", str(e.name));
    entry.Add("args", std::move(args));
    events.Append(std::move(entry));
  }

  Value records = Value::Object();
  for (const PageRecord& r : PageRecords()) {
    Value keys = Value::Object();
    for (const auto& [key, type] : r.keys) keys.Add(std::string(key), str(type));
    records.Add(std::string(r.name), std::move(keys));
  }

  // The enrollment's failures that the page answers differently; every
  // other failure it shows as it is.
  Value failures = Value::Object();
  failures.Add("mfaRequired", str(auth::ErrMFARequired.Text()));
  failures.Add("wrongCredentials", str(auth::kWrongCredentialsText));
  failures.Add("noAccess", str(auth::kNoAccessText));
  failures.Add("tooManyAttempts", str(auth::kTooManyAttemptsText));

  Value contract = Value::Object();
  contract.Add("methods", std::move(methods));
  contract.Add("events", std::move(events));
  contract.Add("records", std::move(records));
  contract.Add("failures", std::move(failures));
  return json::WriteIndented(contract) + "\n";
}

}  // namespace tw::app
