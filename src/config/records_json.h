// The JSON forms of the configuration's records as the page receives them:
// a Service as {id, type, name, endpoint, icon, enabled} then rdp_user and
// rdp_pass each only when not empty (values plain); a service list as an
// array, or null when absent; a PublicConfig as {serverAddr, username,
// services}; a ServicePref as {rdp_width, rdp_height}, each only when not 0.
#pragma once

#include <optional>
#include <vector>

#include "config/config.h"
#include "json/value.h"

namespace tw::config {

json::Value ServiceJson(const Service& s);
json::Value ServiceListJson(const std::optional<std::vector<Service>>& list);
json::Value PublicConfigJson(const PublicConfig& pc);
json::Value ServicePrefJson(const ServicePref& p);

}  // namespace tw::config
