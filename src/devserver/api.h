// The server API's two calls as plain functions of their request: the
// enrollment (POST /api/v1/enroll) and the service list (GET
// /api/v1/services), answering status, content type and body. The HTTPS
// server (https_server.h) only carries bytes to and from here.
//
// Thread-safe: calls run on the HTTPS server's worker threads at once; the
// one-time codes and the failure counts sit under one lock, the registry
// and the responder have their own.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/ca.h"
#include "devserver/registry.h"
#include "devserver/responder.h"
#include "devserver/settings.h"
#include "json/value.h"

namespace tw::devserver {

struct Answer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

struct ApiOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Clock now;  // empty: the system clock
  std::string apiUrl;      // base of the built-in pages' addresses
  std::string wgEndpoint;  // handed to devices as server_addr
  // Wrong passwords (or codes) per account within a minute before 429;
  // attempts being checked count too.
  int maxFailuresPerMinute = 10;
  std::chrono::seconds codeLifetime{300};
};

class Api {
 public:
  Api(Settings settings, ApiOptions options, const DevCA& ca, Registry& registry,
      Responder& responder);

  // The base of the built-in pages' addresses; only before serving starts.
  void SetApiUrl(std::string url) { options_.apiUrl = std::move(url); }

  Answer Enroll(std::string_view body);
  // peer: the client certificate the TLS connection presented, or null.
  Answer Services(X509* peer);

 private:
  std::chrono::system_clock::time_point now() const;
  const Account* findAccount(std::string_view email) const;
  json::Value services(const Account& a) const;

  // The steps of Enroll.
  struct EnrollRequest {
    std::string email, password, code, csr, deviceName;
  };
  // The request's fields; nothing (after a log line) when the body is not
  // a JSON object or one of the fields is not a string. Unknown fields are
  // ignored.
  static std::optional<EnrollRequest> readEnrollRequest(std::string_view body);
  // Checks the password and, for an account that has them, the one-time
  // code (sending a new code when it is missing or not good); the answer
  // to send when the request is refused. A refusal counts as a failed
  // attempt unless only the code was missing.
  std::optional<Answer> authenticate(const Account& account, const EnrollRequest& req, const std::string& who);
  // Issues the certificate and the tunnel keys, records the device and
  // adds its WireGuard peer; the answer, whatever the outcome.
  Answer enrollDevice(const Account& account, const EnrollRequest& req, const std::string& who);
  // Takes one of the account's attempts before the (slow) check, so that
  // parallel guesses cannot all pass the limit; false when none is left.
  // A successful attempt gives its reservation back with releaseAttempt.
  bool reserveAttempt(const std::string& email, std::chrono::system_clock::time_point* at);
  void releaseAttempt(const std::string& email, std::chrono::system_clock::time_point at);

  const Settings settings_;
  ApiOptions options_;
  const DevCA& ca_;
  Registry& registry_;
  Responder& responder_;

  struct PendingCode {
    std::string code;
    std::chrono::system_clock::time_point expires;
  };
  std::mutex mu_;  // guards the two maps (keys: the settings' accounts only)
  std::map<std::string, PendingCode> codes_;
  std::map<std::string, std::vector<std::chrono::system_clock::time_point>> failures_;
};

}  // namespace tw::devserver
