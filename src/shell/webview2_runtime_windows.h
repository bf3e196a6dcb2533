// The WebView2 runtime the window needs: its loader (WebView2Loader.dll,
// which ships beside the program), the version installed, and installing it
// with the user's consent when it is missing or too old.
#pragma once

#include <windows.h>
// (after windows.h)
#include "WebView2.h"

#include <functional>
#include <string>

#include "common/error.h"

namespace tw::shell {

class WebViewLoader {
 public:
  // Loads WebView2Loader.dll from the program's own folder (never from the
  // search path).
  static Result<WebViewLoader> Open();
  WebViewLoader(WebViewLoader&& other) noexcept;
  WebViewLoader& operator=(WebViewLoader&&) = delete;
  WebViewLoader(const WebViewLoader&) = delete;
  ~WebViewLoader();

  // The installed runtime's version text; an error when there is none.
  Result<std::string> InstalledVersion() const;
  HRESULT CreateEnvironment(PCWSTR userDataFolder,
                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

 private:
  using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  using CreateFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  WebViewLoader(HMODULE module, VersionFn version, CreateFn create)
      : module_(module), version_(version), create_(create) {}
  HMODULE module_ = nullptr;
  VersionFn version_ = nullptr;
  CreateFn create_ = nullptr;
};

// Asks the user whether to install the runtime; true to go ahead.
using RuntimeConsent = std::function<bool()>;

// The consent question as a dialog box (yes or no).
bool AskRuntimeConsent();

// No error when a runtime of at least kMinimumWebViewRuntime is installed.
// Otherwise, with the user's consent, fetches Microsoft's runtime installer
// over HTTPS from its documented address, runs it only when its Authenticode
// signature is valid and Microsoft's, and checks the version again. An error
// says why the runtime is not there (declined, download, signature, the
// installer's failure).
Error EnsureWebViewRuntime(const WebViewLoader& loader, const RuntimeConsent& consent);

}  // namespace tw::shell
