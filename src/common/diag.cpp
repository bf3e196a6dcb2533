#include "common/diag.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "common/printable_text.h"

namespace tw {

namespace {

std::mutex g_mu;  // keeps lines whole across threads, on either stream

void WriteLine(int fd, std::string_view line) {
  std::string out = PrintableLine(line);
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  std::lock_guard lock(g_mu);
  for (int tries = 0; left > 0 && tries < 64; ++tries) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void DiagLine(std::string_view line) { WriteLine(STDERR_FILENO, line); }

void OutputLine(std::string_view line) { WriteLine(STDOUT_FILENO, line); }

}  // namespace tw
