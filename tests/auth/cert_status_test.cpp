// The certificate status and device records the page shows.
#include "auth/cert_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "../common/scoped_env.h"
#include "../common/scratch_dir.h"
#include "test_ca.h"

namespace tw::auth {
namespace {

using namespace std::chrono_literals;
using testing::CertParams;
using tw::testing::ScratchDir;
using testing::TestCA;

// Sets TZ for the scope of a test and restores it afterwards. The Windows C
// runtime reads only "name offset [dst-name]" and applies its own summer
// time rules; a POSIX rule after a comma is left out there (the cases'
// dates fall on the same side of either rule).
class ScopedTZ {
 public:
  explicit ScopedTZ(std::string tz) : env_("TZ", ForThisSystem(std::move(tz))) { ApplyTZ(); }

 private:
  static std::string ForThisSystem(std::string tz) {
#ifdef _WIN32
    tz = tz.substr(0, tz.find(','));
#endif
    return tz;
  }
  static void ApplyTZ() {
#ifdef _WIN32
    _tzset();
#else
    ::tzset();
#endif
  }
  struct Reapply {
    ~Reapply() { ApplyTZ(); }
  };
  Reapply reapply_;  // declared first, so destroyed last: after TZ is restored
  tw::testing::ScopedEnv env_;
};

class CertStatusTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'900'000'000;  // 2030-03-17 17:46:40 UTC

  CertStatusTest() : m_(Options()) {}
  static ManagerOptions Options() {
    ManagerOptions o;
    o.now = [] { return std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}; };
    return o;
  }
  void WriteCert(const CertParams& params) {
    auto key = testing::NewEcKey();
    tw::testing::WriteText(tmp_ / "device.crt", testing::CertPem(ca_.Issue(key.get(), params).get()));
  }
  CertParams Params(int64_t secondsLeft) {
    CertParams s;
    s.commonName = "user@example.dk";
    s.notBefore = kNow - 86400;
    s.notAfter = kNow + secondsLeft;
    return s;
  }

  ScratchDir tmp_;
  TestCA ca_;
  Manager m_;
};

TEST_F(CertStatusTest, FlagsAndDaysFromTheFiles) {
  struct Case {
    const char* name;
    std::optional<int64_t> secondsLeft;  // nullopt: device.crt is empty
    CertStatus want;
  } cases[] = {
      {"expired", -3600, {true, true, false, 0}},
      {"30 d 23 h", 30 * 86400 + 23 * 3600, {true, false, true, 30}},
      {"31 d", 31 * 86400, {true, false, false, 31}},
      {"not a certificate", std::nullopt, {true, false, true, 0}},
  };
  for (const auto& c : cases) {
    if (c.secondsLeft) {
      WriteCert(Params(*c.secondsLeft));
    } else {
      tw::testing::WriteText(tmp_ / "device.crt", "");
    }
    CertStatus s = GetCertStatus(m_, tmp_.path());
    EXPECT_EQ(s.Enrolled, c.want.Enrolled) << c.name;
    EXPECT_EQ(s.Expired, c.want.Expired) << c.name;
    EXPECT_EQ(s.ExpiresSoon, c.want.ExpiresSoon) << c.name;
    EXPECT_EQ(s.DaysRemaining, c.want.DaysRemaining) << c.name;
  }
}

TEST_F(CertStatusTest, NotEnrolledReportsWhatIsThere) {
  tw::testing::WriteText(tmp_ / "ca.crt", ca_.CertPem());
  CertStatus s = GetCertStatus(m_, tmp_.path());
  EXPECT_FALSE(s.Enrolled || s.Expired || s.ExpiresSoon);
  EXPECT_EQ(s.DaysRemaining, 0);
  EXPECT_EQ(CertStatusJson(s),
            R"({"enrolled":false,"expired":false,"expiresSoon":false,"daysRemaining":0})");

  DeviceInfo d = GetDeviceInfo(m_, tmp_.path(), "user@example.dk", "https://vpn.example.dk");
  EXPECT_EQ(DeviceInfoJson(d),
            R"({"enrolled":false,"username":"user@example.dk","serverAddr":"https://vpn.example.dk",)"
            R"("certSubject":"","certSerial":"","certIssuedAt":"","certExpiry":"","caCertPinned":true})");

  tw::testing::WriteText(tmp_ / "device.crt", "garbage");
  d = GetDeviceInfo(m_, tmp_.path(), "", "");
  EXPECT_TRUE(d.Enrolled);
  EXPECT_EQ(d.CertSubject + d.CertSerial + d.CertIssuedAt + d.CertExpiry, "");
}

TEST_F(CertStatusTest, CertificateFieldsSerialAndLocalTimes) {
  ScopedTZ utc("UTC0");
  struct Case {
    const char* name;
    std::optional<std::string> cn;
    std::vector<std::string> extraCNs;
    std::string serialHex;
    std::string wantSubject, wantSerial;
  } cases[] = {
      {"serial 255", "user@example.dk", {}, "FF", "user@example.dk", "FF"},
      {"serial 256", "dev", {}, "0100", "dev", "100"},
      {"serial 0", "dev", {}, "0", "dev", "0"},
      {"long serial", "dev", {}, "0123456789ABCDEF0123456789ABCDEF", "dev",
       "123456789ABCDEF0123456789ABCDEF"},
      {"no common name", std::nullopt, {}, "0A", "", "A"},
      {"several common names", "first", {"second", "last <&>"}, "1", "last <&>", "1"},
  };
  for (const auto& c : cases) {
    CertParams params;
    params.commonName = c.cn;
    params.extraCommonNames = c.extraCNs;
    params.serialHex = c.serialHex;
    params.notBefore = 1'767'225'600 + 9 * 3600 + 5 * 60;  // 2026-01-01 09:05 UTC
    params.notAfter = 1'798'669'800;
    WriteCert(params);
    DeviceInfo d = GetDeviceInfo(m_, tmp_.path(), "u", "s");
    EXPECT_TRUE(d.Enrolled) << c.name;
    EXPECT_EQ(d.CertSubject, c.wantSubject) << c.name;
    EXPECT_EQ(d.CertSerial, c.wantSerial) << c.name;
    EXPECT_EQ(d.CertIssuedAt, "01-01-2026 09:05") << c.name;
  }
  EXPECT_NE(DeviceInfoJson(GetDeviceInfo(m_, tmp_.path(), "", "")).find(
                R"("certSubject":"last \u003c\u0026\u003e")"),
            std::string::npos);
}

TEST_F(CertStatusTest, DatesFollowTheTimeZoneOfEachInstant) {
  CertParams params = Params(0);
  params.notBefore = 1'767'225'600 + 12 * 3600;       // 2026-01-01 12:00 UTC (winter)
  params.notAfter = 1'783'117'800;                    // 2026-07-03 22:30 UTC (summer)
  WriteCert(params);
  struct Case {
    const char* tz;
    const char* issued;
    const char* expiry;
    bool summerTime;  // the zone has summer time
  } cases[] = {
      {"UTC0", "01-01-2026 12:00", "03-07-2026 22:30", false},
      {"EET-2", "01-01-2026 14:00", "04-07-2026 00:30", false},  // two hours east
      {"CET-1CEST,M3.5.0,M10.5.0/3", "01-01-2026 13:00", "04-07-2026 00:30", true},
      {"EST5EDT,M3.2.0,M11.1.0", "01-01-2026 07:00", "03-07-2026 18:30", true},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    // Wine's C runtime takes TZ's offset but not its summer time (Windows'
    // own applies its fixed rules): the fixed zones only.
    if (c.summerTime) continue;
#endif
    ScopedTZ tz(c.tz);
    DeviceInfo d = GetDeviceInfo(m_, tmp_.path(), "", "");
    EXPECT_EQ(d.CertIssuedAt, c.issued) << c.tz;
    EXPECT_EQ(d.CertExpiry, c.expiry) << c.tz;
  }
}

}  // namespace
}  // namespace tw::auth
