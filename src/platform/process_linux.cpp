// Process start and run on Linux: posix_spawn (no shell), a pidfd per child
// so that a waiter can also be woken for shutting down.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fd.h"
#include "platform/path_rules.h"
#include "platform/process.h"

extern char** environ;

namespace tw::platform {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// posix_spawn's attributes and file actions, freed at the end of a scope.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    // The child starts with an empty signal mask and the usual dispositions
    // (this process may ignore SIGPIPE, which exec would otherwise keep).
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
      sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Result<int> Spawn(const std::string& path, const std::string& program, const std::vector<std::string>& args,
                  SpawnSetup& setup, char** envp) {
  auto argv = Argv(program, args);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
  if (rc != 0) return Fail("fork/exec " + path + ": " + std::strerror(rc));
  return static_cast<int>(pid);
}

int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reaps pid; returns the run error for its wait status.
Error Reap(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::New(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return Error::New("exit status unknown");
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  for (std::string dir : SplitList(path ? path : "", ':')) {
    if (dir.empty()) dir = ".";  // an empty element is the working directory
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

WaitCanceller::WaitCanceller() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
WaitCanceller::~WaitCanceller() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}
void WaitCanceller::Cancel() {
  uint64_t one = 1;
  (void)!::write(static_cast<int>(handle_), &one, sizeof one);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), handle_(other.handle_), reaped_(other.reaped_) {
  other.pid_ = -1;
  other.handle_ = -1;
}

Child::~Child() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool Child::Wait(const WaitCanceller& cancel) {
  if (reaped_) return true;
  for (;;) {
    pollfd fds[2] = {{static_cast<int>(handle_), POLLIN, 0}, {static_cast<int>(cancel.handle_), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[0].revents != 0) {
      (void)Reap(pid_);  // the client's exit status is of no interest
      reaped_ = true;
      return true;
    }
    if (fds[1].revents != 0) return false;
  }
}

Result<Child> Start(const std::string& program, const std::vector<std::string>& args) {
  auto path = LookPath(program);
  if (!path) return Fail(path.error());
  SpawnSetup setup;
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  auto pid = Spawn(*path, program, args, setup, environ);
  if (!pid) return Fail(pid.error());
  int pidfd = PidfdOpen(*pid);
  if (pidfd < 0) {
    // Cannot happen on the kernels we support (5.3 and later); the process
    // runs, so it must still be waited for: do it here, at once.
    Error err = Error::New(std::string("pidfd_open: ") + std::strerror(errno));
    ::kill(*pid, SIGTERM);
    (void)Reap(*pid);
    return Fail(err);
  }
  return Child(*pid, pidfd);
}

namespace {

// The environment for a run: ours, with the given entries replacing
// same-named ones (an entry without '=' names no variable and replaces
// none), then the given entries.
std::vector<std::string> RunEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (auto& o : env) {
      auto eq = o.find('=');
      if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(o).substr(0, eq + 1)) {
        replaced = true;
      }
    }
    if (!replaced) envs.emplace_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  return envs;
}

// Feeds input to the running program and collects its output until it has
// exited and its output pipe is drained (a helper it left behind may hold
// the pipe open, so the end of the stream is not waited for after the
// exit). Without a pidfd: until the end of the output stream. in_w is
// closed at the end.
void Exchange(Fd& in_w, const Fd& out_r, const Fd& pidfd, std::string_view input, std::string* output) {
  ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  size_t fed = 0;
  if (input.empty()) in_w.Reset();
  bool exited = pidfd.get() < 0;
  bool out_open = true;
  char buf[16384];
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(out_r.get(), buf, sizeof buf);
      if (n > 0) {
        output->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) out_open = false;
      return;
    }
  };
  while (out_open) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {out_r.get(), POLLIN, 0};
    int in_slot = -1, pid_slot = -1;
    if (in_w.get() >= 0) {
      in_slot = static_cast<int>(count);
      fds[count++] = {in_w.get(), POLLOUT, 0};
    }
    if (!exited && pidfd.get() >= 0) {
      pid_slot = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    int n = ::poll(fds, count, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents != 0) drain();
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t w = ::send(in_w.get(), input.data() + fed, input.size() - fed, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) fed += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) in_w.Reset();
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
      exited = true;
      drain();
      break;
    }
  }
  in_w.Reset();
}

}  // namespace

RunOutput Run(const std::string& program, const std::vector<std::string>& args, std::string_view input,
              const std::vector<std::string>& env) {
  auto path = LookPath(program);
  if (!path) return {path.error(), {}};
  RunOutput out;
  // Standard input is a socket pair rather than a pipe: writing to it after
  // the program has gone fails with an error (MSG_NOSIGNAL) instead of
  // raising SIGPIPE in this process.
  int in_pair[2], out_pipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    out.error = Error::New(std::string("socketpair: ") + std::strerror(errno));
    return out;
  }
  Fd in_r(in_pair[0]), in_w(in_pair[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    out.error = Error::New(std::string("pipe: ") + std::strerror(errno));
    return out;
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);

  std::vector<std::string> envs = RunEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_adddup2(&setup.actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 2);
  auto pid = Spawn(*path, program, args, setup, envp.data());
  if (!pid) {
    out.error = pid.error();
    return out;
  }
  in_r.Reset();
  out_w.Reset();
  Fd pidfd(PidfdOpen(*pid));
  Exchange(in_w, out_r, pidfd, input, &out.output);
  out.error = Reap(*pid);
  return out;
}

}  // namespace tw::platform
