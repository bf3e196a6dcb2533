// Starting the system's programs: no shell, each argument passed as one
// argument. Two uses: a client that is started and waited for later
// (Start, Child), and a command that runs to its end with its output
// captured (Run).
//
// Threads: every function may be called from any thread. A Child belongs to
// one owner; Wait is called by that owner only. WaitCanceller::Cancel may be
// called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tw::platform {

// Finds a program like a shell does: a name with a slash as it is, otherwise
// the first executable regular file of that name in a directory of PATH.
// Error: exec: "NAME": executable file not found in $PATH
Result<std::string> LookPath(const std::string& name);

// Wakes every Child::Wait that was given it, once and for good (used when the
// owner of waiting tasks goes away).
class WaitCanceller {
 public:
  WaitCanceller();
  ~WaitCanceller();
  WaitCanceller(const WaitCanceller&) = delete;
  WaitCanceller& operator=(const WaitCanceller&) = delete;
  void Cancel();

 private:
  friend class Child;
  std::intptr_t handle_ = -1;  // an eventfd or event object, signalled once cancelled
};

// A started process. Destroying it neither waits for nor signals the
// process: it keeps running.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  int Pid() const { return pid_; }
  // Blocks until the process has exited, then reaps it (no zombie) and
  // returns true; returns false as soon as `cancel` is cancelled, leaving
  // the process running.
  bool Wait(const WaitCanceller& cancel);

 private:
  friend Result<Child> Start(const std::string&, const std::vector<std::string>&);
  Child(int pid, std::intptr_t handle) : pid_(pid), handle_(handle) {}
  int pid_ = -1;
  std::intptr_t handle_ = -1;  // a pidfd or process handle, signalled once the process has exited
  bool reaped_ = false;
};

// Starts program (looked up with LookPath) with args after it, in a session
// of its own (it outlives this process and ignores this terminal's signals),
// with standard input from /dev/null and this process's standard output and
// error. Errors: LookPath's, or "fork/exec PATH: REASON".
Result<Child> Start(const std::string& program, const std::vector<std::string>& args);

// The outcome of Run: the run error (empty for exit status 0; "exit status
// N", "signal: NAME", or a start error) and everything the program wrote to
// standard output and standard error, interleaved as written.
struct RunOutput {
  Error error;
  std::string output;
};

// Runs program (looked up with LookPath) with args after it to its end,
// feeding `input` to its standard input and then closing it. `env` entries
// ("NAME=VALUE") are set in the program's environment on top of this
// process's, each replacing the inherited variable of its name; an entry
// without '=' is passed on as it is and replaces nothing. The input never appears in any command line.
RunOutput Run(const std::string& program, const std::vector<std::string>& args, std::string_view input,
              const std::vector<std::string>& env = {});

}  // namespace tw::platform
