#include "devserver/https_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "auth/ossl.h"
#include "devserver/log.h"
#include "devserver/pages.h"
#include "devserver/request_head.h"
#include "platform/fd.h"

namespace tw::devserver {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A client may take a while after connecting before its first byte (a
// TLS client loads its trusted roots first); from that byte on, the
// handshake has its own deadline.
constexpr auto kFirstByteTime = 30s;
constexpr auto kHandshakeTime = 10s;
constexpr auto kRequestTime = 10s;
constexpr auto kWriteTime = 10s;
constexpr auto kIdleTime = 5s;
constexpr size_t kWorkers = 16;
constexpr size_t kMaxConnections = 512;
constexpr size_t kReadChunk = 16 * 1024;
// After a refusal the rest of what the client sends is read and dropped for
// a while before the close, so that the answer is not lost to a reset.
constexpr auto kLingerTime = 2s;
// Bounds the bytes dropped while lingering, so that a client that keeps sending is cut off even
// before kLingerTime is over.
constexpr size_t kMaxLingerBytes = 1 << 20;

using platform::Fd;

using SslPtr = std::unique_ptr<SSL, auth::OsslDeleter<SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, auth::OsslDeleter<SSL_CTX_free>>;

// A status missing from this table still gets a valid status line, with the phrase "Unknown"; an
// Api answer with a new status needs an entry here.
const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// 400 has no case of its own and takes the default, as would a status added elsewhere but not
// here.
const char* ErrorCode(int status) {
  switch (status) {
    case 404: return "NOT_FOUND";
    case 405: return "METHOD_NOT_ALLOWED";
    case 411: return "LENGTH_REQUIRED";
    case 413: return "REQUEST_TOO_LARGE";
    case 414: return "URI_TOO_LONG";
    case 417: return "EXPECTATION_FAILED";
    case 431: return "HEADERS_TOO_LARGE";
    case 505: return "VERSION_NOT_SUPPORTED";
    default: return "BAD_REQUEST";
  }
}

// With head set the body is left out, but Content-Length still gives its size, as an answer to
// HEAD should. The extra text must consist of whole header lines, each with its own CRLF, as it
// goes in unchanged.
std::string Serialize(const Answer& a, bool head, bool close, std::string_view extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
  out += "Content-Type: " + a.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += extra;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += a.body;
  return out;
}

// The body for 404, for example, is {"error":"NOT_FOUND"}.
Answer ErrorAnswer(int status) {
  return {status, "application/json", std::string("{\"error\":\"") + ErrorCode(status) + "\"}"};
}

// A fixed pool of worker threads for the API calls.
class Workers {
 public:
  // The threads start in the constructor's body, when the mutex, the condition variable and the
  // queue they use are all built.
  Workers() {
    for (size_t i = 0; i < kWorkers; i++) threads_.emplace_back([this] { Work(); });
  }
  ~Workers() { Stop(); }

  // A job posted after Stop would never run, because no thread is left to take it.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }

  // Finishes the jobs under way, drops the waiting ones, joins.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      jobs_.clear();
    }
    ready_.notify_all();
    // Joining waits for running jobs, so Stop must not be called from a job. A second call, such
    // as the destructor's, finds threads_ empty and joins nothing.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        // The predicate covers both a spurious wake-up and a job that was posted before this
        // thread began to wait.
        ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, so that other workers can take jobs meanwhile. A job must not
      // throw: an exception leaving the thread's function would end the process.
      fn();
    }
  }

  std::mutex mu_;  // guards jobs_ and stop_
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct Conn {
  enum class State { kHandshake, kReading, kWorking, kWriting, kLingering };
  Fd fd;
  SslPtr ssl;
  std::string peer;  // address:port, for log lines
  State state = State::kHandshake;
  bool idle = false;  // reading, and no byte of the next request yet
  bool started = false;  // the handshake's first byte has come
  short want = POLLIN;
  Clock::time_point deadline;
  std::string in;
  RequestRead request;  // the one being read, at the start of in
  bool continueSent = false;
  bool closeAsked = false;  // the request being answered asked to close
  std::string out;
  size_t outDone = 0;
  bool closeAfter = false;   // close once out is written
  bool resumeRead = false;   // out is an interim answer: keep reading after it
  bool headRequest = false;
  int requests = 0;
  size_t lingered = 0;
  // Only a mark: Run erases the connection at the end of its pass, so a Conn& stays valid
  // throughout Drive.
  bool closed = false;
};

}  // namespace

struct HttpsServer::Impl {
  Impl(const DevCA& ca, Api& api) : ca(ca), api(api) {}

  // Both are held by reference and must outlive the server; workers may call api until Stop has
  // joined them.
  const DevCA& ca;
  Api& api;
  SslCtxPtr ctx;
  std::vector<Fd> listeners;
  Fd wake;  // eventfd: finished API calls, Stop
  std::thread loop;
  std::unique_ptr<Workers> workers;
  // Atomic because Stop sets it on the caller's thread while Run reads it on the event thread.
  std::atomic<bool> stop{false};

  std::mutex doneMu;  // guards done
  std::vector<std::pair<uint64_t, Answer>> done;

  // Event thread only.
  std::map<uint64_t, std::unique_ptr<Conn>> conns;
  // Counts up and is never reused, so a late answer cannot reach a different connection.
  uint64_t nextId = 1;

  bool MakeContext();
  void Run();
  void Accept(int listener);
  void Drive(uint64_t id, Conn& c);
  void Dispatch(uint64_t id, Conn& c);
  void Respond(Conn& c, const Answer& a, bool close, std::string_view extra = {});
  void Refuse(Conn& c, int status, std::string_view why);
  // May be called from any thread. Writes made before the event thread reads are added up in the
  // eventfd and seen as a single wake-up, which is why Run takes the whole done list each time.
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
};

bool HttpsServer::Impl::MakeContext() {
  // The memory BIOs below read these strings in place, so the strings must live as long as the
  // BIOs do.
  const std::string certPem = ca.ServerCertPem(), keyPem = ca.ServerKeyPem();
  ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return false;
  auth::BioPtr cbio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  auth::X509Ptr leaf(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) return false;
  auth::BioPtr kbio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  auth::EvpPkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  // Set after the certificate, so that OpenSSL also checks that the two belong together. The
  // context holds its own references, and the local pointers may be freed.
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return false;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Ask for a client certificate, take any: the service list checks it
  // and answers 401, the enrollment needs none.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // Every connection presents its certificate anew.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // Together with SSL_OP_NO_TICKET this rules out resumption by ticket in TLS 1.3 and in TLS 1.2.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write return after part of the answer, which outDone then records. The
  // other mode allows a blocked write to be retried from a different buffer address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ERR_clear_error();
  return true;
}

void HttpsServer::Impl::Accept(int listener) {
  // Accepts until the non-blocking listener has nothing more to give or the server is full, so one
  // poll event can bring in several connections.
  while (conns.size() < kMaxConnections) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<Conn>();
    c->fd = Fd(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    // The numeric flags avoid a name lookup, which would hold up every connection on this thread.
    getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    c->peer = std::string(host) + ":" + port;
    c->ssl.reset(SSL_new(ctx.get()));
    // Leaving here destroys c, which closes the socket.
    if (!c->ssl || SSL_set_fd(c->ssl.get(), fd) != 1) continue;
    SSL_set_accept_state(c->ssl.get());
    c->deadline = Clock::now() + kFirstByteTime;
    uint64_t id = nextId++;
    // Taken before the move: the map gets the pointer, while the Conn itself stays where it is on
    // the heap.
    Conn& ref = *c;
    conns.emplace(id, std::move(c));
    Drive(id, ref);
  }
}

void HttpsServer::Impl::Respond(Conn& c, const Answer& a, bool close, std::string_view extra) {
  c.closeAfter = close || c.closeAsked || c.requests >= kMaxRequestsPerConnection;
  c.out = Serialize(a, c.headRequest, c.closeAfter, extra);
  c.outDone = 0;
  c.resumeRead = false;
  c.state = Conn::State::kWriting;
  c.deadline = Clock::now() + kWriteTime;
}

void HttpsServer::Impl::Refuse(Conn& c, int status, std::string_view why) {
  const Head& h = c.request.head;
  std::string what = c.request.headDone || !h.method.empty() ? Clip(h.method, 20) + " " + Clip(h.target) + ": " : "";
  Log("request from " + c.peer + ": " + what + "HTTP " + std::to_string(status) + " (" + std::string(why) + ")");
  Respond(c, ErrorAnswer(status), true);
}

// A complete request: the pages answered here, the API calls by a worker.
void HttpsServer::Impl::Dispatch(uint64_t id, Conn& c) {
  const RequestRead& q = c.request;
  std::string body = c.in.substr(q.head.bytes, q.framing.length);
  c.in.erase(0, q.bytes());
  c.requests++;
  c.closeAsked = q.framing.close;
  std::string_view target = q.head.target;
  std::string path(target.substr(0, target.find('?')));
  const std::string& method = q.head.method;
  c.headRequest = method == "HEAD";
  bool get = method == "GET" || method == "HEAD";

  std::function<Answer()> call;
  if (path == "/api/v1/enroll" && method == "POST") {
    call = [this, body = std::move(body)] { return api.Enroll(body); };
  } else if (path == "/api/v1/services" && get) {
    auth::X509Ptr peer(SSL_get1_peer_certificate(c.ssl.get()));
    call = [this, peer = std::shared_ptr<X509>(peer.release(), X509_free)] { return api.Services(peer.get()); };
  } else if ((path == "/web/" || path == "/drive/") && get) {
    Respond(c, {200, "text/html; charset=utf-8", std::string(path == "/web/" ? WebPage() : DrivePage())}, false);
    return;
  } else if ((path == "/web" || path == "/drive") && get) {
    Respond(c, {302, "text/plain", ""}, false, "Location: " + path + "/\r\n");
    return;
  } else {
    bool known = path == "/api/v1/enroll" || path == "/api/v1/services" || path == "/web/" || path == "/drive/" ||
                 path == "/web" || path == "/drive";
    int status = known ? 405 : 404;
    Log(Clip(method, 20) + " " + Clip(path) + ": HTTP " + std::to_string(status));
    Respond(c, ErrorAnswer(status), false,
            !known ? "" : path == "/api/v1/enroll" ? "Allow: POST\r\n" : "Allow: GET, HEAD\r\n");
    return;
  }
  c.state = Conn::State::kWorking;
  workers->Post([this, id, call = std::move(call)] {
    Answer a;
    try {
      a = call();
    } catch (...) {
      Log("request: internal error");
      a = {500, "application/json", "{\"error\":\"INTERNAL\"}"};
    }
    {
      std::lock_guard lock(doneMu);
      done.emplace_back(id, std::move(a));
    }
    Wake();
  });
}

// Moves one connection on as far as it can go without blocking.
void HttpsServer::Impl::Drive(uint64_t id, Conn& c) {
  SSL* ssl = c.ssl.get();
  auto wantOf = [&](int r) -> bool {
    int err = SSL_get_error(ssl, r);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) c.want = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE) c.want = POLLOUT;
    else return false;
    return true;
  };
  for (;;) {
    switch (c.state) {
      case Conn::State::kWorking:
        return;
      case Conn::State::kLingering: {
        char buf[kReadChunk];
        ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          c.lingered += static_cast<size_t>(n);
          if (c.lingered > kMaxLingerBytes) c.closed = true;
          if (c.closed) return;
          break;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          c.want = POLLIN;
          return;
        }
        c.closed = true;
        return;
      }
      case Conn::State::kHandshake: {
        if (!c.started) {
          char b;
          ssize_t n = ::recv(c.fd.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            c.closed = true;
            return;
          }
          if (n < 0) {
            c.want = POLLIN;
            return;
          }
          c.started = true;
          c.deadline = Clock::now() + kHandshakeTime;
        }
        int r = SSL_do_handshake(ssl);
        if (r == 1) {
          c.state = Conn::State::kReading;
          c.idle = true;
          c.deadline = Clock::now() + kRequestTime;
          break;
        }
        if (!wantOf(r)) c.closed = true;
        return;
      }
      case Conn::State::kReading: {
        NextRequest(c.in, &c.request);
        if (c.request.state == RequestRead::State::kRefused) {
          Refuse(c, c.request.status, c.request.headDone ? "framing" : "request head");
          break;
        }
        if (c.request.state == RequestRead::State::kComplete) {
          Dispatch(id, c);
          // The next request's head is read afresh.
          c.request = RequestRead();
          c.continueSent = false;
          break;
        }
        if (c.request.headDone && c.request.framing.expectContinue && !c.continueSent) {
          c.continueSent = true;
          c.out = "HTTP/1.1 100 Continue\r\n\r\n";
          c.outDone = 0;
          c.resumeRead = true;
          c.closeAfter = false;
          c.state = Conn::State::kWriting;
          break;
        }
        char buf[kReadChunk];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          if (c.idle) {
            c.idle = false;
            c.deadline = Clock::now() + kRequestTime;
          }
          c.in.append(buf, static_cast<size_t>(n));
          break;
        }
        if (!wantOf(n)) c.closed = true;
        return;
      }
      case Conn::State::kWriting: {
        if (c.outDone < c.out.size()) {
          int n = SSL_write(ssl, c.out.data() + c.outDone, static_cast<int>(std::min<size_t>(c.out.size() - c.outDone, 1 << 20)));
          if (n <= 0) {
            if (!wantOf(n)) c.closed = true;
            return;
          }
          c.outDone += static_cast<size_t>(n);
          break;
        }
        c.out.clear();
        c.outDone = 0;
        if (c.resumeRead) {
          c.resumeRead = false;
          c.state = Conn::State::kReading;
          break;
        }
        if (c.closeAfter) {
          SSL_shutdown(ssl);
          ERR_clear_error();
          ::shutdown(c.fd.get(), SHUT_WR);
          c.state = Conn::State::kLingering;
          c.deadline = Clock::now() + kLingerTime;
          break;
        }
        c.state = Conn::State::kReading;
        c.idle = c.in.empty();
        if (c.idle) std::string().swap(c.in);  // an idle connection keeps no buffer
        c.deadline = Clock::now() + (c.idle ? kIdleTime : kRequestTime);
        break;
      }
    }
  }
}

void HttpsServer::Impl::Run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!stop) {
    fds.clear();
    ids.clear();
    // The order in fds is fixed: the eventfd, then the listeners, then the connections, with
    // ids[i] belonging to the i-th of these.
    fds.push_back({wake.get(), POLLIN, 0});
    bool room = conns.size() < kMaxConnections;
    // When full, the listeners are polled for no events; otherwise a waiting client would make
    // poll return at once, over and over.
    for (const Fd& l : listeners) fds.push_back({l.get(), static_cast<short>(room ? POLLIN : 0), 0});
    auto now = Clock::now();
    auto next = now + 1h;
    for (auto& [id, c] : conns) {
      // Unread bytes on such a connection would likewise keep poll from sleeping.
      if (c->state == Conn::State::kWorking) continue;
      fds.push_back({c->fd.get(), c->want, 0});
      ids.push_back(id);
      next = std::min(next, c->deadline);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // The cast to milliseconds rounds down, so 1 is added: with 0.4 ms left, a wait of 0 would
    // spin until the deadline. The lower bound matters too, as a negative timeout makes poll wait
    // without end.
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait + 1, 0, 3600 * 1000)));
    if (r < 0 && errno != EINTR) {
      Log("api: poll failed");
      return;
    }
    if (fds[0].revents) {
      // The counter is read before done is taken. In the other order, an answer stored between the
      // two steps would lose its wake-up and lie there until some other event.
      uint64_t n;
      (void)!::read(wake.get(), &n, sizeof n);
      std::vector<std::pair<uint64_t, Answer>> finished;
      {
        std::lock_guard lock(doneMu);
        finished.swap(done);
      }
      for (auto& [id, a] : finished) {
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        Respond(*it->second, a, false);
        Drive(id, *it->second);
      }
    }
    size_t first = 1 + listeners.size();
    for (size_t i = 0; i < ids.size(); i++) {
      if (!fds[first + i].revents) continue;
      auto it = conns.find(ids[i]);
      if (it != conns.end() && it->second->state != Conn::State::kWorking) Drive(ids[i], *it->second);
    }
    // Comes after the connections, whose places in fds and ids were fixed before poll; Accept
    // drives the new ones itself.
    for (size_t i = 0; i < listeners.size(); i++) {
      if (fds[1 + i].revents & POLLIN) Accept(fds[1 + i].fd);
    }
    now = Clock::now();
    // Besides Stop, the only place where connections are removed, once nothing in this pass refers
    // to them any more.
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = *it->second;
      if (!c.closed && c.state != Conn::State::kWorking && now >= c.deadline) {
        // An idle keep-alive connection simply ends; the others are logged.
        if (c.state != Conn::State::kLingering && !(c.state == Conn::State::kReading && c.idle && c.requests > 0)) {
          const char* what = c.state == Conn::State::kHandshake ? "TLS handshake"
                             : c.state == Conn::State::kWriting ? "writing the answer"
                                                                 : "request";
          Log("connection from " + c.peer + ": " + what + " not done in time, closed");
        }
        c.closed = true;
      }
      it = c.closed ? conns.erase(it) : std::next(it);
    }
  }
}

Result<std::unique_ptr<HttpsServer>> HttpsServer::Bind(const std::vector<std::string>& listen,
                                                       uint16_t port, const DevCA& ca, Api& api) {
  if (listen.empty()) return Fail("api: no listen address");
  // The constructor is private, so std::make_unique cannot be used. If Bind fails later, s closes
  // the sockets opened so far.
  std::unique_ptr<HttpsServer> s(new HttpsServer());
  s->impl_ = std::make_unique<Impl>(ca, api);
  Impl& impl = *s->impl_;
  if (!impl.MakeContext()) return Fail("api: TLS set-up failed");
  s->port_ = port;
  for (const std::string& addr : listen) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // Uses port_, not port: if port is 0 and the first address is given 40123, the next one asks
    // for 40123 as well.
    std::string service = std::to_string(s->port_);
    bool ok = false;
    Fd fd;
    if (getaddrinfo(addr.c_str(), service.c_str(), &hints, &found) == 0 && found) {
      fd = Fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      int one = 1;
      if (fd.get() >= 0) {
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (found->ai_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        ok = ::bind(fd.get(), found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd.get(), 128) == 0;
      }
    }
    if (found) freeaddrinfo(found);
    if (!ok) {
      std::string why = s->port_ == 0 ? "api: cannot listen on " + addr + " (any port)"
                                      : "api: cannot listen on " + addr + " port " + std::to_string(s->port_) +
                                            " (in use, or no such address)";
      // The first address is the one that must work; a further one (::1
      // on a machine without IPv6) is skipped.
      if (impl.listeners.empty()) return Fail(why);
      Log(why + ", skipped");
      continue;
    }
    if (s->port_ == 0) {
      sockaddr_storage got{};
      socklen_t len = sizeof got;
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &len);
      s->port_ = ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    }
    impl.listeners.push_back(std::move(fd));
  }
  impl.wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (impl.wake.get() < 0) return Fail("api: eventfd failed");
  return s;
}

void HttpsServer::Serve() {
  if (!impl_ || impl_->loop.joinable()) return;
  // Made before the event thread, which may post a job as soon as it runs.
  impl_->workers = std::make_unique<Workers>();
  impl_->loop = std::thread([impl = impl_.get()] { impl->Run(); });
}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Stop() {
  if (!impl_) return;
  // Nothing sets this back to false, so a stopped server cannot serve again.
  impl_->stop = true;
  impl_->Wake();
  // The event thread goes first, since it posts the jobs. Workers finishing after it still use
  // done and wake, which live on in impl_, and their answers are not sent. The connections are
  // cleared last, when no thread is left to use them.
  if (impl_->loop.joinable()) impl_->loop.join();
  if (impl_->workers) impl_->workers->Stop();
  impl_->conns.clear();
}

}  // namespace tw::devserver
