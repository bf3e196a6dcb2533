// Manager operations from several threads at once, as the window shell's
// call threads make them: writers of the recorded paths beside readers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth/cert_status.h"
#include "auth/manager.h"
#include "../common/scratch_dir.h"

namespace tw::auth {
namespace {

TEST(ManagerConcurrency, KeyGenerationSavesAndQueriesOverlap) {
  tw::testing::ScratchDir tmp;
  Manager m;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string dir = tmp / ("d" + std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        if (!m.GenerateDeviceKey(dir, "user@example.dk")) ++failures;
        if (m.SaveCert(dir, "not a certificate")) ++failures;
        if (m.LoadCert(dir)) ++failures;
        if (m.KeyPath().empty() || m.CertPath().empty()) ++failures;
        CertStatus s = GetCertStatus(m, dir);
        if (!s.Enrolled || s.DaysRemaining != 0) ++failures;
        DeviceInfo d = GetDeviceInfo(m, dir, "u", "s");
        if (!d.Enrolled) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m.KeyPath().substr(0, tmp.path().size()), tmp.path());
}

}  // namespace
}  // namespace tw::auth
