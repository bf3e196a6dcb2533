/*
 * Keeps a 32-byte random key in a file and creates it on request. Keys reads the file first; only
 * when create is set and stat finds nothing at the path does it write a new key to a temporary
 * file and link that to the final name. When several processes create at once, the first link wins
 * and the others return the winner's key.
 */
#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/file_io.h"
#include "config/secret_protector.h"

namespace tw::config {

namespace {

constexpr std::size_t kKeyBytes = 32;

// The file must hold exactly 32 raw bytes: a key followed by a line feed has 33 and is refused as
// damaged.
Result<KeySet> ReadKey(const std::string& path) {
  auto data = ReadWholeFile(path, 4096);
  if (!data) return Fail(data.error());
  if (data->size() != kKeyBytes) {
    return Fail("secret key file " + path + ": damaged (" + std::to_string(data->size()) + " bytes)");
  }
  return KeySet{{std::move(*data)}};
}

}  // namespace

Result<KeySet> FileKeySource::Keys(bool create) {
  auto existing = ReadKey(path_);
  if (existing || !create) return existing;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) return existing;  // there but unreadable or damaged: never replaced

  if (Error err = MakeDirs(DirName(path_), 0700)) return Fail(err);
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return Fail(std::string("secret: no random bytes"));
  }
  // In the key's own folder, because link(2) cannot cross file systems.
  std::string tmpl = path_ + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return Fail(SysError("open", path_, errno));
  const std::string tmp(name.data());
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  const int write_errno = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(SysError("write", path_, write_errno));
  }
  // link(2) fails when another process installed a key first; then that
  // key is the one.
  const int rc = ::link(tmp.c_str(), path_.c_str());
  // Saved before unlink, which may change errno and so spoil the EEXIST test below.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (link_errno == EEXIST) return ReadKey(path_);
    return Fail(SysError("link", path_, link_errno));
  }
  return KeySet{{std::move(key)}};
}

}  // namespace tw::config
