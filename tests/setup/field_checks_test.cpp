// SPDX-License-Identifier: MIT
#include "setup/field_checks.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_system_kind.h"
#ifndef _WIN32
#include "platform/file_system_kind_mounts.h"
#endif
#include "platform/temp_dir.h"
#include "platform/utf8_path.h"

namespace fs = std::filesystem;

namespace {

using TempDir = qbxtest::TempDir;

// Pins down the checks on a setup's fields: required text, folder and key file, number ranges, and
// whether a path lies on a local disk. The field checks answer with a status whose exact message
// is compared, so rewording a message breaks these tests, while LocalPath gives a plain yes or no.
// Folder and key tests build real entries in a temporary folder; the mount lookup is mostly fed
// literal numbers, type names and table text. What hangs on POSIX permissions, symlinks or mounts
// is left out on Windows.
TEST(Mandatory, RefusesOnlyTheEmptyText) {
  EXPECT_EQ(core::Mandatory("").message(), "Missing value in the field.");
  EXPECT_TRUE(core::Mandatory("x").isOk());
  // A password of blanks is a password; only an empty one is missing.
  EXPECT_TRUE(core::Mandatory(" ").isOk());
  EXPECT_TRUE(core::Mandatory("   ").isOk());
  EXPECT_TRUE(core::Mandatory("\t").isOk());
}

TEST(MandatoryDir, EmptyPathIsMissing) {
  EXPECT_EQ(core::MandatoryDir("").message(), "Missing value in the field.");
}

TEST(MandatoryDir, ExistingFolderAndPlainFilePass) {
  TempDir dir;
  EXPECT_TRUE(core::MandatoryDir(dir.path().string()).isOk());
  fs::path file = dir.path() / "plain.txt";
  // The unnamed stream closes at the end of the statement, so the byte is on disk before the check
  // runs.
  std::ofstream(file) << "x";
  // Whether the entry is a folder is not tested.
  EXPECT_TRUE(core::MandatoryDir(file.string()).isOk());
}

TEST(MandatoryDir, MissingPathsDoNotExist) {
  TempDir dir;
  fs::path file = dir.path() / "plain.txt";
  std::ofstream(file) << "x";
  // A missing leaf, a missing parent, an entry below a plain file and a relative name. For the
  // third, POSIX reports "not a directory" instead of "no such entry", and both must end in the
  // same message.
  for (const fs::path& p : {dir.path() / "absent", dir.path() / "absent" / "deeper",
                            file / "below-a-file", fs::path("relative-absent-qbx")}) {
    EXPECT_EQ(core::MandatoryDir(p.string()).message(), "Folder does not exist.") << p;
  }
#ifndef _WIN32
  // A dangling link names no entry the user can use.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // The link itself does exist in the folder, so this message shows that the check follows it to
  // the target.
  EXPECT_EQ(core::MandatoryDir((dir.path() / "dangling").string()).message(),
            "Folder does not exist.");
#endif
}

TEST(MandatoryDir, AFolderNamedBeyondTheAnsiCodePageIsFound) {
  TempDir dir;
  const fs::path named = dir.path() / platform::pathFromUtf8("Eing\u00e4nge \u65e5\u672c \u0416");
  fs::create_directory(named);
  // The path goes in as UTF-8. On Windows string() would convert through the ANSI code page, where
  // letters can be lost.
  EXPECT_TRUE(core::MandatoryDir(platform::utf8Of(named)).isOk());
  const fs::path sibling = dir.path() / platform::pathFromUtf8("Ausg\u00e4nge \u65e5\u672c");
  EXPECT_EQ(core::MandatoryDir(platform::utf8Of(sibling)).message(), "Folder does not exist.");
}

#ifndef _WIN32
// 300 bytes exceed the 255 that common Linux file systems allow for one name, so the query fails
// with "name too long", not with "not found".
TEST(MandatoryDir, NameTooLongCanNotAccess) {
  TempDir dir;
  // The system refuses the query itself; that is no answer about existence.
  EXPECT_EQ(core::MandatoryDir((dir.path() / std::string(300, 'a')).string()).message(),
            "Can not access folder.");
}

TEST(MandatoryDir, UnreadableParentCanNotAccess) {
  TempDir dir;
  // Group and others need access here for the child that runs as nobody. If this folder stopped it
  // already, the message would be the same and `locked` would go untested.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read |
                                  fs::perms::others_exec | fs::perms::group_read |
                                  fs::perms::group_exec);
  fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  fs::create_directory(locked / "inner");
  // Taken away last: without search permission on `locked` an ordinary user could no longer create
  // `inner`.
  fs::permissions(locked, fs::perms::none);
  const std::string inner = (locked / "inner").string();
  if (::geteuid() != 0) {
    EXPECT_EQ(core::MandatoryDir(inner).message(), "Can not access folder.");
  } else {
    // Root reads every folder, so the check runs as nobody in a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, because a process that has given up user id 0 may no longer change
      // its group. Real, effective and saved ids are all set, so root cannot come back. Exit code
      // 2 tells a failed switch from 1, a wrong message.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
      // _exit skips destructors and exit handlers, so the child neither cleans up objects it
      // shares with the parent nor runs on into the next tests.
      _exit(core::MandatoryDir(inner).message() == "Can not access folder." ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal fails
    // here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  // Access is given back because an ordinary user cannot delete `inner` out of a folder without
  // permissions.
  fs::permissions(locked, fs::perms::owner_all);
}

#endif

TEST(MandatoryDir, PathWithNulByteIsNotTruncated) {
  TempDir dir;
  // Read up to the NUL the path would name the existing folder.
  std::string path = dir.path().string() + std::string("\0/absent", 8);
  // The length 8 covers the NUL and the seven characters of "/absent". Without it the literal
  // would count as empty and the existing folder would pass.
  EXPECT_EQ(core::MandatoryDir(path).message(), "Can not access folder.");
}

// The key file is optional; a named one must be there, and be no folder.
TEST(KeyFileCheck, EmptyPassesAndANamedFileMustExist) {
  TempDir dir;
  const fs::path key = dir.path() / "id_ed25519";
  std::ofstream(key) << "key";
  // `expected` is compared with message(), so the passing rows rely on an OK status having an
  // empty message.
  const struct {
    std::string path;
    const char* expected;  // empty: passes
  } cases[] = {
      {"", ""},
      {key.string(), ""},
      {(dir.path() / "absent").string(), "File does not exist."},
      {dir.path().string(), "A folder, not a file."},
      {key.string() + std::string(1, '\0') + "x", "Can not access file."},
  };
  // The last path names the existing key up to its NUL byte; a check that cut it there would let
  // it pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(core::KeyFileCheck(c.path).message(), c.expected);
  }
}

TEST(Ranges, PortAndIntervalBounds) {
  struct Case {
    long long value;
    bool portOk;
    bool intervalOk;
  };
  // The rows stand on both sides of each edge: ports run from 1 to 65500, so even 65535 is
  // refused, and intervals from 1 to 240. 241 therefore passes as a port and fails as an interval.
  const Case cases[] = {
      {-1, false, false},    {0, false, false},     {1, true, true},
      {240, true, true},     {241, true, false},    {65500, true, false},
      {65501, false, false}, {65535, false, false}, {2147483647, false, false},
  };
  for (const Case& c : cases) {
    core::Status port = core::PortInRange(c.value);
    core::Status interval = core::IntervalInRange(c.value);
    EXPECT_EQ(port.isOk(), c.portOk) << c.value;
    EXPECT_EQ(interval.isOk(), c.intervalOk) << c.value;
    if (!port.isOk()) {
      EXPECT_EQ(port.message(), "The number is out of the allowed range.");
    }
    if (!interval.isOk()) {
      EXPECT_EQ(interval.message(), "The number is out of the allowed range.");
    }
  }
}

TEST(LocalPath, DriveLettersCToFAreLocalInEitherCase) {
  // Letter and colon are enough: "c:relative" passes although it names no absolute path. These
  // forms are judged alike on every platform.
  for (const char* p : {"C:", "C:\\data", "d:\\x", "E:/files", "f:", "c:relative"}) {
    EXPECT_TRUE(core::LocalPath(p)) << p;
  }
}

TEST(LocalPath, OtherWindowsFormsAreNotLocal) {
  for (const char* p : {"G:\\data", "g:\\data", "A:\\", "Z:", "\\\\server\\share",
                        "\\\\server\\share\\dir", "", " C:\\data", "data", ".\\data"}) {
    // G is the first letter past the range and A lies before it. The blank in front of "C:" is not
    // trimmed away, so that path fails as well.
    EXPECT_FALSE(core::LocalPath(p)) << p;
  }
}

TEST(LocalPath, RelativePosixPathsDrawTheWarning) {
  TempDir dir;
  // Even when it resolves to a local folder from where the program runs.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  fs::create_directory("sub");
  EXPECT_FALSE(core::LocalPath("sub"));
  EXPECT_FALSE(core::LocalPath("./sub"));
  EXPECT_FALSE(core::LocalPath("."));
  // The working folder belongs to the whole process; left inside `dir`, it would change how later
  // tests resolve relative paths.
  fs::current_path(cwd);
}

#ifdef _WIN32
// Only the drive letters C to F count; nothing else is asked of the system.
TEST(LocalPath, OnWindowsTheDriveLetterDecidesAlone) {
  TempDir dir;
  EXPECT_EQ(platform::fileSystemKind(dir.path().string()), platform::FileSystemKind::Local);
  EXPECT_TRUE(core::LocalPath(platform::utf8Of(dir.path())));
  // An absent path passes here, unlike on POSIX, where the folder has to be found.
  EXPECT_TRUE(core::LocalPath("C:\\absent-qbx\\deeper"));
  // This form starts with a backslash, so the C further in does not count.
  EXPECT_FALSE(core::LocalPath("\\\\?\\C:\\data"));
  EXPECT_FALSE(core::LocalPath("/data"));
}
#else
TEST(LocalPath, AbsoluteFolderOnLocalDiskIsLocal) {
  TempDir dir;
  const platform::FileSystemKind kind = platform::fileSystemKind(dir.path().string());
  if (kind == platform::FileSystemKind::Network) {
    GTEST_SKIP() << "the temporary folder lies on a network file system here";
  }
  // With Network skipped above, only Unknown can fail this: the lookup then found no answer for a
  // folder that exists.
  EXPECT_EQ(kind, platform::FileSystemKind::Local);
  EXPECT_TRUE(core::LocalPath(dir.path().string()));
  EXPECT_TRUE(core::LocalPath("/"));
}

TEST(LocalPath, MissingAbsolutePathIsNotLocal) {
  TempDir dir;
  EXPECT_EQ(platform::fileSystemKind((dir.path() / "absent").string()),
            platform::FileSystemKind::Unknown);
  // Unknown counts as not local, so a path that cannot be looked up draws the warning too.
  EXPECT_FALSE(core::LocalPath((dir.path() / "absent").string()));
}

#endif

#ifndef _WIN32
TEST(FileSystemKind, NetworkMagicNumbers) {
  using platform::mounts::isNetworkMagic;
  for (std::uint64_t m : {0x6969ULL, 0xFF534D42ULL, 0xFE534D42ULL, 0x517BULL, 0x00C36400ULL,
                          0x01021997ULL, 0x5346414FULL, 0x6B414653ULL}) {
    EXPECT_TRUE(isNetworkMagic(m)) << std::hex << m;
  }
  // ext4, btrfs, xfs, tmpfs, overlay, FUSE (decided by its type name).
  for (std::uint64_t m :
       {0xEF53ULL, 0x9123683EULL, 0x58465342ULL, 0x01021994ULL, 0x794C7630ULL, 0x65735546ULL}) {
    // 0x01021994 differs from 0x01021997 in the loop above by its last digit alone, so the whole
    // number has to be compared.
    EXPECT_FALSE(isNetworkMagic(m)) << std::hex << m;
  }
}

TEST(FileSystemKind, MountTypeNames) {
  using platform::FileSystemKind;
  using platform::mounts::kindOfMountType;
  for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "9p", "afs", "fuse.sshfs",
                        "fuse.rclone", "fuse.s3fs", "fuse.glusterfs", "fuse.gvfsd-fuse"}) {
    EXPECT_EQ(kindOfMountType(t), FileSystemKind::Network) << t;
  }
  // Local disks behind FUSE (ntfs-3g, encfs, bindfs) stay local.
  for (const char* t :
       {"ext4", "btrfs", "xfs", "tmpfs", "overlay", "vfat", "fuseblk", "fuse", "fuse.encfs",
        "fuse.bindfs", "fuse.mergerfs", "fuse.lxcfs", "sshfs.fuse", "nfsd"}) {
    // "nfsd" begins with a network name and "sshfs.fuse" contains one, yet both stay local: a
    // prefix or substring match would fail here.
    EXPECT_EQ(kindOfMountType(t), FileSystemKind::Local) << t;
  }
}

TEST(FileSystemKind, MountInfoLineByDevice) {
  using platform::mounts::mountTypeOfDevice;
  // The third field is the device as major:minor, and the type follows the lone dash. One, two or
  // no optional fields stand before the dash, so the type cannot be found by counting columns from
  // the left.
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "40 22 0:45 / /home/u/remote\\040box rw,nosuid,nodev,relatime shared:20 master:3 - "
      "fuse.sshfs u@host:/srv rw,user_id=1000,group_id=1000\n"
      "41 22 0:46 / /mnt/nas rw,relatime - nfs4 nas:/export rw,vers=4.2\n"
      "43 22 0:48 / /mnt/short rw";  // cut short, no newline at the end
  EXPECT_EQ(mountTypeOfDevice(mountinfo, 8, 1), "ext4");
  EXPECT_EQ(mountTypeOfDevice(mountinfo, 0, 45), "fuse.sshfs");
  EXPECT_EQ(mountTypeOfDevice(mountinfo, 0, 46), "nfs4");
  // The cut line has the device but no dash, so it yields no type.
  EXPECT_EQ(mountTypeOfDevice(mountinfo, 0, 48), "");
  EXPECT_EQ(mountTypeOfDevice(mountinfo, 0, 4), "");   // 0:4 is no prefix match of 0:45
  EXPECT_EQ(mountTypeOfDevice(mountinfo, 8, 10), "");  // nor 8:10 of 8:1
  EXPECT_EQ(mountTypeOfDevice("", 8, 1), "");
}

TEST(FileSystemKind, RootMountIsFoundInThisProcessTable) {
  // The lookup works on this machine's own table for at least one mount.
  struct stat st {};
  // The type of this mount is known beforehand, while its device number varies between systems and
  // has to be asked for.
  ASSERT_EQ(::stat("/proc", &st), 0);
  std::ifstream in("/proc/self/mountinfo");
  if (!in) GTEST_SKIP() << "no /proc/self/mountinfo here";
  // The extra parentheses keep the line from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(platform::mounts::mountTypeOfDevice(text, major(st.st_dev), minor(st.st_dev)), "proc");
}

#endif

}  // namespace
