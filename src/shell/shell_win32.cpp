// The Windows window shell: a Win32 window around a WebView2 web view.
//
// Threads: the thread that calls Run is the loop thread; the window, the web
// view and every COM call happen on it (a single-threaded apartment). The
// start-up hook runs on a thread of its own, joined before the shut-down
// hook runs; method calls run on threads the Bridge owns. Other threads
// reach the loop thread only through posted messages: Wake posts one
// kWakeMessage that turns the bridge's queue into one script for the page
// (so answers and events keep their order); a console's control events post
// WM_CLOSE.
//
// Lock: Window::wakeMu guards the pending wake and the closing flag.
#include <windows.h>
// (after windows.h)
#include <shlobj.h>
#include <shlwapi.h>
#include <wrl/client.h>

#include "webview2_uuids.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/diag.h"
#include "common/quote.h"
#include "platform/windows_error.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "shell/content_policy.h"
#include "shell/page_response.h"
#include "shell/shell.h"
#include "shell/test_hook_windows.h"
#include "shell/web_address.h"
#include "shell/webview2_runtime_windows.h"
#include "shell/window_geometry.h"

namespace tw::shell {

namespace {

using Microsoft::WRL::ComPtr;
using platform::Narrow;
using platform::Widen;

// The page's origin: a name that can never resolve (.invalid), served only
// from the embedded files; the folder holding index.html is its root.
constexpr std::wstring_view kOrigin = L"https://tarnwick-connect.invalid/";
constexpr const wchar_t* kOriginFilter = L"https://tarnwick-connect.invalid/*";
constexpr const wchar_t* kStartUri = L"https://tarnwick-connect.invalid/index.html";
constexpr const wchar_t* kWindowClass = L"TarnwickConnectWindow";
constexpr UINT kWakeMessage = WM_APP + 1;
// The icon's resource number in the program's resources.
constexpr WORD kIconResource = 1;

// ---- COM event handlers from lambdas ----

template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == __uuidof(Interface) || iid == IID_IUnknown) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

template <class Interface, class Method>
struct HandlerOf;
template <class Interface, class C, class... Args>
struct HandlerOf<Interface, HRESULT (STDMETHODCALLTYPE C::*)(Args...)> {
  using Type = Handler<Interface, Args...>;
};

// A handler object for Interface calling fn; the caller holds its one
// reference.
template <class Interface, class Fn>
ComPtr<Interface> MakeHandler(Fn fn) {
  using Impl = typename HandlerOf<Interface, decltype(&Interface::Invoke)>::Type;
  ComPtr<Interface> p;
  p.Attach(new Impl(std::move(fn)));
  return p;
}

// A string the web view allocated (CoTaskMemAlloc), freed on every path.
class CoString {
 public:
  CoString() = default;
  ~CoString() { CoTaskMemFree(p_); }
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  LPWSTR* Out() { return &p_; }
  std::wstring_view View() const { return p_ ? std::wstring_view(p_) : std::wstring_view(); }

 private:
  LPWSTR p_ = nullptr;
};

struct Window {
  Options opts;
  std::string csp;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<BridgeContext> ctx;
  std::unique_ptr<TestHook> hook;  // test builds only; otherwise empty
  std::string token;               // the bridge's, for this run

  HWND hwnd = nullptr;
  std::wstring dataFolder;  // the web view's own data; held while the view is made
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  Error viewFailure;  // set when the web view could not be made

  std::thread startup;
  bool started = false;   // the start-up hook was started; loop thread only
  bool finished = false;  // loop thread only

  std::mutex wakeMu;
  bool wakePending = false;  // guarded by wakeMu
  bool closing = false;      // guarded by wakeMu
};

// The one window of this process, for the console's control handler.
std::atomic<HWND> gWindow{nullptr};
// Set once the window is gone and the shut-down hook has run.
std::atomic<HANDLE> gFinished{nullptr};

// The DPI functions of Windows 10 (1607 and later), looked up at run time so
// that the program still starts on older systems, which scale by the
// system's DPI alone.
template <class Fn>
Fn User32Function(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

UINT SystemDpi() {
  static const auto fn = User32Function<UINT(WINAPI*)()>("GetDpiForSystem");
  if (fn) return fn();
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

UINT WindowDpi(HWND hwnd) {
  static const auto fn = User32Function<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
  return fn ? fn(hwnd) : SystemDpi();
}

void BecomeDpiAware() {
  static const auto fn = User32Function<BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT)>("SetProcessDpiAwarenessContext");
  if (fn) fn(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);  // refused when the manifest already set it
}

// ---- the ordered queue towards the page ----

void FlushToPage(Window* w) {
  {
    std::lock_guard lock(w->wakeMu);
    w->wakePending = false;
  }
  if (!w->view) return;  // kept queued until the page exists
  const std::string script = w->bridge->TakeDeliveryScript();
  if (script.empty()) return;
  w->view->ExecuteScript(
      Widen(script).c_str(),
      MakeHandler<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) { return S_OK; }).Get());
}

void Wake(Window* w) {
  std::lock_guard lock(w->wakeMu);
  if (w->closing || w->wakePending || !w->hwnd) return;
  if (PostMessageW(w->hwnd, kWakeMessage, 0, 0)) w->wakePending = true;
}

// ---- the page's files ----

HRESULT ServeRequest(Window* w, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request))) return S_OK;
  CoString uri, method;
  request->get_Uri(uri.Out());
  request->get_Method(method.Out());
  std::wstring_view rel = uri.View();
  if (!rel.starts_with(kOrigin)) return S_OK;  // not ours: the filter let it through
  rel.remove_prefix(kOrigin.size());
  const PageResponse r =
      RespondToPage(w->opts.files, w->csp, Narrow(std::wstring(method.View())), Narrow(std::wstring(rel)));
  std::wstring headers;
  for (const auto& [name, value] : r.headers) {
    if (!headers.empty()) headers += L"\r\n";
    headers += Widen(name) + L": " + Widen(value);
  }
  ComPtr<IStream> body;
  if (r.file) {
    body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(r.file->data.data()),
                                  static_cast<UINT>(r.file->data.size())));
  }
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(w->environment->CreateWebResourceResponse(body.Get(), r.status, Widen(std::string(r.reason)).c_str(),
                                                          headers.c_str(), &response))) {
    args->put_Response(response.Get());
  }
  return S_OK;
}

// ---- navigation policy ----

// Whether a navigation to uri may go ahead; a link the user followed to the
// web opens in the default browser instead.
bool AllowNavigation(std::wstring_view uri, bool userInitiated) {
  if (uri.starts_with(kOrigin)) return true;
  const std::string address = Narrow(std::wstring(uri));
  if (userInitiated && !CheckWebAddress(address)) {
    if (Error err = OpenURL(address)) DiagLine("shell: " + Quote(err.Text()));
    return false;
  }
  DiagLine("shell: refused to leave the page for " + Quote(address.substr(0, 200)));
  return false;
}

template <class Args>
HRESULT OnNavigationStarting(Args* args) {
  CoString uri;
  args->get_Uri(uri.Out());
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  if (!AllowNavigation(uri.View(), user != FALSE)) args->put_Cancel(TRUE);
  return S_OK;
}

// ---- the web view ----

void ApplySettings(ICoreWebView2* view) {
  ComPtr<ICoreWebView2Settings> s;
  if (FAILED(view->get_Settings(&s))) return;
  s->put_AreDefaultContextMenusEnabled(FALSE);
  s->put_AreDevToolsEnabled(FALSE);
  s->put_IsStatusBarEnabled(FALSE);
  s->put_IsZoomControlEnabled(FALSE);  // no zoom by keys or wheel
  s->put_AreHostObjectsAllowed(FALSE);
  s->put_IsWebMessageEnabled(TRUE);
  s->put_IsScriptEnabled(TRUE);
  ComPtr<ICoreWebView2Settings3> s3;
  if (SUCCEEDED(s.As(&s3))) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  ComPtr<ICoreWebView2Settings5> s5;
  if (SUCCEEDED(s.As(&s5))) s5->put_IsPinchZoomEnabled(TRUE);
  ComPtr<ICoreWebView2Settings6> s6;
  if (SUCCEEDED(s.As(&s6))) s6->put_IsSwipeNavigationEnabled(FALSE);
}

void FitToWindow(Window* w) {
  if (!w->controller) return;
  RECT bounds{};
  GetClientRect(w->hwnd, &bounds);
  w->controller->put_Bounds(bounds);
}

void StartStartupHook(Window* w);

Error WebViewError(std::string what, HRESULT hr) {
  return Error::New("cannot start the web view: " + std::move(what) + ": " +
                    platform::WindowsErrorText(static_cast<DWORD>(hr)));
}

// The controller exists: settings, handlers, the bridge script, the page.
HRESULT OnControllerCreated(Window* w, HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || !controller) {
    w->viewFailure = WebViewError("its control could not be made", FAILED(result) ? result : E_FAIL);
    DestroyWindow(w->hwnd);
    return S_OK;
  }
  w->controller = controller;
  w->controller->get_CoreWebView2(&w->view);
  ComPtr<ICoreWebView2Controller2> c2;
  if (SUCCEEDED(w->controller.As(&c2))) {
    const Rgba& bg = w->opts.background;
    c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{bg.a, bg.r, bg.g, bg.b});
  }
  ApplySettings(w->view.Get());
  FitToWindow(w);

  EventRegistrationToken token{};
  w->view->AddWebResourceRequestedFilter(kOriginFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  w->view->add_WebResourceRequested(
      MakeHandler<ICoreWebView2WebResourceRequestedEventHandler>(
          [w](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return ServeRequest(w, args); })
          .Get(),
      &token);
  w->view->add_NavigationStarting(
      MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) { return OnNavigationStarting(args); })
          .Get(),
      &token);
  w->view->add_FrameNavigationStarting(
      MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) { return OnNavigationStarting(args); })
          .Get(),
      &token);
  w->view->add_NewWindowRequested(
      MakeHandler<ICoreWebView2NewWindowRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);  // never a second window
            CoString uri;
            args->get_Uri(uri.Out());
            BOOL user = FALSE;
            args->get_IsUserInitiated(&user);
            AllowNavigation(uri.View(), user != FALSE);
            return S_OK;
          })
          .Get(),
      &token);
  w->view->add_PermissionRequested(
      MakeHandler<ICoreWebView2PermissionRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          })
          .Get(),
      &token);
  w->view->add_WebMessageReceived(
      MakeHandler<ICoreWebView2WebMessageReceivedEventHandler>(
          [w](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            CoString source, text;
            args->get_Source(source.Out());
            if (!source.View().starts_with(kOrigin) || FAILED(args->TryGetWebMessageAsString(text.Out()))) {
              w->bridge->HandleMessage("");  // not the page's bridge: ignored with a diagnostic line
              return S_OK;
            }
            w->bridge->HandleMessage(Narrow(std::wstring(text.View())));
            return S_OK;
          })
          .Get(),
      &token);
  w->view->add_NavigationCompleted(
      MakeHandler<ICoreWebView2NavigationCompletedEventHandler>(
          [w](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
            FlushToPage(w);  // what was queued while the page loaded
            return S_OK;
          })
          .Get(),
      &token);
  w->view->add_ProcessFailed(
      MakeHandler<ICoreWebView2ProcessFailedEventHandler>(
          [w](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
              DiagLine("shell: the page's web process failed; reloading the page");
              w->view->Navigate(kStartUri);
            } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
              DiagLine("shell: the web view's browser process ended; closing the window");
              PostMessageW(w->hwnd, WM_CLOSE, 0, 0);
            }
            return S_OK;
          })
          .Get(),
      &token);

  w->view->AddScriptToExecuteOnDocumentCreated(
      Widen(BridgeScript(w->token, w->opts.methods, MessageChannel::kWebView2)).c_str(), nullptr);
  StartStartupHook(w);
  w->view->Navigate(kStartUri);
  return S_OK;
}

HRESULT OnEnvironmentCreated(Window* w, HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || !environment) {
    w->viewFailure = WebViewError("its environment could not be made", FAILED(result) ? result : E_FAIL);
    DestroyWindow(w->hwnd);
    return S_OK;
  }
  w->environment = environment;
  const HRESULT hr = w->environment->CreateCoreWebView2Controller(
      w->hwnd, MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                   [w](HRESULT r, ICoreWebView2Controller* c) { return OnControllerCreated(w, r, c); })
                   .Get());
  if (FAILED(hr)) {
    w->viewFailure = WebViewError("its control could not be made", hr);
    DestroyWindow(w->hwnd);
  }
  return S_OK;
}

// The web view's own data (cache, settings) under the user's local
// application data, never beside the program.
std::wstring UserDataFolder() {
  PWSTR base = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base))) {
    folder = std::wstring(base) + L"\\Tarnwick Connect\\WebView2";
  }
  CoTaskMemFree(base);
  return folder;
}

// ---- the window ----

void StartStartupHook(Window* w) {
  if (w->started) return;
  try {
    w->startup = std::thread([w] {
      if (w->opts.startup) w->opts.startup(*w->ctx);
    });
    w->started = true;
  } catch (const std::system_error& e) {
    w->viewFailure = Error::New(std::string("cannot start the start-up thread: ") + e.what());
    DestroyWindow(w->hwnd);
  }
}

// After the window is gone: no more deliveries, the start-up hook joined,
// the shut-down hook run, every call thread joined. Runs once.
void Finish(Window* w) {
  if (w->finished) return;
  w->finished = true;
  w->bridge->Close();
  {
    std::lock_guard lock(w->wakeMu);
    w->closing = true;
  }
  if (w->startup.joinable()) w->startup.join();
  if (w->started && w->opts.shutdown) w->opts.shutdown(*w->ctx);
  w->bridge->JoinAll();
  if (HANDLE finished = gFinished.load()) SetEvent(finished);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      break;
    }
    case WM_GETMINMAXINFO:
      if (w) {
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
        const UINT dpi = WindowDpi(hwnd);
        mmi->ptMinTrackSize.x = ScaleForDpi(w->opts.minWidth, dpi);
        mmi->ptMinTrackSize.y = ScaleForDpi(w->opts.minHeight, dpi);
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (w) FitToWindow(w);
      return 0;
    case WM_SETFOCUS:
      if (w && w->controller) w->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case kWakeMessage:
      if (w) FlushToPage(w);
      return 0;
    case WM_ENDSESSION:
      // The session ends and the process with it once this returns: close
      // the window and run the shut-down now.
      if (wp && w) {
        DestroyWindow(hwnd);
        Finish(w);
      }
      return 0;
    case WM_DESTROY:
      gWindow.store(nullptr);
      if (w) {
        if (w->controller) w->controller->Close();
        w->view.Reset();
        w->controller.Reset();
        std::lock_guard lock(w->wakeMu);
        w->hwnd = nullptr;
      }
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Ctrl+C, Ctrl+Break, the console closing, logoff and shutdown close the
// window like its close button; for the last three the system ends the
// process when this returns, so it waits (briefly) for the shut-down.
BOOL WINAPI OnConsoleControl(DWORD type) {
  const HWND hwnd = gWindow.load();
  if (!hwnd) return FALSE;
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    if (HANDLE finished = gFinished.load()) WaitForSingleObject(finished, 4500);
  }
  return TRUE;
}

struct BrushDeleter {
  void operator()(HBRUSH b) const {
    if (b) DeleteObject(b);
  }
};

// The window's class, painted in the page's background colour until the
// page shows; unregistered (then its brush deleted) when it goes.
class ClassRegistration {
 public:
  ClassRegistration(HINSTANCE instance, const Rgba& bg)
      : instance_(instance), background_(CreateSolidBrush(RGB(bg.r, bg.g, bg.b))) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = background_.get();
    wc.lpszClassName = kWindowClass;
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 0, 0,
                                             LR_DEFAULTSIZE | LR_SHARED));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                               LR_SHARED));
    ok_ = RegisterClassExW(&wc) != 0;
  }
  ~ClassRegistration() {
    if (ok_) UnregisterClassW(kWindowClass, instance_);
  }
  ClassRegistration(const ClassRegistration&) = delete;
  ClassRegistration& operator=(const ClassRegistration&) = delete;
  bool Ok() const { return ok_; }

 private:
  HINSTANCE instance_;
  std::unique_ptr<std::remove_pointer_t<HBRUSH>, BrushDeleter> background_;
  bool ok_ = false;
};

class ComApartment {
 public:
  ComApartment() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComApartment() {
    if (ok_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool Ok() const { return ok_; }

 private:
  bool ok_;
};

// Sizes the window for its DPI and centres it in its screen's work area.
void PlaceWindow(Window* w) {
  const UINT dpi = WindowDpi(w->hwnd);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromWindow(w->hwnd, MONITOR_DEFAULTTOPRIMARY), &mi);
  const Rect area{mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom};
  const Rect r = CentredIn(area, ScaleForDpi(w->opts.width, dpi), ScaleForDpi(w->opts.height, dpi));
  SetWindowPos(w->hwnd, nullptr, r.left, r.top, r.Width(), r.Height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

// The web view's loader, and its runtime installed (with the user's
// consent) when it is missing or too old.
Result<WebViewLoader> LoadWebView(const Window& w) {
  auto loader = WebViewLoader::Open();
  if (!loader) return Fail(loader.error());
  RuntimeConsent consent = AskRuntimeConsent;
  if (w.hook && w.hook->declineRuntime) consent = [] {
    DiagLine("shell: test hook: declined installing the web view's runtime");
    return false;
  };
  if (Error err = EnsureWebViewRuntime(*loader, consent)) return Fail(std::move(err));
  return loader;
}

void MakeBridge(Window& w) {
  BridgeOptions bo;
  bo.methods = w.opts.methods;
  bo.token = w.token;
  bo.openUrl = [](std::string_view url) { return OpenURL(url); };
  bo.wake = [&w] { Wake(&w); };
  if (w.hook && !w.hook->failThreadStart.empty()) {
    bo.refuseThread = [name = w.hook->failThreadStart](std::string_view method) { return method == name; };
  }
  w.bridge = std::make_unique<Bridge>(std::move(bo));
  w.ctx = std::make_unique<BridgeContext>(*w.bridge);
}

// The top-level window of the registered class, sized and placed, not
// shown yet.
Error MakeWindow(Window& w, HINSTANCE instance) {
  const std::wstring title = Widen(w.opts.title);
  const UINT systemDpi = SystemDpi();
  w.hwnd = CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           ScaleForDpi(w.opts.width, systemDpi), ScaleForDpi(w.opts.height, systemDpi), nullptr,
                           nullptr, instance, &w);
  if (!w.hwnd) return Error::New("cannot open the window: " + platform::WindowsErrorText(GetLastError()));
  PlaceWindow(&w);
  return {};
}

// From here on a console's control events close the window
// (OnConsoleControl).
void WatchConsole(const Window& w) {
  gFinished.store(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  gWindow.store(w.hwnd);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

// Starts making the web view in the shown window: its environment, then
// (OnEnvironmentCreated) its controller, then (OnControllerCreated) the
// page. A refusal closes the window with the reason kept.
void MakeView(Window& w, const WebViewLoader& loader) {
  w.dataFolder = UserDataFolder();
  const HRESULT hr = loader.CreateEnvironment(
      w.dataFolder.empty() ? nullptr : w.dataFolder.c_str(),
      MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [&w](HRESULT r, ICoreWebView2Environment* e) { return OnEnvironmentCreated(&w, r, e); })
          .Get());
  if (FAILED(hr)) {
    w.viewFailure = WebViewError("the runtime refused to start", hr);
    DestroyWindow(w.hwnd);
  }
}

void RunMessageLoop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Once the window is gone: the console's events no longer reach it, the
// shut-down done (Finish), the web view's objects let go.
void Release(Window& w) {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  Finish(&w);
  w.view.Reset();
  w.controller.Reset();
  w.environment.Reset();
  gWindow.store(nullptr);
  if (HANDLE finished = gFinished.exchange(nullptr)) CloseHandle(finished);
}

}  // namespace

Error Run(Options options) {
  // Per-monitor DPI awareness, unless the program's manifest already set it.
  BecomeDpiAware();
  ComApartment com;
  if (!com.Ok()) return Error::New("cannot start the window: COM could not be initialised");

  Window w;
  w.opts = std::move(options);
  w.csp = ContentSecurityPolicy(w.opts.files);
  w.hook = TestHook::FromEnvironment();
  const bool withView = !w.hook || w.hook->withWebView;

  std::optional<WebViewLoader> loader;
  if (withView) {
    auto loaded = LoadWebView(w);
    if (!loaded) return loaded.error();
    loader.emplace(std::move(*loaded));
  }
  w.token = NewToken();
  MakeBridge(w);

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  ClassRegistration windowClass(instance, w.opts.background);
  if (!windowClass.Ok()) {
    return Error::New("cannot start the window: " + platform::WindowsErrorText(GetLastError()));
  }
  if (Error err = MakeWindow(w, instance)) return err;
  WatchConsole(w);

  ShowWindow(w.hwnd, SW_SHOWNORMAL);
  UpdateWindow(w.hwnd);
  if (loader) {
    MakeView(w, *loader);
  } else {
    StartStartupHook(&w);
    w.hook->OnWindowShown(w.hwnd);
  }
  RunMessageLoop();

  Release(w);
  if (w.viewFailure && !w.started) return w.viewFailure;  // the hooks never ran
  return {};
}

}  // namespace tw::shell
