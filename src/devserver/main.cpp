// tw-devserver: the development server for one machine. See README.md.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/port.h"
#include "devserver/log.h"
#include "devserver/server.h"

namespace {

constexpr const char* kUsage =
    "usage: tw-devserver [options]\n"
    "  --state DIR           state folder (default $XDG_STATE_HOME/Tarnwick/devserver)\n"
    "  --api-port N          HTTPS port (default from settings, 1337; 0: any free port)\n"
    "  --api-listen ADDR     HTTPS listen address; repeat for several (default 127.0.0.1 and ::1)\n"
    "  --wg-port N           WireGuard UDP port (default from settings, 51820; 0: any free port)\n"
    "  --wg-listen ADDR      address WireGuard datagrams are taken at; repeat for several (default 127.0.0.1)\n"
    "  --map PORT=HOST:PORT  forward tunnel port PORT on 10.99.0.1 to HOST:PORT (replaces the settings' map)\n"
    "  --init                make the state folder (printing the demo password once) and exit\n"
    "  --new-password        give the settings' accounts a new password, print it and exit\n"
    "  --verbose             log the WireGuard engine's handshakes\n"
    "  --help                this text\n";

bool ParsePort(std::string_view s, uint16_t* out) {
  const auto port = tw::ParsePort(s);
  if (port) *out = *port;
  return port.has_value();
}

int Usage(const std::string& why) {
  tw::devserver::Log(why);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tw::devserver;
  ServerOptions opts;
  bool initOnly = false;
  bool newPassword = false;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    // Takes the next argument and moves the loop's own i past it, so a value is never read as an
    // option: "--state --init" names a folder called "--init".
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--init") {
      initOnly = true;
    } else if (a == "--new-password") {
      newPassword = true;
    } else if (a == "--verbose") {
      opts.verbose = true;
    } else if (a == "--state") {
      if (!value(&opts.stateDir) || opts.stateDir.empty()) return Usage("--state needs a folder");
    } else if (a == "--api-port" || a == "--wg-port") {
      uint16_t port;
      // 0 passes here, as the usage text offers it for any free port; --map below refuses it.
      if (!value(&v) || !ParsePort(v, &port)) return Usage(std::string(a) + " needs a port 0-65535");
      (a == "--api-port" ? opts.apiPort : opts.wgPort) = port;
    } else if (a == "--api-listen" || a == "--wg-listen") {
      if (!value(&v) || v.empty()) return Usage(std::string(a) + " needs an address");
      (a == "--api-listen" ? opts.apiListen : opts.wgListen).push_back(v);
    } else if (a == "--map") {
      size_t eq;
      PortMap m;
      // The order matters: eq must be found before either substr uses it. "8443=localhost:443"
      // gives port 8443 and target "localhost:443". ParseHostPort only checks the form here; the
      // target stays text and is parsed again for each dial.
      if (!value(&v) || (eq = v.find('=')) == std::string::npos ||
          !ParsePort(std::string_view(v).substr(0, eq), &m.port) || m.port == 0 ||
          !ParseHostPort(v.substr(eq + 1))) {
        return Usage("--map needs PORT=HOST:PORT");
      }
      m.target = v.substr(eq + 1);
      opts.portMaps.push_back(m);
    } else {
      return Usage("unknown option " + std::string(a));
    }
  }
  if (opts.stateDir.empty()) opts.stateDir = DefaultStateDir();

  // Signals are taken by sigwait below; block them before any thread starts
  // so that every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // With SIGPIPE ignored, writing to a connection the other side has closed fails with EPIPE
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  std::string password;
  // Runs ahead of --new-password and --init, so both have a state folder to work on. A password
  // comes back only when there is one to show.
  if (tw::Error e = InitState(opts.stateDir, &password)) {
    Log("state " + opts.stateDir + ": " + e.Text());
    return 1;
  }
  if (!password.empty()) {
    Say(std::string("first start: demo accounts ") + kDemoEmail + " and " + kDemoCodeEmail +
        " (asks for a one-time code)");
    Say("demo password: " + password);
    Say("(shown only now: the settings keep a hash of it)");
  }
  // Tested before initOnly: with both options given, the password is still changed.
  if (newPassword) {
    auto pw = NewPassword(opts.stateDir);
    if (!pw) {
      Log(pw.error().Text());
      return 1;
    }
    Say("new password for every account: " + *pw);
    Say("(shown only now: the settings keep a hash of it; a running server takes it at its next start)");
    return 0;
  }
  if (initOnly) return 0;

  auto server = DevServer::Start(opts);
  if (!server) {
    Log(server.error().Text());
    return 1;
  }
  Say("tw-devserver ready: api " + (*server)->ApiUrl() + " wireguard " + (*server)->WgEndpoint() +
      " state " + opts.stateDir);

  int sig = 0;
  // The main thread sleeps here until one of the three signals arrives. They stay blocked
  // afterwards, so a second Ctrl-C during Stop is left pending and does not cut the shutdown
  // short.
  sigwait(&sigs, &sig);
  Log(std::string("stopping (") + strsignal(sig) + ")");
  (*server)->Stop();
  return 0;
}
