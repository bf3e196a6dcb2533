// The server's settings file: what it reads and how it names what is wrong
// (the file, then the field).
#include "devserver/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "../common/scratch_dir.h"

namespace tw::devserver {
namespace {

using tw::testing::ScratchDir;
using tw::testing::WriteText;

TEST(DevServerSettings, ReadsEveryField) {
  ScratchDir dir;
  const std::string path = dir / "settings.json";
  WriteText(path, R"({
    "api": {"listen": ["127.0.0.1"], "port": 8443, "url": "https://dev.test:8443"},
    "wireguard": {"listen": ["127.0.0.1", "::1"], "port": 0, "endpoint": "dev.test:51820"},
    "cert_days": 7,
    "accounts": [{"email": "a@x.test", "password_hash": "h", "one_time_code": true, "services": ["web"]}],
    "services": [{"id": "web", "type": "web", "name": "Web", "page": "web"},
                 {"id": "desk", "type": "linux-desktop", "name": "Desk", "endpoint": "10.99.0.1:3389",
                  "rdp_user": "u", "rdp_pass": "p"}],
    "port_maps": [{"port": 3389, "target": "127.0.0.1:3389"}]
  })");
  auto s = LoadSettings(path);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->apiListen, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(s->apiPort, 8443);
  EXPECT_EQ(s->apiUrl, "https://dev.test:8443");
  EXPECT_EQ(s->wgListen, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(s->wgPort, 0);
  EXPECT_EQ(s->wgEndpoint, "dev.test:51820");
  EXPECT_EQ(s->certDays, 7);
  ASSERT_EQ(s->accounts.size(), 1u);
  EXPECT_EQ(s->accounts[0].email, "a@x.test");
  EXPECT_EQ(s->accounts[0].passwordHash, "h");
  EXPECT_TRUE(s->accounts[0].oneTimeCode);
  EXPECT_EQ(s->accounts[0].services, std::vector<std::string>{"web"});
  ASSERT_EQ(s->services.size(), 2u);
  EXPECT_EQ(s->services[0].page, "web");
  EXPECT_EQ(s->services[1].endpoint, "10.99.0.1:3389");
  EXPECT_EQ(s->services[1].rdpUser, "u");
  EXPECT_EQ(s->services[1].rdpPass, "p");
  ASSERT_EQ(s->portMaps.size(), 1u);
  EXPECT_EQ(s->portMaps[0].port, 3389);
  EXPECT_EQ(s->portMaps[0].target, "127.0.0.1:3389");
}

TEST(DevServerSettings, NamesTheFirstWrongField) {
  struct Case {
    const char* text;
    std::string error;  // after "<path>: "
  } cases[] = {
      {"[]", "expected an object"},
      {R"({"api": []})", "api: expected an object"},
      {R"({"api": {"port": -1}})", "api.port: expected an integer from 0 to 65535"},
      {R"({"wireguard": {"listen": ["a", 1]}})", "wireguard.listen: expected a list of strings"},
      {R"({"cert_days": 0})", "cert_days: expected an integer from 1 to 3650"},
      {R"({"accounts": {}})", "accounts: expected a list"},
      {R"({"accounts": [{"email": "a@x.test"}, 1, {"email": ""}]})", "accounts[1]: expected an object"},
      {R"({"accounts": [{"email": ""}]})", "accounts[0].email: must not be empty"},
      {R"({"accounts": [{"email": "a@x.test", "one_time_code": "yes"}]})",
       "accounts[0].one_time_code: expected true or false"},
      {R"({"services": [{"id": "a", "page": "x"}]})", "services[0].page: must be \"web\" or \"drive\""},
      {R"({"services": [{"id": "a", "name": 3}]})", "services[0].name: expected a string"},
      {R"({"port_maps": [{"target": "127.0.0.1:1"}]})", "port_maps[0].port: missing"},
      {R"({"port_maps": [{"port": 70000}]})", "port_maps[0].port: expected an integer from 1 to 65535"},
      {R"({"port_maps": [{"port": 1, "target": "nowhere"}]})",
       "port_maps[0].target: address \"nowhere\": missing port"},
      {R"({"accounts": [{"email": ""}], "services": [{"id": ""}]})", "accounts[0].email: must not be empty"},
  };
  ScratchDir dir;
  const std::string path = dir / "settings.json";
  for (const Case& c : cases) {
    WriteText(path, c.text);
    auto s = LoadSettings(path);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Text(), path + ": " + c.error) << c.text;
  }
}

}  // namespace
}  // namespace tw::devserver
