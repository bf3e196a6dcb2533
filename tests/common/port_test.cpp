#include "common/port.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

TEST(Port, TheWholeTextAsADecimalNumberUpTo65535) {
  struct Case {
    std::string in;
    std::optional<uint16_t> want;
  } cases[] = {
      {"0", 0},         {"51820", 51820}, {"65535", 65535}, {"00443", 443}, {"65536", std::nullopt},
      {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePort(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tw
