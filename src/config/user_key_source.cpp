/*
 * Merges two key sources into one KeySet, with the secret store's key in front; a new key is made
 * only when neither yields one.
 */
#include <openssl/rand.h>

#include "config/secret_protector.h"

namespace tw::config {

Result<KeySet> UserKeySource::Keys(bool create) {
  SecretServiceKeySource store(limit_);
  FileKeySource file(DefaultKeyFilePath());
  std::string key;
  std::string why;
  const auto outcome = store.Lookup(&key, &why);
  auto from_file = file.Keys(false);
  if (outcome == SecretServiceKeySource::Outcome::kFound) {
    KeySet ks{{std::move(key)}};
    if (from_file) ks.keys.push_back(from_file->keys.front());
    return ks;
  }
  if (from_file) return from_file;
  if (!create) return Fail("secret: no key for this user (" + why + ")");
  // Only a store that answered gets a new key: after a timeout or error it may still hold one out
  // of reach.
  if (outcome == SecretServiceKeySource::Outcome::kNotFound) {
    std::string fresh(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) == 1 &&
        store.Store(fresh, &why)) {
      return KeySet{{std::move(fresh)}};
    }
  }
  return file.Keys(true);
}

}  // namespace tw::config
