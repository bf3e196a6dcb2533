// POSIX file modes in tests: the process's creation mask for a scope, and
// a file's permission bits (Linux suites only).
#pragma once

#include <sys/stat.h>

#include <string>

namespace tw::testing {

// The process's file-creation mask for the life of a test (the modes new
// files get are the requested ones less this mask).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of path (0 when it cannot be read).
inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tw::testing
