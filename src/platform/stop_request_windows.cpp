#include <windows.h>

#include "platform/stop_request.h"

namespace tw::platform {

namespace {

// Set by the console's control handler (which runs on a thread of its own).
HANDLE StopEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(StopEvent());
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

StopRequest::StopRequest() {
  StopEvent();
  SetConsoleCtrlHandler(OnControl, TRUE);
}

void StopRequest::Wait() { WaitForSingleObject(StopEvent(), INFINITE); }

}  // namespace tw::platform
