// SPDX-License-Identifier: MIT
#include "transfer/names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/local_files.h"

namespace {

// Pins down four rules for names in a transfer: which count as temporary, which fold together,
// which Windows refuses and which one pass may claim. Each test feeds literal names to a function
// and shares no state with the others. The claim test builds on folding, since a pass refuses a
// second name that folds to one already held.
TEST(NamesTest, TemporaryNamesAreOursAndNothingElse) {
  std::string made;
  ASSERT_TRUE(core::temporaryNameFor("report.csv", made).isOk());
  EXPECT_TRUE(core::isTemporaryName(made)) << made;
  // Searching backwards from position 0 can match only there, so this is a prefix test; the
  // generated tail is left out of it.
  EXPECT_EQ(made.rfind(".report.csv.qbx-", 0), 0u);
  struct Case {
    const char* name;
    bool ours;
  };
  for (const Case& c :
       {Case{".a.qbx-0123456789abcdef", true},
        Case{"..qbx-0123456789abcdef", false},  // no name inside
        Case{"a.qbx-0123456789abcdef", false}, Case{".a.qbx-0123456789ABCDEF", false},
        Case{".a.qbx-0123456789abcde", false}, Case{".a.qbx-0123456789abcdefa", false},
        Case{".a.tmp-0123456789abcdef", false}, Case{"plain", false}}) {
    EXPECT_EQ(core::isTemporaryName(c.name), c.ours) << c.name;
  }
}

TEST(NamesTest, FoldingJoinsWhatACaseInsensitiveFolderJoins) {
  struct Case {
    const char* a;
    const char* b;
    bool windows;
    bool same;
  };
  // The flag matters for trailing dots and spaces: "a.txt." stays distinct without it, while
  // "a.txt. ." folds to "a.txt" with it.
  for (const Case& c : {
           Case{"Report.csv", "report.CSV", false, true},
           Case{"\xc3\x84rger", "\xc3\xa4rger", false, true},                          // Ä, ä
           Case{"\xd0\x9c\xd0\x98\xd0\xa0", "\xd0\xbc\xd0\xb8\xd1\x80", false, true},  // МИР
           Case{"\xce\xa3", "\xcf\x83", false, true},                                  // Σ, σ
           Case{"a.txt", "a.txt.", false, false}, Case{"a.txt", "a.txt. .", true, true},
           Case{"a", "b", true, false},
           Case{"\xff\xfe", "\xff\xfe", false, true},  // not UTF-8: kept as it is
       }) {
    EXPECT_EQ(core::foldedName(c.a, c.windows) == core::foldedName(c.b, c.windows), c.same)
        << c.a << " / " << c.b;
  }
}

TEST(NamesTest, WindowsRefusesForbiddenCharactersAndDeviceNames) {
  for (const char* bad : {"a:b", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a\\b", "a\x01", "CON",
                          "con", "NUL.txt", "aux.tar.gz", "COM1", "lpt9.log", "PRN "}) {
    EXPECT_FALSE(core::whyWindowsRefuses(bad).empty()) << bad;
  }
  // Near misses of device names: a digit of 0, two digits, or none at all is accepted.
  for (const char* good : {"console", "COM0", "COM10", "nul-file", "a.b", "LPT", "report.csv"}) {
    EXPECT_EQ(core::whyWindowsRefuses(good), "") << good;
  }
}

TEST(NamesTest, APassClaimsEachFoldedNameOnce) {
  core::PassNames names(/*windowsRules=*/true);
  std::string holder;
  EXPECT_TRUE(names.claim("Report.csv", holder));
  EXPECT_TRUE(names.claim("Report.csv", holder));  // the same name again
  // Differs in case and a trailing dot, so it collides only because windowsRules is on; holder
  // then receives the spelling claimed first.
  EXPECT_FALSE(names.claim("REPORT.csv.", holder));
  EXPECT_EQ(holder, "Report.csv");
  EXPECT_TRUE(names.claim("other", holder));
}

}  // namespace
