// The engine's logger: marked, prefixed, time-stamped lines.
#include <cstdio>
#include <ctime>

#include "common/diag.h"
#include "platform/local_time.h"
#include "wireguard/device.h"

namespace tw::wg {

Logger::Logger(LogLevel level, std::string prefix)
    : Logger(level, std::move(prefix), [](std::string_view line) {
        line.remove_suffix(1);  // the writer ends the line itself
        OutputLine(line);
      }) {}

Logger::Logger(LogLevel level, std::string prefix, Sink sink)
    : level_(level), prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::Write(const char* marker, const char* fmt, va_list ap) {
  char msg[1024];
  int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
  if (n < 0) return;
  std::time_t t = std::time(nullptr);
  // If the local time is unavailable, the zeroed tm prints as 1900/01/00 00:00:00.
  const std::tm tm = platform::LocalTime(t).value_or(std::tm{});
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(prefix_.size() + 40 + static_cast<size_t>(n));
  line += marker;
  line += prefix_;
  line += stamp;
  // vsnprintf returns the full length even when it cuts: for 3000 characters, n is 3000 but msg
  // holds 1023.
  line.append(msg, std::min<size_t>(static_cast<size_t>(n), sizeof msg - 1));
  line += '\n';
  // The mutex is not recursive, so a sink must not log through this same logger.
  std::lock_guard lock(mu_);
  sink_(line);
}

void Logger::Errorf(const char* fmt, ...) {
  if (level_ == LogLevel::Silent) return;
  va_list ap;
  va_start(ap, fmt);
  Write("ERROR: ", fmt, ap);
  va_end(ap);
}

void Logger::Verbosef(const char* fmt, ...) {
  if (level_ != LogLevel::Verbose) return;
  va_list ap;
  va_start(ap, fmt);
  Write("DEBUG: ", fmt, ap);
  va_end(ap);
}

}  // namespace tw::wg
