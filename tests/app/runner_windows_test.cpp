// SPDX-License-Identifier: MIT
// quorbelix-run.exe on Windows (under wine in the project's own runs) against
// the private sshd: the roaming application-data folder the shell names, the
// user's data-protection call for the stored password, and folder names
// beyond the ANSI code page. The data file, the known hosts and the folders
// live in the real roaming folder, so the tests run only in a profile that
// is theirs alone (wine-run.sh's private prefix says so).

#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kvo/store.h"
#include "platform/utf8_path.h"
#include "setup/app_paths.h"
#include "setup/catalogue.h"
#include "setup/password.h"
#include "support/test_sshd.h"

namespace {

namespace fs = std::filesystem;
using platform::pathFromUtf8;

// quorbelix-run.exe with `args`; its standard output and error go to files
// that are read once it has ended.
struct RunResult {
  DWORD exitCode = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

RunResult runRunner(const std::wstring& args, const fs::path& scratch) {
  RunResult result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const fs::path outPath = scratch / "runner.out";
  const fs::path errPath = scratch / "runner.err";
  HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) return result;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring command = L"\"" + pathFromUtf8(QBX_RUNNER).wstring() + L"\" " + args;
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                     &pi)) {
    if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
      GetExitCodeProcess(pi.hProcess, &result.exitCode);
    } else {
      TerminateProcess(pi.hProcess, 99);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(out);
  CloseHandle(err);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// The roaming folder as the shell names it, asked here independently of
// platform::AppDataDir.
fs::path roamingFolder() {
  wchar_t buf[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf))) return {};
  return fs::path(buf);
}

bool lineEndsWith(const std::string& text, const std::string& tail) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.ends_with(tail)) return true;
    pos = end + 1;
  }
  return false;
}

// Gives `path` a time of last change well in the past: the passes leave a
// file alone while it may still be being written.
void dateBack(const fs::path& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(1));
}

class RunnerWindowsTest : public ::testing::Test {
 protected:
  // A server with an Ed25519 host key only, as hardened servers have.
  static void SetUpTestSuite() {
    server_ = std::make_unique<qbx::test::TestSshd>(qbx::test::SshdVariant::Standard, "ed25519");
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    const char* privateProfile = std::getenv("QBX_PRIVATE_PROFILE");
    if (privateProfile == nullptr || std::string(privateProfile) != "1") {
      if (qbx::test::inCi()) FAIL() << "QBX_PRIVATE_PROFILE is not set";
      GTEST_SKIP() << "writes into the roaming folder: run through tests/support/wine-run.sh";
    }
    QBX_START_SSHD(*server_);
    ASSERT_TRUE(core::appDataDir(appDir_).isOk());
    // Every test starts from the first start: no data file, no known hosts.
    std::error_code ec;
    fs::remove(pathFromUtf8(core::configPath(appDir_)), ec);
    fs::remove(pathFromUtf8(core::knownHostsPath(appDir_)), ec);
    // Local folders whose names the ANSI code page cannot spell.
    scratch_ = fs::temp_directory_path() / pathFromUtf8("qbx-runner-\xce\xbb\xe6\x97\xa5-" +
                                                        std::to_string(GetCurrentProcessId()));
    fs::remove_all(scratch_, ec);
    fs::create_directories(scratch_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }

  // `remote` names the server's folder (the test sshd's helpers take ASCII).
  core::Transfer storeSetup(const std::string& name, int direction,
                            const std::string& remote = "") {
    const fs::path local = scratch_ / pathFromUtf8(name + "-\xd0\x96");
    fs::create_directories(local);
    core::Transfer tr = server_->transfer(platform::utf8Of(local), direction);
    tr.TrID = name + "-id";
    tr.Name = name;
    tr.RemoteDir = server_->makeRemoteDir((remote.empty() ? name : remote) + "-" +
                                          std::to_string(GetCurrentProcessId()));
    EXPECT_TRUE(core::storeTransfer(core::configPath(appDir_), tr).isOk());
    return tr;
  }

  static std::unique_ptr<qbx::test::TestSshd> server_;
  std::string appDir_;
  fs::path scratch_;
};

std::unique_ptr<qbx::test::TestSshd> RunnerWindowsTest::server_;

TEST_F(RunnerWindowsTest, AppDataFolderIsUnderTheRoamingFolder) {
  const fs::path roaming = roamingFolder();
  ASSERT_FALSE(roaming.empty());
  EXPECT_EQ(pathFromUtf8(appDir_), roaming / "Brelloc" / "quorbelix");
  EXPECT_TRUE(fs::is_directory(pathFromUtf8(appDir_)));
}

// The C runtime's argv spells arguments in the ANSI code page; a setup named
// beyond it must still be found by its name.
TEST_F(RunnerWindowsTest, SetupNamedBeyondTheAnsiCodePageIsFoundByName) {
  storeSetup(
      "\xc3\x9c"
      "berweisung-\xce\xbb\xe6\x97\xa5",
      0, "named");
  const RunResult r = runRunner(
      L"--setup \"\u00dc"
      L"berweisung-\u03bb\u65e5\" --once",
      scratch_);
  EXPECT_EQ(r.err.find("no setup has the ID or the name"), std::string::npos) << r.err;
  // Found, it runs its pass over the empty folder.
  EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_TRUE(lineEndsWith(r.out, "Finished.")) << r.out;
}

TEST_F(RunnerWindowsTest, UploadsAndDownloadsByteExactAndRemovesTheSources) {
  core::Transfer up = storeSetup("up", 0);
  core::Transfer down = storeSetup("down", 1);
  // Every byte value, CR and LF among them: nothing may be translated.
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7 + i / 256) & 0xFF);
  const std::string text = "line one\r\nline two\nno newline at the end";
  writeFile(pathFromUtf8(up.LocalDir) / "data.bin", binary);
  writeFile(pathFromUtf8(up.LocalDir) / pathFromUtf8("\xc3\xa9t\xc3\xa9.txt"), text);
  writeFile(fs::path(down.RemoteDir) / "report.bin", binary);
  server_->chownToUser(down.RemoteDir + "/report.bin");
  dateBack(pathFromUtf8(up.LocalDir) / "data.bin");
  dateBack(pathFromUtf8(up.LocalDir) / pathFromUtf8("\xc3\xa9t\xc3\xa9.txt"));
  dateBack(fs::path(down.RemoteDir) / "report.bin");

  // The password at rest is Base64 of a data-protection blob, never the text.
  {
    std::unique_ptr<kvo::Store> store;
    ASSERT_FALSE(kvo::Store::New(core::configPath(appDir_), store));
    core::Transfer stored;
    ASSERT_FALSE(store->Get(up.TrID, stored));
    store->Close();
    EXPECT_NE(stored.Password, server_->password());
    std::string clear;
    ASSERT_TRUE(core::unprotectPassword("", stored.Password, clear).isOk());
    EXPECT_EQ(clear, server_->password());
  }

  const RunResult r = runRunner(L"--once", scratch_);
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  EXPECT_TRUE(lineEndsWith(r.out, "up send 'data.bin'")) << r.out;
  EXPECT_TRUE(lineEndsWith(r.out, "up send '\xc3\xa9t\xc3\xa9.txt'")) << r.out;
  EXPECT_TRUE(lineEndsWith(r.out, "down received 'report.bin'")) << r.out;
  EXPECT_TRUE(lineEndsWith(r.out, "Finished.")) << r.out;

  EXPECT_EQ(readFile(fs::path(up.RemoteDir) / "data.bin"), binary);
  EXPECT_EQ(readFile(fs::path(up.RemoteDir) / pathFromUtf8("\xc3\xa9t\xc3\xa9.txt")), text);
  EXPECT_EQ(readFile(pathFromUtf8(down.LocalDir) / "report.bin"), binary);
  EXPECT_FALSE(fs::exists(pathFromUtf8(up.LocalDir) / "data.bin"));
  EXPECT_FALSE(fs::exists(pathFromUtf8(up.LocalDir) / pathFromUtf8("\xc3\xa9t\xc3\xa9.txt")));
  EXPECT_FALSE(fs::exists(fs::path(down.RemoteDir) / "report.bin"));

  // The server's Ed25519 key was recorded on first use, in the roaming folder.
  const std::string knownHosts =
      readFile(roamingFolder() / "Brelloc" / "quorbelix" / "known_hosts");
  const std::string hostKey = server_->hostKeyLine();
  const std::string keyBlob = hostKey.substr(0, hostKey.find(' ', hostKey.find(' ') + 1));
  EXPECT_NE(knownHosts.find("[127.0.0.1]:" + std::to_string(server_->port()) + " " + keyBlob),
            std::string::npos)
      << knownHosts << "\nserver: " << hostKey;
}

}  // namespace
