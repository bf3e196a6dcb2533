// File system helpers of the configuration store (internal). Error texts
// read "<op> <path>: <reason>", e.g. "open /x/config.json: permission
// denied".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tw::config {

// "<op> <path>: <strerror(err) in lower case>".
Error SysError(std::string_view op, const std::string& path, int err);

// The whole file; larger than max_bytes is an error.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes);

// Creates dir and every missing parent with mode (an existing folder is
// left as it is).
Error MakeDirs(const std::string& dir, mode_t mode);

// The folder part of path ("." when it has none).
std::string DirName(const std::string& path);

// Replaces path with data atomically: writes a temporary file in the same
// folder, flushes it to disk, renames it over path and flushes the folder.
// A new file gets new_mode; an existing one keeps its permission bits. An
// existing file that is not writable (no owner write bit, or no write
// access) makes it fail with "open <path>: permission denied" and nothing
// changes. A symbolic link at path is followed: its target is replaced.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode);

}  // namespace tw::config
