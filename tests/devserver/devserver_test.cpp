// The development server end to end: the real tw-devserver process on
// loopback against the program's own client libraries (the device identity
// and server API client, the WireGuard tunnel), and against curl for the
// bytes on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "../common/scratch_dir.h"
#include "../auth/test_ca.h"
#include "../common/echo_server.h"
#include "../common/write_then_read_all.h"
#include "../common/pattern.h"
#include "auth/manager.h"
#include "devserver_process.h"
#include "raw_client.h"
#include "json/json.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;
using tw::devserver::testing::DevServerProcess;
using tw::devserver::testing::RawClient;

namespace {

constexpr const char* kDemo = "demo@tarnwick.test";
constexpr const char* kDemoCode = "demo-kode@tarnwick.test";

using tw::testing::EchoServer;

using tw::testing::Pattern;


// Runs a command, returns its standard output.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// A client certificate for the key in keyPem, issued by the CA whose key
// and certificate are the given PEM files, valid only in the past.
std::string ExpiredCertFromCA(const std::string& caKeyPath, const std::string& caCertPath,
                              const std::string& devKeyPath, const std::string& cn) {
  auto readKey = [](const std::string& path) {
    std::string pem = ReadText(path);
    tw::auth::BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return tw::auth::EvpPkeyPtr(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  };
  auto caKey = readKey(caKeyPath), devKey = readKey(devKeyPath);
  std::string caPem = ReadText(caCertPath);
  tw::auth::BioPtr b(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())));
  tw::auth::X509Ptr caCert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!caKey || !devKey || !caCert) return "";
  tw::auth::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -10 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), -86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  X509_set_pubkey(cert.get(), devKey.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, caCert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "clientAuth");
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert.get(), caKey.get(), EVP_sha256());
  return tw::auth::testing::CertPem(cert.get());
}

// Sends a request whose header block never ends (8000-byte lines) over TLS
// until the server cuts the connection or limit bytes went out; returns the
// bytes sent.
size_t HeaderBytesAccepted(int port, size_t limit) {
  signal(SIGPIPE, SIG_IGN);  // the server cutting the connection is the point
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  timeval tv{10, 0};  // a write blocked by a server that stopped reading ends too
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  size_t sent = 0;
  if (SSL_connect(ssl) == 1) {
    std::string start = "GET /web/ HTTP/1.1\r\nHost: localhost\r\n";
    std::string line = "X-Fill: " + std::string(8000, 'a') + "\r\n";
    SSL_write(ssl, start.data(), static_cast<int>(start.size()));
    while (sent < limit && SSL_write(ssl, line.data(), static_cast<int>(line.size())) > 0) sent += line.size();
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return sent;
}

// The resident memory of a process in KiB (0 when it cannot be read).
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The status line's code of an answer ("HTTP/1.1 413 ..." gives 413), 0
// when there is none.
int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = state_dir_.path() + "/state";
    ASSERT_EQ(server_.Start(Args()), "");
    auto pw = server_.WaitLine(R"(^demo password: (\S+)$)", 1s);
    ASSERT_TRUE(pw) << "no first-start password";
    password_ = (*pw)[1];
  }

  std::vector<std::string> Args(int wgPort = 0) {
    return {"--state", state_, "--api-port", "0", "--wg-port", std::to_string(wgPort),
            "--map", "3389=127.0.0.1:" + std::to_string(echo_.port())};
  }

  // A client folder trusting the server's CA, as the run script leaves it.
  std::string NewClientDir() {
    std::string dir = client_dirs_.emplace_back(std::make_unique<ScratchDir>())->path() + "/connect";
    std::filesystem::create_directories(dir);
    WriteText(dir + "/ca.crt", ReadText(state_ + "/ca.crt"));
    return dir;
  }

  struct Enrolled {
    std::string dir;
    tw::auth::EnrollResponse resp;
  };
  // Makes the device key in a new client folder and enrolls it; the
  // certificate files are saved as the program does.
  tw::Result<Enrolled> Enroll(tw::auth::Manager& m, const std::string& email, const std::string& code = "",
                              const std::string& device = "laptop") {
    std::string dir = NewClientDir();
    auto csr = m.GenerateDeviceKey(dir, email);
    if (!csr) return tw::Fail(csr.error());
    auto resp = m.EnrollWithPassword(server_.baseUrl(), email, password_, code, device, *csr);
    if (!resp) return tw::Fail(resp.error());
    EXPECT_FALSE(m.SaveCert(dir, resp->CertPEM));
    EXPECT_FALSE(m.SaveCACert(dir, resp->CACertPEM));
    return Enrolled{dir, *resp};
  }

  EchoServer echo_;
  ScratchDir state_dir_;
  std::string state_;
  std::vector<std::unique_ptr<ScratchDir>> client_dirs_;
  DevServerProcess server_;
  std::string password_;
};

TEST_F(DevServerTest, EnrollsWithoutACodeAndHandsOutCertificateServicesAndTunnel) {
  tw::auth::Manager m;
  auto e = Enroll(m, kDemo);
  ASSERT_TRUE(e) << e.error().Text();
  const auto& r = e->resp;
  EXPECT_EQ(r.CACertPEM, ReadText(state_ + "/ca.crt"));
  ASSERT_EQ(r.Services.size(), 3u);
  EXPECT_EQ(r.Services[0].ID, "linux-desktop");
  EXPECT_EQ(r.Services[0].Type, "linux-desktop");
  EXPECT_EQ(r.Services[0].Endpoint, "10.99.0.1:3389");
  EXPECT_EQ(r.Services[1].ID, "web");
  EXPECT_EQ(r.Services[1].Type, "email");
  EXPECT_EQ(r.Services[1].Endpoint, server_.baseUrl() + "/web/");
  EXPECT_EQ(r.Services[2].ID, "drive");
  EXPECT_EQ(r.Services[2].Type, "drive");
  EXPECT_EQ(r.Services[2].Endpoint, server_.baseUrl() + "/drive/");
  ASSERT_TRUE(r.Tunnel);
  EXPECT_EQ(r.Tunnel->ServerAddr, server_.wgEndpoint());
  EXPECT_EQ(r.Tunnel->TunnelIP, "10.99.0.2/32");
  EXPECT_TRUE(tw::tunnel::wgKeyToHex(r.Tunnel->ServerPubKey));
  EXPECT_TRUE(tw::tunnel::wgKeyToHex(r.Tunnel->ClientPrivKey));

  // The certificate: the account's address, client authentication, 30 days.
  auto cert = tw::auth::ReadFirstCertificate(e->dir + "/device.crt");
  ASSERT_TRUE(cert);
  EXPECT_EQ(m.DaysUntilExpiry(e->dir), 29);  // whole days left of 30 from a moment ago
  EXPECT_NE(X509_get_extended_key_usage(cert->get()) & XKU_SSL_CLIENT, 0u);

  // The service list over mutual TLS with it.
  auto services = m.RefreshServices(server_.baseUrl(), e->dir);
  ASSERT_TRUE(services) << services.error().Text();
  ASSERT_EQ(services->size(), 3u);
  EXPECT_EQ((*services)[2].Endpoint, server_.baseUrl() + "/drive/");

  // A second device of the same account gets the next address; the same
  // device enrolled again keeps its address and replaces its key.
  tw::auth::Manager m2;
  auto second = Enroll(m2, kDemo, "", "desktop");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->resp.Tunnel->TunnelIP, "10.99.0.3/32");
  tw::auth::Manager m3;
  auto again = Enroll(m3, kDemo, "", "laptop");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->resp.Tunnel->TunnelIP, "10.99.0.2/32");
  EXPECT_NE(again->resp.Tunnel->ClientPrivKey, r.Tunnel->ClientPrivKey);
  auto devices = tw::json::Parse(ReadText(state_ + "/devices.json"));
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->Find("devices")->Items().size(), 2u);
  // Only the certificate of the device's latest enrollment gets the list.
  auto replacedList = m.RefreshServices(server_.baseUrl(), e->dir);
  ASSERT_FALSE(replacedList) << "a replaced enrollment's certificate still gets the service list";
  EXPECT_EQ(replacedList.error().Text(), "services endpoint returned HTTP 401");
  auto currentList = m3.RefreshServices(server_.baseUrl(), again->dir);
  EXPECT_TRUE(currentList) << currentList.error().Text();
  auto otherList = m2.RefreshServices(server_.baseUrl(), second->dir);
  EXPECT_TRUE(otherList) << otherList.error().Text();
  // Nothing secret in the state: no device private key, no password.
  for (const char* f : {"/devices.json", "/settings.json"}) {
    std::string text = ReadText(state_ + f);
    EXPECT_EQ(text.find(again->resp.Tunnel->ClientPrivKey), std::string::npos) << f;
    EXPECT_EQ(text.find(password_), std::string::npos) << f;
  }
}

TEST_F(DevServerTest, OneTimeCodeIsAskedForPrintedAndUsedOnce) {
  tw::auth::Manager m;
  std::string dir = NewClientDir();
  auto csr = m.GenerateDeviceKey(dir, kDemoCode);
  ASSERT_TRUE(csr);
  server_.SkipSeen();
  auto first = m.EnrollWithPassword(server_.baseUrl(), kDemoCode, password_, "", "pc", *csr);
  ASSERT_FALSE(first);
  EXPECT_TRUE(tw::Is(first.error(), tw::auth::ErrMFARequired));
  auto line = server_.WaitLine(std::string("^one-time code for ") + kDemoCode + R"(: (\d{6})$)", 5s, true);
  ASSERT_TRUE(line);
  std::string code = (*line)[1];
  std::string wrong = code == "000000" ? "111111" : "000000";

  // A wrong code is answered as a missing one, so that the page says the
  // code was wrong and a new one is on its way (not that the password was
  // wrong); the new code replaces the old one.
  auto bad = m.EnrollWithPassword(server_.baseUrl(), kDemoCode, password_, wrong, "pc", *csr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(tw::Is(bad.error(), tw::auth::ErrMFARequired)) << bad.error().Text();
  line = server_.WaitLine(std::string("^one-time code for ") + kDemoCode + R"(: (\d{6})$)", 5s, true);
  ASSERT_TRUE(line) << "no new code after a wrong one";
  std::string replaced = code;
  code = (*line)[1];
  if (replaced != code) {
    auto old = m.EnrollWithPassword(server_.baseUrl(), kDemoCode, password_, replaced, "pc", *csr);
    ASSERT_FALSE(old);
    EXPECT_TRUE(tw::Is(old.error(), tw::auth::ErrMFARequired)) << old.error().Text();
    line = server_.WaitLine(std::string("^one-time code for ") + kDemoCode + R"(: (\d{6})$)", 5s, true);
    ASSERT_TRUE(line);
    code = (*line)[1];
  }
  auto ok = m.EnrollWithPassword(server_.baseUrl(), kDemoCode, password_, code, "pc", *csr);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_FALSE(ok->CertPEM.empty());
  // A used code likewise, and it sends a new one.
  auto reused = m.EnrollWithPassword(server_.baseUrl(), kDemoCode, password_, code, "pc", *csr);
  ASSERT_FALSE(reused);
  EXPECT_TRUE(tw::Is(reused.error(), tw::auth::ErrMFARequired)) << reused.error().Text();
  EXPECT_TRUE(server_.WaitLine(std::string("^one-time code for ") + kDemoCode + R"(: \d{6}$)", 5s, true));
  // A wrong password is still a wrong password, with or without a code.
  auto badPassword = m.EnrollWithPassword(server_.baseUrl(), kDemoCode, password_ + "x", "123456", "pc", *csr);
  ASSERT_FALSE(badPassword);
  EXPECT_EQ(badPassword.error().Text(), "ugyldig brugernavn eller adgangskode");
}

TEST_F(DevServerTest, RefusesEnrollmentsWithTheClientsTexts) {
  tw::auth::Manager m;
  std::string dir = NewClientDir();
  auto csr = m.GenerateDeviceKey(dir, kDemo);
  ASSERT_TRUE(csr);
  tw::auth::Manager other;
  auto otherCsr = other.GenerateDeviceKey(NewClientDir(), "someone@else.test");
  ASSERT_TRUE(otherCsr);
  // A request for an RSA key, signed properly.
  auto rsa = tw::auth::testing::NewRsaKey(2048);
  tw::auth::X509ReqPtr req(X509_REQ_new());
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(kDemo), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), rsa.get());
  X509_REQ_sign(req.get(), rsa.get(), EVP_sha256());
  tw::auth::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string rsaCsr(data, static_cast<size_t>(n));

  struct Case {
    const char* what;
    std::string email, password, csr;
    std::string error;
  } cases[] = {
      {"unknown account", "nobody@tarnwick.test", password_, *csr,
       "denne bruger har ikke adgang til Tarnwick Connect"},
      {"wrong password", kDemo, password_ + "x", *csr, "ugyldig brugernavn eller adgangskode"},
      {"empty password", kDemo, "", *csr, "ugyldig brugernavn eller adgangskode"},
      {"request that does not parse", kDemo, password_, "not a request",
       "tilmelding afvist af server (HTTP 400)"},
      {"request for another name", kDemo, password_, *otherCsr, "tilmelding afvist af server (HTTP 400)"},
      {"request for an RSA key", kDemo, password_, rsaCsr, "tilmelding afvist af server (HTTP 400)"},
  };
  for (const Case& c : cases) {
    auto r = m.EnrollWithPassword(server_.baseUrl(), c.email, c.password, "", "pc", c.csr);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.error) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(state_ + "/devices.json"));

  // Guessing: after ten wrong passwords within a minute the account answers
  // 429 for a while, even to the right one.
  for (int i = 0; i < 10; i++) {
    (void)m.EnrollWithPassword(server_.baseUrl(), kDemo, "guess", "", "pc", *csr);
  }
  auto r = m.EnrollWithPassword(server_.baseUrl(), kDemo, password_, "", "pc", *csr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "for mange forsøg — prøv igen om lidt");
}

// Parallel guesses: each takes its attempt before the slow password check,
// so no more than the limit (ten a minute) are ever evaluated, whether the
// guesses are passwords or one-time codes.
TEST_F(DevServerTest, ParallelGuessesStayWithinTheFailureLimit) {
  constexpr int kGuesses = 32;
  struct Case {
    const char* email;
    bool guessCode;
  } cases[] = {{kDemo, false}, {kDemoCode, true}};
  for (const Case& c : cases) {
    tw::auth::Manager m;
    auto csr = m.GenerateDeviceKey(NewClientDir(), c.email);
    ASSERT_TRUE(csr);
    if (c.guessCode) {
      auto first = m.EnrollWithPassword(server_.baseUrl(), c.email, password_, "", "pc", *csr);
      ASSERT_FALSE(first);
      ASSERT_TRUE(tw::Is(first.error(), tw::auth::ErrMFARequired)) << first.error().Text();
    }
    // The guesses go out as raw requests, so that 32 at once cost the test
    // little more than their TLS handshakes.
    std::vector<int> status(kGuesses, 0);
    std::vector<std::thread> guessers;
    for (int i = 0; i < kGuesses; i++) {
      guessers.emplace_back([&, i] {
        auto body = c.guessCode ? tw::auth::EncodeEnrollRequest(
                                      {c.email, password_, "99999" + std::to_string(i % 10), *csr, "pc"})
                                : tw::auth::EncodeEnrollRequest({c.email, "guess" + std::to_string(i), "", *csr, "pc"});
        if (!body) return;
        RawClient client(server_.apiPort());
        client.SetTimeouts(60s);
        if (!client.StartTls()) return;
        if (!client.Send("POST /api/v1/enroll HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body)) {
          return;
        }
        status[i] = StatusOf(client.ReadAnswer());
      });
    }
    for (auto& t : guessers) t.join();
    int evaluated = 0;
    for (int st : status) {
      EXPECT_TRUE(st == 401 || st == 429) << c.email << ": HTTP " << st;
      if (st == 401) evaluated++;
    }
    EXPECT_LE(evaluated, 10) << c.email;
    EXPECT_GE(evaluated, 1) << c.email;
  }
}

// A device's name is bounded in length and characters, and one account
// cannot take the addresses of the others: beyond its share its oldest
// device is replaced. What the server writes loads again at its next start.
TEST_F(DevServerTest, DeviceNamesAndDevicesPerAccountAreBounded) {
  tw::auth::Manager m;
  auto csr = m.GenerateDeviceKey(NewClientDir(), kDemo);
  ASSERT_TRUE(csr);
  const std::string refused = "tilmelding afvist af server (HTTP 400)";
  struct Case {
    const char* what;
    std::string name;
    bool ok;
  } cases[] = {
      {"10,000 angle brackets (six bytes each in JSON)", std::string(10000, '<'), false},
      {"empty", "", false},
      {"65 characters", std::string(65, 'a'), false},
      {"a terminal control", "pc\x1b]0;x\a", false},
      {"a line separator", "pc\xe2\x80\xa8x", false},
      {"a backslash", "dom\\pc", false},
      {"64 Danish letters (128 bytes)", [] {
         std::string n;
         for (int i = 0; i < 64; i++) n += "\xc3\xb8";
         return n;
       }(), true},
      {"a host name", "SORENS-PC.tarnwick.local", true},
      {"an e-mail address", kDemo, true},
  };
  for (const Case& c : cases) {
    auto r = m.EnrollWithPassword(server_.baseUrl(), kDemo, password_, "", c.name, *csr);
    if (c.ok) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Text(), refused) << c.what;
    }
  }

  // Two accounts share 253 addresses: 126 each. One account enrolling more
  // replaces its oldest devices and keeps to its share.
  const size_t share = 253 / 2;
  std::vector<std::string> addresses;
  for (size_t i = 0; i < share + 2; i++) {
    auto r = m.EnrollWithPassword(server_.baseUrl(), kDemo, password_, "", "device-" + std::to_string(i), *csr);
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    addresses.push_back(r->Tunnel->TunnelIP);
  }
  auto devices = tw::json::Parse(ReadText(state_ + "/devices.json"));
  ASSERT_TRUE(devices);
  size_t demo = 0;
  for (const auto& d : devices->Find("devices")->Items()) demo += d.Find("email")->Text() == kDemo;
  EXPECT_EQ(demo, share);
  // The three devices named above went first; then the oldest of the loop's
  // gave their addresses to its last two.
  EXPECT_EQ(addresses[share], addresses[0]);
  EXPECT_EQ(addresses[share + 1], addresses[1]);

  // The other account still enrolls.
  tw::auth::Manager other;
  auto otherCsr = other.GenerateDeviceKey(NewClientDir(), kDemoCode);
  ASSERT_TRUE(otherCsr);
  server_.SkipSeen();
  auto ask = other.EnrollWithPassword(server_.baseUrl(), kDemoCode, password_, "", "pc", *otherCsr);
  ASSERT_FALSE(ask);
  auto line = server_.WaitLine(std::string("^one-time code for ") + kDemoCode + R"(: (\d{6})$)", 5s, true);
  ASSERT_TRUE(line);
  auto otherOk = other.EnrollWithPassword(server_.baseUrl(), kDemoCode, password_, (*line)[1], "pc", *otherCsr);
  EXPECT_TRUE(otherOk) << otherOk.error().Text();

  // And the server starts again on what it wrote.
  EXPECT_EQ(server_.Stop(), 0);
  ASSERT_EQ(server_.Start(Args()), "");
  auto again = m.EnrollWithPassword(server_.baseUrl(), kDemo, password_, "", "device-1", *csr);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST_F(DevServerTest, ServiceListOnlyForItsOwnValidCertificates) {
  tw::auth::Manager m;
  auto e = Enroll(m, kDemo);
  ASSERT_TRUE(e) << e.error().Text();

  // A certificate of another authority for the same key and name.
  std::string foreign = NewClientDir();
  tw::auth::testing::TestCA other("Someone Else's CA");
  tw::auth::Manager mf;
  auto csr = mf.GenerateDeviceKey(foreign, kDemo);
  ASSERT_TRUE(csr);
  tw::auth::testing::CertParams params;
  params.clientAuth = true;
  ASSERT_FALSE(mf.SaveCert(foreign, other.SignRequest(*csr, params)));

  // One of this server's authority that has expired.
  std::string expired = NewClientDir();
  tw::auth::Manager me;
  ASSERT_TRUE(me.GenerateDeviceKey(expired, kDemo));
  std::string pem = ExpiredCertFromCA(state_ + "/ca.key", state_ + "/ca.crt", expired + "/device.key", kDemo);
  ASSERT_FALSE(pem.empty());
  ASSERT_FALSE(me.SaveCert(expired, pem));

  struct Case {
    const char* what;
    std::string dir;
    std::string error;  // empty: the list
  } cases[] = {
      {"its own", e->dir, ""},
      {"foreign", foreign, "services endpoint returned HTTP 401"},
      {"expired", expired, "services endpoint returned HTTP 401"},
  };
  for (const Case& c : cases) {
    auto s = m.RefreshServices(server_.baseUrl(), c.dir);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.what << ": " << s.error().Text();
      EXPECT_EQ(s->size(), 3u);
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().Text(), c.error) << c.what;
    }
  }
  // None at all (the client library never sends without one): curl.
  std::string out = RunCommand("curl -s -o /dev/null -w '%{http_code}' --cacert " + state_ + "/ca.crt " +
                        server_.baseUrl() + "/api/v1/services");
  EXPECT_EQ(out, "401");
}

// Enroll, bring the tunnel up against the responder, forward through the
// port map to the kernel echo server; restart the server and connect again
// with the same enrollment.
TEST_F(DevServerTest, TunnelForwardsThroughThePortMapAndSurvivesARestart) {
  tw::auth::Manager m;
  auto e = Enroll(m, kDemo);
  ASSERT_TRUE(e) << e.error().Text();
  const auto& t = *e->resp.Tunnel;
  tw::tunnel::TunnelCfg cfg{t.ServerAddr, t.ServerPubKey, t.ClientPrivKey, t.TunnelIP, ""};

  auto tunnel = tw::tunnel::NewWireGuard();
  ASSERT_FALSE(tunnel->Connect(cfg));
  auto exchange = [&](unsigned seed) {
    auto c = tunnel->Dial(tw::tunnel::DialContext::WithTimeout(15s), "tcp", "10.99.0.1:3389");
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return false;
    const auto data = Pattern(size_t{2} << 20, seed);
    return tw::testing::WriteThenReadAll(**c, data) == data;
  };
  EXPECT_TRUE(exchange(1));
  EXPECT_TRUE(exchange(2));
  // A port without a map is refused inside the tunnel.
  auto none = tunnel->Dial(tw::tunnel::DialContext::WithTimeout(15s), "tcp", "10.99.0.1:9");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("connection refused"), std::string::npos) << none.error().Text();

  int wgPort = server_.wgPort();
  EXPECT_EQ(server_.Stop(), 0);
  ASSERT_EQ(server_.Start(Args(wgPort)), "");
  EXPECT_FALSE(server_.WaitLine("^demo password:", 0s)) << "a second start prints no password";
  EXPECT_FALSE(tunnel->Disconnect());
  ASSERT_FALSE(tunnel->Connect(cfg));
  EXPECT_TRUE(exchange(3));
  auto services = m.RefreshServices(server_.baseUrl(), e->dir);
  EXPECT_TRUE(services) << services.error().Text();
  EXPECT_FALSE(tunnel->Disconnect());
}

TEST_F(DevServerTest, NewPasswordReplacesTheOldOneAtTheNextStart) {
  EXPECT_EQ(server_.Stop(), 0);
  std::string out = RunCommand(std::string(TW_DEVSERVER_BIN) + " --state " + state_ + " --new-password");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(new password for every account: (\S+))"))) << out;
  std::string fresh = m[1];
  EXPECT_NE(fresh, password_);
  EXPECT_EQ(ReadText(state_ + "/settings.json").find(fresh), std::string::npos);
  ASSERT_EQ(server_.Start(Args()), "");

  tw::auth::Manager m1;
  auto csr = m1.GenerateDeviceKey(NewClientDir(), kDemo);
  ASSERT_TRUE(csr);
  auto old = m1.EnrollWithPassword(server_.baseUrl(), kDemo, password_, "", "pc", *csr);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(), "ugyldig brugernavn eller adgangskode");
  password_ = fresh;
  auto e = Enroll(m1, kDemo);
  EXPECT_TRUE(e) << e.error().Text();
}

// The bytes on the wire, with curl: the request as the client sends it,
// the answers' status, content type and keys in their order.
TEST_F(DevServerTest, AnswersCarryTheExpectedBytes) {
  tw::auth::Manager m;
  std::string dir = NewClientDir();
  auto csr = m.GenerateDeviceKey(dir, kDemoCode);
  ASSERT_TRUE(csr);
  auto body = tw::auth::EncodeEnrollRequest({kDemoCode, password_, "", *csr, "pc"});
  ASSERT_TRUE(body);
  WriteText(dir + "/req.json", *body);
  const std::string curl = "curl -s -D - --cacert " + state_ + "/ca.crt ";
  auto post = [&](const std::string& file) {
    return RunCommand(curl + "-H 'Content-Type: application/json' --data-binary @" + file + " " +
               server_.baseUrl() + "/api/v1/enroll");
  };
  std::string mfa = post(dir + "/req.json");
  EXPECT_TRUE(mfa.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << mfa;
  EXPECT_NE(mfa.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << mfa;
  EXPECT_TRUE(mfa.ends_with("\r\n\r\n{\"error\":\"MFA_REQUIRED\"}")) << mfa;

  auto line = server_.WaitLine(R"(^one-time code for \S+: (\d{6})$)", 5s);
  ASSERT_TRUE(line);
  body = tw::auth::EncodeEnrollRequest({kDemoCode, password_, (*line)[1], *csr, "pc"});
  WriteText(dir + "/req.json", *body);
  std::string ok = post(dir + "/req.json");
  ASSERT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  std::string json = ok.substr(ok.find("\r\n\r\n") + 4);
  std::regex shape(
      R"(^\{"cert_pem":"-----BEGIN CERTIFICATE-----\\n[^"]+","ca_cert":"-----BEGIN CERTIFICATE-----\\n[^"]+",)"
      R"("services":\[\{"id":"linux-desktop","type":"linux-desktop","name":"Linux-skrivebord","endpoint":"10\.99\.0\.1:3389"\},)"
      R"(\{"id":"web","type":"email","name":"Webmail","endpoint":"https://localhost:\d+/web/"\},)"
      R"(\{"id":"drive","type":"drive","name":"Tarnwick Drev","endpoint":"https://localhost:\d+/drive/"\}\],)"
      R"("tunnel":\{"server_addr":"127\.0\.0\.1:\d+","server_pub_key":"[A-Za-z0-9+/]{43}=",)"
      R"("client_priv_key":"[A-Za-z0-9+/]{43}=","tunnel_ip":"10\.99\.0\.2/32"\}\}$)");
  EXPECT_TRUE(std::regex_match(json, shape)) << json;

  // The service list with the issued certificate.
  auto resp = tw::auth::DecodeEnrollResponse(json);
  ASSERT_TRUE(resp);
  WriteText(dir + "/device.crt", resp->CertPEM);
  std::string list = RunCommand(curl + "--cert " + dir + "/device.crt --key " + dir + "/device.key " +
                         server_.baseUrl() + "/api/v1/services");
  ASSERT_TRUE(list.starts_with("HTTP/1.1 200 OK\r\n")) << list;
  EXPECT_NE(list.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_match(list.substr(list.find("\r\n\r\n") + 4),
                               std::regex(R"(^\{"services":\[\{"id":"linux-desktop",.*"id":"drive".*\}\]\}$)")))
      << list;

  // Bad input: answered, logged, and the server stays up.
  WriteText(dir + "/big.json", std::string(100 * 1024, ' '));
  WriteText(dir + "/junk.json", "{\"email\": ");
  WriteText(dir + "/typed.json", "{\"email\": 5}");
  struct Case {
    std::string file;
    std::string status;
  } cases[] = {{"big.json", "HTTP/1.1 413 "}, {"junk.json", "HTTP/1.1 400 "}, {"typed.json", "HTTP/1.1 400 "}};
  for (const Case& c : cases) {
    std::string r = post(dir + "/" + c.file);
    EXPECT_TRUE(r.starts_with(c.status)) << c.file << ": " << r;
  }
  // An endless header block of long lines: refused once the head passes
  // its bound, the connection cut; the server stays up. (What the client
  // gets to send beyond that sits in the two sockets' buffers.)
  EXPECT_LT(HeaderBytesAccepted(server_.apiPort(), size_t{64} << 20), size_t{16} << 20);
  std::string page = RunCommand(curl + server_.baseUrl() + "/drive/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.find("Tarnwick Drev"), std::string::npos);
  EXPECT_EQ(RunCommand("curl -s -o /dev/null -w '%{http_code}' --cacert " + state_ + "/ca.crt " +
                server_.baseUrl() + "/nothing"),
            "404");
}

}  // namespace

namespace {

// Requests a strict server refuses, each on a fresh connection: the answer
// comes at once (before any body that the request announces), and the
// connection is closed after it.
TEST_F(DevServerTest, RefusesMalformedAndOversizedRequestsAtOnce) {
  const std::string post = "POST /api/v1/enroll HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  const std::string get = "GET /drive/ HTTP/1.1\r\nHost: localhost\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"length with a trailing letter", post + "Content-Length: 2x\r\n\r\n{}", 400},
      {"negative length", post + "Content-Length: -2\r\n\r\n{}", 400},
      {"signed length", post + "Content-Length: +2\r\n\r\n{}", 400},
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"chunked beside a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"chunked alone", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411},
      {"huge length, no body", post + "Content-Length: 1000000000000\r\n\r\n", 413},
      {"length just over the bound, no body", post + "Content-Length: 65537\r\n\r\n", 413},
      {"no host", "GET /drive/ HTTP/1.1\r\n\r\n", 400},
      {"space before the colon", get + "X-A : b\r\n\r\n", 400},
      {"folded header line", get + "X-A: b\r\n c\r\n\r\n", 400},
      {"control character in the path", "GET /dr\x1bive/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"unknown version", "GET /drive/ HTTP/3.0\r\nHost: localhost\r\n\r\n", 505},
      {"too many header lines", get + [] {
         std::string h;
         for (int i = 0; i < 200; i++) h += "X-" + std::to_string(i) + ": a\r\n";
         return h;
       }() + "\r\n", 431},
      {"too long a header line", get + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"too long a request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
  };
  for (const Case& c : cases) {
    RawClient client(server_.apiPort());
    ASSERT_TRUE(client.StartTls()) << c.what;
    client.SetTimeouts(5s);  // the answer is due at once, not after the server's 10 s
    ASSERT_TRUE(client.Send(c.request)) << c.what;
    auto reply = client.ReadAll();
    EXPECT_EQ(StatusOf(reply.text), c.status) << c.what << ": " << reply.text;
    EXPECT_NE(reply.text.find("\r\nConnection: close\r\n"), std::string::npos) << c.what << ": " << reply.text;
    EXPECT_TRUE(reply.closed) << c.what;
  }
  // A well-formed request with a body is still served, also on a kept-alive
  // connection.
  RawClient client(server_.apiPort());
  ASSERT_TRUE(client.StartTls());
  const std::string body = R"({"email":"nobody@tarnwick.test","device_name":"pc"})";
  ASSERT_TRUE(client.Send(post + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(StatusOf(client.ReadAnswer()), 403);  // no such account
  ASSERT_TRUE(client.Send(get + "\r\n"));
  EXPECT_EQ(StatusOf(client.ReadAnswer()), 200);
}

// A request whose head comes in pieces (a client that writes it line by
// line, each piece its own TLS record) is read as the same request as in
// one piece: its header lines are counted once however many reads the head
// took, so neither Host nor Content-Length appears twice.
TEST_F(DevServerTest, ReadsAHeadThatArrivesInPiecesAsInOne) {
  const std::string body = R"({"email":"nobody@tarnwick.test","device_name":"pc"})";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    int status;
  } cases[] = {
      {"a line at a time", {"GET /drive/ HTTP/1.1\r\n", "Host: localhost\r\n", "\r\n"}, 200},
      {"blank line alone", {"GET /drive/ HTTP/1.1\r\nHost: localhost\r\n", "\r\n"}, 200},
      {"cut inside a line", {"GET /drive/ HTTP/1.1\r\nHo", "st: localhost\r", "\n\r\n"}, 200},
      {"length before the blank line",
       {"POST /api/v1/enroll HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
        "\r\n", body},
       403},  // no such account: read, decoded and answered
  };
  for (const Case& c : cases) {
    RawClient client(server_.apiPort());
    ASSERT_TRUE(client.StartTls()) << c.what;
    client.SetTimeouts(5s);
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(client.Send(piece)) << c.what;
      std::this_thread::sleep_for(50ms);  // each piece read on its own
    }
    EXPECT_EQ(StatusOf(client.ReadAnswer()), c.status) << c.what;
  }
}

// 16 connections each sending an endless block of short header lines: each
// is refused with 431 after a bounded head, and the server's memory
// afterwards stays near its idle figure.
TEST_F(DevServerTest, HeaderFloodIsRefusedAndLeavesNoMemoryBehind) {
  {  // one ordinary request first, so that the idle figure includes TLS set-up
    RawClient warm(server_.apiPort());
    ASSERT_TRUE(warm.StartTls());
    ASSERT_TRUE(warm.Send("GET /drive/ HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_EQ(StatusOf(warm.ReadAnswer()), 200);
  }
  long idle = ResidentKiB(server_.pid());
  ASSERT_GT(idle, 0);
  constexpr int kFlooders = 16;
  constexpr size_t kPerConnection = size_t{4} << 20;  // 800,000 lines of "a:b"
  std::vector<int> status(kFlooders, 0);
  std::vector<size_t> sent(kFlooders, 0);
  std::vector<std::thread> flooders;
  for (int i = 0; i < kFlooders; i++) {
    flooders.emplace_back([&, i] {
      RawClient c(server_.apiPort());
      if (!c.StartTls()) return;
      std::string lines;
      for (int k = 0; k < 2000; k++) lines += "a:b\r\n";
      if (!c.Send("GET /drive/ HTTP/1.1\r\nHost: localhost\r\n")) return;
      while (sent[i] < kPerConnection && c.Send(lines)) sent[i] += lines.size();
      status[i] = StatusOf(c.ReadAnswer());
    });
  }
  for (auto& t : flooders) t.join();
  std::this_thread::sleep_for(500ms);  // let the server finish closing
  long after = ResidentKiB(server_.pid());
  for (int i = 0; i < kFlooders; i++) {
    // Answered 431, or cut off before all was sent (a reset can overtake the
    // answer); the sockets' buffers alone can hold what a flooder sends.
    EXPECT_TRUE(status[i] == 431 || sent[i] < kPerConnection) << "flooder " << i << ": " << status[i];
  }
  std::printf("server memory: idle %ld KiB, after the header flood %ld KiB\n", idle, after);
  EXPECT_LT(after - idle, 8 * 1024) << "idle " << idle << " KiB, after " << after << " KiB";
  // Still serving.
  RawClient client(server_.apiPort());
  ASSERT_TRUE(client.StartTls());
  ASSERT_TRUE(client.Send("GET /drive/ HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(StatusOf(client.ReadAnswer()), 200);
}

// Slow clients of three kinds, 16 of each: a TLS handshake that trickles
// in a byte a second, a request head that trickles in a line a second, and
// kept-alive connections left idle. None of them keeps an ordinary request
// waiting, and each is closed by its deadline rather than held for as long
// as it keeps trickling.
TEST_F(DevServerTest, SlowAndIdleClientsHoldNoWorkerAndMeetTheirDeadlines) {
  constexpr int kEach = 16;
  constexpr int kSteps = 20;  // seconds of trickling at most; the deadlines are shorter
  // Ended by the server: trickling clients (10 s deadlines from their first
  // byte) and idle ones (5 s after their answer).
  std::atomic<int> trickleEnded{0}, idleEnded{0}, started{0};
  std::vector<std::thread> slow;
  // A real ClientHello's first bytes: a handshake record header.
  const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  for (int i = 0; i < kEach; i++) {
    slow.emplace_back([&] {
      RawClient c(server_.apiPort());
      c.SetTimeouts(2s);
      started++;
      for (int step = 0; step < kSteps; step++) {
        // A server that closed shows as a failed write, or as the end on a read.
        char b;
        if (!c.Send(hello.substr(step % hello.size(), 1)) || recv(c.fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0) {
          trickleEnded++;
          return;
        }
        std::this_thread::sleep_for(1s);
      }
    });
    slow.emplace_back([&] {
      RawClient c(server_.apiPort());
      if (!c.StartTls()) return;
      c.SetTimeouts(2s);
      started++;
      if (!c.Send("GET /drive/ HTTP/1.1\r\nHost: localhost\r\n")) return;
      for (int step = 0; step < kSteps; step++) {
        if (!c.Send("X-" + std::to_string(step) + ": a\r\n")) {
          trickleEnded++;
          return;
        }
        std::this_thread::sleep_for(1s);
      }
    });
    slow.emplace_back([&] {
      RawClient c(server_.apiPort());
      if (!c.StartTls()) return;
      started++;
      if (!c.Send("GET /drive/ HTTP/1.1\r\nHost: localhost\r\n\r\n") || StatusOf(c.ReadAnswer()) != 200) return;
      c.SetTimeouts(std::chrono::seconds(kSteps));
      if (c.ReadAll().closed) idleEnded++;
    });
  }
  for (int i = 0; i < 200 && started < 3 * kEach; i++) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1500ms);

  // Ordinary requests while all of them are connected: a page, and an
  // enrollment with a wrong password (a worker's job).
  std::string page = RunCommand("curl -s -o /dev/null -w '%{http_code}' --cacert " + state_ + "/ca.crt " +
                                server_.baseUrl() + "/drive/");
  EXPECT_EQ(page, "200");
  {
    const std::string body = R"({"email":"demo@tarnwick.test","password":"wrong","mfa_code":"","csr_pem":"","device_name":"pc"})";
    RawClient c(server_.apiPort());
    ASSERT_TRUE(c.StartTls());
    ASSERT_TRUE(c.Send("POST /api/v1/enroll HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(StatusOf(c.ReadAnswer()), 401);
  }
  EXPECT_EQ(trickleEnded.load(), 0) << "the ordinary requests were answered only after slow clients ended";

  for (auto& t : slow) t.join();
  EXPECT_EQ(started.load(), 3 * kEach);
  EXPECT_EQ(trickleEnded.load(), 2 * kEach) << "trickling clients outlived their deadlines";
  EXPECT_EQ(idleEnded.load(), kEach) << "idle keep-alive connections were kept";
}

}  // namespace
