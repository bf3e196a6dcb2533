// One HTTPS exchange with libcurl under the rules both server calls share:
// HTTP/1.1, no proxy, https only (also for redirects), TLS 1.2 or later, the
// system's roots plus extra trusted certificates, an optional client
// identity, one time limit over the whole exchange including redirects, and
// a bound on the body read; only the bodies the caller wants are read.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "auth/client_identity.h"
#include "common/error.h"

namespace tw::auth {

struct HttpsRequest {
  std::string method;       // "GET" or "POST"
  std::string url;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
};

// How much of an answer's body is read.
enum class BodyRead {
  kNone,            // closed unread as soon as the headers are in
  kWhole,           // up to maxBodyBytes
  kFirstJsonValue,  // until the first complete JSON value (the rest is not waited for)
};

struct HttpsSettings {
  std::chrono::milliseconds timeout{30000};
  // A PEM file whose certificates are trusted beside the system's roots
  // (read now; unreadable or empty adds nothing). Empty: none.
  std::string extraRootsFile;
  // Replaces the system's trusted roots (tests only). Empty: the system's.
  std::string systemRootsFile;
  // Presented when the server asks for a client certificate.
  const ClientIdentity* identity = nullptr;
  size_t maxBodyBytes = size_t{4} << 20;
  // What is read of the body of an answer with the given status. Null:
  // every body whole. A redirect's body is never read.
  std::function<BodyRead(long status)> bodyFor;
};

struct HttpsResponse {
  long status = 0;
  std::string body;           // at most maxBodyBytes
  bool bodyTooLarge = false;  // the server sent more than maxBodyBytes
  // Reading the body failed after the answer's headers had arrived (time
  // limit, connection lost); body holds what had arrived.
  Error bodyError;
};

// Redirects: at most 10 in a row; 301, 302 and 303 turn a POST into a GET
// without body; 307 and 308 repeat method and body; other statuses (300 and
// 304 included) are answers. The error is the transport failure: no answer.
Result<HttpsResponse> HttpsExchange(const HttpsRequest& req, const HttpsSettings& settings);

}  // namespace tw::auth
