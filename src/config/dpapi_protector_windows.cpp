// The process's protector on Windows: the system's per-user data protection
// (CryptProtectData in the current user's scope, no prompt). The stored form
// is the one of every system: the prefix, then the base64 of the protected
// blob. A blob made by another user, or on another computer, does not open.
#include <windows.h>
#include <dpapi.h>

#include "common/base64.h"
#include "config/secret_protector.h"
#include "platform/windows_error.h"

namespace tw::config {

namespace {

// Binds every protected value to this program's use of it.
constexpr std::string_view kEntropy = "tarnwick-connect config secret v1";

DATA_BLOB Blob(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// Takes the system's output blob, freeing it.
std::string Take(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return s;
}

class DpapiProtector final : public SecretProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override {
    DATA_BLOB in = Blob(plain), entropy = Blob(kEntropy), out{};
    if (!CryptProtectData(&in, L"Tarnwick Connect", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Fail("secret: protection failed: " + platform::WindowsErrorText(GetLastError()));
    }
    return std::string(kProtectedPrefix) + Base64Encode(Take(out));
  }

  Result<std::string> Unprotect(std::string_view stored) override {
    if (!IsProtected(stored)) return std::string(stored);
    auto raw = Base64Decode(stored.substr(kProtectedPrefix.size()));
    if (!raw || raw->empty()) return Fail(std::string("secret: malformed protected value"));
    DATA_BLOB in = Blob(*raw), entropy = Blob(kEntropy), out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return Fail("secret: value was protected by another user or computer: " +
                  platform::WindowsErrorText(GetLastError()));
    }
    return Take(out);
  }
};

}  // namespace

SecretProtector& DefaultProtector() {
  static DpapiProtector protector;
  return protector;
}

}  // namespace tw::config
