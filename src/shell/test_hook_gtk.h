// Test builds only (TW_SHELL_TEST_HOOK, the library tw_shell_testable): lets
// a test drive the real window. When TW_TEST_SCRIPT names a file, its
// script runs in the page once the page has loaded, with window.__twTest:
//   report(value)   appends JSON.stringify(value) as one line to TW_TEST_OUT
//   snapshot(name)  writes the visible page to <folder of TW_TEST_OUT>/<name>.png
//                   (a promise, resolved with the file's path)
//   quit()          closes the window like its close button
// When the script's body settles, a last line {"done":true} (or
// {"done":false,"error":"..."}) is written and the window closes. After
// TW_TEST_TIMEOUT seconds (default 120) {"timeout":true} is written and the
// window closes. TW_TEST_FAIL_THREAD_START=<Method> makes starting a call
// thread for that method fail. TW_TEST_EARLY_SCRIPT names a script that runs
// in the top frame before the page's own scripts. See src/shell/README.md.
#pragma once

#ifdef TW_SHELL_TEST_HOOK

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tw::shell {

class TestHook {
 public:
  // Nothing when TW_TEST_SCRIPT is not set; otherwise a hook that has put
  // __twTest into content's pages.
  static std::unique_ptr<TestHook> FromEnvironment(WebKitUserContentManager* content);
  ~TestHook();

  void Attach(GtkWindow* window, WebKitWebView* view);
  // The page finished loading; the first time, runs the script.
  void OnLoadFinished();
  // The window is going away: no more snapshots or replies.
  void Detach();

  std::function<bool(std::string_view method)> RefuseThread() const;

  struct Impl;

 private:
  explicit TestHook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::shell

#endif  // TW_SHELL_TEST_HOOK
