// The per-user key in the desktop's Secret Service, via libsecret. Each
// call runs on a worker thread owned and joined here, bounded by a time
// limit after which it is cancelled.
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "config/secret_protector.h"

namespace tw::config {

namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "com.tarnwick.Connect.ConfigKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kPurpose = "config-secrets";

// Whether a session bus can be found without starting one.
bool SessionBusConfigured() {
  const char* addr = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st;
  const std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct CancellableUnref {
  void operator()(GCancellable* c) const { g_object_unref(c); }
};

// Runs fn on a worker thread and waits at most limit; then cancels it and
// joins it. True when it finished in time.
bool RunWithLimit(std::chrono::milliseconds limit, const std::function<void(GCancellable*)>& fn) {
  std::unique_ptr<GCancellable, CancellableUnref> cancel(g_cancellable_new());
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread worker([&] {
    fn(cancel.get());
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_one();
  });
  bool in_time;
  {
    std::unique_lock lock(mu);
    in_time = cv.wait_for(lock, limit, [&] { return done; });
  }
  if (!in_time) g_cancellable_cancel(cancel.get());
  worker.join();
  return in_time;
}

std::string TakeError(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// Connects to the session bus (the process-wide connection that libsecret
// uses too) and keeps a lost bus from ending the process: GLib's default
// for that connection is to raise SIGTERM when the bus goes away.
bool PrepareBus(GCancellable* cancel, std::string* why) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &err);
  if (bus == nullptr) {
    *why = TakeError(err);
    return false;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  return true;
}

}  // namespace

SecretServiceKeySource::Outcome SecretServiceKeySource::Lookup(std::string* key, std::string* why) {
  if (!SessionBusConfigured()) {
    *why = "no session bus";
    return Outcome::kUnavailable;
  }
  Outcome outcome = Outcome::kUnavailable;
  std::string found;
  std::string err_text;
  const bool in_time = RunWithLimit(limit_, [&](GCancellable* cancel) {
    if (!PrepareBus(cancel, &err_text)) return;
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(Schema(), cancel, &err, "purpose", kPurpose, nullptr);
    if (err != nullptr) {
      err_text = TakeError(err);
      return;
    }
    if (pw == nullptr) {
      outcome = Outcome::kNotFound;
      return;
    }
    found = pw;
    secret_password_free(pw);
    outcome = Outcome::kFound;
  });
  if (!in_time) {
    *why = "secret service did not answer in time";
    return Outcome::kUnavailable;
  }
  if (outcome == Outcome::kFound) {
    auto raw = Base64Decode(found);
    if (!raw || raw->size() != 32) {
      *why = "secret service holds a damaged key";
      return Outcome::kUnavailable;
    }
    *key = std::move(*raw);
  } else if (outcome == Outcome::kUnavailable) {
    *why = err_text;
  }
  return outcome;
}

bool SecretServiceKeySource::Store(const std::string& key, std::string* why) {
  if (!SessionBusConfigured()) {
    *why = "no session bus";
    return false;
  }
  const std::string encoded = Base64Encode(key);
  bool ok = false;
  std::string err_text;
  const bool in_time = RunWithLimit(limit_, [&](GCancellable* cancel) {
    if (!PrepareBus(cancel, &err_text)) return;
    GError* err = nullptr;
    ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, "Tarnwick Connect configuration key",
                                    encoded.c_str(), cancel, &err, "purpose", kPurpose, nullptr);
    if (err != nullptr) {
      ok = false;
      err_text = TakeError(err);
    }
  });
  if (!in_time) {
    *why = "secret service did not answer in time";
    return false;
  }
  if (!ok) *why = err_text;
  return ok;
}

}  // namespace tw::config
