/*
 * Reads, writes and replaces files and creates folders through POSIX calls, turning errno values
 * into Error texts with SysError. Reads and writes loop over partial transfers and restart after
 * EINTR. Both replacing functions first settle the target and the mode, then hand over to
 * WriteViaTemp, whose order is write, fsync, close, rename, so the old content keeps its name
 * until the new is complete. MakePrivateDir builds on MakeDirs, which climbs with DirName to an
 * existing parent.
 */
#include "platform/fd.h"
#include "platform/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

namespace tw {

using platform::Fd;


Error SysError(std::string_view op, const std::string& path, int err) {
  char buf[256];
  std::string reason = strerror_r(err, buf, sizeof buf);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Error::New(std::move(text));
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  // Opening a folder read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    // Checked before appending, so data stays within the limit: with max_bytes 10 and 8 bytes
    // held, a read of 2 passes and one of 3 fails.
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Fail("read " + path + ": file too large (more than " + std::to_string(max_bytes) + " bytes)");
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return SysError("write", path, err);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return SysError("close", path, errno);
  return Error();
}

Error MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, ENOTDIR);
  }
  // Create each missing level, outermost first.
  std::vector<std::string> levels;
  std::string cur = dir;
  // With only "a" present, "a/b/c" collects "a/b/c" and then "a/b"; the loop below walks the list
  // backwards, so each parent exists before its child.
  while (!cur.empty() && cur != "/" && cur != "." && ::stat(cur.c_str(), &st) != 0) {
    levels.push_back(cur);
    std::string parent = DirName(cur);
    if (parent == cur) break;
    cur = std::move(parent);
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    // EEXIST is accepted since another process may create the level meanwhile; the final stat
    // decides whether dir really is a folder.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", *it, errno);
  }
  if (::stat(dir.c_str(), &st) != 0) return SysError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
  return {};
}

namespace {

// Writes data to a temporary file beside target with mode, then renames
// it over target; errors name path.
Error WriteViaTemp(const std::string& path, const std::string& target, std::string_view data, mode_t mode) {
  const std::string dir = DirName(target);
  std::string base = target.substr(target.find_last_of('/') == std::string::npos ? 0 : target.find_last_of('/') + 1);
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // "/x/config.json" gives "/x/.config.json.tmp-XXXXXX", and a bare "c" gives ".c.tmp-XXXXXX".
  std::string tmpl = (dir == "." && target.find('/') == std::string::npos ? std::string() : dir + "/") + "." + base +
                     ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return SysError("open", path, errno);
  const std::string tmp(name.data());
  // Callers pass errno by value, so the unlink cannot disturb the reported error.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return SysError(op, path, err);
  };
  // mkostemp creates the file with 0600; fchmod sets exactly mode, which the umask does not
  // reduce.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // Data must reach the disk before the rename, or a crash could leave the name on an incomplete
  // file.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // Release gives up ownership, so the Fd destructor does not close the same number again.
  if (::close(fd.Release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  // Make the rename itself durable.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is already in place here, so a failure to open or flush the folder is not
  // reported.
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  std::string target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real != nullptr) {
      target = real;
      ::free(real);
    }
  }
  mode_t mode = new_mode;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return SysError("open", path, EISDIR);
    // A read-only file stays read-only for us too, even where the process
    // could override the permission bits.
    if ((st.st_mode & S_IWUSR) == 0 || ::access(target.c_str(), W_OK) != 0) {
      return SysError("open", path, EACCES);
    }
    // Drops the file type bits: 0100640 becomes 0640.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return SysError("open", path, errno);
  }
  return WriteViaTemp(path, target, data, mode);
}

Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  struct stat lst;
  // lstat looks at the link itself, so even a link to a folder passes and is replaced by the
  // rename.
  if (::lstat(path.c_str(), &lst) == 0) {
    if (S_ISDIR(lst.st_mode)) return SysError("open", path, EISDIR);
  } else if (errno != ENOENT) {
    return SysError("open", path, errno);
  }
  return WriteViaTemp(path, path, data, mode);
}

Error MakePrivateDir(const std::string& dir) {
  if (Error err = MakeDirs(dir, 0700)) return err;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return SysError("stat", dir, errno);
  // For 0755 the test gives 055, so chmod is called with 0700; a folder already at 0700 is left
  // alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0) {
    return SysError("chmod", dir, errno);
  }
  return {};
}

}  // namespace tw
