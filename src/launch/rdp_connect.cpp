#include "launch/rdp_connect.h"

#include <chrono>
#include <mutex>
#include <set>

#include "common/diag.h"
#include "common/quote.h"
#include "platform/process.h"
#include "launch/rdp_client.h"
#include "launch/text_format.h"
#include "platform/task_group.h"

namespace tw::launch {


namespace {

// How long the check dial through the tunnel may take, the wait for the
// tunnel's lock included.
constexpr auto kPreflightTimeout = std::chrono::seconds(15);

}  // namespace

// Threads: Connect runs on its callers' threads, each waiting task on a
// thread of `tasks`. `mu` is the only lock, guards `running` and is never
// held while calling out. The destructor cancels the waits and joins the
// tasks before any member goes.
struct RdpLauncher::State {
  RdpLauncherOptions options;
  platform::WaitCanceller cancel;
  mutable std::mutex mu;         // guards running
  std::set<int> running;         // pids of clients not yet seen to exit
  tw::platform::TaskGroup tasks;   // one waiting task per started client
};

RdpLauncher::RdpLauncher() : RdpLauncher(RdpLauncherOptions{}) {}

RdpLauncher::RdpLauncher(RdpLauncherOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  if (!state_->options.diag) state_->options.diag = [](const std::string& line) { tw::DiagLine(line); };
}

RdpLauncher::~RdpLauncher() {
  state_->cancel.Cancel();
  state_->tasks.JoinAll();
}

std::vector<int> RdpLauncher::RunningClients() const {
  std::lock_guard lock(state_->mu);
  return {state_->running.begin(), state_->running.end()};
}

tw::Error RdpLauncher::Connect(tw::tunnel::Tunnel& tunnel, const ConfigReader& readConfig,
                               const std::string& serviceID) {
  State& s = *state_;
  s.options.diag("[RDPConnect] kaldt med serviceID=" + Quote(serviceID));

  // What is needed of the configuration, copied under its lock: the lock is
  // not held across the dial.
  bool found = false;
  std::string endpoint;
  tw::config::ServicePref pref;
  readConfig([&](const tw::config::Config& cfg) {
    if (const auto* svc = cfg.FindService(serviceID)) {
      found = true;
      endpoint = svc->Endpoint;
      pref = cfg.GetServicePref(serviceID);
    }
  });
  if (!found) {
    s.options.diag("[RDPConnect] service ikke fundet");
    return ErrServiceNotFound;
  }
  s.options.diag("[RDPConnect] endpoint=" + Quote(endpoint));

  s.options.diag("[RDPConnect] pre-flight tunnel-check mod " + Quote(endpoint));
  auto conn = tunnel.Dial(tw::tunnel::DialContext::WithTimeout(kPreflightTimeout), "tcp", endpoint);
  if (!conn) {
    s.options.diag("[RDPConnect] tunnel ikke tilgængeligt: " + Quote(conn.error().Text()));
    return tw::Error::WithCause(
        "VPN-tunnel ikke tilgængeligt — er du forbundet? (" + conn.error().Text() + ")", conn.error());
  }
  (*conn)->Close();
  conn.value().reset();
  s.options.diag("[RDPConnect] pre-flight OK");

  s.options.diag("[RDPConnect] starter proxy til " + Quote(endpoint));
  auto listener = tunnel.StartProxy(endpoint);
  if (!listener) {
    s.options.diag("[RDPConnect] proxy fejl: " + Quote(listener.error().Text()));
    return tw::Error::Wrap("start proxy", listener.error());
  }
  std::string addr = (*listener)->Addr();
  s.options.diag("[RDPConnect] proxy lytter på " + Quote(addr));

  ClientCommand cmd = PlatformClientCommand(addr, pref, s.options.program);
  std::vector<std::string> shown{cmd.program};
  shown.insert(shown.end(), cmd.args.begin(), cmd.args.end());
  s.options.diag("[RDPConnect] starter: " + ListText(shown));

  auto child = platform::Start(cmd.program, cmd.args);
  if (!child) {
    s.options.diag("[RDPConnect] cmd.Start fejl: " + Quote(child.error().Text()));
    (*listener)->Close();
    return child.error();
  }

  int pid = child->Pid();
  {
    std::lock_guard lock(s.mu);
    s.running.insert(pid);
  }
  // The waiting task owns the client's handle and the listener. When the
  // launcher goes away first it stops waiting (the client runs on) and the
  // listener closes with it.
  auto task = [&s, pid, child = std::make_shared<platform::Child>(std::move(*child)),
               l = std::shared_ptr<tw::tunnel::Listener>(std::move(*listener))] {
    child->Wait(s.cancel);
    l->Close();
    std::lock_guard lock(s.mu);
    s.running.erase(pid);
  };
  s.tasks.Spawn(std::move(task));
  return {};
}

}  // namespace tw::launch
