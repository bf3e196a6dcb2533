// Feeds arbitrary bytes to the configuration file decoder, as Load does
// with a file's content. Whatever loads must save and load back to the same
// record; nothing may crash, leak or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "config/secret_protector.h"

namespace {

// A fixed key, so protected values in the corpus can unprotect.
class FixedKey : public tw::config::KeySource {
 public:
  tw::Result<tw::config::KeySet> Keys(bool) override {
    return tw::config::KeySet{{std::string(32, '\x42')}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tw::config::AesGcmProtector protector(std::make_unique<FixedKey>());
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = tw::config::Decode(in, protector);
  if (!cfg) return 0;
  auto bytes = tw::config::Encode(*cfg, protector);
  if (!bytes) std::abort();
  // An empty preference map is left out of the file, so it reads back
  // as no map.
  if (cfg->ServicePrefs && cfg->ServicePrefs->empty()) cfg->ServicePrefs.reset();
  auto again = tw::config::Decode(*bytes, protector);
  if (!again || !(*again == *cfg)) std::abort();
  auto bytes2 = tw::config::Encode(*again, protector);
  if (!bytes2) std::abort();
  return 0;
}
