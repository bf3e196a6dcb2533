// KeepDamaged: a configuration file that could not be loaded is moved aside
// before a save replaces it.
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/diag.h"
#include "common/file_io.h"
#include "common/quote.h"
#include "config/config.h"

namespace tw::config {

namespace {

// The current UTC time as YYYYMMDDTHHMMSSZ.
std::string UtcStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return stamp;
}

}  // namespace

Result<std::string> KeepDamaged(const std::string& path, const Error& why) {
  namespace fs = std::filesystem;
  const std::string base = path + ".damaged-" + UtcStamp();
  std::string kept = base;
  // Never over an earlier copy (two in the same second).
  for (int n = 1; PathExists(kept); ++n) {
    if (n > 100) return Fail("keep " + path + ": too many damaged copies named " + base);
    kept = base + "." + std::to_string(n);
  }
  std::error_code ec;
  fs::rename(path, kept, ec);
  if (ec) return Fail(SysError("rename", path, ec.value()));
  // Private: it may hold protected secrets. A symbolic link moved aside is
  // left as it is (its target is not ours to change).
  if (fs::is_regular_file(fs::symlink_status(kept, ec))) {
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) return Fail(SysError("chmod", kept, ec.value()));
  }
  DiagLine("config: " + Quote(path) + " could not be loaded (" + Quote(why.Text()) +
           "); kept as " + Quote(kept) + " before it is replaced");
  return kept;
}

}  // namespace tw::config
