#include "config/config.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "config/records_json.h"
#include "json/json.h"
#include "test_util.h"

namespace tw::config {
namespace {

using testing::FakeProtector;
using testing::ModeOf;
using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;

// What a record with nothing set saves as: the absent list is written as null, while the password
// and service_prefs have no key at all. There is no newline at the end. Some rows below derive
// their bytes from this text by replacing its only "null" or the 14 characters of the empty
// username entry, so a change here moves them too.
const char kEmptyLayout[] =
    "{\n"
    "  \"serverAddr\": \"\",\n"
    "  \"username\": \"\",\n"
    "  \"certPath\": \"\",\n"
    "  \"tunnel\": {\n"
    "    \"serverAddr\": \"\",\n"
    "    \"serverPubKey\": \"\",\n"
    "    \"clientPrivKey\": \"\",\n"
    "    \"tunnelIP\": \"\",\n"
    "    \"dns\": \"\"\n"
    "  },\n"
    "  \"services\": null\n"
    "}";

// File content in, and either the bytes the decoded record saves as, or
// "ERR:" and the load error.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// The prefix tells which step failed, so a row that expects a load error cannot be satisfied by an
// error from saving.
std::string Outcome(const std::string& in) {
  FakeProtector p;
  auto c = Decode(in, p);
  if (!c) return "ERR:" + c.error().Text();
  auto bytes = Encode(*c, p);
  if (!bytes) return "ENCODE:" + bytes.error().Text();
  return *bytes;
}

// The arrays count on top of whatever surrounds them. Inside {"x":...} the object is one level, so
// Nest(9999) reaches depth 10000 and is accepted, while Nest(10000) reaches 10001 and is refused.
std::string Nest(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ConfigDecode, TableOfFiles) {
  // The full record shows the merging rules. The second "tunnel" object adds to the first, so
  // serverAddr and dns survive beside serverPubKey. A null list entry becomes a blank service
  // rather than being dropped. Preferences come out in byte order: "A", "a", "zz", then "é", whose
  // first byte is 0xC3. Zero sizes and empty rdp_user or rdp_pass are left out, but -1 is kept.
  const Case cases[] = {
      {"empty object", "{}", kEmptyLayout},
      {"null", " null ", kEmptyLayout},
      {"whitespace around", "\n\t {} \r\n", kEmptyLayout},
      {"full record, keys in other case and order, unknown keys dropped, duplicates: later wins",
       R"({"SERVICE_PREFS": {"\u00e9": {}, "zz": {"rdp_width": 1920, "rdp_height": 1080}, "A": {}, "a": {"rdp_height": -1}},
           "unknown": [1, {"x": null}],
           "Username": "first", "username": "bob@example.com",
           "serveraddr": "https://h:1",
           "password": "",
           "tunnel": {"serverAddr": "vpn:51820", "DNS": "10.0.0.1", "extra": true},
           "tunnel": {"serverPubKey": "pub", "tunnelIp": "10.99.0.2/32", "clientPrivKey": null},
           "certPath": null,
           "services": [
             {"id": "rdp1", "type": "linux-desktop", "name": "Desk <1> & co", "endpoint": "10.0.0.5:3389",
              "icon": "", "enabled": true, "rdp_user": "u", "rdp_pass": ""},
             null,
             {"ID": "mail", "Type": "email", "Name": "Mail", "Enabled": false, "rdp_user": null}
           ]})",
       "{\n"
       "  \"serverAddr\": \"https://h:1\",\n"
       "  \"username\": \"bob@example.com\",\n"
       "  \"certPath\": \"\",\n"
       "  \"tunnel\": {\n"
       "    \"serverAddr\": \"vpn:51820\",\n"
       "    \"serverPubKey\": \"pub\",\n"
       "    \"clientPrivKey\": \"\",\n"
       "    \"tunnelIP\": \"10.99.0.2/32\",\n"
       "    \"dns\": \"10.0.0.1\"\n"
       "  },\n"
       "  \"services\": [\n"
       "    {\n"
       "      \"id\": \"rdp1\",\n"
       "      \"type\": \"linux-desktop\",\n"
       "      \"name\": \"Desk \\u003c1\\u003e \\u0026 co\",\n"
       "      \"endpoint\": \"10.0.0.5:3389\",\n"
       "      \"icon\": \"\",\n"
       "      \"enabled\": true,\n"
       "      \"rdp_user\": \"u\"\n"
       "    },\n"
       "    {\n"
       "      \"id\": \"\",\n"
       "      \"type\": \"\",\n"
       "      \"name\": \"\",\n"
       "      \"endpoint\": \"\",\n"
       "      \"icon\": \"\",\n"
       "      \"enabled\": false\n"
       "    },\n"
       "    {\n"
       "      \"id\": \"mail\",\n"
       "      \"type\": \"email\",\n"
       "      \"name\": \"Mail\",\n"
       "      \"endpoint\": \"\",\n"
       "      \"icon\": \"\",\n"
       "      \"enabled\": false\n"
       "    }\n"
       "  ],\n"
       "  \"service_prefs\": {\n"
       "    \"A\": {},\n"
       "    \"a\": {\n"
       "      \"rdp_height\": -1\n"
       "    },\n"
       "    \"zz\": {\n"
       "      \"rdp_width\": 1920,\n"
       "      \"rdp_height\": 1080\n"
       "    },\n"
       "    \"\xC3\xA9\": {}\n"
       "  }\n"
       "}"},
      {"empty list stays a list, empty prefs map is left out", R"({"services": [], "service_prefs": {}})",
       std::string(kEmptyLayout).replace(std::string(kEmptyLayout).find("null"), 4, "[]")},
      {"later null makes the list absent again", R"({"services": [], "services": null})", kEmptyLayout},
      {"escapes, control characters, invalid UTF-8 and separators",
       "{\"username\": \"q\\\"b\\\\s\\u0001\\t\\n\\b\\f\\r\\u2028\\u2029\xFF\\u00e6\xE2\x82\xAC/\"}",
       std::string(kEmptyLayout)
           .replace(std::string(kEmptyLayout).find("\"username\": \"\""), 14,
                    "\"username\": \"q\\\"b\\\\s\\u0001\\t\\n\\b\\f\\r\\u2028\\u2029\xEF\xBF\xBD\xC3\xA6\xE2\x82\xAC/\"")},
      {"deep nesting within the limit under an unknown key", "{\"x\":" + Nest(9999) + "}", kEmptyLayout},
      // Failures of the whole load.
      {"empty file", "", "ERR:unexpected end of JSON input"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "ERR:invalid character '\xC3\xAF' looking for beginning of value"},
      {"text after the value", "{} {}", "ERR:invalid character '{' after top-level value"},
      {"malformed", R"({"serverAddr": "x",})", "ERR:invalid character '}' looking for beginning of object key string"},
      {"not an object", "[]", "ERR:json: cannot decode array into value of type Config"},
      {"fraction for an integer", R"({"service_prefs": {"a": {"rdp_width": 1280.5}}})",
       "ERR:json: cannot decode number 1280.5 into field service_prefs.rdp_width of type int64"},
      {"exponent for an integer", R"({"service_prefs": {"a": {"rdp_width": 1e3}}})",
       "ERR:json: cannot decode number 1e3 into field service_prefs.rdp_width of type int64"},
      {"text for an integer", R"({"service_prefs": {"a": {"rdp_height": "12"}}})",
       "ERR:json: cannot decode string into field service_prefs.rdp_height of type int64"},
      {"boolean for an integer", R"({"service_prefs": {"a": {"rdp_width": true}}})",
       "ERR:json: cannot decode bool into field service_prefs.rdp_width of type int64"},
      {"integer beyond 64 bits", R"({"service_prefs": {"a": {"rdp_width": 9223372036854775808}}})",
       "ERR:json: cannot decode number 9223372036854775808 into field service_prefs.rdp_width of type int64"},
      {"text for enabled", R"({"services": [{"enabled": "true"}]})",
       "ERR:json: cannot decode string into field services.enabled of type bool"},
      {"number for a text", R"({"serverAddr": 1})",
       "ERR:json: cannot decode number 1 into field serverAddr of type string"},
      {"object for the list", R"({"services": {}})",
       "ERR:json: cannot decode object into field services of type list of Service"},
      {"text for the tunnel", R"({"tunnel": "x"})",
       "ERR:json: cannot decode string into field tunnel of type TunnelCfg"},
      {"too deep", "{\"x\":" + Nest(10000) + "}", "ERR:exceeded max depth"},
      {"a million brackets", std::string(1000000, '['), "ERR:exceeded max depth"},
  };
  // Expectations rather than assertions, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(c.in), c.want) << c.name;
  }
}

// A null leaves text and the nested tunnel as an earlier duplicate key set them. Lists differ: in
// the table above, a later null for "services" makes the list absent again.
TEST(ConfigDecode, NullKeepsEarlierScalarAsNestedRecordsDo) {
  FakeProtector p;
  auto c = Decode(R"({"username": "a", "username": null, "Tunnel": {"dns": "d"}, "tunnel": null})", p);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Username, "a");
  EXPECT_EQ(c->Tunnel.DNS, "d");
}

TEST(ConfigLookups, FindAndPrefs) {
  Config c = Default();
  EXPECT_EQ(c.FindService("x"), nullptr);
  // The two entries share an id and a type but differ in enabled, which separates the lookups: by
  // id the first match wins even when disabled, by type disabled entries are passed over.
  c.Services = std::vector<Service>{
      {"dup", "drive", "first", "", "", false, "", ""},
      {"dup", "drive", "second", "", "", true, "", ""},
      {"Mail", "email", "mail", "", "", false, "", ""},
  };
  ASSERT_NE(c.FindService("dup"), nullptr);
  EXPECT_EQ(c.FindService("dup")->Name, "first");
  EXPECT_EQ(c.FindService("mail"), nullptr);  // letter case counts
  EXPECT_EQ(c.FindService("Mail")->Name, "mail");
  ASSERT_NE(c.FindServiceByType("drive"), nullptr);
  EXPECT_EQ(c.FindServiceByType("drive")->Name, "second");
  EXPECT_EQ(c.FindServiceByType("email"), nullptr);
  (*c.Services)[1].Enabled = false;
  // Both drive entries are now disabled, so there is no match, although the id lookup would still
  // find one.
  EXPECT_EQ(c.FindServiceByType("drive"), nullptr);
  // The result is the entry itself.
  c.FindService("Mail")->Name = "changed";
  EXPECT_EQ((*c.Services)[2].Name, "changed");
  // An absent list must be handled like an empty one, not dereferenced.
  c.Services.reset();
  EXPECT_EQ(c.FindServiceByType("drive"), nullptr);

  EXPECT_FALSE(c.ServicePrefs);
  EXPECT_EQ(c.GetServicePref("x"), ServicePref{});
  // The map does not exist yet, so the first set has to create it. The id need not belong to a
  // listed service.
  c.SetServicePref("not-listed", {0, 0});
  c.SetServicePref("b", {-5, 7});
  // Setting again replaces the whole pair: {-5, 7} becomes {1280, 720}, with nothing kept from the
  // earlier call.
  c.SetServicePref("b", {1280, 720});
  EXPECT_EQ(c.GetServicePref("b"), (ServicePref{1280, 720}));
  FakeProtector p;
  auto bytes = Encode(c, p);
  ASSERT_TRUE(bytes);
  // Zero sizes are omitted, so {0, 0} is written as an empty object. The closing braces are part
  // of the searched text, which also proves that service_prefs is the last key.
  EXPECT_NE(bytes->find("  \"service_prefs\": {\n    \"b\": {\n      \"rdp_width\": 1280,\n      \"rdp_height\": "
                        "720\n    },\n    \"not-listed\": {}\n  }\n}"),
            std::string::npos)
      << *bytes;
  auto back = Decode(*bytes, p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetServicePref("not-listed"), ServicePref{});
  // GetServicePref gives zeros both for a missing entry and for a stored {0, 0}, so only looking
  // in the map shows that the entry survived the round trip.
  EXPECT_TRUE(back->ServicePrefs->contains("not-listed"));
  EXPECT_EQ(*back, c);
}

TEST(ConfigDefaults, DefaultPublicAndTunnel) {
  Config d = Default();
  EXPECT_EQ(d.ServerAddr, DefaultServerAddr());
  EXPECT_TRUE(d.ServerAddr.ends_with(":1337"));
  EXPECT_EQ(d.ServerAddr.find("://"), std::string::npos);
  // A default record has a list that is present but empty and saves as [], unlike a record decoded
  // from {}, whose list is absent and saves as null.
  ASSERT_TRUE(d.Services.has_value());
  EXPECT_TRUE(d.Services->empty());
  EXPECT_FALSE(d.ServicePrefs);
  EXPECT_EQ(d.Tunnel, TunnelCfg{});
  FakeProtector p;
  // The brace right after the list shows that no service_prefs key follows it.
  EXPECT_NE(Encode(d, p)->find("\"services\": []\n}"), std::string::npos);

  d.Tunnel.ClientPrivKey = "k";
  d.Tunnel.DNS = "dns";
  EXPECT_EQ(d.TunnelConfig(), d.Tunnel);
  d.Username = "u";
  d.Password = "secret";
  d.Services->push_back({"id", "drive", "n", "https://x", "", true, "ru", "rp"});
  const PublicConfig pc = d.Public();
  EXPECT_EQ(pc.ServerAddr, d.ServerAddr);
  EXPECT_EQ(pc.Username, "u");
  EXPECT_EQ(pc.Services, d.Services);
}

// The page forms are compact, without the indentation of the saved file, but keep its
// distinctions: an absent list is null and an empty one is []. Zero or empty optional fields are
// left out one by one, so {0, 5} yields only rdp_height.
TEST(ConfigPageForms, JsonOfRecords) {
  PublicConfig pc{"h:1", "u", std::nullopt};
  EXPECT_EQ(json::Write(PublicConfigJson(pc)), R"({"serverAddr":"h:1","username":"u","services":null})");
  pc.Services = std::vector<Service>{{"i", "drive", "n", "e", "", true, "", "p"}};
  EXPECT_EQ(json::Write(PublicConfigJson(pc)),
            R"({"serverAddr":"h:1","username":"u","services":[{"id":"i","type":"drive","name":"n","endpoint":"e","icon":"","enabled":true,"rdp_pass":"p"}]})");
  EXPECT_EQ(json::Write(ServiceListJson(std::vector<Service>{})), "[]");
  EXPECT_EQ(json::Write(ServicePrefJson({})), "{}");
  EXPECT_EQ(json::Write(ServicePrefJson({0, 5})), R"({"rdp_height":5})");
}

// Names come in the order the folder gives them, unsorted, and a folder that cannot be opened
// yields an empty list. Callers here compare against a single name, so neither order nor a failed
// open can make a check pass wrongly.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

TEST(ConfigFile, LoadAndSaveOnDisk) {
  ScratchDir tmp;
  FakeProtector p;
  auto missing = Load(tmp / "none/config.json", p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (tmp / "none/config.json") + ": no such file or directory");

  const std::string path = tmp / "a/b/Tarnwick/connect/config.json";
  Config c = Default();
  ASSERT_FALSE(c.Save(path, p));
  const std::string bytes = ReadText(path);
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_EQ(bytes, *Encode(c, p));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(ModeOf(tmp / "a/b/Tarnwick/connect"), 0700u);
  auto back = Load(path, p);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);

  // A second save replaces the file whole and leaves no temporary file.
  c.Username = "second";
  ASSERT_FALSE(c.Save(path, p));
  EXPECT_EQ(Load(path, p)->Username, "second");
  EXPECT_EQ(ListDir(tmp / "a/b/Tarnwick/connect"), std::vector<std::string>{"config.json"});

  // A file in place of the folder: the error, nothing written.
  WriteText(tmp / "blocker", "x");
  EXPECT_TRUE(c.Save(tmp / "blocker/config.json", p));
}

TEST(ConfigFile, ReadOnlyFileMakesSaveFailAndStaysIntact) {
  ScratchDir tmp;
  FakeProtector p;
  const std::string path = tmp / "config.json";
  WriteText(path, "{\"username\": \"old\"}");
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  Config c = Default();
  const Error err = c.Save(path, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + path + ": permission denied");
  EXPECT_EQ(ReadText(path), "{\"username\": \"old\"}");
  EXPECT_EQ(ModeOf(path), 0400u);
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"config.json"});
}

// A process killed at any moment of a save leaves the old file or the new
// one, never a truncated one.
TEST(ConfigFile, KilledSaveNeverLeavesATruncatedFile) {
  ScratchDir tmp;
  FakeProtector p;
  const std::string path = tmp / "config.json";
  Config a = Default();
  Config b = Default();
  a.Username = "a";
  b.Username = "b";
  for (int i = 0; i < 3000; ++i) {  // about 600 KB, so a write takes a while
    b.Services->push_back({"id" + std::to_string(i), "linux-desktop", "Skrivebord " + std::to_string(i),
                           "10.0.0." + std::to_string(i % 250) + ":3389", "", true, "user", ""});
  }
  ASSERT_FALSE(a.Save(path, p));
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = 0; k < 1000; ++k) {
        if ((k % 2 ? a : b).Save(path, p)) ::_exit(2);
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 20));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "save failed in the child";
    auto loaded = Load(path, p);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().Text();
    EXPECT_TRUE(*loaded == a || *loaded == b) << "round " << round;
  }
}

TEST(ConfigFile, ExistingFileKeepsItsPermissionBits) {
  ScratchDir tmp;
  FakeProtector p;
  const std::string path = tmp / "config.json";
  WriteText(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_FALSE(Default().Save(path, p));
  EXPECT_EQ(ModeOf(path), 0640u);
}

// A protector that fails: nothing may be written, the old file stays.
class FailingProtector : public SecretProtector {
 public:
  Result<std::string> Protect(std::string_view) override { return Fail(std::string("no key today")); }
  Result<std::string> Unprotect(std::string_view) override { return Fail(std::string("no key today")); }
};

TEST(ConfigFile, FailedSerialisationWritesNothing) {
  ScratchDir tmp;
  const std::string path = tmp / "config.json";
  WriteText(path, "{\"username\": \"old\"}");
  Config c = Default();
  c.Password = "pw";
  FailingProtector p;
  EXPECT_EQ(c.Save(path, p).Text(), "no key today");
  EXPECT_EQ(ReadText(path), "{\"username\": \"old\"}");
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"config.json"});
}

TEST(ConfigFile, HugeOrDeepFilesFailWithoutCrashing) {
  ScratchDir tmp;
  FakeProtector p;
  WriteText(tmp / "deep.json", std::string(5000000, '{'));
  auto deep = Load(tmp / "deep.json", p);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "invalid character '{' looking for beginning of object key string");
  WriteText(tmp / "arrays.json", "{\"services\":" + std::string(3000000, '[') + "}");
  EXPECT_EQ(Load(tmp / "arrays.json", p).error().Text(), "exceeded max depth");
  WriteText(tmp / "huge.json", "{\"x\":\"" + std::string(17 << 20, 'a') + "\"}");
  auto huge = Load(tmp / "huge.json", p);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Text().find("file too large"), std::string::npos);
}

}  // namespace
}  // namespace tw::config
