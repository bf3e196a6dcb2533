/*
 * Joins the line and its line feed in one buffer before writing, then carries on after short or
 * interrupted writes, up to 64 tries; any other error silently drops the rest.
 */
#include "common/diag.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tw {

void DiagLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  for (int tries = 0; left > 0 && tries < 64; ++tries) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tw
