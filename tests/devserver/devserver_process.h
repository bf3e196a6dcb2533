// Test helper: the real tw-devserver as a child process on loopback, with a
// state folder and free ports of the test's choosing. Its standard output
// is collected line by line (the first start's password, one-time codes,
// the ready line); standard error passes through to the test's. The server
// gets SIGTERM when the thread that started it ends (the test's main
// thread: also when the test crashes), so start it from one that outlives
// it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tw::devserver::testing {

class DevServerProcess {
 public:
  DevServerProcess() = default;
  ~DevServerProcess() { Stop(); }
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // Starts TW_DEVSERVER_BIN with args and waits (up to 30 s) for its ready
  // line. Returns an empty text on success, else what went wrong.
  std::string Start(const std::vector<std::string>& args) {
    Stop();
    {
      std::lock_guard lock(mu_);
      lines_.clear();
      eof_ = false;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    std::vector<std::string> all{TW_DEVSERVER_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The server ends with the test, also when the test crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(out[1], STDOUT_FILENO);
      execv(TW_DEVSERVER_BIN, argv.data());
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      pid_ = -1;
      return "cannot start " + std::string(TW_DEVSERVER_BIN);
    }
    reader_ = std::thread([this, fd = out[0]] { Read(fd); });
    auto ready = WaitLine(R"(^tw-devserver ready: api https://localhost:(\d+) wireguard (\S+) )",
                          std::chrono::seconds(30));
    if (!ready) return "no ready line from tw-devserver";
    apiPort_ = std::stoi((*ready)[1]);
    wgEndpoint_ = (*ready)[2];
    return "";
  }

  // SIGTERM, then wait for the exit (SIGKILL after 20 s). Returns the exit
  // status, or -1 when nothing ran.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 2000; i++) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (i == 1999) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The first line of standard output (from the next unseen one on, when
  // fromNow) matching re; its groups, or nothing after timeout.
  std::optional<std::vector<std::string>> WaitLine(const std::string& re, std::chrono::milliseconds timeout,
                                                   bool fromNow = false) {
    std::regex rx(re);
    std::unique_lock lock(mu_);
    size_t from = fromNow ? seen_ : 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (size_t i = from; i < lines_.size(); i++) {
        std::smatch m;
        if (std::regex_search(lines_[i], m, rx)) {
          seen_ = i + 1;
          return std::vector<std::string>(m.begin(), m.end());
        }
      }
      from = lines_.size();
      if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (eof_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      }
    }
  }

  // Marks every line so far as seen (for WaitLine(..., fromNow)).
  void SkipSeen() {
    std::lock_guard lock(mu_);
    seen_ = lines_.size();
  }

  // Every line of standard output so far.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  pid_t pid() const { return pid_; }
  int apiPort() const { return apiPort_; }
  std::string baseUrl() const { return "https://localhost:" + std::to_string(apiPort_); }
  const std::string& wgEndpoint() const { return wgEndpoint_; }
  int wgPort() const { return std::stoi(wgEndpoint_.substr(wgEndpoint_.rfind(':') + 1)); }

 private:
  void Read(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;  // guards lines_, seen_, eof_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t seen_ = 0;
  bool eof_ = false;
  int apiPort_ = 0;
  std::string wgEndpoint_;
};

}  // namespace tw::devserver::testing
