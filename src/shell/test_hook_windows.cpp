#include "shell/test_hook_windows.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/windows_error.h"

namespace tw::shell {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string RectText(const RECT& r) {
  return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
         std::to_string(r.bottom);
}

}  // namespace

std::unique_ptr<TestHook> TestHook::FromEnvironment() {
  auto hook = std::make_unique<TestHook>();
  hook->reportPath = Env("TW_TEST_WINDOW_REPORT");
  hook->withWebView = hook->reportPath.empty();
  hook->declineRuntime = Env("TW_TEST_RUNTIME_CONSENT") == "decline";
  hook->failThreadStart = Env("TW_TEST_FAIL_THREAD_START");
  if (hook->withWebView && !hook->declineRuntime && hook->failThreadStart.empty()) return nullptr;
  return hook;
}

void TestHook::OnWindowShown(HWND hwnd) const {
  std::string out;
  auto line = [&out](const std::string& key, const std::string& value) { out += key + "=" + value + "\n"; };
  RECT window{};
  GetWindowRect(hwnd, &window);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &mi);
  MINMAXINFO mmi{};
  SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  wchar_t title[256] = {};
  GetWindowTextW(hwnd, title, 256);
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  const LONG_PTR exStyle = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  LOGBRUSH brush{};
  GetObjectW(reinterpret_cast<HBRUSH>(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)), sizeof brush, &brush);

  line("dpi", std::to_string(GetDpiForWindow(hwnd)));
  line("window", RectText(window));
  line("work_area", RectText(mi.rcWork));
  line("min_track", std::to_string(mmi.ptMinTrackSize.x) + " " + std::to_string(mmi.ptMinTrackSize.y));
  line("title", platform::Narrow(title));
  line("menu", GetMenu(hwnd) ? "yes" : "no");
  line("frame", (style & WS_OVERLAPPEDWINDOW) == WS_OVERLAPPEDWINDOW ? "system" : "other");
  line("topmost", (exStyle & WS_EX_TOPMOST) ? "yes" : "no");
  line("state", IsIconic(hwnd) ? "minimised" : IsZoomed(hwnd) ? "maximised" : "normal");
  line("visible", IsWindowVisible(hwnd) ? "yes" : "no");
  line("background", std::to_string(GetRValue(brush.lbColor)) + " " + std::to_string(GetGValue(brush.lbColor)) +
                         " " + std::to_string(GetBValue(brush.lbColor)));
  line("icon", GetClassLongPtrW(hwnd, GCLP_HICON) ? "yes" : "no");
  if (std::FILE* f = std::fopen(reportPath.c_str(), "wb")) {
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
  }
  PostMessageW(hwnd, WM_CLOSE, 0, 0);  // as the close button does
}

}  // namespace tw::shell
