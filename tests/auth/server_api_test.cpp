// The two server calls against a real HTTPS server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#ifdef _WIN32
#include <winsock2.h>
// (after winsock2.h)
#include "platform/windows_error.h"
#else
#include <poll.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

#include "auth/https_client.h"
#include "auth/manager.h"
#include "https_test_server.h"
#include "json/json.h"
#include "../common/scoped_env.h"
#include "../common/scratch_dir.h"
#include "test_ca.h"

namespace tw::auth {
namespace {

using namespace std::chrono_literals;

// Whether the client of a stalled answer has gone (it sends nothing more, so
// anything readable is its close).
bool ClientClosed(int fd) {
#ifdef _WIN32
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(fd), &readable);
  timeval now{0, 0};
  return select(0, &readable, nullptr, nullptr, &now) != 0;
#else
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) != 0;
#endif
}
using testing::HttpsTestServer;
using testing::PlainHttpServer;
using tw::testing::ScratchDir;
using testing::TestCA;

// The same address goes into the key request and the enrollment body. Device certificates are
// signed from that request, so the mutual TLS tests expect it back as the first name in peerChain.
constexpr const char* kEmail = "user@example.dk";

// One request as the server saw it.
struct Seen {
  // Handle fills this struct by position, so a field that is added or moved here must be matched
  // in the initializer there.
  std::string method, path, body, contentType, version;
  bool expect = false;
  // Names from the client's certificate chain, leaf first. It is empty when the client sent no
  // certificate, as in an enrollment.
  std::vector<std::string> peerChain;
};

// The server side of the tests: a test CA, the HTTPS server with handlers
// that record every request, and a configuration directory.
class ServerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartServer(ca_, ca_.IssueServer());
  }

  void StartServer(const TestCA& issuer, const TestCA::Leaf& leaf) {
    // The server keeps to deviceCA_ when it checks client certificates and gets it by pointer.
    // deviceCA_ is declared before server_, so it is destroyed after it.
    server_ = std::make_unique<HttpsTestServer>(leaf.certPem, leaf.keyPem, &deviceCA_);
    auto& s = server_->server();
    // The pattern matches any path, so a request to an odd address such as //api/v1/enroll is
    // still recorded for the test to inspect. Both handlers are registered before Start, so the
    // first request already finds them.
    s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    server_->Start();
    (void)issuer;
  }

  // Runs on the server's threads, while the test's own thread sets handlers and reads the record.
  // A request is recorded before its handler runs, so it counts even if the answer is never
  // finished.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    Seen seen{req.method, req.path, req.body, req.get_header_value("Content-Type"), req.version,
              req.has_header("Expect"), HttpsTestServer::PeerChain(req)};
    std::function<void(const httplib::Request&, httplib::Response&)> h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(seen);
      // The handler is copied under the lock and called after the lock is released. Some handlers
      // stall for seconds, and holding mu_ that long would block Requests, ClearRequests and the
      // next OnRequest.
      h = handler_;
    }
    if (h) h(req, res);
  }

  // Takes effect from the next request on. A request already being answered goes on with the copy
  // that Handle made.
  void OnRequest(std::function<void(const httplib::Request&, httplib::Response&)> h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  void Reply(int status, std::string body) {
    // Status and body are captured by value because the handler runs long after Reply has
    // returned.
    OnRequest([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy made under the lock, so a test can go through it while the server may still
    // be recording.
    return seen_;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    // Drops the record but leaves the current handler in place.
    seen_.clear();
  }

  // A device key and request in dir_, and ca.crt holding the server's CA.
  std::string PrepareEnrollment(Manager& m) {
    auto csr = m.GenerateDeviceKey(dir_.path(), kEmail);
    EXPECT_TRUE(csr);
    tw::testing::WriteText(dir_ / "ca.crt", ca_.CertPem());
    return csr ? *csr : std::string();
  }
  Error Enroll(Manager& m, const std::string& csr, const std::string& base = "") {
    auto r = m.EnrollWithPassword(base.empty() ? server_->BaseUrl() : base, kEmail, "pw", "",
                                  "laptop", csr);
    return r ? Error() : r.error();
  }

  // An enrolled device in dir_ whose certificate deviceCA_ issued.
  std::string PrepareDevice(Manager& m) {
    // The key has to come first: the certificate is signed for the request made from it, and the
    // two must match when they are loaded for mutual TLS.
    std::string csr = PrepareEnrollment(m);
    // SaveCert returns an Error, so false is the good outcome.
    EXPECT_FALSE(m.SaveCert(dir_.path(), deviceCA_.SignRequest(csr)));
    return csr;
  }
  Result<std::vector<ServiceConfig>> Refresh(Manager& m, const std::string& base = "") {
    return m.RefreshServices(base.empty() ? server_->BaseUrl() : base, dir_.path());
  }

  TestCA ca_{"Server Root"};
  TestCA deviceCA_{"Device Root"};
  std::unique_ptr<HttpsTestServer> server_;
  ScratchDir dir_;
  // Guards seen_ and handler_, which the server's threads and the test's thread share.
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Empty until OnRequest or Reply is called; until then Handle records requests without shaping
  // an answer.
  std::function<void(const httplib::Request&, httplib::Response&)> handler_;
};

TEST_F(ServerApiTest, EnrollmentStatusesGiveTheExactTexts) {
  Manager m;
  const std::string csr = PrepareEnrollment(m);
  struct Case {
    int status;
    std::string body;
    // The table shows what decides each outcome. For 403 and 429 the status is enough, so
    // MFA_REQUIRED in a 403 body changes nothing. For 401 the error field must be exactly
    // MFA_REQUIRED; another case, a space or a trailing NUL gives the text for wrong credentials.
    // A 201 is refused although it carries a certificate.
    std::string want;  // error text; empty: success
  } cases[] = {
      {200, R"({"cert_pem":"CERT","extra":{"x":[1,2]}})", ""},
      {200, R"({"cert_pem":"CERT"} and then some)", ""},
      {200, "{}", "server returnerede intet certifikat"},
      {200, "null", "server returnerede intet certifikat"},
      {200, R"({"cert_pem":""})", "server returnerede intet certifikat"},
      {200, R"({"cert_pem":12})",
       "decoding enrollment response: json: cannot decode number 12 into field cert_pem of type string"},
      {200, "", "decoding enrollment response: unexpected end of JSON input"},
      {401, R"({"error":"MFA_REQUIRED"})", "mfa_required"},
      {401, R"({"error":"mfa_required"})", "ugyldig brugernavn eller adgangskode"},
      {401, R"({"error":"MFA_REQUIRED "})", "ugyldig brugernavn eller adgangskode"},
      {401, R"({"error":" MFA_REQUIRED"})", "ugyldig brugernavn eller adgangskode"},
      {401, R"({"error":"MFA_REQUIRED\u0000"})", "ugyldig brugernavn eller adgangskode"},
      {401, R"({"error":"invalid"})", "ugyldig brugernavn eller adgangskode"},
      {401, "", "ugyldig brugernavn eller adgangskode"},
      {401, "<html>", "ugyldig brugernavn eller adgangskode"},
      {401, R"({"error":7})", "ugyldig brugernavn eller adgangskode"},
      {403, R"({"error":"MFA_REQUIRED"})", "denne bruger har ikke adgang til Tarnwick Connect"},
      {429, "", "for mange forsøg — prøv igen om lidt"},
      {201, R"({"cert_pem":"CERT"})", "tilmelding afvist af server (HTTP 201)"},
      {400, "", "tilmelding afvist af server (HTTP 400)"},
      {500, "oops", "tilmelding afvist af server (HTTP 500)"},
  };
  for (const auto& c : cases) {
    Reply(c.status, c.body);
    auto r = m.EnrollWithPassword(server_->BaseUrl(), kEmail, "pw", "", "laptop", csr);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.status << " " << c.body << ": " << r.error().Text();
      // Both success rows must give this value: unknown fields are skipped, and text after the end
      // of the first JSON value is not looked at.
      EXPECT_EQ(r->CertPEM, "CERT");
    } else {
      ASSERT_FALSE(r) << c.status << " " << c.body;
      EXPECT_EQ(r.error().Text(), c.want) << c.status << " " << c.body;
      // Checks the error's identity as well as its text, in both directions: ErrMFARequired must
      // be found for the one matching row and for no other failure.
      EXPECT_EQ(Is(r.error(), ErrMFARequired), c.want == "mfa_required");
    }
  }
}

TEST_F(ServerApiTest, MfaExchangeThenCertificateForTheLastKey) {
  Manager m;
  OnRequest([this](const httplib::Request& req, httplib::Response& res) {
    auto doc = json::Parse(req.body);
    // A body that does not parse leaves both pointers null and so falls into the 401 branch below,
    // instead of crashing the handler.
    const json::Value* code = doc ? doc->Find("mfa_code") : nullptr;
    const json::Value* csr = doc ? doc->Find("csr_pem") : nullptr;
    // The first attempt sends an empty code, which differs from 123456 and gets the 401; the
    // second sends the right code and passes.
    if (!code || !csr || code->Text() != "123456") {
      res.status = 401;
      res.set_content(R"({"error":"MFA_REQUIRED"})", "application/json");
      return;
    }
    json::Value out = json::Value::Object();
    // Signs whatever request came in with this call, so the certificate fits the key of the latest
    // attempt and not that of an earlier one.
    out.Add("cert_pem", json::Value::String(deviceCA_.SignRequest(csr->Text())));
    out.Add("ca_cert", json::Value::String(ca_.CertPem()));
    json::Value svc = json::Value::Object();
    svc.Add("id", json::Value::String("rdp1"));
    svc.Add("type", json::Value::String("rdp"));
    json::Value list = json::Value::Array();
    list.Append(svc);
    out.Add("services", list);
    json::Value tunnel = json::Value::Object();
    tunnel.Add("server_addr", json::Value::String("vpn.example.dk:51820"));
    out.Add("tunnel", tunnel);
    res.set_content(json::Write(out), "application/json");
  });

  const std::string csr1 = PrepareEnrollment(m);
  auto first = m.EnrollWithPassword(server_->BaseUrl(), kEmail, "pw", "", "laptop", csr1);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().SameAs(ErrMFARequired));  // the value itself, not wrapped

  // Makes a new key in the same directory, replacing the one behind csr1. From here on a
  // certificate for csr1 would no longer match the key on disk.
  const std::string csr2 = PrepareEnrollment(m);
  auto second = m.EnrollWithPassword(server_->BaseUrl(), kEmail, "pw", "123456", "laptop", csr2);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->CACertPEM, ca_.CertPem());
  ASSERT_EQ(second->Services.size(), 1u);
  EXPECT_EQ(second->Services[0].ID, "rdp1");
  ASSERT_TRUE(second->Tunnel);
  EXPECT_EQ(second->Tunnel->ServerAddr, "vpn.example.dk:51820");
  ASSERT_FALSE(m.SaveCert(dir_.path(), second->CertPEM));
  // Loading fails when key and certificate do not belong together, so this proves that the
  // certificate was issued for csr2.
  EXPECT_TRUE(m.LoadClientCert(dir_.path()));

  // What went over the wire: compact JSON in field order, an empty code on
  // the first attempt, HTTP/1.1 without Expect.
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/enroll");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].version, "HTTP/1.1");
  EXPECT_FALSE(seen[0].expect);
  // Enrollment happens before the device has a certificate, so none may be presented.
  EXPECT_TRUE(seen[0].peerChain.empty());
  std::string csrJson;
  // The PEM text contains line breaks, which must appear escaped in the JSON. Quoting it the same
  // way allows the whole body to be compared as one string.
  json::AppendQuoted(csrJson, csr1);
  EXPECT_EQ(seen[0].body, R"({"email":"user@example.dk","password":"pw","mfa_code":"","csr_pem":)" +
                              csrJson + R"(,"device_name":"laptop"})");
  EXPECT_NE(seen[1].body.find(R"("mfa_code":"123456")"), std::string::npos);
  EXPECT_EQ(server_->LastAlpnOffer(), std::vector<std::string>{"http/1.1"});
}

TEST_F(ServerApiTest, BaseAddressIsUsedUnchanged) {
  Manager m;
  const std::string csr = PrepareEnrollment(m);
  PlainHttpServer plain;
  Reply(200, R"({"cert_pem":"C"})");
  // The API path is appended to the base as it stands, so a trailing slash gives a double slash in
  // the request path.
  EXPECT_FALSE(Enroll(m, csr, server_->BaseUrl() + "/"));
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].path, "//api/v1/enroll");
  // The scheme is matched without regard to case.
  EXPECT_FALSE(Enroll(m, csr, "HTTPS://127.0.0.1:" + std::to_string(server_->port())));

  // Without https nothing is sent, neither here nor on plain HTTP.
  ClearRequests();
  const std::string port = std::to_string(server_->port());
  const std::string plainPort = std::to_string(plain.port());
  for (const std::string& base :
       {"127.0.0.1:" + port, "localhost:" + port, "http://127.0.0.1:" + plainPort,
        "ftp://127.0.0.1:" + port, "//127.0.0.1:" + port, std::string("")}) {
    // Enroll reads an empty base as the fixture's own address, so the empty entry is sent as a
    // single space, which is just as unusable as a URL.
    Error e = Enroll(m, csr, base.empty() ? " " : base);
    ASSERT_TRUE(e) << base;
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // text depends on which check refused the address.
    EXPECT_EQ(e.Text().rfind("enrollment request: ", 0), 0u) << e.Text();
  }
  EXPECT_EQ(Requests().size(), 0u);
  // The plain server is really listening on the port used in the http case, so zero hits shows
  // that no connection was tried, not that one failed.
  EXPECT_EQ(plain.hits(), 0);
}

// Sets the proxy variables for one test and restores them after.
class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(const std::string& proxy) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      vars_.emplace_back(std::make_unique<tw::testing::ScopedEnv>(name, proxy));
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      vars_.emplace_back(std::make_unique<tw::testing::ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<tw::testing::ScopedEnv>> vars_;
};

TEST_F(ServerApiTest, ProxyEnvironmentIsIgnored) {
  Manager m;
  const std::string csr = PrepareEnrollment(m);
  PlainHttpServer proxy;  // would see a CONNECT if it were used
  // The variables must be in place before the call and stay until the checks are done; env
  // restores them when the test's scope ends.
  ScopedProxyEnv env("http://127.0.0.1:" + std::to_string(proxy.port()));
  Reply(200, R"({"cert_pem":"C"})");
  EXPECT_FALSE(Enroll(m, csr));
  EXPECT_EQ(proxy.hits(), 0);
  EXPECT_EQ(Requests().size(), 1u);
}

// Redirects: /rN/api/v1/... answers N more redirects with the given code,
// /r0/api/v1/... is the end. Every redirect carries a short HTML page, as
// real servers send; with stall set, the page stops after its first bytes
// until the client goes away (bounded), so a call that waited for it would
// run into its time limit.
TEST_F(ServerApiTest, RedirectsFollowTheRules) {
  ManagerOptions o;
  o.enrollTimeout = 8s;
  o.servicesTimeout = 8s;
  Manager m(o);
  const std::string csr = PrepareDevice(m);
  PlainHttpServer plain;
  int code = 302;
  bool stall = false;
  std::string location;  // set: a fixed Location instead of the chain
  const std::string page = "<html><head><title>Moved</title></head><body>Moved</body></html>\n";
  OnRequest([&](const httplib::Request& req, httplib::Response& res) {
    std::smatch mm;
    std::string path = req.path;
    if (std::regex_match(path, mm, std::regex("/r([0-9]+)/api/v1/(enroll|services)")) && mm[1] != "0") {
      res.status = code;
      int n = std::stoi(mm[1]);
      if (!location.empty()) {
        if (location != "none") res.set_header("Location", location);
      } else {
        res.set_header("Location", "/r" + std::to_string(n - 1) + "/api/v1/" + mm[2].str());
      }
      if (!stall) {
        res.set_content(page, "text/html");
        return;
      }
      int fd = SSL_get_fd(req.ssl);
      res.set_content_provider(page.size() + 1000, "text/html",
                               [this, &page, fd](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(page.data(), 10);
                                   return true;
                                 }
                                 for (int i = 0; i < 600; ++i) {
                                   if (ClientClosed(fd)) break;
                                   server_->SleepUnlessStopping(50ms);
                                 }
                                 return false;
                               });
      return;
    }
    if (path == "/r0/api/v1/services" && req.method == "GET") {
      res.set_content(R"({"services":[{"id":"s"}]})", "application/json");
    } else if (req.method == "POST" && !req.body.empty()) {
      res.set_content(R"({"cert_pem":"C"})", "application/json");
    } else {
      res.status = 418;
    }
  });
  auto base = [&](int n) { return server_->BaseUrl() + "/r" + std::to_string(n); };
  const std::string port = std::to_string(server_->port());

  struct Case {
    const char* name;
    int code;
    int hops;
    std::string location;
    std::string want;          // error text, empty for success; a prefix when it ends in ':'
    std::string finalMethod;   // method of the last request the server saw
    size_t requests;
    bool stall = false;
  } cases[] = {
      {"307 chain of 10", 307, 10, "", "", "POST", 11},
      {"308 chain of 10", 308, 10, "", "", "POST", 11},
      {"307 chain of 11", 307, 11, "", "enrollment request:", "POST", 11},
      {"301 becomes GET", 301, 1, "", "tilmelding afvist af server (HTTP 418)", "GET", 2},
      {"302 becomes GET", 302, 1, "", "tilmelding afvist af server (HTTP 418)", "GET", 2},
      {"303 becomes GET", 303, 1, "", "tilmelding afvist af server (HTTP 418)", "GET", 2},
      {"300 is an answer", 300, 1, "", "tilmelding afvist af server (HTTP 300)", "POST", 1},
      {"304 is an answer", 304, 1, "", "tilmelding afvist af server (HTTP 304)", "POST", 1},
      {"302 without Location", 302, 1, "none", "tilmelding afvist af server (HTTP 302)", "POST", 1},
      {"307 with an empty Location", 307, 1, " ", "tilmelding afvist af server (HTTP 307)", "POST", 1},
      {"307 to http refused", 307, 1, "http://127.0.0.1:" + std::to_string(plain.port()) + "/x",
       "enrollment request:", "POST", 1},
      {"302 to http refused", 302, 1, "http://127.0.0.1:" + std::to_string(plain.port()) + "/x",
       "enrollment request:", "POST", 1},
      {"307 absolute, same host", 307, 1, "https://127.0.0.1:" + port + "/r0/api/v1/enroll", "", "POST", 2},
      {"308 absolute, localhost", 308, 1, "https://localhost:" + port + "/r0/api/v1/enroll", "", "POST", 2},
      {"307 relative without a slash", 307, 1, "../../../r0/api/v1/enroll", "", "POST", 2},
      {"302 absolute, localhost", 302, 1, "https://localhost:" + port + "/r0/api/v1/enroll",
       "tilmelding afvist af server (HTTP 418)", "GET", 2},
      {"307 chain of 3 whose bodies stall", 307, 3, "", "", "POST", 4, true},
      {"303 whose body stalls", 303, 1, "", "tilmelding afvist af server (HTTP 418)", "GET", 2, true},
  };
  for (const auto& c : cases) {
    ClearRequests();
    code = c.code;
    location = c.location;
    stall = c.stall;
    Error e = Enroll(m, csr, base(c.hops));
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
    } else if (c.want.back() == ':') {
      EXPECT_EQ(e.Text().rfind(c.want + " ", 0), 0u) << c.name << ": " << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.want) << c.name;
    }
    auto seen = Requests();
    ASSERT_EQ(seen.size(), c.requests) << c.name;
    EXPECT_EQ(seen.back().method, c.finalMethod) << c.name;
    if (c.finalMethod == "POST") {
      EXPECT_EQ(seen.back().body, seen.front().body) << c.name;
      EXPECT_EQ(seen.back().contentType, "application/json") << c.name;
    } else {
      EXPECT_EQ(seen.back().body, "") << c.name;
      EXPECT_EQ(seen.back().contentType, "") << c.name;
    }
  }
  EXPECT_EQ(plain.hits(), 0);
  code = 307;
  location = "";
  stall = false;
  Error e = Enroll(m, csr, base(11));
  EXPECT_NE(e.Text().find("stopped after 10 redirects"), std::string::npos) << e.Text();

  // The service list follows the same rules.
  struct ListCase {
    const char* name;
    int code;
    std::string location;
    bool stall;
  } lists[] = {
      {"302 relative", 302, "", false},
      {"301 absolute, localhost", 301, "https://localhost:" + port + "/r0/api/v1/services", false},
      {"308 relative without a slash", 308, "../../../r0/api/v1/services", false},
      {"307 whose body stalls", 307, "", true},
  };
  for (const auto& c : lists) {
    ClearRequests();
    code = c.code;
    location = c.location;
    stall = c.stall;
    auto r = Refresh(m, base(2));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    ASSERT_EQ(r->size(), 1u) << c.name;
    EXPECT_EQ((*r)[0].ID, "s") << c.name;
    auto seen = Requests();
    EXPECT_EQ(seen.size(), c.location.empty() ? 3u : 2u) << c.name;
  }
}

TEST_F(ServerApiTest, TrustRuleUsesSystemRootsAndCaCrtTogether) {
  Manager m;
  const std::string csr = PrepareEnrollment(m);
  Reply(200, R"({"cert_pem":"C"})");
  const std::string caPath = dir_ / "ca.crt";
  // A stand-in for the system's trust store that holds the server's root.
  const std::string systemRoots = dir_ / "system-roots.pem";
  tw::testing::WriteText(systemRoots, TestCA("Unrelated").CertPem() + ca_.CertPem());
  ManagerOptions withRoots;
  withRoots.systemRootsFile = systemRoots;
  Manager sys(withRoots);
  ASSERT_TRUE(sys.GenerateDeviceKey(dir_.path(), kEmail));

  const std::string unrelated = TestCA("Other").CertPem();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool viaCaCrt;    // the server's root only in ca.crt
    bool viaSystem;   // the server's root only in the system store
  } cases[] = {
      {"ca.crt with the root after junk and another CA",
       [&] { tw::testing::WriteText(caPath, "junk\n" + unrelated + ca_.CertPem()); }, true, true},
      {"ca.crt missing", [&] { std::filesystem::remove(caPath); }, false, true},
      {"ca.crt empty", [&] { tw::testing::WriteText(caPath, ""); }, false, true},
      {"ca.crt unreadable (a directory)", [&] { std::filesystem::remove(caPath); std::filesystem::create_directory(caPath); }, false, true},
      {"ca.crt unrelated", [&] { std::filesystem::remove(caPath); tw::testing::WriteText(caPath, unrelated); },
       false, true},
  };
  for (const auto& c : cases) {
    c.prepare();
    Error e = Enroll(m, csr);
    EXPECT_EQ(!e, c.viaCaCrt) << c.name << ": " << e.Text();
    if (e) {
      EXPECT_EQ(e.Text().rfind("enrollment request: ", 0), 0u) << c.name;
    }
    auto r = sys.EnrollWithPassword(server_->BaseUrl(), kEmail, "pw", "", "laptop", csr);
    EXPECT_EQ(r.has_value(), c.viaSystem) << c.name << ": " << (r ? "" : r.error().Text());
  }

  // No key path recorded: the system roots alone.
  tw::testing::WriteText(caPath, ca_.CertPem());
  Manager fresh;
  EXPECT_TRUE(Enroll(fresh, csr));
  ManagerOptions o;
  o.systemRootsFile = systemRoots;
  Manager freshSys(o);
  EXPECT_FALSE(Enroll(freshSys, csr));
}

TEST_F(ServerApiTest, ServerNameMustMatch) {
  // SetUp has already started a server with the usual certificate, so it is stopped before one for
  // another name takes its place.
  server_.reset();
  StartServer(ca_, ca_.IssueServer({"other.example"}, {}));
  Manager m;
  // ca.crt holds the CA that issued the new certificate, so the chain itself is accepted and the
  // name is what is left to fail.
  const std::string csr = PrepareEnrollment(m);
  Reply(200, R"({"cert_pem":"C"})");
  Error e = Enroll(m, csr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("enrollment request: ", 0), 0u);
  // The check belongs to the TLS handshake, so the password must not have been sent by the time
  // the call fails.
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(ServerApiTest, LateAnswersAndOversizedBodiesFail) {
  ManagerOptions o;
  o.enrollTimeout = 400ms;
  o.servicesTimeout = 400ms;
  Manager m(o);
  const std::string csr = PrepareDevice(m);
  // One answer serves both calls, as it has the fields of each. It comes after 3 seconds, far
  // beyond the 400 ms limit.
  OnRequest([this](const httplib::Request&, httplib::Response& res) {
    server_->SleepUnlessStopping(3s);
    res.set_content(R"({"cert_pem":"C","services":[]})", "application/json");
  });
  auto t0 = std::chrono::steady_clock::now();
  Error e = Enroll(m, csr);
  // The bound lies between the 400 ms limit and the 3-second answer: it leaves room for a slow
  // machine, yet a call that waited for the answer would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_EQ(e.Text().rfind("enrollment request: ", 0), 0u) << e.Text();
  EXPECT_NE(e.Text().find("timed out"), std::string::npos) << e.Text();

  auto r = Refresh(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("services request: ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("timed out"), std::string::npos) << r.error().Text();

  // The value alone is as long as the limit, so the JSON around it takes the body 15 bytes over.
  const std::string huge = R"({"cert_pem":")" + std::string(kMaxAnswerBytes, 'A') + R"("})";
  Reply(200, huge);
  // Uses the default time limits, so that the size of the body ends the call and not the 400 ms of
  // m.
  Manager patient;
  ASSERT_FALSE(patient.LoadCert(dir_.path()));  // records the key path beside ca.crt
  e = Enroll(patient, csr);
  // The limit of 4194304 bytes is 4 * 1024 * 1024. Going over it counts as a decoding failure, not
  // as a failed request, so the prefix differs from the one for a time-out.
  EXPECT_EQ(e.Text(), "decoding enrollment response: response body exceeds 4194304 bytes");
  r = Refresh(patient);
  EXPECT_EQ(r.error().Text(), "decode services response: response body exceeds 4194304 bytes");
}

// Answers whose bodies stall: a body the call does not read is closed
// unread, and a JSON body is read only to the end of its first value; so
// each of these ends at once with its own result, not at the time limit. A
// 401 whose value never completes is a decoding failure (ignored there).
TEST_F(ServerApiTest, BodiesThatStallAreNotWaitedFor) {
  ManagerOptions o;
  o.enrollTimeout = 8s;
  o.servicesTimeout = 8s;
  Manager m(o);
  const std::string csr = PrepareDevice(m);
  // Sends start (of an announced 1021 bytes), then nothing until the client
  // goes away (bounded).
  auto stall = [this](int status, std::string start) {
    OnRequest([this, status, start](const httplib::Request& req, httplib::Response& res) {
      res.status = status;
      int fd = SSL_get_fd(req.ssl);
      res.set_content_provider(1021, "application/json",
                               [this, start, fd](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(start.data(), start.size());
                                   return true;
                                 }
                                 for (int i = 0; i < 600; ++i) {
                                   if (ClientClosed(fd)) break;
                                   server_->SleepUnlessStopping(50ms);
                                 }
                                 return false;
                               });
    });
  };
  struct Case {
    int status;
    std::string start;
    std::string want;  // error text; empty: success
  } cases[] = {
      {403, std::string(21, ' '), "denne bruger har ikke adgang til Tarnwick Connect"},
      {429, "{", "for mange forsøg — prøv igen om lidt"},
      {500, "", "tilmelding afvist af server (HTTP 500)"},
      {401, R"({"error":"MFA_REQUIRED"} )", "mfa_required"},
      {401, R"({"error":"x"})", "ugyldig brugernavn eller adgangskode"},
      {200, R"(  {"cert_pem":"CERT","services":[{"id":"a\"}"}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    stall(c.status, c.start);
    auto r = m.EnrollWithPassword(server_->BaseUrl(), kEmail, "pw", "", "laptop", csr);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->CertPEM, "CERT");
      ASSERT_EQ(r->Services.size(), 1u);
      EXPECT_EQ(r->Services[0].ID, "a\"}");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  stall(200, R"({"services":[{"id":"b","type":"rdp","name":"PC","endpoint":"10.0.0.5:3389"}]})");
  auto list = Refresh(m);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "b");
  stall(403, "{}");
  list = Refresh(m);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "services endpoint returned HTTP 403");

  // A 401 whose value never completes: read until the time limit, then
  // taken as no error text; a 200 likewise fails as a decoding failure.
  ManagerOptions quick;
  quick.enrollTimeout = 1s;
  quick.servicesTimeout = 1s;
  Manager q(quick);
  ASSERT_FALSE(q.LoadCert(dir_.path()));
  stall(401, R"({"error":"MFA_REQ)");
  EXPECT_EQ(Enroll(q, csr).Text(), "ugyldig brugernavn eller adgangskode");
  stall(200, R"({"cert_pem":"CE)");
  Error e = Enroll(q, csr);
  EXPECT_EQ(e.Text().rfind("decoding enrollment response: ", 0), 0u) << e.Text();
  stall(200, R"({"services":[)");
  list = Refresh(q);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text().rfind("decode services response: ", 0), 0u) << list.error().Text();
}

TEST_F(ServerApiTest, ServiceListOverMutualTls) {
  Manager m;
  PrepareDevice(m);
  // The second entry writes its keys in capitals and must be filled in all the same; the unknown
  // field other is ignored.
  Reply(200, R"({"services":[{"id":"a","type":"rdp","name":"PC","endpoint":"10.0.0.5:3389"},)"
             R"({"ID":"b","RDP_PASS":"x"}],"other":1})");
  auto r = Refresh(m);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].ID, "b");
  EXPECT_EQ((*r)[1].RDPPass, "x");
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v1/services");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].contentType, "");
  // The certificate was issued directly by deviceCA_, so the chain holds one name, the address
  // from the key request.
  EXPECT_EQ(seen[0].peerChain, std::vector<std::string>{kEmail});
  EXPECT_EQ(server_->LastAlpnOffer(), std::vector<std::string>{"http/1.1"});

  struct Case {
    int status;
    std::string body;
    std::string want;
    // Zero in each row: an object without services, a null list and a plain null all mean an empty
    // list. This differs from enrollment, where {} is an error because the certificate is missing.
    size_t count;
  } cases[] = {
      {200, "{}", "", 0},
      {200, "null", "", 0},
      {200, R"({"services":null})", "", 0},
      {200, "[]", "decode services response: json: cannot decode array into value of type servicesResponse", 0},
      {200, "", "decode services response: unexpected end of JSON input", 0},
      {200, R"({"services":[{"id":1}]})",
       "decode services response: json: cannot decode number 1 into field services.id of type string", 0},
      {401, "{}", "services endpoint returned HTTP 401", 0},
      {403, "", "services endpoint returned HTTP 403", 0},
      {500, "", "services endpoint returned HTTP 500", 0},
  };
  for (const auto& c : cases) {
    Reply(c.status, c.body);
    auto got = Refresh(m);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().Text();
      EXPECT_EQ(got->size(), c.count);
    } else {
      ASSERT_FALSE(got) << c.status << " " << c.body;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST_F(ServerApiTest, ClientCertificateNoneWrongAndChain) {
  Manager m;
  Reply(200, R"({"services":[]})");

  // None: without a loadable identity nothing is sent.
  auto r = Refresh(m);
  ASSERT_FALSE(r);
#ifdef _WIN32
  const std::string notFound = platform::WindowsErrorText(ERROR_FILE_NOT_FOUND);
#else
  const std::string notFound = "no such file or directory";
#endif
  EXPECT_EQ(r.error().Text(),
            "load device cert for mTLS: load device cert/key: open " + dir_ / "device.crt" + ": " + notFound);
  PrepareDevice(m);
  ASSERT_TRUE(m.GenerateDeviceKey(dir_.path(), kEmail));  // a failed re-enrollment
  r = Refresh(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "load device cert for mTLS: load device cert/key: private key does not match public key");
  EXPECT_EQ(Requests().size(), 0u);

  // The server's own check when a client sends no certificate.
  HttpsSettings plain;
  plain.extraRootsFile = dir_ / "ca.crt";
  OnRequest([](const httplib::Request& req, httplib::Response& res) {
    res.status = HttpsTestServer::PeerChain(req).empty() ? 401 : 200;
  });
  auto resp = HttpsExchange({"GET", server_->BaseUrl() + "/api/v1/services", "", ""}, plain);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 401);

  // Wrong: a certificate from a CA the server does not trust.
  TestCA stranger("Stranger");
  auto csr = m.GenerateDeviceKey(dir_.path(), kEmail);
  ASSERT_TRUE(csr);
  ASSERT_FALSE(m.SaveCert(dir_.path(), stranger.SignRequest(*csr)));
  ClearRequests();
  r = Refresh(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("services request: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(Requests().size(), 0u);

  // Right, through an intermediate: leaf and intermediate are both sent.
  auto inter = deviceCA_.NewIntermediate("Device Intermediate");
  std::string chain = inter->SignRequest(*csr) + inter->CertPem();
  ASSERT_FALSE(m.SaveCert(dir_.path(), chain));
  Reply(200, R"({"services":[]})");
  r = Refresh(m);
  ASSERT_TRUE(r) << r.error().Text();
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].peerChain, (std::vector<std::string>{kEmail, "Device Intermediate"}));
}

}  // namespace
}  // namespace tw::auth
