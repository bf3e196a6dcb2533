/*
 * Prepares the state folder and brings the server up from it. InitState fills in what the folder
 * lacks; Start then loads the settings, lays the command line's values over them in memory, and
 * builds the parts in the order they depend on each other: CA, registry, responder, API, HTTPS
 * server. The responder starts before the API is made because the API is given an endpoint with
 * the responder's bound port. A failed step returns its error and drops the half-built server,
 * whose destructor stops what already runs.
 */
#include "devserver/server.h"

#include <cstdlib>

#include "platform/file_io.h"
#include "devserver/log.h"
#include "devserver/password.h"

namespace tw::devserver {

namespace {

// An unset variable reads as empty, so callers need one test for both; a null pointer must not
// reach std::string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A colon marks an IPv6 address, which needs brackets before a port is appended: "::1" becomes
// "[::1]". The host must come without brackets.
std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// A key file that exists is checked by deriving its public key. A bad one is an error and is not
// replaced, since a new key would change the public key peers know the responder by.
Result<std::string> LoadOrMakeWgKey(const std::string& path) {
  if (PathExists(path)) {
    auto text = ReadWholeFile(path, 4096);
    if (!text) return Fail(text.error());
    std::string key = *text;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
    if (auto pub = WgPublicKey(key); !pub) return Fail(Error::Wrap(path, pub.error()));
    return key;
  }
  auto kp = NewWgKeyPair();
  if (!kp) return Fail(kp.error());
  if (Error e = WriteFileAtomic(path, kp->privateKey + "\n", 0600)) return Fail(e);
  return kp->privateKey;
}

}  // namespace

std::string DefaultStateDir() {
  std::string base = Env("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME counts as unset, since its meaning would change with the working
  // directory.
  if (base.empty() || base[0] != '/') {
    std::string home = Env("HOME");
    base = JoinPath(home.empty() ? "/tmp" : home, ".local/state");
  }
  return JoinPath(JoinPath(base, "Tarnwick"), "devserver");
}

Error InitState(const std::string& dir, std::string* firstPassword) {
  firstPassword->clear();
  if (Error e = MakeDirs(dir, 0700)) return e;
  const std::string settingsPath = JoinPath(dir, "settings.json");
  if (!PathExists(settingsPath)) {
    auto d = DefaultSettings();
    if (!d) return d.error();
    // Saved before the password is handed out, so the caller gets it only once its hash is on
    // disk.
    if (Error e = SaveSettings(settingsPath, d->settings)) return e;
    *firstPassword = d->password;
  }
  if (auto ca = DevCA::LoadOrCreate(dir); !ca) return ca.error();
  if (auto key = LoadOrMakeWgKey(JoinPath(dir, "wg.key")); !key) return key.error();
  return {};
}

Result<std::string> NewPassword(const std::string& dir) {
  const std::string path = JoinPath(dir, "settings.json");
  auto settings = LoadSettings(path);
  if (!settings) return Fail(settings.error());
  auto d = DefaultSettings();  // its password: the same easy-to-type form
  if (!d) return Fail(d.error());
  auto hash = HashPassword(d->password);
  if (!hash) return Fail(hash.error());
  for (Account& a : settings->accounts) a.passwordHash = *hash;
  if (Error e = SaveSettings(path, *settings)) return Fail(e);
  return d->password;
}

Result<std::unique_ptr<DevServer>> DevServer::Start(const ServerOptions& options) {
  std::unique_ptr<DevServer> s(new DevServer());
  const std::string& dir = options.stateDir;
  auto settings = LoadSettings(JoinPath(dir, "settings.json"));
  if (!settings) return Fail(settings.error());
  s->settings_ = std::move(*settings);
  Settings& st = s->settings_;
  if (options.apiPort) st.apiPort = *options.apiPort;
  if (options.wgPort) st.wgPort = *options.wgPort;
  if (!options.apiListen.empty()) st.apiListen = options.apiListen;
  if (!options.wgListen.empty()) st.wgListen = options.wgListen;
  // A map given for this run replaces the settings' map of the same port, and of two given for one
  // port the later wins: each port ends up with one target.
  for (const PortMap& m : options.portMaps) {
    std::erase_if(st.portMaps, [&](const PortMap& old) { return old.port == m.port; });
    st.portMaps.push_back(m);
  }
  // The settings file may hold an empty list, and front() below needs an element.
  if (st.wgListen.empty()) return Fail("wireguard: no listen address");

  auto ca = DevCA::LoadOrCreate(dir);
  if (!ca) return Fail(ca.error());
  s->ca_.emplace(std::move(*ca));
  auto registry = Registry::Load(JoinPath(dir, "devices.json"));
  if (!registry) return Fail(registry.error());
  s->registry_ = std::move(*registry);
  auto wgKey = LoadOrMakeWgKey(JoinPath(dir, "wg.key"));
  if (!wgKey) return Fail(wgKey.error());

  std::vector<Peer> peers;
  for (const EnrolledDevice& d : s->registry_->All()) peers.push_back({d.publicKey, d.address});
  ResponderOptions ro;
  ro.privateKey = *wgKey;
  ro.listen = st.wgListen;
  ro.port = st.wgPort;
  ro.portMaps = st.portMaps;
  ro.verbose = options.verbose;
  auto responder = Responder::Start(std::move(ro), peers);
  if (!responder) return Fail(responder.error());
  s->responder_ = std::move(*responder);
  s->wgEndpoint_ = st.wgEndpoint.empty()
                       ? Bracketed(st.wgListen.front() == "0.0.0.0" ? "127.0.0.1" : st.wgListen.front()) +
                             ":" + std::to_string(s->responder_->Port())
                       : st.wgEndpoint;

  // The pages' addresses need the API's port, known once it is bound: bind,
  // complete the address, then serve.
  ApiOptions ao;
  ao.wgEndpoint = s->wgEndpoint_;
  ao.apiUrl = st.apiUrl;
  // These objects belong to s, which lives on the heap, so their addresses stay the same when the
  // pointer is returned.
  s->api_ = std::make_unique<Api>(st, ao, *s->ca_, *s->registry_, *s->responder_);
  auto https = HttpsServer::Bind(st.apiListen, st.apiPort, *s->ca_, *s->api_);
  if (!https) return Fail(https.error());
  s->https_ = std::move(*https);
  s->apiUrl_ = st.apiUrl.empty() ? "https://localhost:" + std::to_string(s->https_->Port()) : st.apiUrl;
  s->api_->SetApiUrl(s->apiUrl_);
  s->https_->Serve();
  Log("state " + dir + ": " + std::to_string(st.accounts.size()) + " accounts, " +
      std::to_string(s->registry_->Size()) + " enrolled devices, " +
      std::to_string(st.portMaps.size()) + " port maps");
  return s;
}

DevServer::~DevServer() { Stop(); }

// Either pointer is null when Start failed early and the destructor got here.
void DevServer::Stop() {
  if (https_) https_->Stop();
  if (responder_) responder_->Close();
}

}  // namespace tw::devserver
