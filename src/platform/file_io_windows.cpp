// Files on Windows, through the wide-character API (paths are UTF-8 in the
// program). Permission bits grant nothing here: a mode without the owner's
// write bit only makes a new file read-only, and an existing read-only file
// is not written.
#include <windows.h>
// windows.h names the system's ReplaceFileW "ReplaceFile"; ours is meant.
#undef ReplaceFile

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/file_io.h"
#include "platform/path_rules.h"
#include "platform/windows_error.h"

namespace tw {

namespace {

using platform::Widen;

// Closes a file handle at the end of a scope.
class Handle {
 public:
  // Takes ownership of h; INVALID_HANDLE_VALUE stands for holding nothing, so a failed CreateFileW
  // result can be passed in directly.
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Closes the handle held so far, then empties o so that only one object closes the new one.
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = o.h_;
      o.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  ~Handle() { Close(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Safe to repeat: the handle is forgotten even when closing fails, so the destructor never
  // closes it twice. Callers that must report a failed close call this themselves, since the
  // destructor drops the result.
  bool Close() {
    if (h_ == INVALID_HANDLE_VALUE) return true;
    const bool ok = CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

Error WinError(std::string_view op, const std::string& path, DWORD code) {
  return Error::New(std::string(op) + " " + path + ": " + platform::WindowsErrorText(code));
}

DWORD Attributes(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()); }

// INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so it must be ruled out
// first or a missing path would pass as a directory.
bool IsDir(DWORD attrs) { return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY); }

Error WriteAll(HANDLE h, std::string_view data, std::string_view op, const std::string& path) {
  std::size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 GiB: 2.5 GiB takes
    // writes of 1, 1 and 0.5 GiB. Advancing by n rather than chunk also covers a short write.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) return WinError(op, path, GetLastError());
    off += n;
  }
  return {};
}

}  // namespace

// err is an errno value, not a GetLastError code; those go through WinError. The first letter is
// lowered to read on after the path: "No such file" becomes "no such file".
Error SysError(std::string_view op, const std::string& path, int err) {
  char buf[256] = {};
  strerror_s(buf, sizeof buf, err);
  std::string reason = buf;
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::New(std::string(op) + " " + path + ": " + reason);
}

bool PathExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes) {
  // CreateFileW would refuse a directory with a mere access error, so it is named here first.
  if (IsDir(Attributes(path))) return Fail("read " + path + ": is a directory");
  // Sharing read, write and delete lets others write, rename or remove the file while it is being
  // read.
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(WinError("open", path, GetLastError()));
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return Fail(WinError("read", path, GetLastError()));
    if (n == 0) break;
    // Checked before appending, so data never exceeds max_bytes, and a file of exactly that size
    // passes. With a limit of 100000, a first read of 65536 leaves room for 34464 more.
    if (data.size() + n > max_bytes) {
      return Fail("read " + path + ": file too large (more than " + std::to_string(max_bytes) + " bytes)");
    }
    data.append(buf, n);
  }
  return data;
}

Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  const DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // OPEN_ALWAYS applies attrs only when it creates the file, and leaves an existing file's content
  // in place. A new read-only file can still be written through this handle.
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, attrs, nullptr));
  if (!h.valid()) return WinError("open", path, GetLastError());
  // The new handle stands at offset 0, so this empties the file. Without it, 3 bytes written over
  // 10 would leave the last 7 old ones.
  if (!SetEndOfFile(h.get())) return WinError("open", path, GetLastError());
  if (Error err = WriteAll(h.get(), data, "write", path)) return err;
  if (!h.Close()) return WinError("close", path, GetLastError());
  return {};
}

Error MakeDirs(const std::string& dir, mode_t) {
  const DWORD attrs = Attributes(dir);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    return IsDir(attrs) ? Error() : WinError("mkdir", dir, ERROR_DIRECTORY);
  }
  // Create each missing level, outermost first.
  std::vector<std::string> levels;
  std::string cur = dir;
  // Climbs until a level exists. If only a exists of a\b\c, levels holds a\b\c then a\b, and the
  // reverse loop below creates a\b first. A parent equal to its child means the top is reached.
  while (!cur.empty() && Attributes(cur) == INVALID_FILE_ATTRIBUTES) {
    levels.push_back(cur);
    std::string parent = DirName(cur);
    if (parent == cur || parent == ".") break;
    cur = std::move(parent);
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    // Another process may create the level in between, which is fine; the check after the loop
    // catches a name taken by something other than a directory.
    if (!CreateDirectoryW(Widen(*it).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return WinError("mkdir", *it, GetLastError());
    }
  }
  if (!IsDir(Attributes(dir))) return WinError("mkdir", dir, ERROR_DIRECTORY);
  return {};
}

namespace {

// The temporary file beside path, then one replacing move. A read-only
// file at path is refused when refuse_read_only, else replaced; new_attrs
// are the replacement's attributes.
Error Replace(const std::string& path, std::string_view data, DWORD new_attrs, bool keep_attrs,
              bool refuse_read_only) {
  const DWORD attrs = Attributes(path);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return WinError("open", path, ERROR_ACCESS_DENIED);
    // A read-only file stays as it is, unwritten.
    if ((attrs & FILE_ATTRIBUTE_READONLY) && refuse_read_only) {
      return Error::New("open " + path + ": permission denied");
    }
    // Only the hidden and archive bits carry over: hidden, system and archive (0x26) become 0x22.
    // With none left, FILE_ATTRIBUTE_NORMAL stands for no attributes.
    if (keep_attrs) {
      new_attrs = attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
      if (new_attrs == 0) new_attrs = FILE_ATTRIBUTE_NORMAL;
    }
    // MoveFileExW cannot replace a read-only file, so the attribute has to go before the move.
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(Widen(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) {
    return WinError("open", path, GetLastError());
  }
  const std::string dir = DirName(path);
  std::string tmp;
  Handle h(INVALID_HANDLE_VALUE);
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    // The attempt number changes the name even when the tick count has not moved on between two
    // tries.
    tmp = JoinPath(dir, ".tw-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()) +
                            "-" + std::to_string(attempt) + ".tmp");
    h = Handle(CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    // CREATE_NEW fails if the name is taken; only that is worth another name, any other error ends
    // the attempt.
    if (!h.valid() && GetLastError() != ERROR_FILE_EXISTS) return WinError("open", path, GetLastError());
  }
  if (!h.valid()) return WinError("open", path, ERROR_FILE_EXISTS);
  // Callers build err before this runs, so closing and deleting cannot overwrite the last error it
  // reports. The handle shares nothing, so it must be closed before the delete.
  auto fail = [&](Error err) {
    h.Close();
    DeleteFileW(Widen(tmp).c_str());
    return err;
  };
  if (Error err = WriteAll(h.get(), data, "write", path)) return fail(err);
  // The data must reach the disk before the name switches to it, or a crash could leave path with
  // incomplete content.
  if (!FlushFileBuffers(h.get())) return fail(WinError("sync", path, GetLastError()));
  // The unshared handle would block the move, so it is closed first.
  if (!h.Close()) return fail(WinError("close", path, GetLastError()));
  if (!MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(WinError("rename", path, GetLastError()));
  }
  // Set only after the move, since the temporary file was created with normal attributes.
  if (new_attrs != FILE_ATTRIBUTE_NORMAL) SetFileAttributesW(Widen(path).c_str(), new_attrs);
  return {};
}

// Tests the owner's write bit alone: 0644 gives a normal file, 0444 a read-only one.
DWORD AttributesFor(mode_t mode) { return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY; }

}  // namespace

// new_mode counts only when path does not exist yet; otherwise the old file's attributes decide.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  return Replace(path, data, AttributesFor(new_mode), /*keep_attrs=*/true, /*refuse_read_only=*/true);
}

// Windows has no permission bits to set: the mode decides the read-only
// attribute alone, and the file is replaced whatever it was.
Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  return Replace(path, data, AttributesFor(mode), /*keep_attrs=*/false, /*refuse_read_only=*/false);
}

// Access is limited by the per-user folder the path lies in.
Error MakePrivateDir(const std::string& dir) { return MakeDirs(dir, 0700); }

}  // namespace tw
