// The HTTPS side: the API's two calls and the built-in pages, on one port
// of every listen address, with the server certificate of the DevCA.
// Clients may present a certificate (the service list needs one); the TLS
// layer takes any, and the API checks it.
//
// Limits: request bodies up to 64 KiB (413 beyond), request lines and
// header lines up to 8 KiB, 4 MiB in all per connection (then it is shut
// down), 10-second read and write time-outs, 16 worker
// threads per address with at most 64 connections waiting for one (the
// accept loop then waits, leaving the rest in the kernel's backlog).
//
// Threads: per listen address one accept thread and its workers, all
// joined by Stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "devserver/api.h"

namespace httplib {
class SSLServer;
}

namespace tw::devserver {

class HttpsServer {
 public:
  // Binds port (0: the system chooses, the same for every address) on each
  // address; serves nothing yet.
  static Result<std::unique_ptr<HttpsServer>> Bind(const std::vector<std::string>& listen,
                                                   uint16_t port, const DevCA& ca, Api& api);
  // Starts serving; returns once every address accepts connections.
  void Serve();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t Port() const { return port_; }
  void Stop();

 private:
  HttpsServer() = default;
  std::vector<std::unique_ptr<httplib::SSLServer>> servers_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

}  // namespace tw::devserver
