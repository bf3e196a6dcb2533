#include "devserver/log.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace tw::devserver {

namespace {

std::mutex g_mu;  // keeps lines whole across threads

void WriteLine(int fd, std::string_view prefix, std::string_view line) {
  std::string out;
  out.reserve(prefix.size() + line.size() + 1);
  out += prefix;
  // One line: a line break inside the message would forge a second one.
  for (char c : line) out += (c == '\n' || c == '\r') ? ' ' : c;
  out += '\n';
  std::lock_guard lock(g_mu);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void Log(std::string_view line) { WriteLine(STDERR_FILENO, "tw-devserver: ", line); }
void Say(std::string_view line) { WriteLine(STDOUT_FILENO, "", line); }

}  // namespace tw::devserver
