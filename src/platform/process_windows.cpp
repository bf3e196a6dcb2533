// Process start and run on Windows: CreateProcessW with the command line
// built by the C runtime's quoting rules (no shell), a process handle per
// child, an event to wake a waiter for shutting down. A child inherits no
// handle but the pipes it is given.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <future>
#include <thread>

#include "platform/path_rules.h"
#include "platform/process.h"
#include "platform/windows_command_line.h"
#include "platform/windows_error.h"

namespace tw::platform {

namespace {

// Closes a handle at the end of a scope unless released.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : h_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

HANDLE H(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A thread that blocks in pipe reads or writes, and its owner, who may stop
// it: Stop sets the flag the body checks between calls and cancels the call
// the thread is blocked in (CancelSynchronousIo), again until the body has
// returned, then joins the thread. The destructor stops it too.
class PipeWorker {
 public:
  explicit PipeWorker(std::function<void(const PipeWorker&)> body)
      : ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    std::promise<HANDLE> own;
    auto handle = own.get_future();
    thread_ = std::thread([this, body = std::move(body), own = std::move(own)]() mutable {
      HANDLE h = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, THREAD_TERMINATE, FALSE, 0);
      own.set_value(h);
      body(*this);
      ended_flag_.store(true);
      if (ended_.get() != nullptr) SetEvent(ended_.get());
    });
    handle_ = Handle(handle.get());
  }
  ~PipeWorker() { Stop(); }
  PipeWorker(const PipeWorker&) = delete;
  PipeWorker& operator=(const PipeWorker&) = delete;

  bool Stopping() const { return stop_.load(); }
  bool Ended() const { return WaitEnded(0); }
  bool WaitEnded(DWORD ms) const {
    if (ended_flag_.load()) return true;
    if (ended_.get() == nullptr) {  // no event: look again after the wait
      Sleep(ms);
      return ended_flag_.load();
    }
    return WaitForSingleObject(ended_.get(), ms) == WAIT_OBJECT_0;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    // A cancel that comes between two calls finds nothing to cancel: the
    // next call is cancelled in the next round.
    while (!WaitEnded(0)) {
      CancelSynchronousIo(handle_.get());
      WaitEnded(10);
    }
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_flag_{false};  // true once the body has returned
  Handle ended_;   // set when the body has returned (null if it could not be made)
  Handle handle_;  // the thread's own handle, for cancelling its calls
  std::thread thread_;
};

bool IsFile(const std::string& path) {
  const DWORD a = GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool HasExtension(const std::string& name) {
  const auto slash = name.find_last_of("/\\");
  const auto dot = name.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// The environment variable's value, or empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Upper-cased name part of a NAME=VALUE entry (names are case-insensitive).
std::wstring EnvName(const std::wstring& entry) {
  std::wstring name = entry.substr(0, entry.find(L'=', 1));
  for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

// Our environment with the entries given replacing same-named ones (names
// compared without case), as the block CreateProcessW takes. An entry
// without '=' names nothing and is left out.
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> extra;
  for (const auto& e : env) {
    if (e.find('=', 1) != std::string::npos) extra.push_back(Widen(e));
  }
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      const bool replaced = std::any_of(extra.begin(), extra.end(),
                                        [&](const std::wstring& x) { return EnvName(x) == EnvName(entry); });
      if (!replaced) entries.push_back(std::move(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  // The block is sorted by name, as Windows expects.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) { return EnvName(a) < EnvName(b); });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// Starts path with args; `inherit` lists the only handles the child gets
// (its standard handles), none when empty.
Result<Handle> Create(const std::string& path, const std::vector<std::string>& args, DWORD flags,
                      std::wstring* env_block, HANDLE in, HANDLE out, DWORD* pid) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmd = Widen(WindowsCommandLine(argv));
  const std::wstring wpath = Widen(path);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<char> attr_buf;
  HANDLE inherit[2] = {in, out};
  const bool pipes = in != nullptr;
  if (pipes) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_buf.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   in == out ? sizeof(HANDLE) : sizeof inherit, nullptr, nullptr)) {
      return Fail("fork/exec " + path + ": " + WindowsErrorText(GetLastError()));
    }
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = out;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(wpath.c_str(), cmd.data(), nullptr, nullptr, pipes ? TRUE : FALSE,
                                 flags | CREATE_UNICODE_ENVIRONMENT, env_block ? env_block->data() : nullptr,
                                 nullptr, &si.StartupInfo, &pi);
  const DWORD err = GetLastError();
  if (pipes) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return Fail("fork/exec " + path + ": " + WindowsErrorText(err));
  CloseHandle(pi.hThread);
  *pid = pi.dwProcessId;
  return Handle(pi.hProcess);
}

// The run error for a finished process's exit code.
Error ExitError(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return Error::New("wait: " + WindowsErrorText(GetLastError()));
  if (code == 0) return {};
  return Error::New("exit status " + std::to_string(code));
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find_first_of("/\\:") != std::string::npos) return name;
  std::vector<std::string> exts{""};
  if (!HasExtension(name)) {
    std::string pathext = Env("PATHEXT");
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
    exts = SplitList(pathext, ';');
    std::erase(exts, "");
  }
  for (const auto& dir : SplitList(Env("PATH"), ';')) {
    if (dir.empty()) continue;  // an empty element names no folder here
    for (const auto& ext : exts) {
      std::string candidate = dir + "\\" + name + ext;
      if (IsFile(candidate)) return candidate;
    }
  }
  return Fail("exec: \"" + name + "\": executable file not found in %PATH%");
}

WaitCanceller::WaitCanceller()
    : handle_(reinterpret_cast<std::intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

WaitCanceller::~WaitCanceller() {
  if (handle_ != 0 && handle_ != -1) CloseHandle(H(handle_));
}

void WaitCanceller::Cancel() { SetEvent(H(handle_)); }

Child::Child(Child&& other) noexcept : pid_(other.pid_), handle_(other.handle_), reaped_(other.reaped_) {
  other.pid_ = -1;
  other.handle_ = -1;
}

Child::~Child() {
  if (handle_ != -1) CloseHandle(H(handle_));
}

bool Child::Wait(const WaitCanceller& cancel) {
  if (reaped_) return true;
  HANDLE hs[2] = {H(handle_), H(cancel.handle_)};
  const DWORD r = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0) {
    reaped_ = true;
    return true;
  }
  return false;
}

Result<Child> Start(const std::string& program, const std::vector<std::string>& args) {
  auto path = LookPath(program);
  if (!path) return Fail(path.error());
  DWORD pid = 0;
  // A group of its own: this process's console control events do not reach it.
  auto process = Create(*path, args, CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, nullptr, &pid);
  if (!process) return Fail(process.error());
  return Child(static_cast<int>(pid), reinterpret_cast<std::intptr_t>(process->Release()));
}

RunOutput Run(const std::string& program, const std::vector<std::string>& args, std::string_view input,
              const std::vector<std::string>& env) {
  RunOutput out;
  auto path = LookPath(program);
  if (!path) {
    out.error = path.error();
    return out;
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_r_raw = nullptr, in_w_raw = nullptr, out_r_raw = nullptr, out_w_raw = nullptr;
  if (!CreatePipe(&in_r_raw, &in_w_raw, &inheritable, 0)) {
    out.error = Error::New("pipe: " + WindowsErrorText(GetLastError()));
    return out;
  }
  Handle in_r(in_r_raw), in_w(in_w_raw);
  if (!CreatePipe(&out_r_raw, &out_w_raw, &inheritable, 0)) {
    out.error = Error::New("pipe: " + WindowsErrorText(GetLastError()));
    return out;
  }
  Handle out_r(out_r_raw), out_w(out_w_raw);
  // Our ends stay ours.
  SetHandleInformation(in_w.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);

  std::wstring block = EnvironmentBlock(env);
  DWORD pid = 0;
  auto process = Create(*path, args, CREATE_NO_WINDOW, &block, in_r.get(), out_w.get(), &pid);
  in_r.Reset();
  out_w.Reset();
  if (!process) {
    out.error = process.error();
    return out;
  }

  // The input is fed and the output read by a thread each, both blocking on
  // their pipe, while this thread waits for the program's exit.
  PipeWorker feeder([&in_w, input](const PipeWorker& self) {
    size_t fed = 0;
    while (fed < input.size() && !self.Stopping()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size() - fed, 1 << 16));
      if (!WriteFile(in_w.get(), input.data() + fed, chunk, &n, nullptr)) break;  // the program stopped reading
      fed += n;
    }
    in_w.Reset();
  });
  PipeWorker reader([&out_r, &out](const PipeWorker& self) {
    char buf[16384];
    while (!self.Stopping()) {
      DWORD n = 0;
      if (!ReadFile(out_r.get(), buf, sizeof buf, &n, nullptr)) return;  // the end of the stream, or stopped
      out.output.append(buf, n);
    }
  });
  WaitForSingleObject(process->get(), INFINITE);
  // Once the program has exited, what it wrote is taken from the pipe and
  // the reading stops: a helper it left behind may hold the pipe open, so
  // the end of the stream is not waited for.
  for (DWORD avail = 0;
       !reader.Ended() && PeekNamedPipe(out_r.get(), nullptr, 0, nullptr, &avail, nullptr) && avail > 0;) {
    reader.WaitEnded(10);
  }
  reader.Stop();
  feeder.Stop();
  out.error = ExitError(process->get());
  return out;
}

}  // namespace tw::platform
