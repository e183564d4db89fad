// SPDX-License-Identifier: MIT
// Writes that fail part-way: the store's append and its compaction in a
// child process whose writes are stopped by a file-size limit (RLIMIT_FSIZE,
// SIGXFSZ ignored: EFBIG) or by a full file system (a small tmpfs: ENOSPC).
// Nothing may be reported as done that is not in the file, and nothing
// stored before may be lost.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kvo/crash_harness.h"

namespace kvo::crash {
namespace {

namespace fs = std::filesystem;

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class Limit { FileSize, FullDisk };

// Where the data file lives and what stops its writes. `room` is how many
// bytes may still be written (beyond the file's size for the file-size
// limit; free space for the tmpfs, which must be sized before the seed).
class WriteFailureTest : public ::testing::TestWithParam<Limit> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterised names carry a slash
    }
    dir_ = scratchDir("wfail-" + name);
    file_ = dir_ + "/config.kv";
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  // For FullDisk: a tmpfs of `bytes` over the folder. Skips (fails in CI)
  // where no tmpfs can be mounted.
  bool mountTmpfs(std::int64_t bytes) {
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }

  // Seeds the store with `count` values of `len` bytes (keys s0, s1, ...),
  // each written `times` times, and tells the model.
  void seed(int count, std::size_t len, int times) {
    std::unique_ptr<Store> store;
    ASSERT_FALSE(Store::New(file_, store));
    std::uint64_t seq = 1;
    for (int t = 0; t < times; ++t) {
      for (int i = 0; i < count; ++i, ++seq) {
        const std::string key = "s" + std::to_string(i);
        ASSERT_FALSE(store->Put(key, nlohmann::json(valueText(seq, len))));
        model_.set(key, Written{seq, len});
      }
    }
  }

  std::int64_t fileSize() const { return static_cast<std::int64_t>(fs::file_size(file_)); }

  std::string dir_, file_, why_;
  bool mounted_ = false;
  Model model_;
};

#define QBX_NEED(cond)                                      \
  do {                                                      \
    if (!(cond)) {                                          \
      if (inCi()) FAIL() << why_;                           \
      GTEST_SKIP() << "SKIPPED, not tested here: " << why_; \
    }                                                       \
  } while (0)

TEST_P(WriteFailureTest, AppendCutShortIsNeverReportedAndLosesNothing) {
  constexpr std::int64_t kRoom = 3 << 20;  // about eleven 256 KiB puts
  std::int64_t limit = 0;
  if (GetParam() == Limit::FullDisk) QBX_NEED(mountTmpfs(kRoom + (64 << 10)));
  seed(20, 50, 2);
  if (GetParam() == Limit::FileSize) limit = fileSize() + kRoom;

  Child child("fill", file_, 7, 1'000'000, limit);
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.wait(), 0) << "the writer died";
  const std::vector<std::string> lines = child.lines();
  const std::vector<std::string> errors = model_.apply(lines);

  // Ten or so puts fit; the one that reaches the limit fails, and so does
  // every put after it (the store refuses to append behind a torn tail).
  int ok = 0, failedAfterFirstError = 0;
  bool seenError = false;
  for (const std::string& l : lines) {
    if (l == "OK") {
      EXPECT_FALSE(seenError) << "a put after a failed one was reported done";
      ++ok;
    }
    if (l.rfind("ERR", 0) == 0) {
      failedAfterFirstError += seenError;
      seenError = true;
    }
  }
  EXPECT_GE(ok, 8);
  EXPECT_LE(ok, 12);
  EXPECT_EQ(failedAfterFirstError, 3);
  ASSERT_FALSE(errors.empty());

  if (mounted_) {
    // Start-up mends the file in place of the full disk's: make room first
    // (the repair keeps a copy of the damaged file beside it).
    ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0700"), 0);
  }
  std::unique_ptr<Store> store = reopenAndVerify(file_, model_);
  ASSERT_NE(store, nullptr);
  const auto live = std::count_if(model_.keys().begin(), model_.keys().end(),
                                  [](const auto& kv) { return kv.second.has_value(); });
  EXPECT_EQ(store->GetKeys("", -1).size(), static_cast<std::size_t>(live));
}

TEST_P(WriteFailureTest, CompactionCutShortLeavesTheDataFileAsItWas) {
  constexpr std::int64_t kRoom = 1 << 20;  // half of the live bytes
  if (GetParam() == Limit::FullDisk) QBX_NEED(mountTmpfs(4 << 20));
  seed(8, 256 << 10, 1);
  seed(4, 256 << 10, 1);  // dead records: the file is larger than its live data
  const std::string before = bytesOf(file_);

  Child child("compact-once", file_, 7, 1'000'000, GetParam() == Limit::FileSize ? kRoom : 0);
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.wait(), 0) << "the compaction died";
  const std::vector<std::string> lines = child.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "BEGIN COMPACT");
  EXPECT_EQ(lines[2].rfind("ERR ", 0), 0u) << "a compaction that could not write its copy "
                                              "was reported done: "
                                           << lines[2];
  model_.apply(lines);

  EXPECT_TRUE(bytesOf(file_) == before) << "the data file changed";
  std::unique_ptr<Store> store = reopenAndVerify(file_, model_);
  ASSERT_NE(store, nullptr);
  if (mounted_) {
    ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0700"), 0);
  }
  // With room again, the same compaction goes through.
  ASSERT_FALSE(store->Compact());
  model_.verify(*store);
  EXPECT_EQ(store->CapKeys, 8);
}

INSTANTIATE_TEST_SUITE_P(Limits, WriteFailureTest,
                         ::testing::Values(Limit::FileSize, Limit::FullDisk), [](const auto& info) {
                           return info.param == Limit::FileSize ? std::string("FileSizeLimit")
                                                                : std::string("FullDisk");
                         });

}  // namespace
}  // namespace kvo::crash
