// SPDX-License-Identifier: MIT
// The main of every GoogleTest program. A program in which a test was skipped
// (a missing sshd, not running as root, ...) and none failed exits with
// kSkipExitCode, which CTest shows as "Skipped" rather than "Passed", and says
// so at the end of its output with the reasons. Failures win over skips.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kSkipExitCode = 77;  // SKIP_RETURN_CODE in cmake/QbxTarget.cmake

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (result != 0) return result;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (unit.skipped_test_count() == 0) return 0;
  std::printf("\nQBX-SKIPPED: %d of %d tests did not run here:\n", unit.skipped_test_count(),
              unit.test_to_run_count());
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo& info = *suite.GetTestInfo(t);
      const ::testing::TestResult& r = *info.result();
      if (!r.Skipped()) continue;
      std::string why;
      for (int p = 0; p < r.total_part_count(); ++p) {
        if (r.GetTestPartResult(p).skipped()) why = r.GetTestPartResult(p).message();
      }
      std::printf("QBX-SKIPPED:   %s.%s: %s\n", suite.name(), info.name(), why.c_str());
    }
  }
  std::fflush(stdout);
  return kSkipExitCode;
}
