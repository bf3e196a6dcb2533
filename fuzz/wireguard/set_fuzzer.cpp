// Any text as the body of a set operation, then a get.
#include <string>

#include "null_devices.h"

using namespace tw::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dev = Device::Create(std::make_shared<fuzzing::NullTun>(), std::make_unique<fuzzing::NullBind>(),
                            std::make_shared<Logger>(LogLevel::Silent, ""));
  (void)dev->IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string get = dev->IpcGet();
  (void)get;
  dev->Close();
  return 0;
}
