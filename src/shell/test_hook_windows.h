// What a test asks of the Windows window, read from the environment; only
// the test build of the shell (tw_shell_testable) reads it, the program's
// build never has a hook.
//   TW_TEST_WINDOW_REPORT=<file>  the window alone, without the web view:
//                                 once shown, its geometry and style go to
//                                 <file> as key=value lines, and it closes
//                                 like its close button
//   TW_TEST_RUNTIME_CONSENT=decline  the web view runtime's installation is
//                                 declined without a dialog
//   TW_TEST_FAIL_THREAD_START=<Method>  starting a call thread for that
//                                 method fails
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace tw::shell {

struct TestHook {
  bool withWebView = true;
  bool declineRuntime = false;
  std::string failThreadStart;
  std::string reportPath;

  // Nothing unless this is the test build and a test set one of the above.
  static std::unique_ptr<TestHook> FromEnvironment();
  // The window is shown (the window alone): report, then close it.
  void OnWindowShown(HWND hwnd) const;
};

}  // namespace tw::shell
