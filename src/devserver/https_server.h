// The HTTPS side: the API's two calls and the built-in pages, on one port
// of every listen address, with the server certificate of the DevCA.
// Clients may present a certificate (the service list needs one); the TLS
// layer takes any, and the API checks it.
//
// HTTP/1.1 as a strict server reads it, every limit answered at once:
// - the request line and header lines: each up to 8 KiB, at most 100 header
//   lines and 16 KiB in all (431 beyond, 414 for a longer request line);
// - a body only by Content-Length: digits only and given once (400
//   otherwise), up to 64 KiB (413 beyond, before any of the body is read);
//   Transfer-Encoding beside Content-Length is 400, alone 411;
// - after any refusal the connection is closed.
// Deadlines per connection: 30 s for the first byte after connecting, then
// 10 s for the TLS handshake, 10 s for each whole request from its first
// byte, 10 s for writing each answer, 5 s idle between keep-alive requests;
// a connection past its deadline is closed.
//
// Threads: one event thread does all the network work (handshakes, reading
// and writing) without blocking, so a slow or idle client holds no thread;
// complete API requests go to 16 workers. At most 512 connections at once
// (further ones wait in the kernel's backlog). All joined by Stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "devserver/api.h"

namespace tw::devserver {

class HttpsServer {
 public:
  // Binds port (0: the system chooses, the same for every address) on each
  // address; serves nothing yet.
  static Result<std::unique_ptr<HttpsServer>> Bind(const std::vector<std::string>& listen,
                                                   uint16_t port, const DevCA& ca, Api& api);
  // Starts serving; the listening sockets already accept connections.
  void Serve();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t Port() const { return port_; }
  void Stop();

  struct Impl;

 private:
  HttpsServer() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace tw::devserver
