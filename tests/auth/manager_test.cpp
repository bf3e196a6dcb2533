// The device key, the certification request and the device files.
#include "auth/manager.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>

#include "auth/pem.h"
#include "common/hex.h"
#include "../common/file_modes.h"
#include "../common/scratch_dir.h"
#include "test_ca.h"

namespace tw::auth {
namespace {

using namespace std::chrono_literals;
using testing::CertParams;
using tw::testing::ScratchDir;
using testing::TestCA;

std::string Hex(std::string_view bytes) { return HexEncode(bytes); }

// Every line of a PEM text we write: 64 characters of body at most, single
// line feeds, no headers, nothing after the end line.
void ExpectStrictPem(const std::string& pem, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----\n";
  const std::string end = "-----END " + label + "-----\n";
  ASSERT_EQ(pem.substr(0, begin.size()), begin);
  ASSERT_GE(pem.size(), begin.size() + end.size());
  ASSERT_EQ(pem.substr(pem.size() - end.size()), end);
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    size_t len = nl - pos;
    bool last = nl + 1 == body.size();
    if (!last) {
      EXPECT_EQ(len, 64u);
    }
    EXPECT_GT(len, 0u);
    EXPECT_LE(len, 64u);
    EXPECT_EQ(body.substr(pos, len).find(':'), std::string::npos);
    pos = nl + 1;
  }
}

TEST(GenerateDeviceKey, WritesSec1KeyAndSignedRequestInNewDirectory) {
  tw::testing::ScopedUmask mask(022);
  ScratchDir tmp;
  const std::string dir = tmp / "a/b/connect";
  Manager m;
  auto csr = m.GenerateDeviceKey(dir, "user@example.dk");
  ASSERT_TRUE(csr) << csr.error().Text();

  EXPECT_EQ(tw::testing::ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(tw::testing::ModeOf(dir), 0700u);
  EXPECT_EQ(tw::testing::ModeOf(dir + "/device.key"), 0600u);
  EXPECT_EQ(m.KeyPath(), dir + "/device.key");
  EXPECT_EQ(m.CertPath(), "");
  EXPECT_FALSE(m.IsEnrolled(dir));

  // The key file: SEC 1 ECPrivateKey, version 1, 32-byte scalar, the named
  // curve prime256v1, the uncompressed public point.
  const std::string keyPem = tw::testing::ReadText(dir + "/device.key");
  ExpectStrictPem(keyPem, "EC PRIVATE KEY");
  auto block = FirstPemBlock(keyPem);
  ASSERT_TRUE(block);
  EXPECT_FALSE(block->hasHeaders);
  const std::string der = Hex(block->bytes);
  ASSERT_EQ(der.size(), 121u * 2);
  EXPECT_EQ(der.substr(0, 14), "30770201010420");
  EXPECT_EQ(der.substr(14 + 64, 24), "a00a06082a8648ce3d030107");
  EXPECT_EQ(der.substr(14 + 64 + 24, 12), "a14403420004");

  // The request, checked by OpenSSL itself.
  ExpectStrictPem(*csr, "CERTIFICATE REQUEST");
  X509ReqPtr req = testing::ParseRequestPem(*csr);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  char group[64] = {0};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  // The request's key is the stored key.
  BioPtr kbio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  EvpPkeyPtr stored(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(stored);
  EXPECT_EQ(EVP_PKEY_eq(stored.get(), pub), 1);
}

TEST(GenerateDeviceKey, CommonNameStringType) {
  struct Case {
    std::string cn;
    int type;
  } cases[] = {
      {"device-01", V_ASN1_PRINTABLESTRING},
      {"O'Brien (x)+,-./:=? 09AZaz", V_ASN1_PRINTABLESTRING},
      {"user@example.dk", V_ASN1_UTF8STRING},
      {"Søren Ærø", V_ASN1_UTF8STRING},
      {"a*b", V_ASN1_UTF8STRING},
      {"a&b", V_ASN1_UTF8STRING},
      {"a_b", V_ASN1_UTF8STRING},
  };
  ScratchDir tmp;
  Manager m;
  for (const auto& c : cases) {
    auto csr = m.GenerateDeviceKey(tmp.path(), c.cn);
    ASSERT_TRUE(csr) << c.cn;
    X509ReqPtr req = testing::ParseRequestPem(*csr);
    ASSERT_TRUE(req);
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    ASSERT_EQ(X509_NAME_entry_count(name), 1) << c.cn;
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_commonName);
    ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(ASN1_STRING_type(v), c.type) << c.cn;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                          static_cast<size_t>(ASN1_STRING_length(v))),
              c.cn);
  }
}

// Each of the three files is replaced whole (a hard link to the old file
// keeps the old bytes, so nothing is written in place), never through a
// symbolic link (what one points at stays untouched, a dangling one makes
// nothing outside the folder), and gets its own mode whatever was there.
TEST(DeviceFiles, ReplacedWholeNeverThroughALinkWithTheirOwnMode) {
  tw::testing::ScopedUmask mask(022);
  ScratchDir tmp;
  const std::string dir = tmp / "connect";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  Manager m;
  struct File {
    const char* name;
    std::function<Error()> write;
    mode_t mode;
  } files[] = {
      {"device.key", [&] { auto r = m.GenerateDeviceKey(dir, "a"); return r ? Error() : r.error(); }, 0600},
      {"device.crt", [&] { return m.SaveCert(dir, "new cert"); }, 0600},
      {"ca.crt", [&] { return m.SaveCACert(dir, "new ca"); }, 0644},
  };
  const std::string outside = tmp / "outside";
  const std::string dangling = tmp / "dangling";
  struct Before {
    const char* name;
    std::function<void(const std::string& path)> make;
  } befores[] = {
      {"no file", [](const std::string&) {}},
      {"a file with other bits and a second link",
       [&](const std::string& path) {
         tw::testing::WriteText(path, "old");
         ASSERT_EQ(::chmod(path.c_str(), 0646), 0);
         ASSERT_EQ(::link(path.c_str(), (tmp / "second").c_str()), 0);
       }},
      {"a link to a file outside",
       [&](const std::string& path) {
         tw::testing::WriteText(outside, "old");
         ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
         ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
       }},
      {"a dangling link", [&](const std::string& path) { ASSERT_EQ(::symlink(dangling.c_str(), path.c_str()), 0); }},
  };
  for (const auto& f : files) {
    for (const auto& b : befores) {
      SCOPED_TRACE(std::string(f.name) + ", " + b.name);
      const std::string path = dir + "/" + f.name;
      for (const std::string& p : {path, outside, tmp / "second"}) ::unlink(p.c_str());
      b.make(path);
      ASSERT_FALSE(f.write());
      struct stat st;
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, f.mode);
      EXPECT_NE(tw::testing::ReadText(path), "old");
      if (::access(outside.c_str(), F_OK) == 0) {
        EXPECT_EQ(tw::testing::ReadText(outside), "old");
        EXPECT_EQ(tw::testing::ModeOf(outside), 0644u);
      }
      if (::access((tmp / "second").c_str(), F_OK) == 0) {
        EXPECT_EQ(tw::testing::ReadText(tmp / "second"), "old");
      }
      EXPECT_NE(::access(dangling.c_str(), F_OK), 0);
    }
  }
  // The folder, 0755 before, is the user's alone now; no temporary file is
  // left in it.
  EXPECT_EQ(tw::testing::ModeOf(dir), 0700u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ca.crt", "device.crt", "device.key"}));
}

TEST(GenerateDeviceKey, UnwritableDirectoryFailsWithoutRecordingKeyPath) {
  ScratchDir tmp;
  tw::testing::WriteText(tmp / "file", "x");
  Manager m;
  auto csr = m.GenerateDeviceKey(tmp / "file/sub", "a");
  ASSERT_FALSE(csr);
  EXPECT_NE(csr.error().Text().find(tmp / "file"), std::string::npos);
  EXPECT_EQ(m.KeyPath(), "");
}

TEST(DeviceFiles, EnrolledAndPinnedFollowFileExistence) {
  tw::testing::ScopedUmask mask(022);
  ScratchDir tmp;
  const std::string dir = tmp.path();
  Manager m = NewManager();
  EXPECT_EQ(m.Options().enrollTimeout, 30s);
  EXPECT_EQ(m.Options().servicesTimeout, 15s);

  EXPECT_FALSE(m.IsEnrolled(dir));
  EXPECT_FALSE(m.HasCACert(dir));
  EXPECT_FALSE(m.CertExpired(dir));
  EXPECT_EQ(m.DaysUntilExpiry(dir), 0);
  Error e = m.LoadCert(dir);
  EXPECT_TRUE(Is(e, ErrNotEnrolled));
  EXPECT_EQ(e.Text(), "device not enrolled — run enrollment first");
  EXPECT_EQ(m.CertPath(), "");
  EXPECT_EQ(m.KeyPath(), "");

  // ca.crt alone: pinned but not enrolled.
  ASSERT_FALSE(m.SaveCACert(dir, "ca bytes\r\n"));
  EXPECT_TRUE(m.HasCACert(dir));
  EXPECT_FALSE(m.IsEnrolled(dir));
  EXPECT_EQ(tw::testing::ReadText(dir + "/ca.crt"), "ca bytes\r\n");
  EXPECT_EQ(tw::testing::ModeOf(dir + "/ca.crt"), 0644u);
  EXPECT_EQ(m.CACertPath(dir + "/"), dir + "/ca.crt");

  // device.crt is stored byte for byte, unvalidated.
  ASSERT_FALSE(m.SaveCert(dir, std::string("not a cert\0x", 12)));
  EXPECT_EQ(tw::testing::ReadText(dir + "/device.crt"), std::string("not a cert\0x", 12));
  EXPECT_EQ(tw::testing::ModeOf(dir + "/device.crt"), 0600u);
  EXPECT_EQ(m.CertPath(), dir + "/device.crt");
  EXPECT_TRUE(m.IsEnrolled(dir));

  Manager fresh;
  EXPECT_FALSE(fresh.LoadCert(dir));
  EXPECT_EQ(fresh.CertPath(), dir + "/device.crt");
  EXPECT_EQ(fresh.KeyPath(), dir + "/device.key");  // recorded though absent

  // A failed write leaves the recorded path alone.
  EXPECT_TRUE(m.SaveCert(tmp / "missing/dir", "x"));
  EXPECT_EQ(m.CertPath(), dir + "/device.crt");
}

TEST(DeviceFiles, UnreadableCertificateIsNotExpiredWithZeroDays) {
  ScratchDir tmp;
  TestCA ca;
  Manager m;
  const std::string cases[] = {
      "",
      "no pem here",
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",  // not DER
  };
  for (const auto& text : cases) {
    tw::testing::WriteText(tmp / "device.crt", text);
    EXPECT_TRUE(m.IsEnrolled(tmp.path()));
    EXPECT_FALSE(m.CertExpired(tmp.path()));
    EXPECT_EQ(m.DaysUntilExpiry(tmp.path()), 0);
  }
}

TEST(DeviceFiles, FirstPemBlockIsReadWhateverItsLabel) {
  ScratchDir tmp;
  TestCA ca;
  auto key = testing::NewEcKey();
  CertParams params;
  params.commonName = "dev";
  const int64_t now = std::time(nullptr);
  params.notAfter = now + 10 * 86400 + 3600;
  X509Ptr cert = ca.Issue(key.get(), params);
  std::string pem = testing::CertPem(cert.get());
  std::string relabelled = "leading text\n" + pem;
  relabelled.replace(relabelled.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 THING");
  relabelled.replace(relabelled.find("END CERTIFICATE"), 15, "END X509 THING");
  // A later block with a shorter lifetime is not looked at.
  params.notAfter = now + 86400;
  relabelled += testing::CertPem(ca.Issue(key.get(), params).get());
  tw::testing::WriteText(tmp / "device.crt", relabelled);
  Manager m;
  EXPECT_EQ(m.DaysUntilExpiry(tmp.path()), 10);
  EXPECT_FALSE(m.CertExpired(tmp.path()));
}

TEST(DeviceFiles, ExpiryArithmeticAtItsBoundaries) {
  ScratchDir tmp;
  TestCA ca;
  auto key = testing::NewEcKey();
  CertParams params;
  params.commonName = "dev";
  const int64_t notAfter = 1'900'000'000;  // 2030-03-17 17:46:40 UTC
  params.notBefore = notAfter - 400 * 86400;
  params.notAfter = notAfter;
  tw::testing::WriteText(tmp / "device.crt", testing::CertPem(ca.Issue(key.get(), params).get()));

  using std::chrono::system_clock;
  const system_clock::time_point end{std::chrono::seconds(notAfter)};
  struct Case {
    const char* name;
    system_clock::duration left;  // notAfter - now
    bool expired;
    int64_t days;
  } cases[] = {
      {"exactly notAfter", 0ns, false, 0},
      {"one nanosecond later", -1ns, true, 0},
      {"a year later", -365 * 24h, true, 0},
      {"one nanosecond before", 1ns, false, 0},
      {"23 h 59 min", 23h + 59min, false, 0},
      {"24 h less 1 ns", 24h - 1ns, false, 0},
      {"exactly 24 h", 24h, false, 1},
      {"47 h 59 min", 47h + 59min, false, 1},
      {"30 d 1 h", 30 * 24h + 1h, false, 30},
      {"30 d 23 h", 30 * 24h + 23h, false, 30},
      {"31 d", 31 * 24h, false, 31},
  };
  for (const auto& c : cases) {
    ManagerOptions opts;
    opts.now = [&] { return end - c.left; };
    Manager m(opts);
    EXPECT_EQ(m.CertExpired(tmp.path()), c.expired) << c.name;
    EXPECT_EQ(m.DaysUntilExpiry(tmp.path()), c.days) << c.name;
  }
}

TEST(DeviceFiles, FarFutureExpiryDoesNotOverflow) {
  ScratchDir tmp;
  TestCA ca;
  auto key = testing::NewEcKey();
  CertParams params;
  params.commonName = "dev";
  params.notAfter = 253402300799;  // 9999-12-31 23:59:59 UTC
  tw::testing::WriteText(tmp / "device.crt", testing::CertPem(ca.Issue(key.get(), params).get()));
  ManagerOptions opts;
  opts.now = [] { return std::chrono::system_clock::time_point{std::chrono::seconds(1'900'000'000)}; };
  Manager m(opts);
  EXPECT_EQ(m.DaysUntilExpiry(tmp.path()), 2910906);
  EXPECT_FALSE(m.CertExpired(tmp.path()));
}

class ClientCertTest : public ::testing::Test {
 protected:
  void WriteIdentity(const std::string& certText, const std::string& keyText) {
    tw::testing::WriteText(tmp_ / "device.crt", certText);
    tw::testing::WriteText(tmp_ / "device.key", keyText);
  }
  std::string LoadError() {
    auto id = m_.LoadClientCert(tmp_.path());
    return id ? std::string() : id.error().Text();
  }
  ScratchDir tmp_;
  TestCA ca_;
  Manager m_;
};

TEST_F(ClientCertTest, ChainInFileOrderAndEveryKeyEncoding) {
  auto inter = ca_.NewIntermediate("Intermediate");
  struct Case {
    const char* name;
    EvpPkeyPtr key;
    testing::KeyForm form;
    std::string relabel;  // replaces the key's PEM label when set
  };
  std::vector<Case> cases;
  cases.push_back({"SEC 1", testing::NewEcKey(), testing::KeyForm::kSec1, ""});
  cases.push_back({"PKCS#8", testing::NewEcKey(), testing::KeyForm::kPkcs8, ""});
  cases.push_back({"PKCS#1", testing::NewRsaKey(), testing::KeyForm::kPkcs1, ""});
  cases.push_back({"PKCS#8 under another label", testing::NewEcKey(), testing::KeyForm::kPkcs8,
                   "ENCRYPTED PRIVATE KEY"});
  for (auto& c : cases) {
    CertParams params;
    params.commonName = "leaf";
    X509Ptr leaf = inter->Issue(c.key.get(), params);
    std::string keyPem = testing::PrivateKeyPem(c.key.get(), c.form);
    if (!c.relabel.empty()) {
      keyPem.replace(keyPem.find("PRIVATE KEY"), 11, c.relabel);
      keyPem.replace(keyPem.rfind("PRIVATE KEY"), 11, c.relabel);
    }
    // Blocks with other labels are skipped in both files.
    WriteIdentity("-----BEGIN NOTE-----\nAAAA\n-----END NOTE-----\n" +
                      testing::CertPem(leaf.get()) + inter->CertPem(),
                  "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" +
                      keyPem);
    auto id = m_.LoadClientCert(tmp_.path());
    ASSERT_TRUE(id) << c.name << ": " << id.error().Text();
    ASSERT_EQ(id->chain.size(), 2u) << c.name;
    EXPECT_EQ(X509_cmp(id->chain[0].get(), leaf.get()), 0) << c.name;
    EXPECT_EQ(X509_cmp(id->chain[1].get(), inter->cert()), 0) << c.name;
    EXPECT_EQ(EVP_PKEY_eq(id->key.get(), c.key.get()), 1) << c.name;
  }
}

TEST_F(ClientCertTest, FailuresCarryThePrefixAndTheCause) {
  auto key = testing::NewEcKey();
  auto other = testing::NewEcKey();
  CertParams params;
  params.commonName = "leaf";
  const std::string certPem = testing::CertPem(ca_.Issue(key.get(), params).get());
  const std::string keyPem = testing::PrivateKeyPem(key.get(), testing::KeyForm::kSec1);
  const std::string otherPem = testing::PrivateKeyPem(other.get(), testing::KeyForm::kSec1);

  EXPECT_EQ(LoadError(), "load device cert/key: open " + tmp_ / "device.crt" +
                             ": no such file or directory");
  WriteIdentity("", keyPem);
  EXPECT_EQ(LoadError(), "load device cert/key: no CERTIFICATE block in " + tmp_ / "device.crt");
  WriteIdentity(certPem, otherPem);
  EXPECT_EQ(LoadError(), "load device cert/key: private key does not match public key");
  WriteIdentity(certPem, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  EXPECT_EQ(LoadError(), "load device cert/key: failed to parse private key in " + tmp_ / "device.key");
  WriteIdentity(certPem, certPem);
  EXPECT_EQ(LoadError(), "load device cert/key: no PRIVATE KEY block in " + tmp_ / "device.key");
  WriteIdentity(certPem, keyPem);
  EXPECT_EQ(LoadError(), "");
}

TEST_F(ClientCertTest, NewKeyAfterEnrollmentNoLongerMatchesCertificate) {
  auto csr = m_.GenerateDeviceKey(tmp_.path(), "user@example.dk");
  ASSERT_TRUE(csr);
  ASSERT_FALSE(m_.SaveCert(tmp_.path(), ca_.SignRequest(*csr)));
  EXPECT_EQ(LoadError(), "");
  // A later enrollment that fails after writing its key.
  ASSERT_TRUE(m_.GenerateDeviceKey(tmp_.path(), "user@example.dk"));
  EXPECT_TRUE(m_.IsEnrolled(tmp_.path()));
  EXPECT_EQ(LoadError(), "load device cert/key: private key does not match public key");
}

}  // namespace
}  // namespace tw::auth
