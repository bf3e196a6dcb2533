#include "devserver/https_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <httplib.h>

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "devserver/log.h"
#include "devserver/pages.h"

namespace tw::devserver {

namespace {

constexpr size_t kMaxBody = 64 * 1024;
// All a client may send on one connection (keep-alive included): the HTTP
// library bounds each header line and the body but not the number of
// header lines, so an endless header block would grow without bound.
constexpr size_t kMaxBytesPerConnection = 4 << 20;
constexpr size_t kWorkers = 16;
constexpr size_t kMaxWaiting = 64;

// httplib's task queue with a bound: enqueue waits while kMaxWaiting
// connections wait for a worker.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool() {
    for (size_t i = 0; i < kWorkers; i++) threads_.emplace_back([this] { Work(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return jobs_.size() < kMaxWaiting || stop_; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      stop_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, all done
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      fn();
    }
  }

  std::mutex mu_;  // guards jobs_ and stop_
  std::condition_variable ready_, room_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Counts the bytes of the TLS records a connection receives; past the
// bound the connection is shut down (the library's reads then fail and it
// drops the request).
int BytesIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<size_t*>(ptr); });
  return index;
}

void CountRecord(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
  if (write_p || content_type != SSL3_RT_HEADER || len < 5) return;
  const auto* h = static_cast<const unsigned char*>(buf);
  auto* total = static_cast<size_t*>(SSL_get_ex_data(ssl, BytesIndex()));
  if (!total) {
    total = new size_t(0);
    if (SSL_set_ex_data(ssl, BytesIndex(), total) != 1) {
      delete total;
      return;
    }
  }
  *total += 5 + ((size_t{h[3]} << 8) | h[4]);
  if (*total > kMaxBytesPerConnection) {
    if (*total - (5 + ((size_t{h[3]} << 8) | h[4])) <= kMaxBytesPerConnection) {
      Log("connection sent more than " + std::to_string(kMaxBytesPerConnection >> 20) + " MiB: closed");
    }
    // Reset rather than close: a client stuck on a full window would
    // otherwise wait on its own time-outs.
    int fd = SSL_get_fd(ssl);
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    shutdown(fd, SHUT_RDWR);
  }
}

void Reply(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  res.set_content(a.body, a.contentType);
}

std::unique_ptr<httplib::SSLServer> MakeServer(const DevCA& ca, Api& api) {
  const std::string certPem = ca.ServerCertPem(), keyPem = ca.ServerKeyPem();
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    auth::BioPtr cbio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    auth::X509Ptr leaf(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
    if (!leaf || SSL_CTX_use_certificate(&ctx, leaf.get()) != 1) return false;
    auth::BioPtr kbio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    auth::EvpPkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(&ctx, key.get()) != 1) return false;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    // Ask for a client certificate, take any: the service list checks it
    // and answers 401, the enrollment needs none.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // Every connection presents its certificate anew.
    SSL_CTX_set_session_cache_mode(&ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(&ctx, 0);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_msg_callback(&ctx, CountRecord);
    ERR_clear_error();
    return true;
  });
  if (!server->is_valid()) return nullptr;
  server->new_task_queue = [] { return new BoundedPool(); };
  server->set_payload_max_length(kMaxBody);
  server->set_read_timeout(10, 0);
  server->set_write_timeout(10, 0);
  server->set_keep_alive_max_count(20);

  server->Post("/api/v1/enroll", [&api](const httplib::Request& req, httplib::Response& res) {
    Reply(res, api.Enroll(req.body));
  });
  server->Get("/api/v1/services", [&api](const httplib::Request& req, httplib::Response& res) {
    X509* peer = req.ssl ? SSL_get0_peer_certificate(req.ssl) : nullptr;
    Reply(res, api.Services(peer));
  });
  server->Get("/web/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(WebPage()), "text/html; charset=utf-8");
  });
  server->Get("/drive/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(DrivePage()), "text/html; charset=utf-8");
  });
  for (const char* page : {"/web", "/drive"}) {
    server->Get(page, [page](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(std::string(page) + "/");
    });
  }
  server->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string code = res.status == 404 ? "NOT_FOUND"
                       : res.status == 413 ? "REQUEST_TOO_LARGE"
                                           : "BAD_REQUEST";
    Log(req.method + " " + req.path.substr(0, 100) + ": HTTP " + std::to_string(res.status));
    res.set_content("{\"error\":\"" + code + "\"}", "application/json");
  });
  server->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    Log(req.method + " " + req.path.substr(0, 100) + ": internal error");
    res.status = 500;
    res.set_content("{\"error\":\"INTERNAL\"}", "application/json");
  });
  return server;
}

}  // namespace

Result<std::unique_ptr<HttpsServer>> HttpsServer::Bind(const std::vector<std::string>& listen,
                                                       uint16_t port, const DevCA& ca, Api& api) {
  if (listen.empty()) return Fail("api: no listen address");
  std::unique_ptr<HttpsServer> s(new HttpsServer());
  s->port_ = port;
  for (const std::string& addr : listen) {
    auto server = MakeServer(ca, api);
    if (!server) return Fail("api: TLS set-up failed");
    if (s->port_ == 0) {
      int got = server->bind_to_any_port(addr);
      if (got <= 0) return Fail("api: cannot listen on " + addr + " (any port)");
      s->port_ = static_cast<uint16_t>(got);
    } else if (!server->bind_to_port(addr, s->port_)) {
      std::string why = "api: cannot listen on " + addr + " port " + std::to_string(s->port_) +
                        " (in use, or no such address)";
      // The first address is the one that must work; a further one (::1
      // on a machine without IPv6) is skipped.
      if (s->servers_.empty()) return Fail(why);
      Log(why + ", skipped");
      continue;
    }
    s->servers_.push_back(std::move(server));
  }
  return s;
}

void HttpsServer::Serve() {
  for (auto& server : servers_) {
    httplib::SSLServer* raw = server.get();
    threads_.emplace_back([raw] { raw->listen_after_bind(); });
  }
  // Bounded: listen_after_bind marks itself running before its first accept.
  for (auto& server : servers_) {
    for (int i = 0; i < 500 && !server->is_running(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Stop() {
  for (auto& server : servers_) server->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace tw::devserver
