// Test helper: a test binary whose tests run beside a real WireGuard peer.
// wg-peer (wireguard-go in a network namespace of the test's own, with the
// kernel's services behind it) is brought up, the binary runs itself again
// inside that namespace with the peer's settings in its environment, and
// the peer always comes down afterwards, its state folder removed. The run
// fails, never skips, when the peer cannot be set up.
//
//   int main(int argc, char** argv) {
//     if (!tw::testing::InsidePeerNamespace())
//       return tw::testing::RunBesideWgPeer({.name = "peer_test", .ns_prefix = "twtun", .wrap = {}}, argc, argv);
//     ... the tests, with tw::testing::PeerTunnelCfg() ...
//   }
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"

namespace tw::testing {

inline std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// True in the second run, inside the peer's namespace.
inline bool InsidePeerNamespace() { return EnvText("TW_PEER_INSIDE") == "1"; }

// The tunnel settings for the peer (inside only).
inline config::TunnelCfg PeerTunnelCfg() {
  return config::TunnelCfg{EnvText("ENDPOINT"), EnvText("SERVER_PUBLIC_KEY"), EnvText("CLIENT_PRIVATE_KEY"),
                           EnvText("CLIENT_ADDRESS") + "/32", ""};
}

struct PeerRunOptions {
  std::string name;       // the test's name in messages
  std::string ns_prefix;  // the namespace's name: this and the PID
  // Run inside the namespace before the binary itself (for example
  // {"unshare", "--pid", "--fork", "--mount-proc"}).
  std::vector<std::string> wrap;
};

// Brings the peer up (the wg-peer program: $WGPEER, else TW_WGPEER), runs
// this binary with argv's arguments inside its namespace, takes the peer
// down; returns the inner run's exit status (1 when it could not run).
inline int RunBesideWgPeer(const PeerRunOptions& o, int argc, char** argv) {
  const char* name = o.name.c_str();
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s: needs root (network namespaces)\n", name);
    return 1;
  }
  std::string ns = o.ns_prefix + std::to_string(getpid() % 100000);
  std::string state = "/tmp/" + ns;
  setenv("WGPEER_NS", ns.c_str(), 1);
  setenv("WGPEER_STATE", state.c_str(), 1);
  std::string wgpeer = EnvText("WGPEER").empty() ? std::string(TW_WGPEER) : EnvText("WGPEER");
  if (!std::filesystem::is_regular_file(wgpeer)) {
    std::fprintf(stderr, "%s: wg-peer not found at %s\n", name, wgpeer.c_str());
    return 1;
  }
  auto down = [&] {
    std::string cmd = "'" + wgpeer + "' down >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "%s: wg-peer down failed\n", name);
    std::error_code ec;
    std::filesystem::remove_all(state, ec);  // the peer's keys and logs
  };
  std::string cmd = "'" + wgpeer + "' up 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    std::fprintf(stderr, "%s: cannot run %s\n", name, wgpeer.c_str());
    return 1;
  }
  // wg-peer prints its settings as NAME=value lines.
  std::map<std::string, std::string> vars;
  std::string out;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    out += l;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (auto eq = l.find('='); eq != std::string::npos) vars[l.substr(0, eq)] = l.substr(eq + 1);
  }
  int rc = pclose(p);
  if (rc != 0 || vars["ENDPOINT"].empty()) {
    std::fprintf(stderr, "%s: wg-peer up failed:\n%s\n", name, out.c_str());
    down();
    return 1;
  }
  for (auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  setenv("TW_PEER_INSIDE", "1", 1);

  // This binary's own path (after exec, /proc/self/exe would name ip).
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  std::vector<std::string> args = {"ip", "netns", "exec", ns};
  args.insert(args.end(), o.wrap.begin(), o.wrap.end());
  args.emplace_back(self);
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    execvp("ip", argp.data());
    _exit(127);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  down();
  if (child < 0) {
    std::fprintf(stderr, "%s: fork failed\n", name);
    return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "%s: tests ended by signal %d\n", name, WTERMSIG(status));
  return 1;
}

}  // namespace tw::testing
