// The Windows command lines, checked on any platform.
#include <gtest/gtest.h>

#include "launch/rdp_client.h"
#include "launch/text_format.h"
#include "platform/windows_command_line.h"

namespace tw::launch {
using platform::WindowsCommandLine;
using platform::WindowsQuoteArg;
namespace {

TEST(WindowsQuoteArg, FollowsTheRuntimeSplittingRules) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"/f", "/f"},
      {"/v:127.0.0.1:50000", "/v:127.0.0.1:50000"},
      {R"(C:\Windows\System32\mstsc.exe)", R"(C:\Windows\System32\mstsc.exe)"},
      {R"(C:\Program Files\x.exe)", R"("C:\Program Files\x.exe")"},
      {"a\tb", "\"a\tb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(dir with\)", R"("dir with\\")"},
      {R"(dir with\\)", R"("dir with\\\\")"},
      {R"(no\space\)", R"(no\space\)"},
      {"pa ss\\\"", R"("pa ss\\\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsQuoteArg(c.in), c.out) << c.in;
}

TEST(WindowsClientPath, JoinsSystemRootSystem32AndTheClient) {
  struct Case {
    std::string root, path;
  };
  // A root that already ends in a backslash gets no second one, and forward slashes come out as
  // backslashes. A bare "C:" gets no separator, so the result is relative to that drive's current
  // directory; an empty root gives a relative path.
  const Case cases[] = {
      {R"(C:\Windows)", R"(C:\Windows\System32\mstsc.exe)"},
      {R"(C:\Windows\)", R"(C:\Windows\System32\mstsc.exe)"},
      {"C:/Windows", R"(C:\Windows\System32\mstsc.exe)"},
      {R"(D:\WINNT)", R"(D:\WINNT\System32\mstsc.exe)"},
      {R"(C:\)", R"(C:\System32\mstsc.exe)"},
      {"C:", R"(C:System32\mstsc.exe)"},
      {"", R"(System32\mstsc.exe)"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsClientPath(c.root), c.path) << c.root;
}

TEST(ClientArgs, SizePreference) {
  using V = std::vector<std::string>;
  struct Case {
    int64_t w, h;
    V args;
  };
  const std::string v = "/v:127.0.0.1:41234";
  // Full screen needs both sizes to be exactly zero, and a size is passed only when both are
  // positive. Any other mix, such as 1920 by 0, yields the address alone.
  const Case cases[] = {
      {0, 0, {v, "/f"}},
      {1920, 1080, {v, "/w:1920", "/h:1080"}},
      {1920, 0, {v}},
      {0, 1080, {v}},
      {-1, 1080, {v}},
      {1920, -5, {v}},
      {-1, -1, {v}},
      {1, 1, {v, "/w:1", "/h:1"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClientArgs("127.0.0.1:41234", {c.w, c.h}), c.args) << c.w << "x" << c.h;
}

TEST(ClientCommandLine, WindowsLineAndDiagnosticList) {
  std::vector<std::string> argv{WindowsClientPath(R"(C:\Windows)")};
  for (auto& a : ClientArgs("127.0.0.1:50123", {1920, 1080})) argv.push_back(a);
  EXPECT_EQ(WindowsCommandLine(argv), R"(C:\Windows\System32\mstsc.exe /v:127.0.0.1:50123 /w:1920 /h:1080)");
  EXPECT_EQ(ListText(argv), R"([C:\Windows\System32\mstsc.exe /v:127.0.0.1:50123 /w:1920 /h:1080])");
  // A space in the root makes the program itself need quotes, while the arguments after it stay
  // bare.
  std::vector<std::string> full{WindowsClientPath(R"(C:\My Windows)")};
  for (auto& a : ClientArgs("127.0.0.1:50123", {})) full.push_back(a);
  EXPECT_EQ(WindowsCommandLine(full), R"("C:\My Windows\System32\mstsc.exe" /v:127.0.0.1:50123 /f)");
}

TEST(ClientCommand, LinuxAddsTrustOnFirstUse) {
  auto cmd = PlatformClientCommand("127.0.0.1:5", {0, 0}, "");
#ifndef _WIN32
  EXPECT_EQ(cmd.program, "xfreerdp");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"/v:127.0.0.1:5", "/f", "/cert-tofu"}));
  // A non-empty third argument replaces the default program name.
  EXPECT_EQ(PlatformClientCommand("127.0.0.1:5", {800, 600}, "/opt/client").program, "/opt/client");
#endif
}

TEST(ListText, ItemsBetweenBracketsUnquoted) {
  EXPECT_EQ(ListText({}), "[]");
  // The empty item shows only as two adjacent spaces, so this text cannot be split back into the
  // arguments.
  EXPECT_EQ(ListText({"a", "", "c"}), "[a  c]");
}

}  // namespace
}  // namespace tw::launch
