// The process's protector on Linux: AES-256-GCM under the per-user key.
#include <memory>

#include "config/secret_protector.h"

namespace tw::config {

SecretProtector& DefaultProtector() {
  static AesGcmProtector protector(std::make_unique<UserKeySource>());
  return protector;
}

}  // namespace tw::config
