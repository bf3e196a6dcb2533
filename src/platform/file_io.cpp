// Joining and splitting paths by the system's rules (platform/path_rules.h).
#include <string>

#include "platform/file_io.h"
#include "platform/path_rules.h"

namespace tw {

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return platform::CleanPath(name);
  if (name.empty()) return platform::CleanPath(dir);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return platform::CleanPath(joined);
}

std::string DirName(std::string_view path) {
  // For "a/b/c" slash stops at 4, just past the last separator, so CleanPath gets "a/b/" and
  // strips its end. For "c" it runs down to 0, which means no folder part.
  size_t slash = path.size();
  while (slash > 0 && !platform::IsPathSeparator(path[slash - 1])) --slash;
  if (slash == 0) return ".";
  return platform::CleanPath(path.substr(0, slash));
}

}  // namespace tw
