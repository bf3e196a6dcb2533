// The mounters' commands and how their outcomes are read, and MountDrive's
// choice of service: pure functions, no system command runs.
#include <gtest/gtest.h>

#include "drive/mount_commands.h"
#include "drive/mounter.h"
#include "platform/windows_command_line.h"

namespace tw::drive {
namespace {

// Puts "net" in front as the program name and joins everything with the Windows quoting rules, so
// the tests can compare the single line a Windows process is started with.
std::string NetLine(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"net"};
  argv.insert(argv.end(), args.begin(), args.end());
  return tw::platform::WindowsCommandLine(argv);
}

// Each case is checked twice: as the argument list, where values stay raw, and as the joined line,
// where quoting shows. A failure in the line alone points at the quoting, not at the choice of
// arguments.
TEST(NetUse, MountAndDeleteCommandLines) {
  struct Case {
    Options o;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"https://files.example/dav", "alice", "s3cret", "H:"},
       {"use", "H:", "https://files.example/dav", "/user:alice", "s3cret", "/persistent:no"},
       "net use H: https://files.example/dav /user:alice s3cret /persistent:no"},
      // An empty password still takes its place.
      {{"https://files.example/dav", "alice", "", "H:"},
       {"use", "H:", "https://files.example/dav", "/user:alice", "", "/persistent:no"},
       R"(net use H: https://files.example/dav /user:alice "" /persistent:no)"},
      // No drive given: H:.
      {{"https://files.example/dav", "", "", ""},
       {"use", "H:", "https://files.example/dav", "/user:", "", "/persistent:no"},
       R"(net use H: https://files.example/dav /user: "" /persistent:no)"},
      {{"https://files.example/my files", "a@b.dk", R"(p "w\)", "Z:"},
       {"use", "Z:", "https://files.example/my files", "/user:a@b.dk", R"(p "w\)", "/persistent:no"},
       R"(net use Z: "https://files.example/my files" /user:a@b.dk "p \"w\\" /persistent:no)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetUseMountArgs(c.o), c.args);
    EXPECT_EQ(NetLine(NetUseMountArgs(c.o)), c.line);
  }
  EXPECT_EQ(NetLine(NetUseDeleteArgs("H:")), "net use H: /delete /yes");
  // Unlike the mount arguments, an empty drive is not replaced by H: here; it keeps its place as
  // an empty argument.
  EXPECT_EQ(NetUseDeleteArgs(""), (std::vector<std::string>{"use", "", "/delete", "/yes"}));
}

TEST(Gio, LocationsOfWebDavAddresses) {
  struct Case {
    std::string url, user, location;
  };
  // http and https become dav and davs, whatever their case, and port, path, query and fragment
  // pass through unchanged. The user is percent-encoded byte by byte, so a raw @, : or / cannot be
  // taken for a delimiter: "ä:/ x" gives %C3%A4, %3A, %2F, %20, x. A user already in the address
  // wins over the given one, and an empty user adds no @.
  const Case cases[] = {
      {"https://files.example/dav", "alice", "davs://alice@files.example/dav"},
      {"http://127.0.0.1:8080/dav/", "alice", "dav://alice@127.0.0.1:8080/dav/"},
      {"HTTPS://files.example", "alice", "davs://alice@files.example"},
      {"davs://files.example/x", "", "davs://files.example/x"},
      {"dav://files.example:81/x?y#z", "bob", "dav://bob@files.example:81/x?y#z"},
      {"https://files.example/dav", "a@b.dk", "davs://a%40b.dk@files.example/dav"},
      {"https://files.example/dav", "ä:/ x", "davs://%C3%A4%3A%2F%20x@files.example/dav"},
      {"https://carol@files.example/dav", "alice", "davs://carol@files.example/dav"},
  };
  for (const auto& c : cases) {
    auto l = GvfsLocation(c.url, c.user);
    ASSERT_TRUE(l.has_value()) << c.url << ": " << l.error().Text();
    EXPECT_EQ(*l, c.location);
  }
  // Refused are a missing or foreign scheme, an empty host, and texts that look like command
  // options. The error quotes the input unchanged.
  for (std::string bad : {"", "files.example/dav", "ftp://files.example", "https://", "https:///dav", "-u",
                          "--unmount-scheme=dav"}) {
    auto l = GvfsLocation(bad, "alice");
    ASSERT_FALSE(l.has_value()) << bad;
    EXPECT_EQ(l.error().Text(), "not a WebDAV address: \"" + bad + "\"");
  }
  // The "--" ends gio's option parsing, so the location after it is read as an operand even if it
  // starts with a dash.
  EXPECT_EQ(GioMountArgs("dav://a@h/x"), (std::vector<std::string>{"mount", "--", "dav://a@h/x"}));
  EXPECT_EQ(GioUnmountArgs("dav://a@h/x"), (std::vector<std::string>{"mount", "-u", "--", "dav://a@h/x"}));
  // The password travels as one line of input, and the newline completes the answer to gio's
  // prompt. It does not appear in the mount arguments above.
  EXPECT_EQ(GioMountInput({"u", "alice", "pw", ""}), "pw\n");
}

TEST(Outputs, TrimmedAndTolerated) {
  EXPECT_EQ(TrimSpace("  \r\n\tSystem error 85 has occurred.\r\n\r\n"), "System error 85 has occurred.");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_TRUE(MountOutputTolerated("The local device name is already in use."));
  EXPECT_TRUE(MountOutputTolerated("gio: dav://a@h/: Location is already mounted"));
  EXPECT_FALSE(MountOutputTolerated("Already mounted"));  // exact words only
  EXPECT_FALSE(MountOutputTolerated("The network path was not found."));
  EXPECT_TRUE(UnmountOutputTolerated("The network connection could not be found.x not found", false));
  EXPECT_TRUE(UnmountOutputTolerated("The device does not exist.", false));
  // The same text is judged differently by the second argument: "is not mounted" counts as success
  // only when it is true.
  EXPECT_FALSE(UnmountOutputTolerated("gio: dav://a@h/: The specified location is not mounted", false));
  EXPECT_TRUE(UnmountOutputTolerated("gio: dav://a@h/: The specified location is not mounted", true));
  EXPECT_FALSE(UnmountOutputTolerated("Not Found", true));
  // Only lines starting with "gio:" survive. The warning starts with "(gio mount:1)" and so is
  // dropped along with the prompts.
  EXPECT_EQ(GioMessages("\n(gio mount:1): GVFS-RemoteVolumeMonitor-WARNING **: not supported\n"
                        "Authentication Required\nEnter password for \"tw\":\nPassword: \n"
                        "gio: dav://a@h/dav: HTTP Error: Unauthorized\n"),
            "gio: dav://a@h/dav: HTTP Error: Unauthorized");
  // Several messages are trimmed and joined by one blank; without a "gio:" line, the whole trimmed
  // output is used instead, as the next check shows.
  EXPECT_EQ(GioMessages("gio: one\r\n  gio: two\n"), "gio: one gio: two");
  EXPECT_EQ(GioMessages("  something else\n"), "something else");
  auto run = tw::Error::New("exit status 2");
  auto err = CommandError("net use", run, "System error 86 has occurred.");
  EXPECT_EQ(err.Text(), "net use: exit status 2 — System error 86 has occurred.");
  // The run's error stays wrapped inside, so callers can still match it after the command and its
  // output are added to the text.
  EXPECT_TRUE(tw::Is(err, run));
  EXPECT_EQ(CommandError("net use /delete", run, "").Text(), "net use /delete: exit status 2 — ");
}

TEST(MountDriveOptions, FirstEnabledDriveService) {
  using tw::config::Service;
  tw::config::Config cfg = tw::config::Default();
  cfg.Username = "alice@firma.dk";
  cfg.Password = "pw";
  struct Case {
    std::vector<Service> services;
    std::string endpoint;  // empty: not found
  };
  // The kind must be "drive" and the service enabled; list order decides among those left. In the
  // last case the disabled first entry is skipped and the second wins over the third.
  const Case cases[] = {
      {{}, ""},
      {{{"d", "linux-desktop", "D", "10.0.0.5:3389", "", true, "", ""}}, ""},
      {{{"f", "drive", "F", "https://one.example/dav", "", false, "", ""}}, ""},
      {{{"f", "drive", "F", "https://one.example/dav", "", false, "", ""},
        {"g", "drive", "G", "https://two.example/dav", "", true, "", ""},
        {"h", "drive", "H", "https://three.example/dav", "", true, "", ""}},
       "https://two.example/dav"},
  };
  for (const auto& c : cases) {
    cfg.Services = c.services;
    auto o = MountDriveOptions(cfg);
    if (c.endpoint.empty()) {
      // There are no options to read in this case, so the loop must move on before the field
      // checks below.
      ASSERT_FALSE(o.has_value());
      EXPECT_TRUE(tw::Is(o.error(), tw::config::ErrServiceNotFound));
      EXPECT_EQ(o.error().Text(), "service not found");
      continue;
    }
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->WebDAVURL, c.endpoint);
    EXPECT_EQ(o->Username, "alice@firma.dk");
    EXPECT_EQ(o->Password, "pw");
#ifdef _WIN32
    EXPECT_EQ(o->MountPoint, "H:");
#else
    // The location is derived from the endpoint and user, with @ encoded as %40. It is fixed to
    // two.example, so another successful case with a different host needs its own expected
    // location.
    EXPECT_EQ(o->MountPoint, "davs://alice%40firma.dk@two.example/dav");
#endif
  }
  // A list that is absent altogether, as opposed to the empty one in the first case, also gives an
  // error.
  cfg.Services.reset();
  EXPECT_FALSE(MountDriveOptions(cfg).has_value());
}

TEST(Mounter, UnmountWithNothingRecordedRunsNothing) {
  auto m = New();
  EXPECT_EQ(m->MountPoint(), "");
  // An error converts to true when set, so EXPECT_FALSE here means that unmounting succeeded.
  EXPECT_FALSE(m->Unmount());
  // A failed Mount is recorded all the same (on Linux: no WebDAV address,
  // so no command runs; net refuses the address itself).
  auto err = m->Mount({"ftp://files.example", "alice", "pw", "Q"});
#ifdef _WIN32
  EXPECT_TRUE(err);
#else
  // No exit status appears in the text, because the address is refused before gio is started.
  EXPECT_EQ(err.Text(), "gio mount: not a WebDAV address: \"ftp://files.example\"");
#endif
  // The given mount point is kept word for word, even though "Q" is neither a drive with its colon
  // nor a location.
  EXPECT_EQ(m->MountPoint(), "Q");
}

}  // namespace
}  // namespace tw::drive
