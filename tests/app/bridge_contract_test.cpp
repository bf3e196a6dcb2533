// The bridge contract as the backend has it (the method table made from
// App's members, the events, records and failure texts) against its
// print-out in frontend/tests/bridge-contract.json, which the page's tests
// hold bridge.ts and the fake bridges to. Any difference fails; the fresh
// print-out is left in the build folder to look at and, once the page
// agrees, to copy over.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/bridge_contract.h"

namespace tw::app::testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BridgeContract, ThePagesCopyIsTheBackendsContract) {
  const std::string fresh = BridgeContractJson();
  const std::string page = ReadAll(TW_BRIDGE_CONTRACT_FILE);
  const std::string out = std::string(TW_BUILD_DIR) + "/bridge-contract.json";
  std::ofstream(out, std::ios::binary) << fresh;
  EXPECT_EQ(page, fresh) << "the backend's bridge contract differs from " << TW_BRIDGE_CONTRACT_FILE
                         << "; the backend's is in " << out
                         << ": make frontend/src/lib/bridge.ts and the fake bridges agree, then copy it over";
}

TEST(BridgeContract, SeventeenMethodsInOrderAndEveryTypeKnown) {
  const auto& methods = PageMethods();
  EXPECT_EQ(methods.size(), 17u);
  std::set<std::string> known = {"string", "integer", "boolean", "null", "Service[] | null"};
  for (const PageRecord& r : PageRecords()) known.insert(std::string(r.name));
  for (size_t i = 0; i < methods.size(); i++) {
    if (i > 0) {
      EXPECT_LT(methods[i - 1].name, methods[i].name) << "alphabetical order";
    }
    EXPECT_TRUE(known.contains(std::string(methods[i].result))) << methods[i].name << ": " << methods[i].result;
  }
  for (const PageEvent& e : PageEvents()) EXPECT_TRUE(known.contains(std::string(e.arg))) << e.name;
  for (const PageRecord& r : PageRecords()) {
    for (const auto& [key, type] : r.keys) {
      std::string t(type);
      if (t.ends_with(" | null")) t.resize(t.size() - 7);
      if (t.ends_with("[]")) t.resize(t.size() - 2);
      EXPECT_TRUE(known.contains(t)) << r.name << "." << key << ": " << type;
    }
  }
}

}  // namespace
}  // namespace tw::app::testing
