// tw-forward CONFIG.json TARGET...
//
// Connects the tunnel with the settings in CONFIG.json (one object with the
// keys serverAddr, serverPubKey, clientPrivKey, tunnelIP, dns), starts one
// forwarder per TARGET (host:port) and prints one line per forwarder,
// "127.0.0.1:PORT -> TARGET". Runs until asked to stop (SIGINT or SIGTERM;
// on Windows Ctrl+C, Ctrl+Break or the console closing), then
// disconnects and exits 0. A failed connect prints the tunnel's error to
// standard error and exits 1.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/stop_request.h"
#include "json/json.h"
#include "tunnel/tunnel.h"

namespace {

tw::Result<tw::tunnel::TunnelCfg> ReadConfig(const std::string& path) {
  auto text = tw::ReadWholeFile(path);
  if (!text) return tw::Fail("read " + path + ": " + text.error().Text());
  auto j = tw::json::Parse(*text);
  if (!j || !j->IsObject()) return tw::Fail("read " + path + ": not a JSON object");
  tw::tunnel::TunnelCfg cfg;
  auto read = [&](const char* key, auto* field) -> tw::Error {
    const tw::json::Value* v = j->Find(key);
    if (!v || v->IsNull()) return {};
    if (!v->IsString()) return tw::Error::New("read " + path + ": \"" + key + "\" is not a string");
    *field = v->Text();
    return {};
  };
  // Every key is read; the first failure in this order is the one told.
  for (const tw::Error& err : {read("serverAddr", &cfg.ServerAddr), read("serverPubKey", &cfg.ServerPubKey),
                               read("clientPrivKey", &cfg.ClientPrivKey), read("tunnelIP", &cfg.TunnelIP),
                               read("dns", &cfg.DNS)}) {
    if (err) return tw::Fail(err);
  }
  return cfg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CONFIG.json TARGET...\n", argc > 0 ? argv[0] : "tw-forward");
    return 2;
  }
  tw::platform::StopRequest stop;  // before any thread starts

  auto cfg = ReadConfig(argv[1]);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Text().c_str());
    return 1;
  }
  auto tunnel = tw::tunnel::NewWireGuard();
  if (auto err = tunnel->Connect(*cfg)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<tw::tunnel::Listener>> listeners;
  for (int i = 2; i < argc; i++) {
    auto l = tunnel->StartProxy(argv[i]);
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().Text().c_str());
      (void)tunnel->Disconnect();  // never fails
      return 1;
    }
    std::printf("%s -> %s\n", (*l)->Addr().c_str(), argv[i]);
    std::fflush(stdout);
    listeners.push_back(std::move(*l));
  }
  stop.Wait();
  for (auto& l : listeners) l->Close();
  (void)tunnel->Disconnect();  // never fails
  return 0;
}
