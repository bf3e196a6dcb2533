// File system helpers with errors as values. Error texts read
// "<op> <path>: <reason>", e.g. "open /x/config.json: permission denied".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tw {

// "<op> <path>: <strerror(err) with its first letter in lower case>".
Error SysError(std::string_view op, const std::string& path, int err);

// dir joined with name, cleaned lexically ("a/b/" + "c" gives "a/b/c").
std::string JoinPath(std::string_view dir, std::string_view name);

// The folder part of a path, cleaned ("a/b/c" gives "a/b"; "c" gives ".";
// "/c" gives "/").
std::string DirName(std::string_view path);

// True when the file system reports an entry under path; any failure to
// ask counts as absent.
bool PathExists(const std::string& path);

// The whole content of a file; more than max_bytes is an error.
Result<std::string> ReadWholeFile(const std::string& path,
                                  std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Writes data as the whole file in place: created with mode when missing
// (the mode applies only then), truncated when present.
Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces path with data atomically: writes a temporary file in the same
// folder, flushes it to disk, renames it over path and flushes the folder.
// A new file gets new_mode; an existing one keeps its permission bits. An
// existing file that is not writable (no owner write bit, or no write
// access) makes it fail with "open <path>: permission denied" and nothing
// changes. A symbolic link at path is followed: its target is replaced.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode);

// Replaces the entry at path with a file holding data, atomically as
// WriteFileAtomic does (temporary file in the same folder, flushed, renamed,
// folder flushed), but never through a symbolic link: a link at path is
// itself replaced, and the file gets exactly mode whatever was there.
Error ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// Creates dir and every missing parent with mode, outermost first; an
// existing folder is left as it is.
Error MakeDirs(const std::string& dir, mode_t mode);

// MakeDirs(dir, 0700), and an existing dir that others may use is
// tightened to 0700.
Error MakePrivateDir(const std::string& dir);

}  // namespace tw
