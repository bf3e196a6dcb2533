// tw-record-args: stands in for a system program in the Windows suites.
// Appends two lines to the file named by TW_RECORD_FILE: the command line
// exactly as it was given (GetCommandLineW, in UTF-8), then the arguments
// after the program as the system splits them, each in brackets
// ([use][H:]...). Then writes TW_RECORD_OUTPUT to standard output and exits
// with TW_RECORD_STATUS (default 0), after TW_RECORD_SLEEP_MS milliseconds
// when that is set.
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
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
  if (const char* out = std::getenv("TW_RECORD_OUTPUT")) std::fputs(out, stdout);
  if (const char* ms = std::getenv("TW_RECORD_SLEEP_MS")) Sleep(static_cast<DWORD>(std::atoi(ms)));
  const char* status = std::getenv("TW_RECORD_STATUS");
  return status ? std::atoi(status) : 0;
}
