// The records the server API exchanges, their JSON encoding and the lenient
// but typed decoding of the server's answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tw::auth {

// Sent by the enrollment call; every key is always written, in this order.
struct EnrollRequest {
  std::string Email;       // "email"
  std::string Password;    // "password"
  std::string MFACode;     // "mfa_code"
  std::string CSRPEM;      // "csr_pem"
  std::string DeviceName;  // "device_name"
};

// One service the user may open.
struct ServiceConfig {
  std::string ID;        // "id"
  std::string Type;      // "type"
  std::string Name;      // "name"
  std::string Endpoint;  // "endpoint"
  std::string RDPUser;   // "rdp_user"
  std::string RDPPass;   // "rdp_pass"
};

// The WireGuard settings the server hands out.
struct TunnelConfig {
  std::string ServerAddr;     // "server_addr"
  std::string ServerPubKey;   // "server_pub_key"
  std::string ClientPrivKey;  // "client_priv_key"
  std::string TunnelIP;       // "tunnel_ip"
};

// A 200 answer to the enrollment call.
struct EnrollResponse {
  std::string CertPEM;                // "cert_pem"
  std::string CACertPEM;              // "ca_cert"
  std::vector<ServiceConfig> Services;  // "services"
  std::optional<TunnelConfig> Tunnel;   // "tunnel"; absent or null: none
};

// Compact JSON, keys in field order.
Result<std::string> EncodeEnrollRequest(const EnrollRequest& req);

// The first JSON value of body read as the record; anything after it is
// ignored. Unknown keys are ignored, keys match exactly first and otherwise
// without regard to case, null and missing leave a field empty, and a value
// of the wrong type, malformed JSON or an empty body fail.
Result<EnrollResponse> DecodeEnrollResponse(std::string_view body);

// The "services" list of a service-list answer (empty when missing or null).
Result<std::vector<ServiceConfig>> DecodeServicesBody(std::string_view body);

// The "error" text of a refused enrollment.
Result<std::string> DecodeErrorBody(std::string_view body);

}  // namespace tw::auth
