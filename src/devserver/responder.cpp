#include "devserver/responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/base64.h"
#include "devserver/log.h"
#include "devserver/registry.h"
#include "netstack/splice.h"
#include "tunnel/tunnel.h"

namespace tw::devserver {

namespace {

constexpr int kMtu = 1420;

// The engine's UDP transport, taking only datagrams that arrived at one of
// the configured addresses: the standard transport listens on every
// address of the machine, and this server is meant for this machine only.
class AddressFilterBind final : public wg::Bind {
 public:
  // Only numeric addresses and the three wildcards count: a name such as "localhost" adds nothing.
  // One wildcard turns the filter off for both address families, and an empty list lets nothing
  // through.
  AddressFilterBind(std::unique_ptr<wg::Bind> inner, std::vector<std::string> listen)
      : inner_(std::move(inner)) {
    for (const auto& a : listen) {
      in_addr v4;
      in6_addr v6;
      if (a == "0.0.0.0" || a == "::" || a == "*") any_ = true;
      else if (inet_pton(AF_INET, a.c_str(), &v4) == 1) v4_.push_back(v4);
      else if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) v6_.push_back(v6);
    }
  }
  Result<uint16_t> Open(uint16_t port) override { return inner_->Open(port); }
  void Close() override { inner_->Close(); }
  Error Send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) override {
    return inner_->Send(bufs, ep);
  }
  Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  size_t BatchSize() const override { return inner_->BatchSize(); }

  // Drops unwanted datagrams and closes the gaps, because the caller reads the first n slots. With
  // three received and the second refused, the third is copied into slot 1 and the result is 2.
  // Buffer, size and endpoint must move together.
  Result<size_t> Receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<wg::Endpoint> eps) override {
    for (;;) {
      auto n = inner_->Receive(bufs, sizes, eps);
      if (!n || any_) return n;
      size_t kept = 0;
      for (size_t i = 0; i < *n; i++) {
        if (!Allowed(eps[i].src)) continue;
        if (kept != i) {
          std::memcpy(bufs[kept].data(), bufs[i].data(), sizes[i]);
          sizes[kept] = sizes[i];
          eps[kept] = eps[i];
        }
        kept++;
      }
      // A batch with nothing kept is not reported; the loop waits for the next. An error from the
      // inner transport is passed on at once and ends the wait.
      if (kept > 0) return kept;
    }
  }

 private:
  // Compares the local address the datagram arrived at, not its sender's.
  bool Allowed(const wg::Endpoint::Source& src) const {
    if (src.family == AF_INET) {
      for (const auto& a : v4_) {
        if (a.s_addr == src.addr.v4.s_addr) return true;
      }
      return false;
    }
    if (src.family == AF_INET6) {
      for (const auto& a : v6_) {
        if (std::memcmp(&a, &src.addr.v6, sizeof a) == 0) return true;
      }
      return false;
    }
    return false;  // the arrival address is unknown
  }

  std::unique_ptr<wg::Bind> inner_;
  bool any_ = false;
  std::vector<in_addr> v4_;
  std::vector<in6_addr> v6_;
};

// The engine's settings take keys in hex, while the rest of the server holds them in base64. A key
// that can't be converted gives an empty string, which SetPeer tests for.
std::string Hex(const std::string& b64) {
  auto hex = tunnel::wgKeyToHex(b64);
  return hex ? std::string(hex->view()) : std::string();
}

// A TCP connection to target ("host:port") on this machine, bounded by
// timeout and given up soon (within ~50 ms) once stop is set; -1 on failure,
// with why and the system's error code (ECONNREFUSED: the target refused).
int DialTarget(const std::string& target, std::chrono::milliseconds timeout, const std::atomic<bool>& stop,
               std::string* why, int* code) {
  *code = 0;
  auto hp = ParseHostPort(target);
  if (!hp) {
    *why = hp.error().Text();
    return -1;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->host.c_str(), std::to_string(hp->port).c_str(), &hints, &res);
  if (rc != 0) {
    *why = std::string("lookup ") + hp->host + ": " + gai_strerror(rc);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      // Until connected, refused, the deadline or the stop: in slices, so
      // that a closing server need not wait out the whole time limit.
      int ready = 0;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || stop.load()) break;
        pollfd p{fd, POLLOUT, 0};
        ready = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
        if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
        ready = 0;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        r = 0;
      } else {
        errno = ready == 0 ? ETIMEDOUT : (err ? err : errno);
        r = -1;
      }
    }
    if (r != 0) {
      *code = errno;
      *why = "connect " + target + ": " + std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// How long a target connection dialled for an admitted attempt waits for
// its client's connection to be accepted: the client may vanish after our
// SYN-ACK (then the stack gives the connection up on its own).
constexpr auto kDialledWait = std::chrono::seconds(30);

}  // namespace

// WireGuard keys are raw X25519 keys of 32 bytes, so OpenSSL's generator serves and only the
// base64 form is added.
Result<WgKeyPair> NewWgKeyPair() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!raw) return Fail("generate X25519 key");
  unsigned char priv[32], pub[32];
  size_t plen = sizeof priv, qlen = sizeof pub;
  bool ok = EVP_PKEY_get_raw_private_key(raw, priv, &plen) == 1 &&
            EVP_PKEY_get_raw_public_key(raw, pub, &qlen) == 1 && plen == 32 && qlen == 32;
  EVP_PKEY_free(raw);
  if (!ok) return Fail("read X25519 key");
  WgKeyPair kp{Base64Encode(std::string_view(reinterpret_cast<char*>(priv), 32)),
               Base64Encode(std::string_view(reinterpret_cast<char*>(pub), 32))};
  OPENSSL_cleanse(priv, sizeof priv);
  return kp;
}

// The public key is derived from the private one, so the two can't disagree. The decoded bytes are
// wiped as soon as OpenSSL has taken them, also when it refuses the key.
Result<std::string> WgPublicKey(const std::string& privateKey) {
  auto priv = Base64Decode(privateKey);
  if (!priv || priv->size() != 32) return Fail("WireGuard private key is not base64 of 32 bytes");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(priv->data()), 32);
  OPENSSL_cleanse(priv->data(), priv->size());
  if (!key) return Fail("WireGuard private key refused");
  unsigned char pub[32];
  size_t len = sizeof pub;
  bool ok = EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (!ok) return Fail("WireGuard public key");
  return Base64Encode(std::string_view(reinterpret_cast<char*>(pub), 32));
}

Result<std::unique_ptr<Responder>> Responder::Start(ResponderOptions options,
                                                    const std::vector<Peer>& peers) {
  std::unique_ptr<Responder> r(new Responder());
  r->options_ = std::move(options);
  auto pub = WgPublicKey(r->options_.privateKey);
  if (!pub) return Fail(pub.error());
  r->publicKey_ = *pub;

  auto net = netstack::Net::Create({kServerTunnelAddress}, {}, kMtu);
  if (!net) return Fail(Error::Wrap("create netstack", net.error()));
  r->net_ = *net;
  for (const PortMap& m : r->options_.portMaps) {
    auto l = r->net_->Listen("tcp", ":" + std::to_string(m.port));
    if (!l) {
      r->net_->Close();
      return Fail(l.error());
    }
    // The stack answers no SYN on a mapped port before the target has.
    (*l)->HoldAttempts(r->options_.maxConnections);
    r->listeners_.push_back(std::move(*l));
  }

  auto logger = std::make_shared<wg::Logger>(
      r->options_.verbose ? wg::LogLevel::Verbose : wg::LogLevel::Error, "tw-devserver ");
  auto bind = std::make_unique<AddressFilterBind>(wg::NewDefaultBind(), r->options_.listen);
  r->device_ = wg::Device::Create(r->net_, std::move(bind), logger);
  std::string settings = "private_key=" + Hex(r->options_.privateKey) + "\n" +
                         "listen_port=" + std::to_string(r->options_.port) + "\n";
  for (const Peer& p : peers) {
    settings += "public_key=" + Hex(p.publicKey) + "\nallowed_ip=" + p.address + "/32\n";
  }
  auto fail = [&](std::string_view what, const Error& e) {
    r->Close();
    return Fail(Error::Wrap(what, e));
  };
  Error set = r->device_->IpcSet(settings);
  OPENSSL_cleanse(settings.data(), settings.size());  // held the private key
  if (set) return fail("wireguard config", set);
  if (Error e = r->device_->Up()) return fail("wireguard up", e);
  // The port actually bound (listen_port=0 lets the system choose).
  std::string got = r->device_->IpcGet();
  size_t at = got.find("listen_port=");
  r->port_ = at == std::string::npos ? r->options_.port
                                     : static_cast<uint16_t>(std::stoi(got.substr(at + 12)));
  for (size_t i = 0; i < r->listeners_.size(); i++) {
    netstack::Listener* l = r->listeners_[i].get();
    std::string target = r->options_.portMaps[i].target;
    Responder* self = r.get();
    r->tasks_.Spawn([self, l, target] { self->acceptLoop(l, target); });
    r->tasks_.Spawn([self, l, target] { self->attemptLoop(l, target); });
  }
  return r;
}

Responder::~Responder() { Close(); }

Error Responder::SetPeer(const Peer& peer, const std::string& previousKey) {
  std::string hex = Hex(peer.publicKey);
  if (hex.empty()) return Error::New("peer key is not base64 of 32 bytes");
  std::string settings;
  // A device that enrolled again with a new key leaves its old peer behind; removing it first
  // frees the address for the new key. With the same key, the peer is updated in place.
  if (!previousKey.empty() && previousKey != peer.publicKey) {
    std::string old = Hex(previousKey);
    if (!old.empty()) settings += "public_key=" + old + "\nremove=true\n";
  }
  settings += "public_key=" + hex + "\nreplace_allowed_ips=true\nallowed_ip=" + peer.address + "/32\n";
  std::lock_guard lock(mu_);
  // Close sets closed_ before it takes mu_, so a change either finishes before the device is
  // closed or is refused here.
  if (!device_ || closed_) return Error::New("responder closed");
  return device_->IpcSet(settings);
}

void Responder::Close() {
  if (closed_.exchange(true)) return;
  for (auto& l : listeners_) l->Close();
  {
    std::lock_guard lock(mu_);
    // Closes the stack too: every forwarded connection's stack side fails,
    // which ends its splice.
    if (device_) device_->Close();
  }
  if (net_) net_->Close();
  tasks_.JoinAll();
  listeners_.clear();
  std::lock_guard lock(dialled_mu_);
  for (auto& [key, d] : dialled_) close(d.fd);
  dialled_.clear();
}

void Responder::acceptLoop(netstack::Listener* listener, std::string target) {
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) return;
    int fd = takeDialled((*conn)->LocalAddr(), (*conn)->RemoteAddr());
    if (active_.load() >= options_.maxConnections) {
      Log("forward to " + target + ": refused " + (*conn)->RemoteAddr() + ", " +
          std::to_string(options_.maxConnections) + " connections already");
      if (fd >= 0) close(fd);
      (*conn)->Abort();
      continue;
    }
    active_++;
    forwarded_++;
    // std::function needs a copyable task: the connection rides in a
    // shared_ptr, owned by the task alone.
    std::shared_ptr<netstack::Conn> c(std::move(*conn));
    tasks_.Spawn([this, c, target, fd] {
      if (fd >= 0) {
        netstack::Splice(fd, *c);
        close(fd);
      } else {
        forward(*c, target);
      }
      c->Close();
      active_--;
    });
  }
}

void Responder::attemptLoop(netstack::Listener* listener, std::string target) {
  // At most maxConnections attempts are held per listener, so at most that
  // many dials run at once.
  for (;;) {
    auto attempt = listener->NextAttempt();
    if (!attempt) return;
    std::shared_ptr<netstack::Attempt> a(std::move(*attempt));
    tasks_.Spawn([this, a, local = listener->Addr(), target] { admit(*a, local, target); });
  }
}

void Responder::admit(netstack::Attempt& attempt, const std::string& local, const std::string& target) {
  if (active_.load() >= options_.maxConnections) {
    Log("forward to " + target + ": refused " + attempt.RemoteAddr() + ", " +
        std::to_string(options_.maxConnections) + " connections already");
    attempt.Refuse();
    return;
  }
  std::string why;
  int code = 0;
  int fd = DialTarget(target, options_.dialTimeout, closed_, &why, &code);
  if (fd < 0) {
    Log("forward " + attempt.RemoteAddr() + " -> " + local + ": " + why);
    // A refusal reaches the client as the target's reset; anything else
    // (no answer, no route, no such host) as silence: the client's own
    // retransmissions and time limit run as they would on a network.
    if (code == ECONNREFUSED) attempt.Refuse();
    else attempt.Drop();
    return;
  }
  bool kept = false;
  {
    std::lock_guard lock(dialled_mu_);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(dialled_, [&](const auto& e) {
      if (now - e.second.since < kDialledWait) return false;
      close(e.second.fd);
      return true;
    });
    if (!closed_.load() && dialled_.size() < options_.maxConnections) {
      auto [it, fresh] = dialled_.try_emplace(local + " " + attempt.RemoteAddr(), Dialled{fd, now});
      if (!fresh) {  // an earlier attempt from the same address never came through
        close(it->second.fd);
        it->second = Dialled{fd, now};
      }
      kept = true;
    }
  }
  if (!kept) {
    close(fd);
    attempt.Drop();
    return;
  }
  attempt.Admit();
}

int Responder::takeDialled(const std::string& local, const std::string& remote) {
  std::lock_guard lock(dialled_mu_);
  auto it = dialled_.find(local + " " + remote);
  if (it == dialled_.end()) return -1;
  int fd = it->second.fd;
  dialled_.erase(it);
  return fd;
}

void Responder::forward(netstack::Conn& conn, const std::string& target) {
  std::string why;
  int code = 0;
  int fd = DialTarget(target, options_.dialTimeout, closed_, &why, &code);
  if (fd < 0) {
    Log("forward " + conn.RemoteAddr() + " -> " + conn.LocalAddr() + ": " + why);
    conn.Abort();
    return;
  }
  netstack::Splice(fd, conn);
  close(fd);
}

}  // namespace tw::devserver
