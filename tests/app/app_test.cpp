// The backend's methods against real parts: the configuration store in a
// folder of the test's own, the device identity and server calls against a
// real HTTPS server on loopback, and the program's own tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app/bridge_contract.h"
#include "app_fixture.h"
#include "contract_shape.h"
#include "auth/manager.h"
#include "common/base64.h"
#include "config/records_json.h"
#include "config/secret_protector.h"
#include "https_test_server.h"
#include "json/json.h"
#include "test_ca.h"

namespace tw::app::testing {
namespace {

using namespace std::chrono_literals;
using auth::testing::HttpsTestServer;
using auth::testing::TestCA;
using shell::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kEmail = "bruger@tarnwick.dk";
// Patterns are std::regex's: GoogleTest's regular expressions are a simple
// subset on Windows (no classes, groups or repeat counts).

// An organisation's server: enrollment with an optional one-time code and
// the service list over mutual TLS, with answers the test can shape.
class ServerAppTest : public AppTest {
 protected:
  void SetUp() override {
    auto leaf = serverCA_.IssueServer();
    server_ = std::make_unique<HttpsTestServer>(leaf.certPem, leaf.keyPem, &deviceCA_);
    auto& s = server_->server();
    s.Post("/api/v1/enroll", [this](const httplib::Request& req, httplib::Response& res) {
      HandleEnroll(req, res);
    });
    s.Get("/api/v1/services", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++serviceCalls_;
      res.set_content(servicesBody_, "application/json");
    });
    server_->Start();
    // The server's root, as the set-up of a first enrollment puts it.
    MakeDir();
    WriteText(File("ca.crt"), serverCA_.CertPem());
  }

  // The stages run in a fixed order: count the request, wake waiters, wait out the hold, then
  // judge password, code and answer. Handlers run on the server's threads while the test's thread
  // changes the settings, hence the locking.
  void HandleEnroll(const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds hold;
    {
      // hold_ is copied out so that the sleep below happens without mu_. Sleeping under the lock
      // would make the handlers queue up here, and maxInFlight_ would stay at 1 even if the App
      // sent overlapping requests.
      std::lock_guard lock(mu_);
      hold = hold_;
      // The increment comes first, so a lone request gives max(0, 1) = 1, and a second one
      // arriving before the first has left gives max(1, 2) = 2.
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      enrollRequests_++;
    }
    arrived_.notify_all();
    server_->SleepUnlessStopping(hold);
    // Takes the request off the count on each return path below. It is declared before the second
    // lock_guard and therefore destroyed after it; in the reverse order its destructor would lock
    // mu_ while this thread still held it.
    struct Leave {
      ServerAppTest* t;
      ~Leave() {
        std::lock_guard lock(t->mu_);
        --t->inFlight_;
      }
    } leave{this};
    auto doc = json::Parse(req.body);
    // Gives an empty string when the body is not JSON or the key is absent, so a malformed request
    // falls into the password refusal below and needs no branch of its own.
    auto text = [&](const char* key) {
      const json::Value* v = doc ? doc->Find(key) : nullptr;
      return v ? v->Text() : std::string();
    };
    std::lock_guard lock(mu_);
    lastDeviceName_ = text("device_name");
    // The password is judged before the code. A request wrong in both gets INVALID_CREDENTIALS, so
    // MFA_REQUIRED tells the client that its password was accepted.
    if (text("password") != "rigtigt") {
      res.status = 401;
      res.set_content(R"({"error":"INVALID_CREDENTIALS"})", "application/json");
      return;
    }
    if (text("mfa_code") != "424242") {
      res.status = 401;
      res.set_content(R"({"error":"MFA_REQUIRED"})", "application/json");
      return;
    }
    json::Value out = json::Value::Object();
    // The certificate is made from the client's own signing request, so it fits the device key
    // that the App generated; the private key is not part of this exchange.
    out.Add("cert_pem", json::Value::String(deviceCA_.SignRequest(text("csr_pem"))));
    if (withCA_) out.Add("ca_cert", json::Value::String(serverCA_.CertPem()));
    // Kept as JSON text so that a test can send a shape such as null in place of a list. The
    // result is dereferenced unchecked: servicesField_ must hold valid JSON.
    auto parsed = json::Parse(servicesField_);
    out.Add("services", *parsed);
    if (withTunnel_) {
      json::Value t = json::Value::Object();
      t.Add("server_addr", json::Value::String("127.0.0.1:51820"));
      t.Add("server_pub_key", json::Value::String("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="));
      t.Add("client_priv_key", json::Value::String("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="));
      t.Add("tunnel_ip", json::Value::String("10.99.0.7"));
      out.Add("tunnel", t);
    }
    res.set_content(json::Write(out), "application/json");
  }

  // Enrolls through the App (code given), expecting success.
  void EnrollOk(App& app) {
    Error err = app.Enroll(server_->BaseUrl(), kEmail, "rigtigt", "424242");
    // A failed ASSERT returns from this helper alone; the calling test carries on after it.
    ASSERT_FALSE(err) << err.Text();
    // Drops the "enrolled" event, so a test's next Take() holds just what its own later calls
    // sent.
    ctx_.Take();
  }

  TestCA serverCA_{"Org Server Root"};
  // The server is given a pointer to this object, which is why it stands before server_: members
  // are destroyed in reverse order, so it outlives the server.
  TestCA deviceCA_{"Org Device Root"};
  std::unique_ptr<HttpsTestServer> server_;
  std::mutex mu_;  // guards the answer settings below
  bool withCA_ = true;
  bool withTunnel_ = false;
  // Neither entry has "icon" or "enabled". The App fills these in, as the event expected in
  // EnrollWithOneTimeCodeReplacesTheConfiguration shows.
  std::string servicesField_ =
      R"([{"id":"pc1","type":"linux-desktop","name":"Skrivebord 1","endpoint":"10.99.0.1:3389","rdp_user":"anna","rdp_pass":"hemmelig"},)"
      R"({"id":"mail","type":"email","name":"Mail","endpoint":"https://mail.tarnwick.dk"}])";
  // Shares no entry with servicesField_, so a refreshed list can be told from the one that came
  // with the enrollment.
  std::string servicesBody_ = R"({"services":[{"id":"drev","type":"drive","name":"Drev","endpoint":"https://dav.tarnwick.dk"}]})";
  int serviceCalls_ = 0;
  // Recorded before the password is judged, so a refused request leaves its device name here too.
  std::string lastDeviceName_;
  // Each enrollment request is held this long before its answer; how many
  // were at the server at once, at most, and in all.
  std::chrono::milliseconds hold_{0};
  int inFlight_ = 0, maxInFlight_ = 0, enrollRequests_ = 0;
  // Notified once per enrollment request, after enrollRequests_ has been raised and before the
  // hold begins: a woken test knows that the request is still waiting for its answer.
  std::condition_variable arrived_;
};

// ---- start-up ----

TEST_F(AppTest, FirstStartAndDamagedFileGiveTheDefaultWithoutWriting) {
  App& app = Started();
  auto pc = app.GetConfig();
  EXPECT_EQ(pc.ServerAddr, config::DefaultServerAddr());
  EXPECT_THAT(pc.ServerAddr, HasSubstr(":1337"));
  EXPECT_EQ(pc.Username, "");
  ASSERT_TRUE(pc.Services.has_value());
  EXPECT_TRUE(pc.Services->empty());
  EXPECT_FALSE(Exists("config.json"));

  MakeDir();
  WriteText(File("config.json"), "{\"serverAddr\": ");
  App& again = Started();
  EXPECT_EQ(again.GetConfig().ServerAddr, config::DefaultServerAddr());
  EXPECT_EQ(ReadText(File("config.json")), "{\"serverAddr\": ");
}

// A file that is there but cannot be loaded is not lost to the first save:
// it moves aside (one diagnostic line), once; a missing file leaves nothing
// beside.
TEST_F(AppTest, ADamagedFileIsKeptBesideBeforeTheFirstSave) {
  MakeDir();
  const std::string damaged = "{\"tunnel\": {\"clientPrivKey\": \"tw-secret:v1:AAAA\"}, \"serverAddr\": ";
  WriteText(File("config.json"), damaged);
  App& app = Started();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(app.SetRDPResolution("pc1", 800, 600));
  ASSERT_FALSE(app.SetRDPResolution("pc1", 1024, 768));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_THAT(err, HasSubstr("config.json.damaged-")) << err;
  auto copies = DamagedCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(config\.json\.damaged-[0-9]{8}T[0-9]{6}Z)"))) << copies[0];
  EXPECT_EQ(ReadText(File(copies[0])), damaged);
  auto now = config::Load(File("config.json"));
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_EQ(now->GetServicePref("pc1"), (config::ServicePref{1024, 768}));

  // A second damaged start in the same second keeps a second copy.
  WriteText(File("config.json"), "[");
  App& again = Started();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(again.SaveConfig("https://a", "b"));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(DamagedCopies().size(), 2u);

  // No file at start: nothing to keep.
  std::filesystem::remove(File("config.json"));
  App& fresh = Started();
  ASSERT_FALSE(fresh.SaveConfig("https://a", "b"));
  EXPECT_EQ(DamagedCopies().size(), 2u);
}

TEST_F(AppTest, CallsBeforeStartupWaitForIt) {
  MakeDir();
  WriteText(File("config.json"), R"({"serverAddr":"https://org.example:8443","username":"u"})");
  app_ = MakeApp();
  auto early = std::async(std::launch::async, [this] { return app_->GetConfig(); });
  auto earlyEvent = std::async(std::launch::async, [this] { return app_->Disconnect(); });
  // Neither may see the configuration or the context before start-up.
  EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout);
  app_->startup(ctx_);
  EXPECT_EQ(early.get().ServerAddr, "https://org.example:8443");
  EXPECT_FALSE(earlyEvent.get());
  EXPECT_THAT(ctx_.Take(), ElementsAre(R"(tunnel:status ["disconnected"])"));
}

// A tunnel key protected with a key this user does not have (another
// login's, a secret store that missed its time at start): start, the
// automatic connect and a changed setting save the file, and the key is
// there again, as it was stored, for the right key to open.
TEST_F(AppTest, AnUnopenableTunnelKeySurvivesStartConnectAndSaves) {
  MakeDir();
  // The protected form of a key under another key: nonce, ciphertext, tag.
  const std::string sealed = std::string(config::kProtectedPrefix) + Base64Encode(std::string(60, '\x5a'));
  WriteText(File("config.json"), R"({"serverAddr":"https://org.example:8443","username":"u",)"
                                 R"("tunnel":{"clientPrivKey":")" + sealed + R"("}})");

  ::testing::internal::CaptureStderr();
  App& app = Started();
  ASSERT_FALSE(app.Connect());
  ASSERT_FALSE(app.SetRDPResolution("pc1", 1280, 720));
  ASSERT_FALSE(app.SaveConfig("https://org.example:8443", "u"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tunnel.clientPrivKey")) << err;
  (void)app.Disconnect();

  EXPECT_THAT(ReadText(File("config.json")), HasSubstr(json::Write(json::Value::String(sealed))));
  ::testing::internal::CaptureStderr();
  auto back = config::Load(File("config.json"));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Unopened.ClientPrivKey, sealed);
  EXPECT_EQ(back->GetServicePref("pc1"), (config::ServicePref{1280, 720}));
}

// ---- the simple methods ----

TEST_F(AppTest, PreferencesConfigAndStatusRoundTrip) {
  App& app = Started();
  EXPECT_EQ(json::Write(config::ServicePrefJson(app.GetRDPResolution("none"))), "{}");

  ASSERT_FALSE(app.SetRDPResolution("pc1", 0, 0));
  EXPECT_EQ(json::Write(config::ServicePrefJson(app.GetRDPResolution("pc1"))), "{}");
  EXPECT_THAT(ReadText(File("config.json")), HasSubstr("\"pc1\": {}"));

  ASSERT_FALSE(app.SetRDPResolution("pc2", 1920, 1080));
  EXPECT_EQ(json::Write(config::ServicePrefJson(app.GetRDPResolution("pc2"))),
            R"({"rdp_width":1920,"rdp_height":1080})");

  ASSERT_FALSE(app.SaveConfig("", ""));
  auto saved = config::Load(File("config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ServerAddr, "");
  EXPECT_EQ(saved->Username, "");

  EXPECT_EQ(app.GetTunnelStatus(), "disconnected");
  EXPECT_FALSE(app.UnmountDrive());
  const std::string version = app.GetAppVersion();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(0\.1\.0 \([0-9]{8}-[0-9]{4}\))"))) << version;
  EXPECT_TRUE(ctx_.Take().empty());
}

TEST_F(AppTest, ServicesNullWhenTheFileHasNoneAndIsEnrolledLooksOnlyAtTheCertificate) {
  MakeDir();
  WriteText(File("config.json"), R"({"serverAddr":"https://x"})");
  App& app = Started();
  EXPECT_FALSE(app.GetServices().has_value());
  EXPECT_EQ(json::Write(config::ServiceListJson(app.GetServices())), "null");
  EXPECT_FALSE(app.IsEnrolled());
  std::filesystem::remove(File("config.json"));
  WriteText(File("device.crt"), "");
  EXPECT_TRUE(app.IsEnrolled());
}

TEST_F(AppTest, ConcurrentPreferencesForDifferentServicesAreAllKept) {
  App& app = Started();
  constexpr int kN = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&app, i] {
      // Each thread stores its own pair, for example svc3 with 1003 x 703, so a lost entry and a
      // mixed-up one both show. Checking the file as well as the memory catches a save that wrote
      // an older state last.
      EXPECT_FALSE(app.SetRDPResolution("svc" + std::to_string(i), 1000 + i, 700 + i));
    });
  }
  for (auto& t : threads) t.join();
  auto file = config::Load(File("config.json"));
  ASSERT_TRUE(file);
  for (int i = 0; i < kN; ++i) {
    auto id = "svc" + std::to_string(i);
    EXPECT_EQ(app.GetRDPResolution(id), (config::ServicePref{1000 + i, 700 + i})) << id;
    EXPECT_EQ(file->GetServicePref(id), (config::ServicePref{1000 + i, 700 + i})) << id;
  }
}

// ---- enrollment ----

TEST_F(ServerAppTest, EnrollWithOneTimeCodeReplacesTheConfiguration) {
  App& app = Started();
  ASSERT_FALSE(app.SetRDPResolution("old", 1024, 768));
  const std::string before = ReadText(File("config.json"));

  Error first = app.Enroll(server_->BaseUrl(), kEmail, "rigtigt", "");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.SameAs(auth::ErrMFARequired));
  EXPECT_EQ(first.Text(), "mfa_required");
  EXPECT_TRUE(Exists("device.key"));
  EXPECT_FALSE(Exists("device.crt"));
  EXPECT_EQ(ReadText(File("config.json")), before);
  EXPECT_EQ(app.GetRDPResolution("old").RDPWidth, 1024);
  EXPECT_TRUE(ctx_.Take().empty());

  ASSERT_FALSE(app.Enroll(server_->BaseUrl(), kEmail, "rigtigt", "424242"));
  EXPECT_TRUE(app.IsEnrolled());
  EXPECT_EQ(ReadText(File("ca.crt")), serverCA_.CertPem());
  auto events = ctx_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "enrolled [{\"serverAddr\":\"" + server_->BaseUrl() + "\",\"username\":\"" + kEmail +
                "\",\"services\":[{\"id\":\"pc1\",\"type\":\"linux-desktop\",\"name\":\"Skrivebord "
                "1\",\"endpoint\":\"10.99.0.1:3389\",\"icon\":\"\",\"enabled\":true,\"rdp_user\":"
                "\"anna\",\"rdp_pass\":\"hemmelig\"},{\"id\":\"mail\",\"type\":\"email\",\"name\":"
                "\"Mail\",\"endpoint\":\"https://mail.tarnwick.dk\",\"icon\":\"\",\"enabled\":true}]}]");

  auto file = config::Load(File("config.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->CertPath, File("device.crt"));
  EXPECT_EQ(file->Password, "");
  EXPECT_FALSE(file->ServicePrefs.has_value());
  EXPECT_EQ(file->Tunnel, config::TunnelCfg{});
  const std::string raw = ReadText(File("config.json"));
  EXPECT_THAT(raw, Not(HasSubstr("\"password\"")));
  EXPECT_THAT(raw, Not(HasSubstr("service_prefs")));
  EXPECT_THAT(raw, Not(HasSubstr("hemmelig")));  // protected at rest

  auto status = app.GetCertStatus();
  EXPECT_TRUE(status.Enrolled);
  EXPECT_FALSE(status.Expired);
  auto info = app.GetDeviceInfo();
  EXPECT_EQ(info.Username, kEmail);
  EXPECT_EQ(info.CertSubject, kEmail);
  EXPECT_TRUE(info.CACertPinned);
}

// Enrollments and resets run one at a time, a second call waiting for the
// first: the key and the certificate left behind always belong together.
TEST_F(ServerAppTest, EnrollmentsAndResetsRunOneAtATime) {
  App& app = Started();
  {
    std::lock_guard lock(mu_);
    // Long enough for the three calls to meet at the server if nothing held them back;
    // maxInFlight_ would then rise above 1.
    hold_ = 300ms;
  }
  std::vector<std::future<Error>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async,
                               [&] { return app.Enroll(server_->BaseUrl(), kEmail, "rigtigt", "424242"); }));
  }
  for (auto& c : calls) EXPECT_FALSE(c.get());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(maxInFlight_, 1);
  }
  auth::Manager check;
  // Loading fails if device.key and device.crt do not match, which is what interleaved enrollments
  // could leave behind: the key from one call beside the certificate from another.
  auto identity = check.LoadClientCert(Dir());
  EXPECT_TRUE(identity) << identity.error().Text();

  // A reset asked for while an enrollment waits for the server comes after it.
  int before;
  {
    std::lock_guard lock(mu_);
    before = enrollRequests_;
  }
  auto enroll = std::async(std::launch::async,
                           [&] { return app.Enroll(server_->BaseUrl(), kEmail, "rigtigt", "424242"); });
  {
    std::unique_lock lock(mu_);
    // The condition is a count and not just the wake-up, so a request that arrived before this
    // wait began is still noticed. Its answer is held for 300 ms, which places the reset below in
    // the middle of the enrollment.
    ASSERT_TRUE(arrived_.wait_for(lock, 30s, [&] { return enrollRequests_ > before; }));
  }
  // A reset that did not wait would delete the files first, and the enrollment finishing
  // afterwards would put device.crt and config.json back.
  EXPECT_FALSE(app.ResetEnrollment());
  EXPECT_FALSE(enroll.get());
  EXPECT_FALSE(Exists("device.key"));
  EXPECT_FALSE(Exists("device.crt"));
  EXPECT_FALSE(Exists("config.json"));
  EXPECT_FALSE(app.IsEnrolled());
}

TEST_F(ServerAppTest, EnrollmentAnswerShapes) {
  App& app = Started();
  // No ca_cert: an earlier ca.crt stays. Services null: an empty list.
  // A tunnel: mapped with an empty DNS.
  {
    std::lock_guard lock(mu_);
    withCA_ = false;
    withTunnel_ = true;
    servicesField_ = "null";
  }
  WriteText(File("ca.crt"), serverCA_.CertPem() + "\n");
  EnrollOk(app);
  EXPECT_EQ(ReadText(File("ca.crt")), serverCA_.CertPem() + "\n");
  auto services = app.GetServices();
  ASSERT_TRUE(services.has_value());
  EXPECT_TRUE(services->empty());
  auto file = config::Load(File("config.json"));
  ASSERT_TRUE(file);
  EXPECT_THAT(ReadText(File("config.json")), HasSubstr("\"services\": []"));
  EXPECT_EQ(file->Tunnel.ServerAddr, "127.0.0.1:51820");
  EXPECT_EQ(file->Tunnel.TunnelIP, "10.99.0.7");
  EXPECT_EQ(file->Tunnel.ClientPrivKey, "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
  EXPECT_EQ(file->Tunnel.DNS, "");
}

TEST_F(ServerAppTest, EnrollmentFailuresLeaveTheirTraces) {
  app_ = MakeApp(std::string());  // the host name cannot be had
  app_->startup(ctx_);
  App& app = *app_;
  // Empty fields: nothing touched, nothing sent.
  for (auto [s, e, p] : {std::tuple{"", kEmail, "x"}, {"https://x", "", "x"}, {"https://x", kEmail, ""}}) {
    Error err = app.Enroll(s, e, p, "");
    EXPECT_EQ(err.Text(), "server, e-mail og adgangskode skal udfyldes");
  }
  EXPECT_FALSE(Exists("device.key"));

  // Wrong password: the server's refusal unchanged; a new key, nothing else.
  Error wrong = app.Enroll(server_->BaseUrl(), kEmail, "forkert", "");
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong.Text(), "mfa_required");
  EXPECT_TRUE(Exists("device.key"));
  EXPECT_FALSE(Exists("config.json"));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(lastDeviceName_, kEmail);  // the e-mail stands in for the host name
  }

  // Server down.
  Error down = app.Enroll("https://127.0.0.1:1", kEmail, "rigtigt", "424242");
  EXPECT_THAT(down.Text(), StartsWith("enrollment request: "));

  // config.json cannot be written: the new configuration is current anyway.
  ASSERT_FALSE(app.SaveConfig("https://before", "before"));
  std::filesystem::remove(File("config.json"));
  std::filesystem::create_directory(File("config.json"));  // a folder where the file goes
  Error save = app.Enroll(server_->BaseUrl(), kEmail, "rigtigt", "424242");
  EXPECT_THAT(save.Text(), StartsWith("gemmer konfiguration: "));
  // The certificate is already on disk when saving the configuration fails. The program then
  // counts as enrolled, yet no "enrolled" event is sent.
  EXPECT_TRUE(Exists("device.crt"));
  EXPECT_EQ(app.GetConfig().Username, kEmail);
  EXPECT_TRUE(ctx_.Take().empty());
}

TEST_F(ServerAppTest, ResetForgetsEverythingQuietly) {
  App& app = Started();
  std::filesystem::remove(File("ca.crt"));
  EXPECT_FALSE(app.ResetEnrollment());  // none of the files there
  WriteText(File("ca.crt"), serverCA_.CertPem());
  EnrollOk(app);
  ASSERT_TRUE(Exists("config.json"));
  ASSERT_FALSE(app.Connect());
  ctx_.Take();
  EXPECT_FALSE(app.ResetEnrollment());
  for (const char* f : {"device.key", "device.crt", "ca.crt", "config.json"}) EXPECT_FALSE(Exists(f)) << f;
  EXPECT_TRUE(std::filesystem::is_directory(Dir()));
  EXPECT_EQ(app.GetTunnelStatus(), "disconnected");
  auto pc = app.GetConfig();
  EXPECT_EQ(pc.ServerAddr, config::DefaultServerAddr());
  EXPECT_EQ(pc.Username, "");
  ASSERT_TRUE(pc.Services.has_value());
  EXPECT_TRUE(pc.Services->empty());
  EXPECT_FALSE(app.IsEnrolled());
  EXPECT_TRUE(ctx_.Take().empty());
}

// ---- connect and disconnect ----

TEST_F(ServerAppTest, ConnectRefreshesTheServiceList) {
  App& app = Started();
  // Not enrolled: the tunnel (no settings) comes up, no request is made.
  ASSERT_FALSE(app.Connect());
  EXPECT_THAT(ctx_.Take(), ElementsAre(R"(tunnel:status ["connected"])"));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(serviceCalls_, 0);
  }

  EnrollOk(app);
  ASSERT_FALSE(app.SetRDPResolution("pc1", 1280, 720));
  ASSERT_FALSE(app.Connect());
  EXPECT_THAT(ctx_.Take(), ElementsAre("services:updated [null]", R"(tunnel:status ["connected"])"));
  auto services = app.GetServices();
  ASSERT_TRUE(services && services->size() == 1);
  EXPECT_EQ((*services)[0].ID, "drev");
  EXPECT_TRUE((*services)[0].Enabled);
  auto file = config::Load(File("config.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Services, services);
  EXPECT_EQ(file->GetServicePref("pc1").RDPWidth, 1280);  // prefs outlive their service

  {
    std::lock_guard lock(mu_);
    servicesBody_ = R"({"services":[]})";
  }
  ASSERT_FALSE(app.Connect());
  EXPECT_THAT(ctx_.Take(), ElementsAre("services:updated [null]", R"(tunnel:status ["connected"])"));
  EXPECT_THAT(ReadText(File("config.json")), HasSubstr("\"services\": []"));
}

TEST_F(ServerAppTest, RefreshFailuresReachThePageOnlyAsAnEvent) {
  App& app = Started();
  EnrollOk(app);
  const auto before = app.GetServices();

  // The server is gone.
  server_.reset();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(app.Connect());
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto events = ctx_.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], StartsWith("services:error [\"services request: "));
  EXPECT_EQ(events[1], R"(tunnel:status ["connected"])");
  EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)service refresh failed: \"services request: [^\n]*\"\n"))) << err;
  EXPECT_EQ(app.GetServices(), before);

  // A key that does not belong to the certificate.
  ASSERT_TRUE(auth::Manager().GenerateDeviceKey(Dir(), "other"));
  ASSERT_FALSE(app.Connect());
  events = ctx_.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], StartsWith("services:error [\"load device cert for mTLS: "));
}

TEST_F(AppTest, TunnelFailureIsReturnedWithoutEvents) {
  MakeDir();
  WriteText(File("config.json"),
                R"({"serverAddr":"https://127.0.0.1:1","tunnel":{"serverAddr":"127.0.0.1:51820",)"
                R"("serverPubKey":"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=","clientPrivKey":"not a key","tunnelIP":"10.99.0.2"}})");
  WriteText(File("device.crt"), "");
  App& app = Started();
  Error err = app.Connect();
  EXPECT_THAT(err.Text(), StartsWith("private key: "));
  EXPECT_EQ(app.GetTunnelStatus(), "error");
  EXPECT_TRUE(ctx_.Take().empty());

  ASSERT_FALSE(app.Disconnect());
  ASSERT_FALSE(app.Disconnect());
  EXPECT_THAT(ctx_.Take(), ElementsAre(R"(tunnel:status ["disconnected"])",
                                       R"(tunnel:status ["disconnected"])"));
}

TEST_F(AppTest, LostConfigurationWithACertificateStillConnects) {
  MakeDir();
  WriteText(File("device.crt"), "");
  App& app = Started();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(app.Connect());
  (void)::testing::internal::GetCapturedStderr();
  auto events = ctx_.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], StartsWith("services:error ["));
  EXPECT_EQ(events[1], R"(tunnel:status ["connected"])");
}

TEST_F(AppTest, ShutdownTakesTheTunnelDownWithoutAnEvent) {
  App& app = Started();
  ASSERT_FALSE(app.Connect());  // the default settings: "connected" without an engine
  EXPECT_EQ(app.GetTunnelStatus(), "connected");
  // Drops the event from Connect, so that the empty Take() below speaks for shutdown alone.
  ctx_.Take();
  app.shutdown(ctx_);
  EXPECT_EQ(app.GetTunnelStatus(), "disconnected");
  EXPECT_TRUE(ctx_.Take().empty());
  EXPECT_FALSE(Exists("config.json"));  // nothing saved
}

TEST_F(AppTest, LaunchersThroughTheApp) {
  MakeDir();
  WriteText(File("config.json"),
                R"({"serverAddr":"https://x","services":[{"id":"pc1","type":"linux-desktop","name":"PC",)"
                R"("endpoint":"10.99.0.1:3389","icon":"","enabled":true},)"
                R"({"id":"d","type":"drive","name":"Drev","endpoint":"https://dav","icon":"","enabled":false}]})");
  App& app = Started();
  ::testing::internal::CaptureStderr();
  Error missing = app.RDPConnect("nope");
  Error down = app.RDPConnect("pc1");
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(missing.Text(), "service not found");
  EXPECT_EQ(down.Text(), "VPN-tunnel ikke tilgængeligt — er du forbundet? (tunnel not connected)");
  EXPECT_THAT(lines, HasSubstr("[RDPConnect] kaldt med serviceID=\"nope\"\n[RDPConnect] service ikke fundet\n"));
  EXPECT_EQ(app.MountDrive().Text(), "service not found");  // only a disabled drive
}

// Every method through the bridge's own table and every event the App sends,
// in the states the page meets them in, against the types the bridge
// contract gives the page; and the enrollment's refusals the page tells
// apart have the contract's texts.
TEST_F(ServerAppTest, AnswersAndEventsHaveTheContractsShapes) {
  App& app = Started();
  std::map<std::string, shell::Method> table;
  for (auto& m : Methods(app)) table.emplace(m.name, std::move(m));
  ASSERT_EQ(table.size(), PageMethods().size());
  std::map<std::string, std::string_view> resultType;
  for (const PageMethod& m : PageMethods()) resultType[std::string(m.name)] = m.result;

  std::set<std::string> called;
  auto call = [&](const std::string& name, const std::string& args) -> Reply {
    SCOPED_TRACE(name + args);
    called.insert(name);
    auto it = table.find(name);
    EXPECT_NE(it, table.end());
    if (it == table.end()) return Fail("no such method");
    auto decoded = shell::DecodeArgs(args, it->second.params);
    EXPECT_TRUE(decoded) << decoded.error().Text();
    if (!decoded) return Fail(decoded.error());
    Reply reply = it->second.call(*decoded);
    if (reply) {
      auto v = json::Parse(*reply);
      EXPECT_TRUE(v) << *reply;
      if (v) {
        EXPECT_EQ(ShapeError(*v, resultType[name], name), "");
      }
    } else {
      EXPECT_EQ(resultType[name], "null") << "only methods without a result fail: " << reply.error().Text();
    }
    return reply;
  };
  auto checkEvents = [&] {
    for (const std::string& e : ctx_.Take()) {
      SCOPED_TRACE(e);
      const std::string name = e.substr(0, e.find(' '));
      auto args = json::Parse(e.substr(e.find(' ') + 1));
      ASSERT_TRUE(args && args->IsArray() && args->Items().size() == 1);
      bool known = false;
      for (const PageEvent& ev : PageEvents()) {
        if (ev.name != name) continue;
        known = true;
        EXPECT_EQ(ShapeError(args->Items()[0], ev.arg, name), "");
      }
      EXPECT_TRUE(known) << "an event the contract does not name";
    }
  };
  auto everyReader = [&] {
    for (const char* name : {"GetAppVersion", "GetCertStatus", "GetConfig", "GetDeviceInfo", "GetServices",
                             "GetTunnelStatus", "IsEnrolled"}) {
      (void)call(name, "[]");
    }
    (void)call("GetRDPResolution", R"(["pc1"])");
  };

  // A fresh device.
  everyReader();
  EXPECT_FALSE(call("MountDrive", "[]"));  // no drive service
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(call("RDPConnect", R"(["nope"])"));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(call("UnmountDrive", "[]"));
  EXPECT_TRUE(call("SaveConfig", R"(["https://before", "before"])"));

  // The refusals the page tells apart, as the real chain words them.
  Reply mfa = call("Enroll", "[\"" + server_->BaseUrl() + "\", \"" + kEmail + "\", \"rigtigt\", \"\"]");
  ASSERT_FALSE(mfa);
  EXPECT_EQ(mfa.error().Text(), auth::ErrMFARequired.Text());
  Reply wrong = call("Enroll", "[\"" + server_->BaseUrl() + "\", \"" + kEmail + "\", \"forkert\", \"424242\"]");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), auth::kWrongCredentialsText);
  const std::string contract = BridgeContractJson();
  for (std::string_view text : {std::string_view(auth::ErrMFARequired.Text()), auth::kWrongCredentialsText,
                                auth::kNoAccessText, auth::kTooManyAttemptsText}) {
    EXPECT_THAT(contract, HasSubstr(json::Write(json::Value::String(std::string(text)))));
  }

  // Enrolled: a service with the remote desktop's user, sizes with one or
  // both values.
  ASSERT_TRUE(call("Enroll", "[\"" + server_->BaseUrl() + "\", \"" + kEmail + "\", \"rigtigt\", \"424242\"]"));
  checkEvents();
  EXPECT_TRUE(call("SetRDPResolution", R"(["pc1", 1280, 0])"));
  everyReader();
  EXPECT_TRUE(call("SetRDPResolution", R"(["pc1", 1920, 1080])"));
  (void)call("GetRDPResolution", R"(["pc1"])");
  EXPECT_TRUE(call("Connect", "[]"));
  checkEvents();
  everyReader();
  EXPECT_TRUE(call("Disconnect", "[]"));
  checkEvents();
  server_.reset();  // the refresh fails: services:error
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(call("Connect", "[]"));
  (void)::testing::internal::GetCapturedStderr();
  checkEvents();
  EXPECT_TRUE(call("ResetEnrollment", "[]"));
  checkEvents();
  everyReader();
  for (const PageMethod& m : PageMethods()) EXPECT_TRUE(called.contains(std::string(m.name))) << m.name;
}

}  // namespace
}  // namespace tw::app::testing
