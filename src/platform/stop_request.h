// A command-line program's "please stop": SIGINT or SIGTERM on Linux; Ctrl+C,
// Ctrl+Break or the console closing on Windows.
#pragma once

namespace tw::platform {

// Made at the start of main, before any thread: from then on a stop request
// no longer ends the process but wakes Wait. On Linux every thread started
// later inherits the blocked signals, and SIGPIPE is ignored (a write to a
// closed socket fails instead).
class StopRequest {
 public:
  StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;
  // Blocks until a stop was requested.
  void Wait();
};

}  // namespace tw::platform
