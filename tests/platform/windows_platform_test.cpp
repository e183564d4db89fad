// SPDX-License-Identifier: MIT
// The Windows side of src/platform: the shell's roaming folder, the
// executable's name, and the current user's data-protection call. Under wine
// the protection round-trips but a blob opens in any prefix, so these cases
// prove the calls and the stored form, not the protection itself.
#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/app_dirs.h"
#include "platform/secret.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using platform::pathFromUtf8;

fs::path roamingFolder() {
  wchar_t buf[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf))) return {};
  return fs::path(buf);
}

// Names outside every ANSI code page: each must reach the system as UTF-16.
struct FolderCase {
  const char* name;
  const char* org;
  const char* product;
};

const FolderCase kFolderCases[] = {
    {"Ascii", "qbx-test-org", "qbx-test-product"},
    {"GreekAndCjk", "qbx-\xce\xbb\xce\xb1", "\xe6\x97\xa5\xe6\x9c\xac"},
    {"OutsideTheBmp", "qbx-\xf0\x9f\x93\x81", "x"},
};

class AppDataDirTest : public ::testing::TestWithParam<FolderCase> {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(roamingFolder() / pathFromUtf8(GetParam().org), ec);
  }
};

TEST_P(AppDataDirTest, MakesTheFolderUnderTheRoamingFolderWithItsExactName) {
  const FolderCase& c = GetParam();
  std::string path;
  ASSERT_FALSE(platform::AppDataDir(c.org, c.product, path)) << path;
  const fs::path expected = roamingFolder() / pathFromUtf8(c.org) / pathFromUtf8(c.product);
  EXPECT_EQ(pathFromUtf8(path), expected);
  EXPECT_EQ(platform::utf8Of(expected), path);
  // Listed by the system under the very name given, not a code-page guess.
  bool found = false;
  for (const auto& e : fs::directory_iterator(roamingFolder() / pathFromUtf8(c.org))) {
    found = found || e.path().filename() == pathFromUtf8(c.product);
  }
  EXPECT_TRUE(found);
  // An existing folder is no error.
  std::string again;
  EXPECT_FALSE(platform::AppDataDir(c.org, c.product, again));
  EXPECT_EQ(again, path);
}

INSTANTIATE_TEST_SUITE_P(Names, AppDataDirTest, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppDataDirTest, AFileInTheWayIsAnError) {
  const fs::path org = roamingFolder() / "qbx-test-file-in-the-way";
  fs::create_directories(org);
  {
    std::FILE* f = _wfopen((org / "product").c_str(), L"wb");
    if (f) std::fclose(f);
  }
  std::string path;
  EXPECT_TRUE(platform::AppDataDir("qbx-test-file-in-the-way", "product", path));
  std::error_code ec;
  fs::remove_all(org, ec);
}

TEST(ExePathTest, NamesThisProgramAndItsFolder) {
  std::string exe;
  ASSERT_FALSE(platform::ExePath(exe));
  EXPECT_EQ(pathFromUtf8(exe).filename(), fs::path(L"platform_test.exe"));
  EXPECT_TRUE(fs::is_regular_file(pathFromUtf8(exe)));
  EXPECT_EQ(pathFromUtf8(platform::ExeDir()), pathFromUtf8(exe).parent_path());
  EXPECT_EQ(pathFromUtf8(platform::ResPath("app.ico")),
            pathFromUtf8(exe).parent_path() / "app.ico");
}

// The stored form of a protected secret: a data-protection blob, which opens
// with version 1 and the provider's identifier, on Windows
// {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}, under wine its own 16 bytes.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string blobHeader() {
  if (underWine()) return std::string("\x01\x00\x00\x00Wine Crypt32 ok\0", 20);
  return std::string(
      "\x01\x00\x00\x00\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a\x00\xc0\x4f\xc2\x97\xeb", 20);
}

TEST(SecretTest, ProtectsIntoADataProtectionBlobAndBack) {
  const std::string header = blobHeader();
  for (const std::string& plain :
       {std::string("pw-1"), std::string("p\xc3\xa4ss w\0rd", 10), std::string(5000, 'x')}) {
    std::string blob;
    ASSERT_FALSE(platform::protectSecret("", plain, blob));
    EXPECT_EQ(blob.substr(0, header.size()), header);
    EXPECT_EQ(blob.find(plain), std::string::npos);
    std::string back;
    ASSERT_FALSE(platform::unprotectSecret("", blob, back));
    EXPECT_EQ(back, plain);
  }
}

TEST(SecretTest, TwoProtectionsOfOneSecretDiffer) {
  std::string a, b;
  ASSERT_FALSE(platform::protectSecret("", "same", a));
  ASSERT_FALSE(platform::protectSecret("", "same", b));
  EXPECT_NE(a, b);
}

TEST(SecretTest, ADamagedOrForeignBlobIsAnErrorWithoutTheSecret) {
  std::string blob;
  ASSERT_FALSE(platform::protectSecret("", "hunter2", blob));
  std::string flipped = blob;
  flipped[flipped.size() - 1] = static_cast<char>(flipped.back() ^ 0x01);
  for (const std::string& bad :
       {flipped, blob.substr(0, blob.size() / 2), std::string("hunter2"), std::string()}) {
    std::string plain = "untouched";
    const platform::Error e = platform::unprotectSecret("", bad, plain);
    EXPECT_TRUE(e);
    EXPECT_EQ(e.message().find("hunter2"), std::string::npos);
  }
}

}  // namespace
