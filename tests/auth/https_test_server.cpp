#include "https_test_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace tw::auth::testing {

namespace {

std::string CommonName(X509* cert) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

void WaitRunning(httplib::Server& s) {
  for (int i = 0; i < 500 && !s.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!s.is_running()) throw std::runtime_error("test server did not start");
}

}  // namespace

HttpsTestServer::HttpsTestServer(const std::string& certPem, const std::string& keyPem,
                                 const TestCA* clientCA) {
  server_ = std::make_unique<httplib::SSLServer>([&, this](SSL_CTX& ctx) {
    BioPtr cbio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    X509Ptr leaf(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
    if (!leaf || SSL_CTX_use_certificate(&ctx, leaf.get()) != 1) return false;
    while (X509* extra = PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr)) {
      SSL_CTX_add0_chain_cert(&ctx, extra);
    }
    ERR_clear_error();
    BioPtr kbio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(&ctx, key.get()) != 1) return false;
    if (clientCA) {
      X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
      X509_STORE_add_cert(store, clientCA->cert());
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_verify_depth(&ctx, 4);
      // Session resumption would hide the client certificate of a later
      // connection.
      SSL_CTX_set_session_cache_mode(&ctx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_num_tickets(&ctx, 0);
      SSL_CTX_set_options(&ctx, SSL_OP_NO_TICKET);
    }
    SSL_CTX_set_alpn_select_cb(
        &ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void* arg) -> int {
          auto* self = static_cast<HttpsTestServer*>(arg);
          std::vector<std::string> offered;
          for (unsigned i = 0; i < inlen;) {
            unsigned n = in[i];
            if (i + 1 + n > inlen) break;
            offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
            i += 1 + n;
          }
          {
            std::lock_guard<std::mutex> lock(self->mu_);
            self->alpn_ = offered;
          }
          for (unsigned i = 0; i < inlen;) {
            unsigned n = in[i];
            if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "http/1.1") {
              *out = in + i + 1;
              *outlen = static_cast<unsigned char>(n);
              return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + n;
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
    return true;
  });
  if (!server_->is_valid()) throw std::runtime_error("test server TLS set-up failed");
}

void HttpsTestServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  WaitRunning(*server_);
}

HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> HttpsTestServer::LastAlpnOffer() {
  std::lock_guard<std::mutex> lock(mu_);
  return alpn_;
}

void HttpsTestServer::SleepUnlessStopping(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, d, [this] { return stopping_; });
}

std::vector<std::string> HttpsTestServer::PeerChain(const httplib::Request& req) {
  std::vector<std::string> names;
  if (!req.ssl) return names;
  X509* leaf = SSL_get0_peer_certificate(req.ssl);
  if (!leaf) return names;
  names.push_back(CommonName(leaf));
  // On the server side the sent chain does not repeat the leaf.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(req.ssl);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (X509_cmp(c, leaf) == 0) continue;
    names.push_back(CommonName(c));
  }
  return names;
}

PlainHttpServer::PlainHttpServer() {
  server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
    ++hits_;
    res.set_content("{}", "application/json");
  });
  server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
    ++hits_;
    res.set_content("{}", "application/json");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("plain server cannot bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  WaitRunning(server_);
}

PlainHttpServer::~PlainHttpServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tw::auth::testing
