// The two calls to the organisation's server: enrollment and the service
// list.
#include <string>

#include "platform/file_io.h"
#include "auth/https_client.h"
#include "auth/manager.h"

namespace tw::auth {

// EnrollWithPassword returns this for a 401 whose error code is MFA_REQUIRED, so that the caller
// can ask for a code and call again.
const Error ErrMFARequired = Error::New("mfa_required");

namespace {

std::string TooLargeText(size_t limit) {
  return "response body exceeds " + std::to_string(limit) + " bytes";
}

}  // namespace

Result<EnrollResponse> Manager::EnrollWithPassword(const std::string& baseAddr,
                                                   const std::string& email,
                                                   const std::string& password,
                                                   const std::string& mfaCode,
                                                   const std::string& deviceName,
                                                   std::string_view csrPem) const {
  EnrollRequest req{email, password, mfaCode, std::string(csrPem), deviceName};
  auto json = EncodeEnrollRequest(req);
  if (!json) return Fail(json.error());

  // ca.crt lies beside the key that GenerateDeviceKey just wrote.
  const std::string keyPath = KeyPath();
  HttpsSettings settings;
  settings.timeout = options_.enrollTimeout;
  settings.systemRootsFile = options_.systemRootsFile;
  settings.maxBodyBytes = kMaxAnswerBytes;
  if (!keyPath.empty()) settings.extraRootsFile = JoinPath(DirName(keyPath), "ca.crt");
  // Only the bodies of 200 and 401 are read, and of those only the first
  // JSON value; every other body is closed unread.
  settings.bodyFor = [](long status) {
    return status == 200 || status == 401 ? BodyRead::kFirstJsonValue : BodyRead::kNone;
  };

  auto resp = HttpsExchange({"POST", baseAddr + "/api/v1/enroll", "application/json", *json},
                            settings);
  if (!resp) return Fail(Error::Wrap("enrollment request", resp.error()));

  switch (resp->status) {
    case 200: {
      if (resp->bodyTooLarge) {
        return Fail(Error::Wrap("decoding enrollment response",
                                Error::New(TooLargeText(kMaxAnswerBytes))));
      }
      if (resp->bodyError) return Fail(Error::Wrap("decoding enrollment response", resp->bodyError));
      auto decoded = DecodeEnrollResponse(resp->body);
      if (!decoded) return Fail(Error::Wrap("decoding enrollment response", decoded.error()));
      if (decoded->CertPEM.empty()) return Fail("server returnerede intet certifikat");
      return decoded;
    }
    case 401: {
      std::string code;
      if (!resp->bodyTooLarge && !resp->bodyError) {
        auto decoded = DecodeErrorBody(resp->body);
        if (decoded) code = *decoded;
      }
      if (code == "MFA_REQUIRED") return Fail(ErrMFARequired);
      return Fail(std::string(kWrongCredentialsText));
    }
    case 403:
      return Fail(std::string(kNoAccessText));
    case 429:
      return Fail(std::string(kTooManyAttemptsText));
    default:
      return Fail("tilmelding afvist af server (HTTP " + std::to_string(resp->status) + ")");
  }
}

Result<std::vector<ServiceConfig>> Manager::RefreshServices(const std::string& baseAddr,
                                                            const std::string& dir) const {
  // Loaded before anything is sent: without a usable certificate and key there is no request.
  auto identity = LoadClientCert(dir);
  if (!identity) return Fail(Error::Wrap("load device cert for mTLS", identity.error()));

  HttpsSettings settings;
  settings.timeout = options_.servicesTimeout;
  settings.systemRootsFile = options_.systemRootsFile;
  settings.extraRootsFile = CACertPath(dir);
  // settings holds a plain pointer, so identity must stay alive until HttpsExchange has returned.
  settings.identity = &*identity;
  settings.maxBodyBytes = kMaxAnswerBytes;
  settings.bodyFor = [](long status) { return status == 200 ? BodyRead::kFirstJsonValue : BodyRead::kNone; };

  auto resp = HttpsExchange({"GET", baseAddr + "/api/v1/services", "", ""}, settings);
  if (!resp) return Fail(Error::Wrap("services request", resp.error()));
  // The status is tested first because bodies of other answers are not read, and decoding one
  // would hide the real reason.
  if (resp->status != 200) {
    return Fail("services endpoint returned HTTP " + std::to_string(resp->status));
  }
  if (resp->bodyTooLarge) {
    return Fail(Error::Wrap("decode services response", Error::New(TooLargeText(kMaxAnswerBytes))));
  }
  if (resp->bodyError) return Fail(Error::Wrap("decode services response", resp->bodyError));
  auto services = DecodeServicesBody(resp->body);
  if (!services) return Fail(Error::Wrap("decode services response", services.error()));
  return services;
}

}  // namespace tw::auth
