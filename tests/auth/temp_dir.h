// A fresh directory under /tmp, removed with everything in it at the end.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../common/scratch_dir.h"

namespace tw::auth::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tw-auth-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reading and writing a whole file: the shared test helpers.
inline std::string ReadFileText(const std::string& path) { return tw::testing::ReadText(path); }
inline void WriteFileText(const std::string& path, const std::string& data) { tw::testing::WriteText(path, data); }

// The process's file-creation mask for the life of a test (the modes the
// device files get are the requested ones less this mask).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tw::auth::testing
