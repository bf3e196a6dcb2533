// The configuration store on Windows (run under Wine): the APPDATA path, the
// system's per-user data protection of secrets at rest, plain text still
// loading, and the read-only attribute.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../common/scratch_dir.h"
#include "config/config.h"
#include "config/secret_protector.h"

namespace tw::config {
namespace {

using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;

// DefaultPath has to read APPDATA anew each time: the three expectations differ within one
// process, so a path cached at the first call would fail the second. The variable is not put back
// afterwards.
TEST(WindowsStore, PathFollowsAppdataOnEveryCall) {
  _putenv_s("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(DefaultPath(), "C:\\Users\\u\\AppData\\Roaming\\Tarnwick\\connect\\config.json");
  // Forward slashes come out as backslashes, and the trailing one does not double the separator
  // before Tarnwick.
  _putenv_s("APPDATA", "D:/roaming/");
  EXPECT_EQ(DefaultPath(), "D:\\roaming\\Tarnwick\\connect\\config.json");
  // In the Windows runtime an empty value removes the variable, which leaves a path relative to
  // the working directory.
  _putenv_s("APPDATA", "");
  EXPECT_EQ(DefaultPath(), "Tarnwick\\connect\\config.json");
}

TEST(WindowsStore, SecretsRoundTripThroughTheSystemsProtection) {
  SecretProtector& p = DefaultProtector();
  // The explicit length 5 keeps the leading NUL; built from the bare literal, the string would end
  // there and be empty.
  for (const std::string& plain : {std::string("s3cret"), std::string(1000, 'x'), std::string("\0bin\xff", 5)}) {
    auto stored = p.Protect(plain);
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    EXPECT_TRUE(IsProtected(*stored));
    // An empty sample could not join this list, since find would report it at position 0.
    EXPECT_EQ(stored->find(plain), std::string::npos);
    auto back = p.Unprotect(*stored);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
  // Without the prefix a value passes through unchanged; with it, a payload that cannot be opened
  // is an error and is not handed back as text.
  auto plain_text = p.Unprotect("plain text");
  ASSERT_TRUE(plain_text.has_value());
  EXPECT_EQ(*plain_text, "plain text");
  auto damaged = p.Unprotect(std::string(kProtectedPrefix) + "AAAA");
  EXPECT_FALSE(damaged.has_value());
}

// Fills all three secret fields with distinct values. The save test searches the file for these
// same literals, so change both together.
Config WithSecrets() {
  Config c = Default();
  c.Username = "alice@example.org";
  c.Password = "pw-1";
  c.Tunnel.ClientPrivKey = "cHIsrpC6ABEqQQnpAle0VEJvMr9pDAKwUUD2TRE9WEY=";
  c.Services = std::vector<Service>{{"desk", "windows-desktop", "Skrivebord", "10.0.0.5:3389", "", true, "u", "rdp-pw"}};
  return c;
}

TEST(WindowsStore, SaveProtectsLoadUnprotects) {
  ScratchDir dir;
  // Nothing here creates the two folders, so Save must.
  const std::string path = dir / "Tarnwick\\connect\\config.json";
  const Config c = WithSecrets();
  ASSERT_FALSE(c.Save(path));
  const std::string text = ReadText(path);
  for (const char* secret : {"pw-1", "rdp-pw", "cHIsrpC6ABEqQQnpAle0VEJvMr9pDAKwUUD2TRE9WEY="}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the clear";
  }
  // The searches above would also pass if the secrets were simply dropped; the prefix here and the
  // equality below rule that out.
  EXPECT_NE(text.find(std::string(kProtectedPrefix)), std::string::npos);
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(*loaded, c);
  // Neither the file nor the folder is made read-only.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::owner_write);
}

TEST(WindowsStore, PlainTextLoadsAndReadOnlyFileIsNotWritten) {
  ScratchDir dir;
  const std::string path = dir / "config.json";
  WriteText(path, R"({"serverAddr":"https://s","username":"a","password":"plain","certPath":"",)"
                  R"("tunnel":{"serverAddr":"","serverPubKey":"","clientPrivKey":"k","tunnelIP":"","dns":""},)"
                  R"("services":null})");
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->Password, "plain");
  EXPECT_EQ(loaded->Tunnel.ClientPrivKey, "k");
  // Replaces all permissions with owner read, which Windows keeps as the read-only attribute.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  const std::string before = ReadText(path);
  EXPECT_EQ(loaded->Save(path).Text(), "open " + path + ": permission denied");
  // A save that went through would have stored the password in protected form, so unchanged bytes
  // show that nothing was written.
  EXPECT_EQ(ReadText(path), before);
}

}  // namespace
}  // namespace tw::config
