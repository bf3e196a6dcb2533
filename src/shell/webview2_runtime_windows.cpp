#include "shell/webview2_runtime_windows.h"

#include <winhttp.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "common/quote.h"
#include "platform/process.h"
#include "platform/windows_error.h"
#include "shell/runtime_version.h"
#include "shell/signature_windows.h"

namespace tw::shell {

namespace {

// Microsoft's documented address of the runtime's small installer (the
// "Evergreen Bootstrapper"); it answers with a redirect to the file.
constexpr const wchar_t* kInstallerHost = L"go.microsoft.com";
constexpr const wchar_t* kInstallerPath = L"/fwlink/p/?LinkId=2124703";
constexpr const wchar_t* kInstallerSigner = L"Microsoft Corporation";
// The installer is about 2 MB; a larger answer is not it.
constexpr std::size_t kMaxInstallerBytes = 64u << 20;

std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (int i = 0; i < 8; ++i) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      return path.substr(0, path.find_last_of(L"\\/"));
    }
    path.resize(path.size() * 2);
  }
  return L"";
}

struct InternetCloser {
  void operator()(HINTERNET h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using Internet = std::unique_ptr<void, InternetCloser>;

Error LastError(std::string what) {
  return Error::New(std::move(what) + ": " + platform::WindowsErrorText(GetLastError()));
}

// Fetches the installer over HTTPS into path (redirects followed, never to
// plain HTTP).
Error Download(const std::wstring& path) {
  Internet session(WinHttpOpen(L"Tarnwick Connect", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) session.reset(WinHttpOpen(L"Tarnwick Connect", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return LastError("cannot start the download");
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  WinHttpSetTimeouts(session.get(), 30000, 30000, 30000, 60000);
  Internet connection(WinHttpConnect(session.get(), kInstallerHost, INTERNET_DEFAULT_HTTPS_PORT, 0));
  if (!connection) return LastError("cannot reach the runtime's download address");
  Internet request(WinHttpOpenRequest(connection.get(), L"GET", kInstallerPath, nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return LastError("cannot request the runtime's installer");
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return LastError("cannot download the runtime's installer");
  }
  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (status != 200) return Error::New("cannot download the runtime's installer: HTTP status " + std::to_string(status));

  std::FILE* out = _wfopen(path.c_str(), L"wb");
  if (!out) return Error::New("cannot write the runtime's installer to " + Quote(platform::Narrow(path)));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(out, std::fclose);
  std::size_t total = 0;
  char buf[64 * 1024];
  while (true) {
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), buf, sizeof buf, &got)) return LastError("the runtime's download broke off");
    if (got == 0) break;
    total += got;
    if (total > kMaxInstallerBytes) return Error::New("the runtime's installer is larger than any real one; refused");
    if (std::fwrite(buf, 1, got, out) != got) return Error::New("cannot write the runtime's installer");
  }
  if (std::fclose(closer.release()) != 0) return Error::New("cannot write the runtime's installer");
  return {};
}

// A private folder for the download, removed with everything in it.
class DownloadFolder {
 public:
  DownloadFolder() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    for (int i = 0; i < 16 && path_.empty(); ++i) {
      auto candidate = base / ("tarnwick-webview2-" + std::to_string(GetCurrentProcessId()) + "-" +
                               std::to_string(GetTickCount64()) + "-" + std::to_string(i));
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
  }
  ~DownloadFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

Result<WebViewLoader> WebViewLoader::Open() {
  const std::wstring folder = ProgramFolder();
  if (folder.empty()) return Fail("cannot find the program's own folder");
  const std::wstring path = folder + L"\\WebView2Loader.dll";
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    return Fail("cannot load the web view's loader " + Quote(platform::Narrow(path)) + ": " +
                platform::WindowsErrorText(GetLastError()));
  }
  auto version = reinterpret_cast<VersionFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  auto create = reinterpret_cast<CreateFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!version || !create) {
    FreeLibrary(module);
    return Fail("the web view's loader " + Quote(platform::Narrow(path)) + " lacks its functions");
  }
  return WebViewLoader(module, version, create);
}

WebViewLoader::WebViewLoader(WebViewLoader&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)), version_(other.version_), create_(other.create_) {}

WebViewLoader::~WebViewLoader() {
  if (module_) FreeLibrary(module_);
}

Result<std::string> WebViewLoader::InstalledVersion() const {
  LPWSTR text = nullptr;
  const HRESULT hr = version_(nullptr, &text);
  if (FAILED(hr) || !text) {
    if (text) CoTaskMemFree(text);
    return Fail("no WebView2 runtime is installed");
  }
  std::string version = platform::Narrow(text);
  CoTaskMemFree(text);
  return version;
}

HRESULT WebViewLoader::CreateEnvironment(PCWSTR userDataFolder,
                                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
  return create_(nullptr, userDataFolder, nullptr, done);
}

bool AskRuntimeConsent() {
  const std::wstring text =
      L"Tarnwick Connect kræver Microsoft Edge WebView2 Runtime, version " +
      platform::Widen(std::string(kMinimumWebViewRuntime)) +
      L" eller nyere, som ikke er installeret på denne computer.\n\n"
      L"Vil du hente og installere den fra Microsoft nu?";
  return MessageBoxW(nullptr, text.c_str(), L"Tarnwick Connect", MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) ==
         IDYES;
}

Error EnsureWebViewRuntime(const WebViewLoader& loader, const RuntimeConsent& consent) {
  const std::string minimum(kMinimumWebViewRuntime);
  auto installed = loader.InstalledVersion();
  if (installed && RuntimeAtLeast(*installed)) return {};
  const std::string missing = installed ? "the WebView2 runtime " + *installed + " is older than " + minimum
                                        : "the WebView2 runtime (" + minimum + " or later) is not installed";
  if (!consent || !consent()) return Error::New(missing + ", and installing it was declined");

  DownloadFolder folder;
  if (folder.Path().empty()) return Error::New(missing + ", and no folder could be made for its installer");
  const std::wstring installer = (folder.Path() / L"MicrosoftEdgeWebview2Setup.exe").wstring();
  if (Error err = Download(installer)) return Error::Wrap(missing, err);
  if (Error err = VerifySignedBy(installer, kInstallerSigner)) return Error::Wrap(missing, err);
  platform::RunOutput run = platform::Run(platform::Narrow(installer), {"/silent", "/install"}, "");
  if (run.error) return Error::Wrap(missing + ", and its installer failed", run.error);

  installed = loader.InstalledVersion();
  if (!installed || !RuntimeAtLeast(*installed)) {
    return Error::New(missing + ", and it is still missing after its installer ran");
  }
  return {};
}

}  // namespace tw::shell
