// A sequence of set operations, then a get: the input is split at empty
// lines (which end a set operation) and each part applied in turn, so that
// later sets meet the peers and keys of earlier ones.
#include <string>

#include "null_devices.h"

using namespace tw::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dev = Device::Create(std::make_shared<fuzzing::NullTun>(), std::make_unique<fuzzing::NullBind>(),
                            std::make_shared<Logger>(LogLevel::Silent, ""));
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int sets = 0; !in.empty() && sets < 64; ++sets) {
    size_t end = in.find("\n\n");
    std::string_view body = in.substr(0, end == std::string_view::npos ? in.size() : end + 1);
    (void)dev->IpcSet(body);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 2);
  }
  std::string get = dev->IpcGet();
  (void)get;
  dev->Close();
  return 0;
}
