// SPDX-License-Identifier: MIT
#include "platform/secret_memory.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

bool allZero(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == '\0'; });
}

// The whole buffer goes, also what lies past the current length: a password
// that was longer before the string was shortened or reused.
TEST(SecretMemory, WipeZeroesTheWholeBufferAndEmptiesTheString) {
  std::string s(100, 'x');
  s.resize(10);
  const char* buffer = s.data();
  const std::size_t capacity = s.capacity();
  platform::wipe(s);
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(s.data(), buffer);
  EXPECT_TRUE(allZero(buffer, capacity));

  std::string shortText = "hunter2";  // in the string's own buffer
  const char* inside = shortText.data();
  platform::wipe(shortText);
  EXPECT_TRUE(allZero(inside, shortText.capacity()));
}

TEST(SecretMemory, SealWipesTheClearTextAndRevealGivesItBack) {
  for (const std::string& original : {std::string("pw"), std::string(300, 's'), std::string()}) {
    std::string clear = original;
    const char* buffer = clear.data();
    const std::size_t capacity = clear.capacity();
    const auto sealed = platform::LockedSecret::seal(clear);
    EXPECT_TRUE(clear.empty());
    EXPECT_TRUE(allZero(buffer, capacity)) << original.size();
    EXPECT_EQ(sealed->size(), original.size());

    std::string out = "left over from before";
    for (int i = 0; i < 2; ++i) {  // as often as a repeated run logs in
      sealed->reveal(out);
      EXPECT_EQ(out, original);
    }
    platform::wipe(out);
  }
}

// In a child, so that this test program stays as it was.
TEST(SecretMemory, ForbidCoreDumpsLeavesNoDumpAndNoCoreLimit) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit some{1 << 20, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &some) != 0) ::_exit(10);
    if (::prctl(PR_GET_DUMPABLE) != 1) ::_exit(11);  // else the test shows nothing
    if (platform::forbidCoreDumps()) ::_exit(12);
    rlimit now{};
    if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0) ::_exit(13);
    if (::prctl(PR_GET_DUMPABLE) != 0) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
