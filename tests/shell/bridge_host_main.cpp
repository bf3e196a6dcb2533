// tw-bridge-host: the shared bridge (bridge.h) without a window, for
// driving the bridge script in a browser engine the window does not use
// here (Chromium, which WebView2 is). Prints the bridge script for the
// channel given (webkit or webview2) as its first line, {"script": "..."};
// then reads the page's messages, one per line, on standard input, and
// writes each script for the page as one line {"deliver": "..."}.
// Methods: Echo(string) answers its argument, Fail() fails with "boom",
// Emit(string) sends the event "ev" with its argument, then answers null.
// Ends at the end of its input.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/write.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"

namespace {

using namespace tw::shell;

void WriteLine(const char* key, const std::string& text) {
  std::string line = "{\"";
  line += key;
  line += "\":";
  tw::json::AppendQuoted(line, text);
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string channel = argc > 1 ? argv[1] : "";
  if (channel != "webkit" && channel != "webview2") {
    std::fprintf(stderr, "usage: tw-bridge-host webkit|webview2\n");
    return 2;
  }
  Bridge* bridgePtr = nullptr;
  std::vector<Method> methods;
  methods.push_back({"Echo", {ParamType::kString}, [](const std::vector<Arg>& a) -> Reply {
                       return tw::json::Quoted(std::get<std::string>(a[0]));
                     }});
  methods.push_back({"Fail", {}, [](const std::vector<Arg>&) -> Reply { return tw::Fail("boom"); }});
  methods.push_back({"Emit", {ParamType::kString}, [&bridgePtr](const std::vector<Arg>& a) -> Reply {
                       std::string args = "[";
                       tw::json::AppendQuoted(args, std::get<std::string>(a[0]));
                       args += "]";
                       bridgePtr->Emit("ev", std::move(args));
                       return std::string("null");
                     }});
  const std::string token = NewToken();
  BridgeOptions o;
  o.methods = methods;
  o.token = token;
  o.openUrl = [](std::string_view) { return tw::Error(); };
  o.wake = [] {};
  Bridge bridge(std::move(o));
  bridgePtr = &bridge;
  WriteLine("script", BridgeScript(token, methods,
                                   channel == "webkit" ? MessageChannel::kWebKit : MessageChannel::kWebView2));

  std::string pending;
  bool open = true;
  // Bounded: a test that forgets to close the input ends after 10 minutes.
  for (int rounds = 0; rounds < 12000 && (open || !pending.empty()); ++rounds) {
    pollfd p{0, POLLIN, 0};
    if (open && poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) open = false;
      else pending.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      bridge.HandleMessage(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    if (!open) pending.clear();
    if (std::string script = bridge.TakeDeliveryScript(); !script.empty()) WriteLine("deliver", script);
  }
  bridge.Close();
  bridge.JoinAll();
  return 0;
}
