/*
 * Turns configuration records into JSON values, larger ones built from smaller; Encode uses the
 * service and preference forms too, so changing a name or the order of the Add calls here also
 * changes the saved file.
 */
#include "config/records_json.h"

namespace tw::config {

using json::Value;

Value ServiceJson(const Service& s) {
  Value v = Value::Object();
  v.Add("id", Value::String(s.ID));
  v.Add("type", Value::String(s.Type));
  v.Add("name", Value::String(s.Name));
  v.Add("endpoint", Value::String(s.Endpoint));
  v.Add("icon", Value::String(s.Icon));
  v.Add("enabled", Value::Bool(s.Enabled));
  if (!s.RDPUser.empty()) v.Add("rdp_user", Value::String(s.RDPUser));
  // Written as it stands: for the file, Encode passes a copy whose RDPPass already holds the
  // stored form.
  if (!s.RDPPass.empty()) v.Add("rdp_pass", Value::String(s.RDPPass));
  return v;
}

Value ServiceListJson(const std::optional<std::vector<Service>>& list) {
  if (!list) return Value();
  Value v = Value::Array();
  for (const Service& s : *list) v.Append(ServiceJson(s));
  return v;
}

Value PublicConfigJson(const PublicConfig& pc) {
  Value v = Value::Object();
  v.Add("serverAddr", Value::String(pc.ServerAddr));
  v.Add("username", Value::String(pc.Username));
  v.Add("services", ServiceListJson(pc.Services));
  return v;
}

// A 0 by 0 preference gives an empty object, not null.
Value ServicePrefJson(const ServicePref& p) {
  Value v = Value::Object();
  if (p.RDPWidth != 0) v.Add("rdp_width", Value::Int(p.RDPWidth));
  if (p.RDPHeight != 0) v.Add("rdp_height", Value::Int(p.RDPHeight));
  return v;
}

}  // namespace tw::config
