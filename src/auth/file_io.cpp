/*
 * Wraps POSIX file calls so that failures to read, write or make directories come back as errors
 * naming the operation, the path and the cause. JoinPath, DirName and MakeDirAll share CleanPath,
 * which works on the text alone. It never asks the file system, so a symbolic link ahead of ".."
 * is not followed.
 */
#include "auth/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tw::auth {

namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter because the text follows a colon; a second capital marks an
  // abbreviation such as RPC, which stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = char(s[0] - 'A' + 'a');
  }
  return s;
}

Error OsError(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

// Lexical clean: collapses "//", removes "." and resolves ".." where it can.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // With no part left to remove, ".." is kept in a relative path and dropped at the root:
    // "a/../../b" gives "../b", while "/../b" gives "/b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Joining an empty dir would turn "c" into the rooted "/c".
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/c" gives "/"; without it the empty text would clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(OsError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return OsError("open", path, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return OsError("write", path, err);
    }
    // write may take fewer bytes than asked, so the next round continues from there.
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return OsError("close", path, errno);
  return Error();
}

Error MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  // Parents come first: "/a/b" recurses into "/a", whose only slash is at 0 and ends the
  // recursion.
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeDirAll(clean.substr(0, slash), mode)) return e;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    int err = errno;
    // Something else may have made the directory since the stat above, which counts as success.
    // The second stat can change errno, so err keeps mkdir's own cause.
    if (err == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return OsError("mkdir", path, err);
  }
  return Error();
}

}  // namespace tw::auth
