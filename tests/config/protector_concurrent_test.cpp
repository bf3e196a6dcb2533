// One protector shared by calls on several threads, as the backend's
// method calls share the process's protector.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "config/secret_protector.h"
#include "test_util.h"

namespace tw::config {
namespace {

TEST(ProtectorConcurrency, SharedProtectorFetchesOneKeyAndServesAllThreads) {
  tw::testing::ScratchDir tmp;
  AesGcmProtector p(std::make_unique<FileKeySource>(tmp / "key"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string plain = "secret-" + std::to_string(t) + "-" + std::to_string(i);
        auto sealed = p.Protect(plain);
        if (!sealed) {
          ++failures;
          continue;
        }
        auto back = p.Unprotect(*sealed);
        if (!back || *back != plain) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every thread used the one key that is on disk.
  AesGcmProtector other(std::make_unique<FileKeySource>(tmp / "key"));
  EXPECT_EQ(*other.Unprotect(*p.Protect("x")), "x");
}

}  // namespace
}  // namespace tw::config
