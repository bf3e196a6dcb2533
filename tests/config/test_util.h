// Helpers shared by the configuration store's tests.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "../common/scratch_dir.h"
#include "../common/file_modes.h"
#include "../common/scoped_env.h"
#include "common/base64.h"
#include "config/secret_protector.h"

namespace tw::config::testing {

// The shared test helpers: a fresh folder under /tmp, removed at the end;
// reading, writing and the mode bits of a file.
using tw::testing::ModeOf;
using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;

using tw::testing::ScopedEnv;

// A deterministic stand-in: the protected form of p is the prefix and
// base64(p), so expected file bytes can be written down.
class FakeProtector : public SecretProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override {
    return std::string(kProtectedPrefix) + Base64Encode(plain);
  }
  Result<std::string> Unprotect(std::string_view stored) override {
    auto raw = Base64Decode(stored.substr(kProtectedPrefix.size()));
    if (!raw) return Fail(std::string("fake: bad value"));
    return *raw;
  }
};

}  // namespace tw::config::testing
