// The Linux mounter end to end: a real WebDAV server (Apache's mod_dav with
// basic authentication, on a free port of 127.0.0.1, with a configuration of
// the test's own in a temporary folder) and GVfs in a session bus of the
// test's own (dbus-run-session), driven by the real gio.
//
// main() runs this binary again under dbus-run-session, in a process
// namespace of its own, with HOME and the XDG folders in a temporary folder
// (the server and the desktop daemons the bus starts keep their files
// there), and removes that folder afterwards. It fails,
// never skips, when any of that cannot be set up.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/loopback.h"
#include "../common/scratch_dir.h"
#include "../launch/test_process.h"
#include "drive/mount_commands.h"
#include "drive/mounter.h"
#include "platform/process.h"

using namespace std::chrono_literals;
using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;
using tw::launch::testing::TestProcess;

namespace tw::drive {
namespace {

const std::string kUser = "alice@firma.dk";
const std::string kPassword = "pa ss\"w0rd-7Qx";
const std::string kFileText = "hej fra webdav\n";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

using tw::testing::ConnectLoopback;
using tw::testing::FreePort;

// ---------------------------------------------------------------------------
// The WebDAV server, shared by all tests.

// The server's folder, inside the folder the process outside made (and
// removes, even when the tests end abruptly).
class ServerDir {
 public:
  ServerDir() { std::filesystem::create_directories(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_ = Env("HOME") + "/server";
};

struct Server {
  ServerDir dir;
  std::unique_ptr<TestProcess> apache;
  uint16_t port = 0;
  std::string url;
};
Server* server = nullptr;

bool StartApache(Server& s) {
  const std::string d = s.dir.path();
  chmod(d.c_str(), 0755);  // the server's own user must reach its files
  std::filesystem::create_directories(d + "/htdocs/dav");
  WriteText(d + "/htdocs/dav/hello.txt", kFileText);
  bool root = geteuid() == 0;
  if (root && std::system(("chown -R www-data:www-data '" + d + "/htdocs'").c_str()) != 0) return false;
  // The password file, with the password on htpasswd's standard input.
  auto pw = tw::platform::Run("htpasswd", {"-ci", d + "/htpasswd", kUser}, kPassword);
  if (pw.error) {
    std::fprintf(stderr, "htpasswd: %s %s\n", pw.error.Text().c_str(), pw.output.c_str());
    return false;
  }
  const std::string m = "/usr/lib/apache2/modules/";
  for (int attempt = 0; attempt < 5; attempt++) {
    s.port = FreePort();
    std::string conf = "ServerRoot " + d + "\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(s.port) +
                       "\nPidFile " + d + "/httpd.pid\nErrorLog " + d + "/error.log\nLogLevel info\n";
    for (const char* mod : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic", "authz_user", "dav",
                            "dav_fs"})
      conf += std::string("LoadModule ") + mod + "_module " + m + "mod_" + mod + ".so\n";
    if (root) conf += "User www-data\nGroup www-data\n";
    conf += "DocumentRoot " + d + "/htdocs\nDavLockDB " + d + "/davlock\n<Directory " + d +
            "/htdocs/dav>\n  DAV On\n  AuthType Basic\n  AuthName \"tw\"\n  AuthUserFile " + d +
            "/htpasswd\n  Require valid-user\n</Directory>\n";
    WriteText(d + "/httpd.conf", conf);
    s.apache = std::make_unique<TestProcess>(
        std::vector<std::string>{"apache2", "-f", d + "/httpd.conf", "-DFOREGROUND"}, d + "/apache.out");
    for (int i = 0; i < 100 && s.apache->Running(); i++) {
      if (ConnectLoopback(s.port).valid()) {
        s.url = "http://127.0.0.1:" + std::to_string(s.port) + "/dav/";
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    s.apache.reset();  // the port was taken meanwhile: another one
  }
  std::fprintf(stderr, "apache2 did not start: %s\n%s\n", ReadText(d + "/apache.out").c_str(),
               ReadText(d + "/error.log").c_str());
  return false;
}

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server = new Server;
    ASSERT_TRUE(StartApache(*server));
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};

// ---------------------------------------------------------------------------
// Watches every process's command line while it runs.

class CmdLineScan {
 public:
  explicit CmdLineScan(std::string secret) : secret_(std::move(secret)) {
    thread_ = std::thread([this] {
      while (!stop_) Scan();
    });
  }
  ~CmdLineScan() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Command lines that held the secret.
  std::vector<std::string> Leaks() {
    std::lock_guard lock(mu_);
    return leaks_;
  }
  // How many distinct "gio mount" processes were seen.
  size_t GioMountsSeen() {
    std::lock_guard lock(mu_);
    return gio_pids_.size();
  }

 private:
  void Scan() {
    DIR* d = opendir("/proc");
    if (!d) return;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string raw = ReadText(std::string("/proc/") + e->d_name + "/cmdline");
      std::lock_guard lock(mu_);
      if (raw.find(secret_) != std::string::npos) {
        std::string shown = raw;
        for (char& c : shown) c = c == '\0' ? ' ' : c;
        leaks_.push_back(shown);
      }
      if (raw.starts_with(std::string("gio\0mount\0", 10))) gio_pids_.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }

  std::string secret_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards leaks_ and gio_pids_
  std::vector<std::string> leaks_;
  std::set<int> gio_pids_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------

class GvfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("TW_DRIVE_INSIDE").empty()) << "run through main()";
    ASSERT_NE(server, nullptr);
    cfg_ = tw::config::Default();
    cfg_.Username = kUser;
    cfg_.Password = kPassword;
    cfg_.Services = std::vector<tw::config::Service>{
        {"desk", "linux-desktop", "Skrivebord", "10.99.0.1:3389", "", true, "", ""},
        {"files", "drive", "Filer", server->url, "", true, "", ""},
    };
    location_ = "dav://alice%40firma.dk@127.0.0.1:" + std::to_string(server->port) + "/dav/";
  }
  // gio itself, as a user would run it.
  static tw::platform::RunOutput Gio(const std::vector<std::string>& args) {
    return tw::platform::Run("gio", args, "", {"LC_ALL=C.UTF-8"});
  }
  bool Listed() { return GioMessages(Gio({"mount", "-l"}).output).find(location_.substr(0, location_.size() - 1)) !=
                         std::string::npos; }
  tw::config::Config cfg_;
  std::string location_;
};

TEST_F(GvfsTest, MountShowsTheFilesToleratesRepeatsAndUnmounts) {
  CmdLineScan scan(kPassword);
  auto opts = MountDriveOptions(cfg_);
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(opts->MountPoint, location_);
  auto m = New();

  ASSERT_FALSE(m->Mount(*opts)) << "first mount";
  EXPECT_EQ(m->MountPoint(), location_);
  auto cat = Gio({"cat", location_ + "hello.txt"});
  EXPECT_FALSE(cat.error) << cat.error.Text() << cat.output;
  EXPECT_NE(cat.output.find(kFileText), std::string::npos) << cat.output;
  EXPECT_TRUE(Listed());

  // Mounted already: gio says so, and the mounter takes it as success.
  auto again = tw::platform::Run("gio", GioMountArgs(location_), "", {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(again.error.Text(), "exit status 2");
  EXPECT_EQ(GioMessages(again.output), "gio: " + location_.substr(0, location_.size() - 1) +
                                           ": Location is already mounted");
  EXPECT_FALSE(m->Mount(*opts)) << "second mount";

  ASSERT_FALSE(m->Unmount());
  EXPECT_EQ(m->MountPoint(), "");
  EXPECT_FALSE(Listed());
  // Nothing recorded: nothing runs, success.
  EXPECT_FALSE(m->Unmount());

  // Unmounted by other means: gio says it is not mounted; tolerated, and
  // the record stays.
  ASSERT_FALSE(m->Mount(*opts));
  auto other = Gio(GioUnmountArgs(location_));
  ASSERT_FALSE(other.error) << other.output;
  auto gone = Gio(GioUnmountArgs(location_));
  EXPECT_EQ(GioMessages(gone.output), "gio: " + location_.substr(0, location_.size() - 1) +
                                          ": The specified location is not mounted");
  EXPECT_FALSE(m->Unmount());
  EXPECT_EQ(m->MountPoint(), location_);

  scan.Stop();
  EXPECT_EQ(scan.Leaks(), std::vector<std::string>{});
  EXPECT_GE(scan.GioMountsSeen(), 1u) << "the scan never saw gio mount running";
}

TEST_F(GvfsTest, WrongPasswordFailsWithTheCommandsMessage) {
  CmdLineScan scan("wrong-pass-5Zr");
  auto m = New();
  const std::string shown = location_.substr(0, location_.size() - 1);
  for (std::string pw : {"wrong-pass-5Zr", ""}) {
    auto err = m->Mount({server->url, kUser, pw, location_});
    EXPECT_EQ(err.Text(), "gio mount: exit status 2 — gio: " + shown + ": HTTP Error: Unauthorized") << pw;
    EXPECT_EQ(m->MountPoint(), location_);
  }
  EXPECT_FALSE(Listed());
  // The failed mount is recorded: Unmount runs and finds nothing mounted.
  EXPECT_FALSE(m->Unmount());
  // A server that is not there.
  auto down = m->Mount({"http://127.0.0.1:1/dav/", kUser, "x", ""});
  EXPECT_EQ(down.Text().rfind("gio mount: exit status 2 — gio: dav://alice%40firma.dk@127.0.0.1:1/dav", 0), 0u)
      << down.Text();
  scan.Stop();
  EXPECT_EQ(scan.Leaks(), std::vector<std::string>{});
  EXPECT_GE(scan.GioMountsSeen(), 1u);
}

TEST(CmdLineScanCheck, SeesASecretOnACommandLine) {
  CmdLineScan scan("tw-visible-secret");
  auto r = tw::platform::Run("sh", {"-c", "sleep 0.5", "sh", "tw-visible-secret"}, "");
  scan.Stop();
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(scan.Leaks().empty());
}

// ---------------------------------------------------------------------------

int RunUnderSessionBus(int argc, char** argv) {
  ScratchDir home;
  for (const char* sub : {"/config", "/data", "/cache", "/runtime"}) {
    std::filesystem::create_directories(home.path() + sub);
  }
  chmod((home.path() + "/runtime").c_str(), 0700);
  // The server's own user passes through to its folder (and sees nothing
  // else).
  chmod(home.path().c_str(), 0711);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home.path() + "/runtime").c_str(), 1);
  setenv("TW_DRIVE_INSIDE", "1", 1);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  pid_t child = fork();
  if (child == 0) {
    // A process namespace of its own: whatever the tests and the session
    // bus start (Apache, the desktop daemons) ends with them, even when they
    // end abruptly. /proc stays the system's: the command-line scan sees
    // every process.
    std::vector<char*> args = {const_cast<char*>("unshare"),          const_cast<char*>("--pid"),
                               const_cast<char*>("--fork"),           const_cast<char*>("dbus-run-session"),
                               const_cast<char*>("--"),               self};
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    std::perror("gvfs_test: unshare");
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "gvfs_test: ended by signal %d\n", WTERMSIG(status));
  return 1;
}

}  // namespace
}  // namespace tw::drive

int main(int argc, char** argv) {
  if (tw::drive::Env("TW_DRIVE_INSIDE") != "1") return tw::drive::RunUnderSessionBus(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tw::drive::ServerEnvironment);
  return RUN_ALL_TESTS();
}
