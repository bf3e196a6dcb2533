// Protection of secret values at rest in config.json.
//
// The protected form is the prefix "tw-secret:v1:" and the base64 (standard
// alphabet, padded) of nonce (12 bytes) || AES-256-GCM ciphertext || tag
// (16 bytes). A value without the prefix is plain text and is taken as it
// is, so hand-edited files keep working.
//
// The key is per user: kept in the desktop's secret store when one answers
// in time, otherwise in a 0600 key file under
// $XDG_DATA_HOME/Tarnwick/connect/ (default ~/.local/share), never in the
// configuration folder.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tw::config {

inline constexpr std::string_view kProtectedPrefix = "tw-secret:v1:";

// True when text is in protected form (by its prefix).
bool IsProtected(std::string_view text);

// Turns secret values into their stored form and back.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The protected form of a non-empty plain value.
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  // The plain value of a protected one.
  virtual Result<std::string> Unprotect(std::string_view stored) = 0;
};

// The keys a protector may use: the one that protects new values first,
// then older ones that may still unprotect values written earlier.
struct KeySet {
  std::vector<std::string> keys;  // each 32 bytes
};

// Where the per-user key lives.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // The keys; with create, a missing key is made and stored first. Without
  // create, no key at all is an error.
  virtual Result<KeySet> Keys(bool create) = 0;
};

// A 0600 file holding 32 key bytes (folder 0700). A new key is created
// with link(2) so two processes never install different keys.
class FileKeySource : public KeySource {
 public:
  explicit FileKeySource(std::string path) : path_(std::move(path)) {}
  Result<KeySet> Keys(bool create) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// $XDG_DATA_HOME/Tarnwick/connect/secret.key (default
// ~/.local/share/...), read from the environment on every call.
std::string DefaultKeyFilePath();

// The desktop's secret store (Secret Service over D-Bus, via libsecret).
// Every call runs on a worker thread of its own and is abandoned
// (cancelled, then joined) when it does not answer within the time limit.
// With no session bus address at all it answers "unavailable" at once.
class SecretServiceKeySource {
 public:
  explicit SecretServiceKeySource(std::chrono::milliseconds limit) : limit_(limit) {}
  enum class Outcome { kFound, kNotFound, kUnavailable };
  // Looks the key up. kNotFound means the store answered and has none.
  Outcome Lookup(std::string* key, std::string* why);
  // Stores a new key; false when the store failed or timed out.
  bool Store(const std::string& key, std::string* why);

 private:
  std::chrono::milliseconds limit_;
};

// The per-user key: the secret store's when it has one; otherwise the key
// file's when that exists; otherwise a new key, put in the secret store
// when it answered and accepts it, else in the key file. A key file that
// exists beside a secret-store key stays usable for unprotecting.
class UserKeySource : public KeySource {
 public:
  // limit bounds each secret-store call.
  explicit UserKeySource(std::chrono::milliseconds limit = std::chrono::seconds(3)) : limit_(limit) {}
  Result<KeySet> Keys(bool create) override;

 private:
  std::chrono::milliseconds limit_;
};

// AES-256-GCM with keys from a KeySource, fetched on first need and kept
// for the protector's life. Safe to use from several threads.
class AesGcmProtector : public SecretProtector {
 public:
  explicit AesGcmProtector(std::unique_ptr<KeySource> source) : source_(std::move(source)) {}
  Result<std::string> Protect(std::string_view plain) override;
  Result<std::string> Unprotect(std::string_view stored) override;

 private:
  Result<KeySet> GetKeys(bool create);
  std::unique_ptr<KeySource> source_;
  std::mutex mu_;
  std::optional<KeySet> keys_;  // guarded by mu_
};

// The process's protector: AesGcmProtector over UserKeySource.
SecretProtector& DefaultProtector();

}  // namespace tw::config
