// Test helper: a kernel TCP echo server (ServeEcho on every connection) on
// a free port of an IPv4 address, 127.0.0.1 unless given. The same on Linux
// and Windows.
#pragma once

#include "echo_serve.h"
#include "kernel_server.h"

namespace tw::testing {

class EchoServer : public KernelServer {
 public:
  explicit EchoServer(int backlog = 128, const char* address = "127.0.0.1")
      : KernelServer(ServeEcho, address, backlog) {}
};

}  // namespace tw::testing
