// Secrets at rest: never in clear in the file, plain in memory (the
// WireGuard private key as self-wiping text), a foreign key costs only the
// secret, and the per-user key's fallbacks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

#include "config/config.h"
#include "config/secret_protector.h"
#include "test_util.h"

namespace tw::config {
namespace {

using testing::ModeOf;
using tw::testing::ReadText;
using testing::ScopedEnv;
using tw::testing::ScratchDir;
using tw::testing::WriteText;

// The WireGuard private key is secret text from the record on: every copy
// of the tunnel settings wipes its key when it goes, down to the engine.
static_assert(std::is_same_v<decltype(TunnelCfg::ClientPrivKey), SecretText>);

Config WithSecrets() {
  Config c = Default();
  c.Username = "bob@example.com";
  c.Password = "hunter2-drive-pw";
  c.Tunnel.ClientPrivKey = "cHJpdmF0ZS1rZXktMzItYnl0ZXMtbG9uZy4uLi4uLi4=";
  c.Tunnel.ServerPubKey = "pub";
  c.Services->push_back({"rdp", "linux-desktop", "Desk", "10.0.0.5:3389", "", true, "ruser", "rdp-secret-pw"});
  c.Services->push_back({"drv", "drive", "Drive", "https://dav", "", true, "", ""});
  return c;
}

std::unique_ptr<AesGcmProtector> FileProtector(const std::string& key_path) {
  return std::make_unique<AesGcmProtector>(std::make_unique<FileKeySource>(key_path));
}

TEST(Secrets, NeverInClearOnDiskAndPlainAfterLoad) {
  ScratchDir tmp;
  const std::string path = tmp / "cfg/config.json";
  const std::string key = tmp / "data/Tarnwick/connect/secret.key";
  auto p = FileProtector(key);
  const Config c = WithSecrets();
  ASSERT_FALSE(c.Save(path, *p));
  const std::string bytes = ReadText(path);
  for (const char* secret : {"hunter2-drive-pw", "rdp-secret-pw", "cHJpdmF0ZS1rZXktMzItYnl0ZXMtbG9uZy4uLi4uLi4="}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(bytes.find("\"password\": \"tw-secret:v1:"), std::string::npos);
  EXPECT_NE(bytes.find("\"clientPrivKey\": \"tw-secret:v1:"), std::string::npos);
  EXPECT_NE(bytes.find("\"rdp_pass\": \"tw-secret:v1:"), std::string::npos);
  EXPECT_NE(bytes.find("\"rdp_user\": \"ruser\""), std::string::npos);
  // Empty secrets stay empty and out of the file.
  EXPECT_EQ(bytes.find("rdp_pass", bytes.find("\"drv\"")), std::string::npos);
  // The key lives outside the configuration folder, private.
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(tmp / "data/Tarnwick/connect"), 0700u);

  auto back = Load(path, *p);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);
  // A new protector over the same key file reads it too.
  auto again = Load(path, *FileProtector(key));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, c);
}

TEST(Secrets, PlainValuesLoadAndAreProtectedOnTheNextSave) {
  ScratchDir tmp;
  auto p = FileProtector(tmp / "key");
  const std::string path = tmp / "config.json";
  WriteText(path, R"({"password": "plain-pw", "tunnel": {"clientPrivKey": "plainKey="},
                      "services": [{"id": "a", "rdp_pass": "plain-rdp"}]})");
  auto c = Load(path, *p);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Password, "plain-pw");
  EXPECT_EQ(c->Tunnel.ClientPrivKey, "plainKey=");
  EXPECT_EQ((*c->Services)[0].RDPPass, "plain-rdp");
  ASSERT_FALSE(c->Save(path, *p));
  const std::string bytes = ReadText(path);
  EXPECT_EQ(bytes.find("plain"), std::string::npos) << bytes;
  EXPECT_EQ(*Load(path, *p), *c);
}

TEST(Secrets, ForeignKeyLoadsSecretsAsEmptyWithOneDiagnosticLine) {
  ScratchDir tmp;
  const std::string path = tmp / "config.json";
  ASSERT_FALSE(WithSecrets().Save(path, *FileProtector(tmp / "their.key")));
  auto mine = FileProtector(tmp / "my.key");
  ASSERT_TRUE(mine->Protect("make my key"));  // this user has a key of its own

  ::testing::internal::CaptureStderr();
  auto c = Load(path, *mine);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Password, "");
  EXPECT_EQ(c->Tunnel.ClientPrivKey, "");
  EXPECT_EQ((*c->Services)[0].RDPPass, "");
  EXPECT_EQ(c->Username, "bob@example.com");  // the rest of the file is there
  EXPECT_EQ(c->Tunnel.ServerPubKey, "pub");
  EXPECT_EQ((*c->Services)[0].RDPUser, "ruser");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("password, tunnel.clientPrivKey, services[0].rdp_pass"), std::string::npos) << err;

  // With no key at all, and with a damaged value, the same.
  ::testing::internal::CaptureStderr();
  auto nokey = Load(path, *FileProtector(tmp / "absent.key"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(nokey);
  EXPECT_EQ(nokey->Password, "");
  WriteText(path, R"({"password": "tw-secret:v1:!!not base64!!", "username": "u"})");
  ::testing::internal::CaptureStderr();
  auto damaged = Load(path, *mine);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("malformed"), std::string::npos);
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->Password, "");
  EXPECT_EQ(damaged->Username, "u");
}

// A value that cannot be opened is not lost: saves write its stored form
// back unchanged, so it opens again once the right key is there; only a
// value set in its place replaces it.
TEST(Secrets, UnopenedValuesAreWrittenBackUntilReplaced) {
  ScratchDir tmp;
  const std::string path = tmp / "config.json";
  auto theirs = FileProtector(tmp / "their.key");
  const Config original = WithSecrets();
  ASSERT_FALSE(original.Save(path, *theirs));
  auto mine = FileProtector(tmp / "my.key");

  struct Case {
    const char* name;
    std::function<void(Config&)> change;  // what happens between load and save
    std::function<void(Config&)> expect;  // turns original into what loads back
  } cases[] = {
      {"a setting changed", [](Config& c) { c.SetServicePref("rdp", {1280, 720}); },
       [](Config& c) { c.SetServicePref("rdp", {1280, 720}); }},
      {"saved twice", [](Config&) {}, [](Config&) {}},
      {"the service list refreshed with the same entries", [](Config& c) { c.Services = *c.Services; },
       [](Config&) {}},
      {"new values replace the kept ones",
       [](Config& c) {
         c.Password = "new-pw";
         c.Tunnel.ClientPrivKey = "bmV3LWtleQ==";
         (*c.Services)[0].RDPPass = "new-rdp";
       },
       [](Config& c) {
         c.Password = "new-pw";
         c.Tunnel.ClientPrivKey = "bmV3LWtleQ==";
         (*c.Services)[0].RDPPass = "new-rdp";
       }},
      {"a changed service entry drops its kept password",
       [](Config& c) { (*c.Services)[0].Endpoint = "10.0.0.6:3389"; },
       [](Config& c) {
         (*c.Services)[0].Endpoint = "10.0.0.6:3389";
         (*c.Services)[0].RDPPass = "";
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(original.Save(path, *theirs));
    ::testing::internal::CaptureStderr();
    auto c = Load(path, *mine);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(c->Tunnel.ClientPrivKey, "");
    k.change(*c);
    ASSERT_FALSE(c->Save(path, *mine));
    if (std::string(k.name) == "saved twice") {
      ::testing::internal::CaptureStderr();
      auto again = Load(path, *mine);
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(again);
      ASSERT_FALSE(again->Save(path, *mine));
    }
    // Back with the right key. (Values set under the wrong key are
    // protected with it, so they open only with it.)
    Config want = original;
    k.expect(want);
    SecretProtector& right = want.Password == original.Password ? *theirs : *mine;
    ::testing::internal::CaptureStderr();
    auto back = Load(path, right);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, want);
  }

  // Two equal entries keep their own passwords.
  Config twins = Default();
  twins.Services->push_back({"rdp", "linux-desktop", "Desk", "10.0.0.5:3389", "", true, "u", "first-pw"});
  twins.Services->push_back({"rdp", "linux-desktop", "Desk", "10.0.0.5:3389", "", true, "u", "second-pw"});
  ASSERT_FALSE(twins.Save(path, *theirs));
  ::testing::internal::CaptureStderr();
  auto c = Load(path, *mine);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Save(path, *mine));
  auto back = Load(path, *theirs);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, twins);
}

TEST(Secrets, ProtectedFormIsFreshEachTimeAndTamperEvident) {
  ScratchDir tmp;
  auto p = FileProtector(tmp / "key");
  auto a = p->Protect("same");
  auto b = p->Protect("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(IsProtected(*a));
  EXPECT_EQ(*p->Unprotect(*a), "same");
  std::string bad = *a;
  bad[bad.size() - 3] = bad[bad.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(p->Unprotect(bad));
}

TEST(Secrets, KeyFileIsNeverReplaced) {
  ScratchDir tmp;
  const std::string key = tmp / "k/secret.key";
  FileKeySource src(key);
  EXPECT_FALSE(src.Keys(false));
  auto first = src.Keys(true);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->keys.front().size(), 32u);
  EXPECT_EQ(src.Keys(true)->keys, first->keys);
  WriteText(key, "short");
  EXPECT_FALSE(src.Keys(true));  // damaged: an error, not a silent new key
  EXPECT_EQ(ReadText(key), "short");
}

// The user's key without a desktop secret store: the key file under
// XDG_DATA_HOME, found quickly.
TEST(Secrets, UserKeyFallsBackToTheKeyFileWithoutASessionBus) {
  ScratchDir tmp;
  ScopedEnv data("XDG_DATA_HOME", tmp / "data");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  UserKeySource src(std::chrono::milliseconds(500));
  auto ks = src.Keys(true);
  ASSERT_TRUE(ks) << ks.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(ReadText(tmp / "data/Tarnwick/connect/secret.key"), ks->keys.front());
  EXPECT_EQ(DefaultKeyFilePath(), tmp / "data/Tarnwick/connect/secret.key");
  EXPECT_EQ(src.Keys(false)->keys, ks->keys);
}

// A session bus that accepts connections and never answers: the secret
// store is given up after its time limit, and the key file serves.
TEST(Secrets, UnansweringSecretStoreIsAbandonedAfterItsTimeLimit) {
  ScratchDir tmp;
  const std::string sock = tmp / "bus";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);

  ScopedEnv data("XDG_DATA_HOME", tmp / "data");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sock);
  const auto start = std::chrono::steady_clock::now();
  std::string key, why;
  SecretServiceKeySource store(std::chrono::milliseconds(300));
  EXPECT_EQ(store.Lookup(&key, &why), SecretServiceKeySource::Outcome::kUnavailable);
  EXPECT_FALSE(why.empty());
  UserKeySource src(std::chrono::milliseconds(300));
  auto ks = src.Keys(true);
  ASSERT_TRUE(ks) << ks.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(ReadText(tmp / "data/Tarnwick/connect/secret.key"), ks->keys.front());
  ::close(fd);
}

}  // namespace
}  // namespace tw::config
