/*
 * Translates between the server's JSON and the enrollment and service records. The decoders parse
 * the first JSON value of a body, walk its members in order and match each key to a position in a
 * name table, which selects the field to fill. Nested lists and tunnel settings go through helpers
 * shared by the callers or fed by the outer loop, and the first error ends the decoding.
 */
#include "auth/server_records.h"

#include <span>

#include "json/json.h"

namespace tw::auth {

namespace {

using json::Kind;
using json::Value;

Error DecodeService(const Value& v, ServiceConfig* out) {
  // A null entry is accepted and leaves the record as it was constructed.
  if (v.IsNull()) return Error();
  if (!v.IsObject()) return json::TypeError(v, "services", "ServiceConfig");
  // The position of a name here is its case number below, so the two must be changed together.
  static constexpr std::string_view kNames[] = {"id",       "type",     "name",
                                                "endpoint", "rdp_user", "rdp_pass"};
  for (const json::Member& m : v.Members()) {
    Error err;
    switch (json::MatchField(m.key, kNames)) {
      case 0: err = json::ReadString(m.value, "services.id", &out->ID); break;
      case 1: err = json::ReadString(m.value, "services.type", &out->Type); break;
      case 2: err = json::ReadString(m.value, "services.name", &out->Name); break;
      case 3: err = json::ReadString(m.value, "services.endpoint", &out->Endpoint); break;
      case 4: err = json::ReadString(m.value, "services.rdp_user", &out->RDPUser); break;
      case 5: err = json::ReadString(m.value, "services.rdp_pass", &out->RDPPass); break;
      // A key outside the table is ignored, so the server may add fields without breaking this
      // client.
      default: break;
    }
    if (err) return err;
  }
  return Error();
}

// null empties the list (also after an earlier duplicate key); an array
// replaces it.
Error DecodeServiceList(const Value& v, std::vector<ServiceConfig>* out) {
  if (v.IsNull()) {
    out->clear();
    return Error();
  }
  if (!v.IsArray()) return json::TypeError(v, "services", "[]ServiceConfig");
  // Sized up front, so a null item still takes a place: [null, {"id": "a"}] gives two entries, the
  // first with its defaults. The list is built apart and moved at the end, so an error leaves *out
  // as it was.
  std::vector<ServiceConfig> list(v.Items().size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (Error e = DecodeService(v.Items()[i], &list[i])) return e;
  }
  *out = std::move(list);
  return Error();
}

// null means no tunnel settings; an object fills them (into the earlier ones
// after a duplicate key).
Error DecodeTunnel(const Value& v, std::optional<TunnelConfig>* out) {
  if (v.IsNull()) {
    out->reset();
    return Error();
  }
  if (!v.IsObject()) return json::TypeError(v, "tunnel", "TunnelConfig");
  // Created only when absent, which lets a second "tunnel" object add to the first: {"tunnel_ip":
  // "a"} followed by {"server_addr": "b"} leaves both set. A null between them would drop the
  // first.
  if (!out->has_value()) out->emplace();
  TunnelConfig& t = **out;
  static constexpr std::string_view kNames[] = {"server_addr", "server_pub_key",
                                                "client_priv_key", "tunnel_ip"};
  for (const json::Member& m : v.Members()) {
    Error err;
    switch (json::MatchField(m.key, kNames)) {
      case 0: err = json::ReadString(m.value, "tunnel.server_addr", &t.ServerAddr); break;
      case 1: err = json::ReadString(m.value, "tunnel.server_pub_key", &t.ServerPubKey); break;
      case 2: err = json::ReadString(m.value, "tunnel.client_priv_key", &t.ClientPrivKey); break;
      case 3: err = json::ReadString(m.value, "tunnel.tunnel_ip", &t.TunnelIP); break;
      default: break;
    }
    if (err) return err;
  }
  return Error();
}

}  // namespace

Result<std::string> EncodeEnrollRequest(const EnrollRequest& req) {
  Value v = Value::Object();
  v.Add("email", Value::String(req.Email));
  v.Add("password", Value::String(req.Password));
  // Written even when it is empty, as on a first attempt without a one-time code; the set of keys
  // does not depend on the values.
  v.Add("mfa_code", Value::String(req.MFACode));
  v.Add("csr_pem", Value::String(req.CSRPEM));
  v.Add("device_name", Value::String(req.DeviceName));
  return json::Write(v);
}

Result<EnrollResponse> DecodeEnrollResponse(std::string_view body) {
  // Text after the first value is not treated as an error, in keeping with the caller, which stops
  // reading the body at that point.
  auto doc = json::Parse(body, json::ParseMode::kFirstValue);
  if (!doc) return Fail(doc.error());
  EnrollResponse r;
  const Value& v = *doc;
  // null is a valid, empty answer here; EnrollWithPassword then refuses it for its missing
  // certificate.
  if (v.IsNull()) return r;
  if (!v.IsObject()) return Fail(json::TypeError(v, "", "EnrollResponse"));
  static constexpr std::string_view kNames[] = {"cert_pem", "ca_cert", "services", "tunnel"};
  for (const json::Member& m : v.Members()) {
    Error err;
    switch (json::MatchField(m.key, kNames)) {
      case 0: err = json::ReadString(m.value, "cert_pem", &r.CertPEM); break;
      case 1: err = json::ReadString(m.value, "ca_cert", &r.CACertPEM); break;
      case 2: err = DecodeServiceList(m.value, &r.Services); break;
      case 3: err = DecodeTunnel(m.value, &r.Tunnel); break;
      default: break;
    }
    // Fields filled so far are discarded with r, so the caller gets either a whole record or an
    // error.
    if (err) return Fail(err);
  }
  return r;
}

Result<std::vector<ServiceConfig>> DecodeServicesBody(std::string_view body) {
  auto doc = json::Parse(body, json::ParseMode::kFirstValue);
  if (!doc) return Fail(doc.error());
  std::vector<ServiceConfig> services;
  const Value& v = *doc;
  // An empty list is a success: null, an object without "services" and "services": null all end
  // that way.
  if (v.IsNull()) return services;
  if (!v.IsObject()) return Fail(json::TypeError(v, "", "servicesResponse"));
  static constexpr std::string_view kNames[] = {"services"};
  for (const json::Member& m : v.Members()) {
    // The table has one name, so position 0 is the only match and other keys are skipped. With a
    // repeated key the later value replaces the earlier list.
    if (json::MatchField(m.key, kNames) != 0) continue;
    if (Error e = DecodeServiceList(m.value, &services)) return Fail(e);
  }
  return services;
}

Result<std::string> DecodeErrorBody(std::string_view body) {
  auto doc = json::Parse(body, json::ParseMode::kFirstValue);
  if (!doc) return Fail(doc.error());
  std::string error;
  const Value& v = *doc;
  // No code at all is reported as an empty string, which EnrollWithPassword treats like an unknown
  // code.
  if (v.IsNull()) return error;
  if (!v.IsObject()) return Fail(json::TypeError(v, "", "errorResponse"));
  static constexpr std::string_view kNames[] = {"error"};
  for (const json::Member& m : v.Members()) {
    if (json::MatchField(m.key, kNames) != 0) continue;
    if (Error e = json::ReadString(m.value, "error", &error)) return Fail(e);
  }
  return error;
}

}  // namespace tw::auth
