// The few file operations the device files need, with errors as values.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tw::auth {

// dir joined with name, cleaned lexically ("a/b/" + "c" gives "a/b/c").
std::string JoinPath(std::string_view dir, std::string_view name);

// The folder part of a path ("a/b/c" gives "a/b"; "c" gives ".").
std::string DirName(std::string_view path);

// True when the file system reports an entry under path; any failure to
// ask counts as absent.
bool PathExists(const std::string& path);

// The whole content of a file.
Result<std::string> ReadWholeFile(const std::string& path);

// Writes data as the whole file: created with mode when missing (the mode
// applies only then), truncated when present.
Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode);

// Creates the directory and its missing parents with mode; an existing
// directory is left alone.
Error MakeDirAll(const std::string& path, mode_t mode);

}  // namespace tw::auth
