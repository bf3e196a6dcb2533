#include "shell/signature_windows.h"

#include <windows.h>
// (after windows.h)
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "common/quote.h"
#include "platform/windows_error.h"

namespace tw::shell {

namespace {

// WinVerifyTrust's state, closed on every path.
class TrustCheck {
 public:
  explicit TrustCheck(const std::wstring& path) {
    file_.cbStruct = sizeof file_;
    file_.pcwszFilePath = path.c_str();
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    data_.dwProvFlags = WTD_SAFER_FLAG;
  }
  ~TrustCheck() {
    if (!verified_) return;
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
  }
  TrustCheck(const TrustCheck&) = delete;
  TrustCheck& operator=(const TrustCheck&) = delete;

  LONG Verify() {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
    verified_ = true;
    return status;
  }
  HANDLE State() const { return data_.hWVTStateData; }

 private:
  WINTRUST_FILE_INFO file_{};
  WINTRUST_DATA data_{};
  bool verified_ = false;
};

std::string TrustFailure(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE: return "it carries no signature";
    case TRUST_E_BAD_DIGEST: return "its content does not match its signature";
    case TRUST_E_SUBJECT_NOT_TRUSTED: return "its signer is not trusted";
    case CERT_E_UNTRUSTEDROOT: return "its signature does not chain to a trusted root";
    case CERT_E_EXPIRED: return "its signing certificate has expired";
    case CERT_E_REVOKED: return "its signing certificate was revoked";
    case CRYPT_E_REVOKED: return "its signing certificate was revoked";
    default: return "its signature cannot be verified (" + platform::WindowsErrorText(static_cast<DWORD>(status)) + ")";
  }
}

}  // namespace

Error VerifySignedBy(const std::wstring& path, std::wstring_view signer) {
  const std::string shown = Quote(platform::Narrow(path));
  TrustCheck check(path);
  if (const LONG status = check.Verify(); status != ERROR_SUCCESS) {
    return Error::New(shown + " was refused: " + TrustFailure(status));
  }
  CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(check.State());
  CRYPT_PROVIDER_SGNR* sgnr = prov ? WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
  if (!sgnr || sgnr->csCertChain == 0 || !sgnr->pasCertChain || !sgnr->pasCertChain[0].pCert) {
    return Error::New(shown + " was refused: its signer cannot be read");
  }
  wchar_t name[256] = {};
  CertGetNameStringW(sgnr->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  if (signer != name) {
    return Error::New(shown + " was refused: it is signed by " + Quote(platform::Narrow(name)) + ", not by " +
                      Quote(platform::Narrow(std::wstring(signer))));
  }
  return {};
}

}  // namespace tw::shell
