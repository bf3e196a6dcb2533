#include "shell/runtime_version.h"

#include <string>

#include "common/quote.h"

namespace tw::shell {

Result<RuntimeVersion> ParseRuntimeVersion(std::string_view text) {
  std::string_view numbers = text.substr(0, text.find(' '));
  auto bad = [&] { return Fail("not a runtime version: " + Quote(text.substr(0, 64))); };
  RuntimeVersion v{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    if (part == v.size() || i >= numbers.size()) return bad();
    std::uint64_t n = 0;
    const std::size_t start = i;
    while (i < numbers.size() && numbers[i] >= '0' && numbers[i] <= '9') {
      n = n * 10 + static_cast<std::uint64_t>(numbers[i] - '0');
      if (n > 0xFFFFFFFFu) return bad();
      ++i;
    }
    if (i == start) return bad();
    v[part++] = static_cast<std::uint32_t>(n);
    if (i == numbers.size()) return v;
    if (numbers[i] != '.') return bad();
    ++i;
  }
}

bool RuntimeAtLeast(std::string_view installed, std::string_view minimum) {
  auto have = ParseRuntimeVersion(installed);
  auto want = ParseRuntimeVersion(minimum);
  return have && want && *have >= *want;
}

}  // namespace tw::shell
