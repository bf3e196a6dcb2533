// A real HTTPS server on 127.0.0.1 (a port the system picks) for the server
// API tests, run on a thread of its own. Clients are asked for a
// certificate, which is verified against clientCA when one is sent; a
// handler sees whether one was (PeerChain).
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_ca.h"

namespace tw::auth::testing {

class HttpsTestServer {
 public:
  // certPem/keyPem: the server's certificate (chain) and key. clientCA:
  // verifies client certificates (nullptr: none are asked for).
  HttpsTestServer(const std::string& certPem, const std::string& keyPem, const TestCA* clientCA);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // Register handlers before Start.
  httplib::Server& server() { return *server_; }
  // Binds, starts serving and waits until the server accepts connections.
  void Start();
  int port() const { return port_; }
  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The ALPN protocols offered by the most recent client.
  std::vector<std::string> LastAlpnOffer();

  // Waits up to the duration or until the server is being stopped (for
  // handlers that answer late).
  void SleepUnlessStopping(std::chrono::milliseconds d);

  // The subjects' common names of the chain the client presented on this
  // request's connection, leaf first; empty when it sent none.
  static std::vector<std::string> PeerChain(const httplib::Request& req);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> alpn_;
};

// A plain-HTTP server on 127.0.0.1 that counts the requests it gets.
class PlainHttpServer {
 public:
  PlainHttpServer();
  ~PlainHttpServer();
  int port() const { return port_; }
  int hits() const { return hits_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
};

}  // namespace tw::auth::testing
