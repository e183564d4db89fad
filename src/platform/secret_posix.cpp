// SPDX-License-Identifier: MIT
#include "platform/secret.h"
#include "platform/secret_memory.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/durable_file.h"
#include "platform/random.h"

namespace platform {

namespace {

// Encrypts short secrets with a key kept in a file and opens them again. Both entry points start
// libsodium, load the key through loadKey and work on a local buffer that moves to the caller's
// string on success alone. Protecting makes a missing key file; unprotecting refuses instead,
// since a fresh key could not open an old blob. A new key is written under a temporary name,
// linked into place and then read back through the same checks as an existing one.
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;
// A blob is the version byte, the nonce, then the ciphertext with its tag. With libsodium's
// 24-byte nonce the header is 1 + 24 = 25 bytes, so the ciphertext starts at offset 25.
constexpr std::size_t kHeaderSize = 1 + kNonceSize;

// The key in memory, wiped when it goes.
struct Key {
  unsigned char bytes[kKeySize];
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller; the -1 left behind keeps the destructor from closing it
  // again.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Error initSodium() {
  // sodium_init() returns 1 when it has already run, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return Error::failure("the encryption library can not start");
  return Error::none();
}

// Continues after a short write from where it stopped, and retries one that a signal interrupted.
Error writeAll(int fd, const unsigned char* p, std::size_t len, const std::string& what) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(what, errno);
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return Error::none();
}

// Missing is kept apart from Failed because it alone lets loadKey make a key; an unreadable or
// unsuitable file is never taken for an absent one.
enum class KeyRead { Ok, Missing, Failed };

// Sets `err` only for Failed. The checks use the open descriptor rather than the path, so they
// describe the very file that is read.
KeyRead readKey(const std::string& path, Key& key, Error& err) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return KeyRead::Missing;
    err = Error::fromErrno("can not open the key file " + path, errno);
    return KeyRead::Failed;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    err = Error::fromErrno("can not read the key file " + path, errno);
    return KeyRead::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    err = Error::failure("the key file " + path + " is not a plain file");
    return KeyRead::Failed;
  }
  // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 and 0400 give 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    err = Error::failure("the key file " + path + " is open to other users (mode " + mode +
                         "); it must be readable by its owner only (0600)");
    return KeyRead::Failed;
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    err = Error::failure("the key file " + path + " holds " + std::to_string(st.st_size) +
                         " bytes; a key has " + std::to_string(kKeySize));
    return KeyRead::Failed;
  }
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::pread(fd.get(), key.bytes + got, kKeySize - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::fromErrno("can not read the key file " + path, errno);
      return KeyRead::Failed;
    }
    // The file shrank after its size was checked; without this the loop would never end.
    if (n == 0) {
      err = Error::failure("the key file " + path + " ended early");
      return KeyRead::Failed;
    }
    got += static_cast<std::size_t>(n);
  }
  return KeyRead::Ok;
}

// Writes a fresh key into a private temporary file, syncs it, then links it
// under `path`. The link fails when the name exists, so a key that another
// process made first is never replaced, and no reader ever sees a key file
// that is only partly written. `created` is false when another process won.
Error createKey(const std::string& path, bool& created) {
  created = false;
  Key key;
  if (Error e = randomBytes(key.bytes, kKeySize)) return e;

  // The temporary file sits beside `path` because link() can not cross file systems.
  std::string tmpl = path + ".XXXXXX";
  std::vector<char> tmpName(tmpl.begin(), tmpl.end());
  tmpName.push_back('\0');
  // mkstemp opens with O_CREAT | O_EXCL and mode 0600.
  Fd fd(::mkostemp(tmpName.data(), O_CLOEXEC));
  if (fd.get() < 0) return Error::fromErrno("can not create the key file " + path, errno);
  const std::string tmp(tmpName.data());
  Error err;
  if (::fchmod(fd.get(), 0600) != 0) {
    err = Error::fromErrno("can not create the key file " + path, errno);
  }
  if (!err) err = writeAll(fd.get(), key.bytes, kKeySize, "can not write the key file " + path);
  if (!err && ::fsync(fd.get()) != 0) {
    err = Error::fromErrno("can not write the key file " + path, errno);
  }
  // Closed by hand so that a late write error is seen before the key gets its name; an earlier
  // error is kept.
  if (::close(fd.release()) != 0 && !err) {
    err = Error::fromErrno("can not write the key file " + path, errno);
  }
  if (!err) {
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      err = Error::fromErrno("can not create the key file " + path, errno);
    }
  }
  ::unlink(tmp.c_str());
  if (err) return err;
  // The new name lives in the folder, which needs its own sync to last through a crash.
  if (created) return syncFolderOf(path);
  return Error::none();
}

Error loadKey(const std::string& path, bool create, Key& key) {
  Error err;
  switch (readKey(path, key, err)) {
    case KeyRead::Ok:
      return Error::none();
    case KeyRead::Failed:
      return err;
    case KeyRead::Missing:
      break;
  }
  if (!create) return Error::failure("there is no key file " + path);
  bool created = false;
  if (Error e = createKey(path, created)) return e;
  // Whether this process made it or another one did, read it as any reader
  // would, with the same checks.
  switch (readKey(path, key, err)) {
    case KeyRead::Ok:
      return Error::none();
    case KeyRead::Failed:
      return err;
    case KeyRead::Missing:
      break;
  }
  return Error::failure("the key file " + path + " vanished after it was made");
}

}  // namespace

Error protectSecret(const std::string& keyFile, std::string_view plain, std::string& blob) {
  if (Error e = initSodium()) return e;
  Key key;
  if (Error e = loadKey(keyFile, /*create=*/true, key)) return e;

  // With a 16-byte tag, a 10-byte text makes a blob of 25 + 16 + 10 = 51 bytes.
  std::string out(kHeaderSize + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  // Each call draws a new nonce, since one key serves many blobs and a nonce must not repeat under
  // it. It is stored in the clear for opening.
  if (Error e = randomBytes(p + 1, kNonceSize)) return e;
  crypto_secretbox_easy(p + kHeaderSize, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), p + 1, key.bytes);
  blob = std::move(out);
  return Error::none();
}

Error unprotectSecret(const std::string& keyFile, std::string_view blob, std::string& plain) {
  // The shortest blob, that of an empty text, is 25 + 16 = 41 bytes; this check also keeps the
  // subtractions below from wrapping.
  if (blob.size() < kHeaderSize + crypto_secretbox_MACBYTES) {
    return Error::failure("not a protected blob: too short");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  if (p[0] != kVersion) return Error::failure("not a protected blob: unknown version");
  if (Error e = initSodium()) return e;
  Key key;
  if (Error e = loadKey(keyFile, /*create=*/false, key)) return e;

  const std::size_t cipherSize = blob.size() - kHeaderSize;
  std::string out(cipherSize - crypto_secretbox_MACBYTES, '\0');
  // The tag is verified before anything is decrypted, so a wrong key and altered ciphertext both
  // end here, with `plain` untouched.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), p + kHeaderSize,
                                 cipherSize, p + 1, key.bytes) != 0) {
    return Error::failure("the protected blob does not open with this user's key");
  }
  plain = std::move(out);
  wipe(out);  // a short text stays behind in a moved-from string's own buffer
  return Error::none();
}

}  // namespace platform
