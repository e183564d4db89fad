// SPDX-License-Identifier: MIT
#include "platform/app_dirs.h"

#include <windows.h>

#include <shlobj.h>

#include <filesystem>
#include <system_error>

#include "platform/utf8_path.h"
#include "platform/wide_text_win.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Text enters and leaves as UTF-8, while the folder work in between runs on wide Windows paths.
// ExeDir builds on ExePath and falls back to the working folder, and ResPath joins names to the
// folder ExeDir gave first. Failures come back as Error values or, from ExeDir, as an empty
// string.
fs::path fromUtf8(const std::string& s) {
  return pathFromUtf8(s);
}

std::string utf8(const fs::path& p) {
  return utf8Of(p);
}

// Call it straight after the failing call, since another system call may replace the thread's last
// error code.
Error lastError(std::string_view what) {
  return Error::failure(std::string(what) + ": " +
                        std::system_category().message(static_cast<int>(GetLastError())));
}

}  // namespace

Error AppDataDir(const std::string& orgName, const std::string& productName, std::string& path) {
  path.clear();
  wchar_t buf[MAX_PATH];
  // Not asked to create the folder: the roaming folder is the system's.
  HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
  if (FAILED(hr)) return Error::failure("can not find the roaming application-data folder");
  // The user's profile already keeps other users out of the roaming folder.
  fs::path dir = fs::path(buf) / fromUtf8(orgName) / fromUtf8(productName);
  // Set before the folders are made, so the message below can name it and the caller has it even
  // if creation fails.
  path = utf8(dir);
  std::error_code ec;
  // Folders that already exist leave ec clear, so repeated calls succeed.
  fs::create_directories(dir, ec);
  if (ec) return Error::failure(path + ": " + ec.message());
  return Error::none();
}

Error MakeFilePrivate(const std::string&) {
  return Error::none();
}

Error ExePath(std::string& path) {
  path.clear();
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  if (n == 0) return lastError("can not name the executable");
  path = utf8OfWide(std::wstring_view(buf, n));
  return Error::none();
}

std::string ExeDir() {
  std::string exe;
  // An Error tests true on failure, so this branch is the success case.
  if (!ExePath(exe)) return utf8(fromUtf8(exe).parent_path().lexically_normal());
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : utf8(cwd);
}

std::string ResPath(const std::string& resName) {
  // Initialised once, even with several threads calling, so a later change of working folder does
  // not move the resources.
  static const std::string resourceDir = ExeDir();
  return utf8(fromUtf8(resourceDir) / fromUtf8(resName));
}

}  // namespace platform
