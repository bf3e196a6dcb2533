// Feeds arbitrary bytes to the JSON reader in both modes. A parsed value
// must write out and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto mode : {tw::json::ParseMode::kWhole, tw::json::ParseMode::kFirstValue}) {
    auto v = tw::json::Parse(in, mode);
    if (!v) continue;
    const std::string compact = tw::json::Write(*v);
    auto back = tw::json::Parse(compact);
    if (!back || tw::json::Write(*back) != compact) std::abort();
    auto indented = tw::json::Parse(tw::json::WriteIndented(*v));
    if (!indented || tw::json::Write(*indented) != compact) std::abort();
    tw::json::Value copy = *v;
    if (tw::json::Write(copy) != compact) std::abort();
  }
  return 0;
}
