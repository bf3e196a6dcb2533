// KeepDamaged: a configuration file that could not be loaded is moved aside
// before a save replaces it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/diag.h"
#include "platform/file_io.h"
#include "common/quote.h"
#include "config/config.h"

namespace tw::config {

namespace {

// The current UTC time as YYYYMMDDTHHMMSSZ.
std::string UtcStamp() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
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
