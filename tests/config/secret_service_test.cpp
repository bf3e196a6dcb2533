// The per-user key in a real Secret Service: a private session bus and a
// keyring daemon, started here and ended here. Its own executable, because
// the process keeps one session bus connection for its whole life.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/secret_protector.h"
#include "test_util.h"

extern char** environ;

namespace tw::config {
namespace {

using tw::testing::ReadText;
using testing::ScopedEnv;
using tw::testing::ScratchDir;
using tw::testing::WriteText;

// A child process, ended (SIGTERM, then waited for) when this goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 50; ++i) {  // up to 5 s, then SIGKILL
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(SecretService, KeyIsKeptInTheSecretServiceWhenOneAnswers) {
  ScratchDir tmp;
  const std::string runtime = tmp / "run";
  const std::string data = tmp / "data";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const std::string bus_path = tmp / "bus";
  const std::string address = "unix:path=" + bus_path;
  // A bus with no service activation: only the daemons started here answer.
  WriteText(tmp / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>" + address +
                "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  Child bus({"dbus-daemon", "--nofork", "--config-file=" + (tmp / "bus.conf")}, {"PATH=/usr/bin:/bin"}, -1);
  ASSERT_GT(bus.pid(), 0) << "dbus-daemon did not start (package dbus-daemon)";
  struct stat st;
  for (int i = 0; i < 100 && ::stat(bus_path.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(::stat(bus_path.c_str(), &st), 0) << "the session bus did not come up";

  // The keyring daemon reads the login password on standard input.
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  ASSERT_EQ(::write(pipefd[1], "pw", 2), 2);
  ::close(pipefd[1]);
  Child keyring({"gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"},
                {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address, "XDG_RUNTIME_DIR=" + runtime,
                 "XDG_DATA_HOME=" + data, "HOME=" + tmp.path()},
                pipefd[0]);
  ::close(pipefd[0]);
  ASSERT_GT(keyring.pid(), 0) << "gnome-keyring-daemon did not start (package gnome-keyring)";

  ScopedEnv env_bus("DBUS_SESSION_BUS_ADDRESS", address);
  ScopedEnv env_data("XDG_DATA_HOME", data);
  SecretServiceKeySource store(std::chrono::seconds(2));
  std::string key, why;
  auto outcome = SecretServiceKeySource::Outcome::kUnavailable;
  for (int i = 0; i < 40 && outcome == SecretServiceKeySource::Outcome::kUnavailable; ++i) {
    outcome = store.Lookup(&key, &why);
    if (outcome == SecretServiceKeySource::Outcome::kUnavailable) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  ASSERT_EQ(outcome, SecretServiceKeySource::Outcome::kNotFound) << "the secret service never answered: " << why;

  // The first key goes into the secret service, not into a file.
  UserKeySource source(std::chrono::seconds(5));
  auto made = source.Keys(true);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_EQ(made->keys.size(), 1u);
  EXPECT_NE(::stat(DefaultKeyFilePath().c_str(), &st), 0) << "a key file was written";
  ASSERT_EQ(store.Lookup(&key, &why), SecretServiceKeySource::Outcome::kFound) << why;
  EXPECT_EQ(key, made->keys.front());

  // Secrets saved with it load back in another protector of the same user.
  Config c = Default();
  c.Password = "drive-password";
  const std::string path = tmp / "cfg/config.json";
  AesGcmProtector writer(std::make_unique<UserKeySource>(std::chrono::seconds(5)));
  ASSERT_FALSE(c.Save(path, writer));
  EXPECT_EQ(ReadText(path).find("drive-password"), std::string::npos);
  AesGcmProtector reader(std::make_unique<UserKeySource>(std::chrono::seconds(5)));
  auto back = Load(path, reader);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Password, "drive-password");
}

}  // namespace
}  // namespace tw::config
