/*
 * Copies the server's service and tunnel records into the configuration's own types.
 */
#include "app/service_mapping.h"

namespace tw::app {

std::vector<config::Service> ServicesFromServer(const std::vector<auth::ServiceConfig>& in) {
  std::vector<config::Service> out;
  out.reserve(in.size());
  for (const auto& s : in) {
    config::Service svc;
    svc.ID = s.ID;
    svc.Type = s.Type;
    svc.Name = s.Name;
    svc.Endpoint = s.Endpoint;
    // Fixed values: Connect and Enroll replace the whole list, so changes to these fields do not
    // survive it.
    svc.Icon = "";
    svc.Enabled = true;
    svc.RDPUser = s.RDPUser;
    svc.RDPPass = s.RDPPass;
    out.push_back(std::move(svc));
  }
  return out;
}

config::TunnelCfg TunnelFromServer(const std::optional<auth::TunnelConfig>& in) {
  config::TunnelCfg t;
  // Without tunnel data the result is a default record, which clears earlier settings on
  // enrollment.
  if (!in) return t;
  t.ServerAddr = in->ServerAddr;
  t.ServerPubKey = in->ServerPubKey;
  t.ClientPrivKey = in->ClientPrivKey;
  t.TunnelIP = in->TunnelIP;
  t.DNS = "";
  return t;
}

}  // namespace tw::app
