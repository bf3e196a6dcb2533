// The signature check that guards running a downloaded installer: it refuses
// what is unsigned, altered, not a program, missing, or signed by another
// signer, and accepts a file Microsoft signed.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "../common/scratch_dir.h"
#include "platform/windows_error.h"
#include "shell/signature_windows.h"

namespace tw::shell {
namespace {

std::filesystem::path ProgramFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}


TEST(VerifySignedBy, RefusesWhatIsNotAnIntactMicrosoftSignedFile) {
  testing::ScratchDir dir;
  const std::filesystem::path root(dir.path());
  const auto signedDll = ProgramFolder() / "WebView2Loader.dll";
  const std::string bytes = testing::ReadText(signedDll.string());
  ASSERT_GT(bytes.size(), 4096u) << "the build copies the signed loader beside the programs";

  // One byte changed in the code: the signature no longer matches.
  std::string altered = bytes;
  altered[altered.size() / 3] ^= 0x5a;
  testing::WriteText(dir / "altered.dll", altered);
  // A program of ours: no signature at all.
  std::filesystem::copy_file(ProgramFolder() / "signature_windows_test.exe", root / "unsigned.exe");
  // Not a program.
  testing::WriteText(dir / "text.exe", "MZno");

  struct Case {
    const char* name;
  };
  for (const Case& c : {Case{"altered.dll"}, Case{"unsigned.exe"}, Case{"text.exe"}, Case{"missing.exe"}}) {
    const std::wstring path = (root / c.name).wstring();
    Error err = VerifySignedBy(path, L"Microsoft Corporation");
    ASSERT_TRUE(err) << c.name << " was accepted";
    EXPECT_NE(err.Text().find("was refused: "), std::string::npos) << err.Text();
  }
  // The genuine file, signed by Microsoft, passes (under Wine too, whose
  // trust check is laxer about roots; the signer's name is read the same).
  Error genuine = VerifySignedBy(signedDll.wstring(), L"Microsoft Corporation");
  EXPECT_FALSE(genuine) << genuine.Text();
  // Whoever signed it, it is not signed by someone else.
  EXPECT_TRUE(VerifySignedBy(signedDll.wstring(), L"Somebody Else"));
}

}  // namespace
}  // namespace tw::shell
