// The program's build: no test hook.
#include "shell/test_hook_windows.h"

namespace tw::shell {

std::unique_ptr<TestHook> TestHook::FromEnvironment() { return nullptr; }

void TestHook::OnWindowShown(HWND) const {}

}  // namespace tw::shell
