// How the server's answers become configuration records; enrollment and
// the service refresh share it.
#pragma once

#include <optional>
#include <vector>

#include "auth/server_records.h"
#include "config/config.h"

namespace tw::app {

// Each entry in the server's order, with Icon empty and Enabled true; an
// empty answer gives a present, empty list.
std::vector<config::Service> ServicesFromServer(const std::vector<auth::ServiceConfig>& in);

// The server's tunnel settings, DNS empty; all five fields empty when the
// answer carries none.
config::TunnelCfg TunnelFromServer(const std::optional<auth::TunnelConfig>& in);

}  // namespace tw::app
