// SPDX-License-Identifier: MIT
// Sizes that break careless code, against a real OpenSSH sshd on loopback: a
// folder of 20,000 small files in one upload pass, and a sparse file larger
// than 4 GiB (offsets past 32 bits) up and back. Each prints its time
// and, for the many files, the process's peak memory, for docs/PERFORMANCE.md.
// Both are left out of the sanitizer build, where they take too long.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ssh/session.h"
#include "support/test_sshd.h"
#include "transfer/download.h"
#include "transfer/fake_sftp_client.h"
#include "transfer/upload.h"

namespace {

using qbx::test::LocalScratch;
using qbx::test::PassHarness;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long peakRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // On Linux ru_maxrss is in KiB and is a high-water mark for the whole process: it never falls,
  // so a later reading includes every earlier peak.
  return u.ru_maxrss;
}

// A checksum of a file read in blocks (the large file never sits in memory).
std::uint64_t fileSum(const std::string& path, std::uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  size = 0;
  // A file that cannot be opened gives sum 0 and size 0, so callers compare the size too and not
  // the sum alone.
  if (fd < 0) return 0;
  // 2^17 words of 8 bytes make a block of 1 MiB.
  std::vector<std::uint64_t> buf(1 << 17);
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  // A read error ends the loop just as the end of the file does; it shows only as a size that is
  // too small.
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size() * 8)) > 0;) {
    const std::size_t words = static_cast<std::size_t>(n) / 8;
    // size still counts the bytes before this block, so the added term ties the sum to the block's
    // position: equal blocks in another order give another sum.
    for (std::size_t i = 0; i < words; ++i) h = (h ^ buf[i]) * 0x100000001B3ull + (size >> 12);
    const auto* bytes = reinterpret_cast<const unsigned char*>(buf.data());
    // Bytes that fill no whole word are mixed in singly. The large file ends in a block of 123
    // bytes: 15 words, then 3 bytes here.
    for (std::size_t i = words * 8; i < static_cast<std::size_t>(n); ++i) h = (h ^ bytes[i]) * 31;
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return h;
}

class TransferScaleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<qbx::test::TestSshd>(); }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
#ifdef QBX_SANITIZED
    GTEST_SKIP() << "too slow under the sanitizers; runs in the plain build";
#endif
    QBX_START_SSHD(*server);
    // gtest builds a new fixture object for each test, so the counter is static to give every test
    // its own remote folder on the shared server.
    static int counter = 0;
    remote = server->makeRemoteDir("s" + std::to_string(++counter));
    local = scratch.dir("local");
    opts.knownHostsPath = scratch.root + "/known_hosts";
    // The host key must be on record before pass() connects with these same options.
    ASSERT_TRUE(server->recordHostKey(opts.knownHostsPath));
  }

  core::Transfer setup(int direction) const {
    core::Transfer tr = server->transfer(local, direction);
    tr.Name = "Job";
    tr.RemoteDir = remote;
    return tr;
  }

  core::Status pass(const core::Transfer& tr) {
    std::unique_ptr<core::Session> session;
    // A Status converts to true when it holds an error, which is why the tests assert that pass()
    // is false.
    if (core::Status s = core::connect(tr, opts, h.log, session)) return s;
    // The result is held until the session is closed, so a failed copy closes it too.
    const core::Status s = tr.Direction == 0 ? core::send(tr, session->sftp(), h.ctx)
                                             : core::receive(tr, session->sftp(), h.ctx);
    session->close();
    return s;
  }

  static std::unique_ptr<qbx::test::TestSshd> server;
  LocalScratch scratch;
  PassHarness h;
  core::ConnectOptions opts;
  std::string remote, local;
};

std::unique_ptr<qbx::test::TestSshd> TransferScaleTest::server;

// First in the file, so that the peak memory is this pass's.
TEST_F(TransferScaleTest, TwentyThousandSmallFilesInOneUploadPass) {
  constexpr int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    // Sizes run from 10 to 209 bytes, and the leading name makes each content unique, so data
    // stored under the wrong name is noticed.
    LocalScratch::write(local + "/" + name, std::string(name) + std::string(i % 200, 'x'));
  }
  const long rssBefore = peakRssKiB();

  auto start = Clock::now();
  ASSERT_FALSE(pass(setup(0))) << (h.messages.empty() ? "" : h.messages.back());
  const double up = seconds(Clock::now() - start);
  EXPECT_TRUE(LocalScratch::names(local).empty());
  EXPECT_EQ(LocalScratch::names(remote).size(), static_cast<std::size_t>(kFiles));

  // Steps of 997 sample 21 files, from 0 to 19940, with varying lengths.
  for (int i = 0; i < kFiles; i += 997) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    EXPECT_EQ(LocalScratch::read(remote + "/" + name),
              std::string(name) + std::string(i % 200, 'x'));
  }
  EXPECT_EQ(h.messages.size(), static_cast<std::size_t>(kFiles));
  std::printf(
      "20000 small files: one upload pass %.1f s; peak memory %ld KiB "
      "(%ld KiB before the pass)\n",
      up, peakRssKiB(), rssBefore);
}

TEST_F(TransferScaleTest, SparseFileLargerThanFourGiBGoesUpAndBackWhole) {
  // The 4 is widened before the shift, which would overflow an int. The size is 4298113147; cut to
  // 32 bits it would be 3145851, about 3 MiB.
  constexpr std::uint64_t kSize = (std::uint64_t{4} << 30) + (3 << 20) + 123;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(remote.c_str(), &vfs), 0);
  const std::uint64_t free = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
  // Three times the size is 12297 MiB. The source starts out sparse, but a copy may take up its
  // full length on disk.
  if (free < 3 * kSize) {
    GTEST_SKIP() << "SKIPPED, not tested here: " << (free >> 20) << " MiB free, the copy needs "
                 << ((3 * kSize) >> 20) << " MiB";
  }
  const std::string path = local + "/big.sparse";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // This sets the length without writing data; the holes read back as zeros.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  // Data where 32-bit offsets wrap or are cut: the start, across 4 GiB, the end.
  for (std::uint64_t at : {std::uint64_t{0}, (std::uint64_t{4} << 30) - 5000, kSize - 700}) {
    // The offset in the text makes each mark different. The last is 615 bytes long and starts 700
    // before the end, so it does not extend the file.
    const std::string mark = "mark@" + std::to_string(at) + std::string(600, 'm');
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(mark.size()));
  }
  ::close(fd);
  std::uint64_t size = 0;
  const std::uint64_t sum = fileSum(path, size);
  ASSERT_EQ(size, kSize);

  auto start = Clock::now();
  ASSERT_FALSE(pass(setup(0))) << (h.messages.empty() ? "" : h.messages.back());
  const double up = seconds(Clock::now() - start);
  EXPECT_FALSE(LocalScratch::exists(path));
  // The server runs on this machine, so its copy is read straight from disk. fileSum sets size
  // anew, for the check that follows.
  EXPECT_EQ(fileSum(remote + "/big.sparse", size), sum);
  EXPECT_EQ(size, kSize);

  start = Clock::now();
  // The upload removed the local file, so what is summed below can only come from this download.
  ASSERT_FALSE(pass(setup(1))) << (h.messages.empty() ? "" : h.messages.back());
  const double down = seconds(Clock::now() - start);
  EXPECT_FALSE(LocalScratch::exists(remote + "/big.sparse"));
  EXPECT_EQ(fileSum(path, size), sum);
  EXPECT_EQ(size, kSize);
  std::printf("sparse file of %llu bytes: upload %.1f s, download %.1f s\n",
              static_cast<unsigned long long>(kSize), up, down);
}

}  // namespace
