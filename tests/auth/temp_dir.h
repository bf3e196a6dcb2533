// The auth tests' file helpers: a scratch folder, whole-file reads and
// writes, and (POSIX only) the creation mask and a file's mode.
#pragma once

#include <string>

#include "../common/scratch_dir.h"

namespace tw::auth::testing {

// A fresh folder under the system's temporary folder, removed with
// everything in it at the end.
using TempDir = tw::testing::ScratchDir;

// Reading and writing a whole file: the shared test helpers.
inline std::string ReadFileText(const std::string& path) { return tw::testing::ReadText(path); }
inline void WriteFileText(const std::string& path, const std::string& data) { tw::testing::WriteText(path, data); }

}  // namespace tw::auth::testing
