// The program's resources read back out of the built executables the way
// Windows reads them: the icon group with its six images (each one loadable
// as an icon of its size), exactly one manifest, whose text and whose
// meaning to the system's own parser (activation context) say per-monitor
// DPI awareness v2, no elevation, common controls 6 and Windows 7 to 11, and
// the version resource with the program's own version. The same checks run
// on the program, its test twin and the stripped copy the installer ships.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace {

// Paths relative to this test's own folder (the build's bin folder).
const char* const kPrograms[] = {TW_PROGRAM, TW_PROGRAM_TEST, TW_INSTALLER_PROGRAM};

std::wstring BesideMe(std::string_view relative) {
  std::wstring self(MAX_PATH, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  self.resize(n);
  self.erase(self.find_last_of(L"\\/") + 1);
  for (char c : relative) self.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return self;
}

struct ModuleCloser {
  void operator()(HMODULE m) const { FreeLibrary(m); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleCloser>;

std::string_view ResourceBytes(HMODULE module, LPCWSTR type, LPCWSTR name) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  if (loaded == nullptr) return {};
  return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found)};
}

BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
  reinterpret_cast<std::vector<ULONG_PTR>*>(out)->push_back(
      IS_INTRESOURCE(name) ? reinterpret_cast<ULONG_PTR>(name) : ~ULONG_PTR{0});
  return TRUE;
}

BOOL CALLBACK CountLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD, LONG_PTR out) {
  ++*reinterpret_cast<int*>(out);
  return TRUE;
}

#pragma pack(push, 2)
struct GroupIconEntry {  // GRPICONDIRENTRY
  BYTE width, height, colours, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
struct GroupIconHeader {  // GRPICONDIR
  WORD reserved, type, count;
};
#pragma pack(pop)

class ProgramResources : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path_ = BesideMe(GetParam());
    module_.reset(LoadLibraryExW(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_NE(module_, nullptr) << GetParam() << ": LoadLibraryExW failed, error " << GetLastError();
  }
  std::wstring path_;
  Module module_;
};

TEST_P(ProgramResources, IconOneHasSixSizesEachLoadable) {
  std::string_view group = ResourceBytes(module_.get(), RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), sizeof(GroupIconHeader)) << "no icon group 1";
  auto* header = reinterpret_cast<const GroupIconHeader*>(group.data());
  EXPECT_EQ(header->type, 1);
  ASSERT_EQ(group.size(), sizeof(GroupIconHeader) + header->count * sizeof(GroupIconEntry));
  auto* entries = reinterpret_cast<const GroupIconEntry*>(group.data() + sizeof(GroupIconHeader));

  std::vector<int> sizes;
  for (int i = 0; i < header->count; ++i) {
    const GroupIconEntry& e = entries[i];
    int size = e.width == 0 ? 256 : e.width;
    sizes.push_back(size);
    EXPECT_EQ(e.width, e.height) << "image " << i;
    EXPECT_EQ(e.bitCount, 32) << size << " px";
    std::string_view image = ResourceBytes(module_.get(), RT_ICON, MAKEINTRESOURCEW(e.id));
    ASSERT_EQ(image.size(), e.bytes) << size << " px: RT_ICON " << e.id;
    HICON icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(image.data())),
                                          static_cast<DWORD>(image.size()), TRUE, 0x00030000, size, size,
                                          LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr) << size << " px: not a loadable icon image";
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bm), &bm);
    EXPECT_EQ(bm.bmWidth, size) << size << " px image loads at another size";
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));

  // The way the window asks for it: by number, at the system's sizes.
  for (int size : {16, 32, 48}) {
    HANDLE icon = LoadImageW(module_.get(), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR);
    EXPECT_NE(icon, nullptr) << "LoadImageW at " << size << " px, error " << GetLastError();
    if (icon != nullptr) DestroyIcon(static_cast<HICON>(icon));
  }
}

TEST_P(ProgramResources, ExactlyOneManifestSayingDpiRightsControlsAndSystems) {
  std::vector<ULONG_PTR> names;
  EnumResourceNamesW(module_.get(), RT_MANIFEST, CollectName, reinterpret_cast<LONG_PTR>(&names));
  ASSERT_EQ(names, std::vector<ULONG_PTR>{1}) << "one RT_MANIFEST, number 1 (the process manifest)";
  int languages = 0;
  EnumResourceLanguagesW(module_.get(), RT_MANIFEST, MAKEINTRESOURCEW(1), CountLanguage,
                         reinterpret_cast<LONG_PTR>(&languages));
  EXPECT_EQ(languages, 1);

  std::string text(ResourceBytes(module_.get(), RT_MANIFEST, MAKEINTRESOURCEW(1)));
  struct Want {
    const char* what;
    const char* text;
  };
  const Want wants[] = {
      {"system-aware fallback, per-monitor on 8.1", ">true/pm</dpiAware>"},
      {"per-monitor v2", ">PerMonitorV2</dpiAwareness>"},
      {"no elevation", "requestedExecutionLevel level=\"asInvoker\""},
      {"common controls", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""},
      {"Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
      {"Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},
      {"Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
      {"Windows 10 and 11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"},
  };
  for (const Want& w : wants) {
    EXPECT_NE(text.find(w.text), std::string::npos) << w.what << ": no " << w.text << " in\n" << text;
  }

  // What the system's own manifest parser makes of it.
  ACTCTXW spec{};
  spec.cbSize = sizeof(spec);
  spec.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  spec.lpSource = path_.c_str();
  spec.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE context = CreateActCtxW(&spec);
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << "the system rejects the manifest, error " << GetLastError();

  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level{};
  SIZE_T written = 0;
  EXPECT_TRUE(QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext, &level, sizeof(level),
                           &written));
  EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
  EXPECT_FALSE(level.UiAccess);

  struct Setting {
    const wchar_t* space;
    const wchar_t* name;
    std::wstring value;
  };
  const Setting settings[] = {
      {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware", L"true/pm"},
      {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness", L"PerMonitorV2"},
  };
  for (const Setting& s : settings) {
    wchar_t value[64] = {};
    SIZE_T n = 0;
    EXPECT_TRUE(QueryActCtxSettingsW(0, context, s.space, s.name, value, std::size(value), &n))
        << "no setting " << std::string(s.name, s.name + wcslen(s.name)) << ", error " << GetLastError();
    EXPECT_EQ(std::wstring(value), s.value);
  }
  ReleaseActCtx(context);
}

std::wstring VersionString(const std::vector<char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  std::wstring key = std::wstring(L"\\StringFileInfo\\040604B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return L"(none)";
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST_P(ProgramResources, VersionIsTheProgramsOwn) {
  DWORD size = GetFileVersionInfoSizeW(path_.c_str(), nullptr);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, info.data()));
  const std::string_view own = tw::app::appVersion;
  const std::wstring version(own.begin(), own.end());
  EXPECT_EQ(VersionString(info, L"ProductName"), L"Tarnwick Connect");
  EXPECT_EQ(VersionString(info, L"ProductVersion"), version);
  EXPECT_EQ(VersionString(info, L"FileVersion"), version);

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  std::wstring numeric = std::to_wstring(HIWORD(fixed->dwProductVersionMS)) + L"." +
                         std::to_wstring(LOWORD(fixed->dwProductVersionMS)) + L"." +
                         std::to_wstring(HIWORD(fixed->dwProductVersionLS));
  EXPECT_EQ(numeric, version);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramResources, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string name;
                           for (const char* c = p.param; *c != '\0'; ++c) {
                             name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
                           }
                           return name;
                         });

}  // namespace
