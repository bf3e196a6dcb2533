// tw-record-args: stands in for a system program in the Windows suites.
// Appends two lines to the file named by TW_RECORD_FILE: the command line
// exactly as it was given (GetCommandLineW, in UTF-8), then the arguments
// after the program as the system splits them, each in brackets
// ([use][H:]...). Then copies standard input to standard output to its end
// when TW_RECORD_ECHO is set, writes TW_RECORD_OUTPUT to standard output and
// exits with TW_RECORD_STATUS (default 0), after TW_RECORD_SLEEP_MS
// milliseconds when that is set. With TW_RECORD_LEAVE_HELPER_MS it first
// starts a helper that inherits its standard handles and sleeps that long
// (a copy of itself that records nothing), and writes "helper PID\n".
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int main() {
  const wchar_t* line = GetCommandLineW();
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line, &argc);
  std::string record = Utf8(line) + "\n";
  for (int i = 1; argv && i < argc; ++i) record += "[" + Utf8(argv[i]) + "]";
  record += "\n";
  if (argv) LocalFree(argv);
  if (const char* file = std::getenv("TW_RECORD_FILE")) {
    if (FILE* f = std::fopen(file, "ab")) {
      std::fwrite(record.data(), 1, record.size(), f);
      std::fclose(f);
    }
  }
  // Bytes as given: no line-end translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  if (const char* ms = std::getenv("TW_RECORD_LEAVE_HELPER_MS")) {
    SetEnvironmentVariableW(L"TW_RECORD_SLEEP_MS", std::wstring(ms, ms + std::strlen(ms)).c_str());
    SetEnvironmentVariableW(L"TW_RECORD_LEAVE_HELPER_MS", nullptr);
    SetEnvironmentVariableW(L"TW_RECORD_FILE", nullptr);
    SetEnvironmentVariableW(L"TW_RECORD_ECHO", nullptr);
    SetEnvironmentVariableW(L"TW_RECORD_OUTPUT", nullptr);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(self, nullptr, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      std::printf("helper %lu\n", pi.dwProcessId);
      std::fflush(stdout);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  if (std::getenv("TW_RECORD_ECHO")) {
    char buf[16384];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) std::fwrite(buf, 1, n, stdout);
  }
  if (const char* out = std::getenv("TW_RECORD_OUTPUT")) std::fputs(out, stdout);
  if (const char* ms = std::getenv("TW_RECORD_SLEEP_MS")) Sleep(static_cast<DWORD>(std::atoi(ms)));
  const char* status = std::getenv("TW_RECORD_STATUS");
  return status ? std::atoi(status) : 0;
}
