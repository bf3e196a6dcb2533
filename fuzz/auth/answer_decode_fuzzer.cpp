// Feeds arbitrary bytes to the decoding of the server's answers and to the
// PEM reader; none may crash, hang or leak, and whatever decodes must
// survive a round through the request encoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/pem.h"
#include "auth/server_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto r = tw::auth::DecodeEnrollResponse(body)) {
    tw::auth::EnrollRequest req;
    req.CSRPEM = r->CertPEM;
    req.Email = r->CACertPEM;
    if (!r->Services.empty()) req.Password = r->Services[0].RDPPass;
    if (r->Tunnel) req.DeviceName = r->Tunnel->ClientPrivKey;
    auto json = tw::auth::EncodeEnrollRequest(req);
    if (!json) __builtin_trap();
  }
  (void)tw::auth::DecodeServicesBody(body);
  (void)tw::auth::DecodeErrorBody(body);
  std::string_view rest = body;
  for (int i = 0; i < 64; ++i) {
    if (!tw::auth::NextPemBlock(&rest)) break;
  }
  return 0;
}
