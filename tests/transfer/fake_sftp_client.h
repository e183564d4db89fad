// SPDX-License-Identifier: MIT
#pragma once

// An in-memory SFTP server behind the SftpClient interface, for the order and
// the error paths of the upload and the download.
//
// Files are keyed by the exact path text the pass uses ("<dir>/<name>", so a
// folder "out/" holds "out//a"); a folder's listing keeps the order in which
// its entries were added, which stands for the server's order. Every call is
// recorded as "<op> <path>" in `calls`; `failOn` makes one operation on one
// path fail, and `before` runs ahead of every operation (after it is
// recorded), so a test can put a stop signal or change a file mid-copy.
// Both name a file written under a temporary name by its own (untemp).
//
// With `answersLater`, the fake stands for a server whose answers come late:
// a created file's close counts as answered only once the pass looks at its
// result, `filesInFlight` files may wait so, and startCreate gives a file at
// once even when the create fails (`failOn("create", ...)`): the refusal
// shows in the file's sync and close, and its writes go nowhere.
//
// Three switches stand for unusual servers: without `posixRenameOffered` a
// rename over an existing file is refused; with `caseInsensitive` names that
// differ in letter case only (ASCII) are one file; with `partnerTakesPast`,
// a partner takes (removes) a file whose name does not begin with a dot at
// the first write that makes it longer than that many bytes, and the
// writes after it go on into the removed file, answered OK, as on a POSIX
// server. What the partner took is in `taken`.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run/activity_log.h"
#include "run/run_observer.h"
#include "run/stop_queue.h"
#include "transfer/pass_context.h"
#include "transfer/progress_meter.h"
#include "transfer/sftp_client.h"

namespace qbx::test {

class FakeSftpClient : public core::SftpClient {
 public:
  struct Node {
    std::string data;
    std::int64_t mtime = 1000;
    bool isDir = false;
    bool isLink = false;        // listed as a link; stat and fstat see what it leads to:
    bool linkToDir = false;     // a folder,
    bool danglingLink = false;  // nothing (stat fails),
    bool isSpecial = false;     // or else a file; a FIFO, socket or device when set
    // What the server says of it: a size it gives instead of the content's
    // (a proc-like file says 0), or none at all; no modification time.
    bool noSize = false;
    bool wrongSize = false;
    std::uint64_t reportedSize = 0;  // with wrongSize
    bool noMtime = false;
    std::uint32_t mode = 0644;  // permission bits
    std::uint32_t uid = 1000;
    std::uint32_t gid = 1000;
  };

  // Adds (or replaces) an entry of `dir`; new entries go to the listing's end.
  void addFile(const std::string& dir, const std::string& name, std::string data,
               bool isLink = false) {
    Node& n = put(dir, name);
    n.data = std::move(data);
    n.isLink = isLink;
  }
  void addDir(const std::string& dir, const std::string& name) { put(dir, name).isDir = true; }
  // A folder that exists with no entries (readDir of an unknown folder fails).
  void addEmptyDir(const std::string& dir) { listing_[dir]; }

  bool exists(const std::string& path) const { return nodes_.count(path) != 0; }
  const std::string& content(const std::string& path) const { return nodes_.at(path).data; }
  Node& node(const std::string& path) { return nodes_.at(path); }
  std::vector<std::string> names(const std::string& dir) const {
    auto it = listing_.find(dir);
    return it == listing_.end() ? std::vector<std::string>{} : it->second;
  }

  // `op` is one of readDir create open read write fsync fstat close stat
  // remove rename (a rename is recorded and failed by its target).
  void failOn(const std::string& op, const std::string& path, const std::string& message) {
    failures_[op + " " + path] = message;
  }

  // `path` with a last element of the temporary-name form ".<name>.qbx-<16
  // hex>" given as "<name>": `before` and `failOn` see and name a file so,
  // whether it is written under its own name or a temporary one.
  static std::string untemp(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
    const std::string name = path.substr(at);
    const std::size_t suffix = 5 + 16;  // ".qbx-" and the digits
    if (name.size() < 2 + suffix || name[0] != '.' ||
        name.compare(name.size() - suffix, 5, ".qbx-") != 0)
      return path;
    return path.substr(0, at) + name.substr(1, name.size() - 1 - suffix);
  }

  // The paths of the recorded calls of one kind, in order.
  std::vector<std::string> callsOf(const std::string& op) const {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      if (c.rfind(op + " ", 0) == 0) out.push_back(c.substr(op.size() + 1));
    }
    return out;
  }

  std::function<void(const std::string& op, const std::string& path)> before;
  std::vector<std::string> calls;
  std::vector<std::size_t> writeSizes;  // bytes per write call
  std::vector<std::size_t> readSizes;   // bytes asked per read call
  bool fsyncOffered = true;
  bool posixRenameOffered = true;
  bool caseInsensitive = false;
  std::size_t partnerTakesPast = 0;  // 0: no partner
  std::map<std::string, std::string> taken;
  bool answersLater = false;
  // startRemove is carried out at once, but its answer counts as in only
  // once the pass asks for it.
  bool removalsAnswerLater = false;
  std::size_t filesInFlightAllowed = 1;
  std::size_t diskSize = std::size_t{64} << 20;  // no file grows beyond this
  std::size_t maxReadReturn = 3 * 65536 + 17;    // reads return less than asked
  int openHandles = 0;
  int maxOpenHandles = 0;
  // Opens past this many handles held are refused with SSH_FX_FAILURE, as
  // by a server with a limit it does not announce; 0 for none.
  int handleLimit = 0;

  core::Status readDir(const std::string& path, std::vector<core::RemoteEntry>& out) override {
    out.clear();
    if (core::Status s = enter("readDir", path)) return s;
    auto it = listing_.find(path);
    if (it == listing_.end())
      return core::Status::error("sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)");
    for (const std::string& name : it->second) {
      const Node& n = nodes_.at(key(path, name));
      out.push_back({name, attrsOf(n)});
    }
    return core::Status::ok();
  }

  core::Status create(const std::string& rawPath, std::unique_ptr<core::SftpFile>& out) override {
    out.reset();
    if (core::Status s = enter("create", rawPath)) return s;
    const std::string path = resolve(rawPath);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) {
      const std::size_t slash = path.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
      if (listing_.count(dir) == 0)
        return core::Status::error("sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)");
      put(dir, path.substr(slash + 1));
      it = nodes_.find(path);
    }
    if (it->second.isDir) return core::Status::error("sftp: \"Failure\" (SSH_FX_FAILURE)");
    it->second.data.clear();
    it->second.mtime = ++clock_;
    out = std::make_unique<File>(*this, path);
    return core::Status::ok();
  }

  core::Status open(const std::string& rawPath, std::unique_ptr<core::SftpFile>& out) override {
    out.reset();
    if (core::Status s = enter("open", rawPath)) return s;
    const std::string path = resolve(rawPath);
    if (!exists(path) || nodes_.at(path).danglingLink)
      return core::Status::error("sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)");
    if (handleLimit > 0 && openHandles >= handleLimit)
      return core::Status::error("sftp: \"Failure\" (SSH_FX_FAILURE)");
    out = std::make_unique<File>(*this, path);
    return core::Status::ok();
  }

  core::Status stat(const std::string& rawPath, core::RemoteAttributes& out) override {
    if (core::Status s = enter("stat", rawPath)) return s;
    const std::string path = resolve(rawPath);
    if (!exists(path) || nodes_.at(path).danglingLink)
      return core::Status::error("sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)");
    out = followed(nodes_.at(path));
    return core::Status::ok();
  }

  core::Status remove(const std::string& rawPath) override {
    if (core::Status s = enter("remove", rawPath)) return s;
    const std::string path = resolve(rawPath);
    if (!exists(path)) return core::Status::error("sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)");
    erase(path);
    return core::Status::ok();
  }

  core::Status rename(const std::string& from, const std::string& rawTo) override {
    if (core::Status s = enter("rename", rawTo)) return s;
    const std::string to = resolve(rawTo);
    if (!exists(from)) return core::Status::error("sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)");
    if (exists(to) && (!posixRenameOffered || nodes_.at(to).isDir))
      return core::Status::error("sftp: \"Failure\" (SSH_FX_FAILURE)");
    Node moved = nodes_.at(from);
    erase(from);
    if (exists(to)) {
      nodes_.at(to) = std::move(moved);
    } else {
      const std::size_t slash = to.rfind('/');
      put(to.substr(0, slash), to.substr(slash + 1)) = std::move(moved);
    }
    return core::Status::ok();
  }
  bool supportsPosixRename() const override { return posixRenameOffered; }

  bool supportsFsync() const override { return fsyncOffered; }
  std::size_t filesInFlight() const override { return filesInFlightAllowed; }

  std::unique_ptr<core::SftpRequest> startRemove(const std::string& path) override {
    return later(SftpClient::startRemove(path));
  }

  core::Status startCreate(const std::string& path, std::unique_ptr<core::SftpFile>& out) override {
    if (!answersLater) return create(path, out);
    if (core::Status refused = create(path, out))
      out = std::make_unique<File>(*this, path, std::move(refused));
    return core::Status::ok();
  }

 private:
  class LateRequest : public core::SftpRequest {
   public:
    explicit LateRequest(std::unique_ptr<core::SftpRequest> inner) : inner_(std::move(inner)) {}
    bool answered() override { return asked_; }
    core::Status result(core::RemoteAttributes& attrs) override {
      asked_ = true;
      return inner_->result(attrs);
    }

   private:
    std::unique_ptr<core::SftpRequest> inner_;
    bool asked_ = false;
  };
  std::unique_ptr<core::SftpRequest> later(std::unique_ptr<core::SftpRequest> r) {
    if (!removalsAnswerLater) return r;
    return std::make_unique<LateRequest>(std::move(r));
  }

  class File : public core::SftpFile {
   public:
    File(FakeSftpClient& fs, std::string path) : fs_(fs), path_(std::move(path)) {
      fs_.maxOpenHandles = std::max(fs_.maxOpenHandles, ++fs_.openHandles);
    }
    // A file whose create was refused: it holds no handle.
    File(FakeSftpClient& fs, std::string path, core::Status refused)
        : fs_(fs), path_(std::move(path)), refused_(std::move(refused)), closed_(true) {}
    ~File() override {
      if (!closed_) --fs_.openHandles;
    }

    bool closeAnswered() override { return !fs_.answersLater || looked_; }
    core::Status closeResult() override {
      looked_ = true;
      return SftpFile::closeResult();
    }

    core::Status read(char* buf, std::size_t size, std::size_t& got) override {
      got = 0;
      fs_.readSizes.push_back(size);
      if (core::Status s = fs_.enter("read", path_)) return s;
      if (!fs_.exists(path_)) return core::Status::error("sftp: \"Failure\" (SSH_FX_FAILURE)");
      const std::string& data = fs_.nodes_.at(path_).data;
      if (offset_ < data.size()) {
        got = std::min({size, data.size() - offset_, fs_.maxReadReturn});
        std::copy_n(data.data() + offset_, got, buf);
        offset_ += got;
      }
      return core::Status::ok();
    }

    core::Status write(const char* buf, std::size_t size) override {
      if (refused_) return core::Status::ok();
      fs_.writeSizes.push_back(size);
      if (core::Status s = fs_.enter("write", path_)) return s;
      if (takenAway_) return core::Status::ok();
      if (!fs_.exists(path_)) return core::Status::error("sftp: \"Failure\" (SSH_FX_FAILURE)");
      if (offset_ + size > fs_.diskSize)
        return core::Status::error("sftp: no space left on the server's disk");
      Node& n = fs_.nodes_.at(path_);
      if (n.data.size() < offset_ + size) n.data.resize(offset_ + size);
      std::copy_n(buf, size, n.data.data() + offset_);
      offset_ += size;
      n.mtime = ++fs_.clock_;
      const std::string name = path_.substr(path_.rfind('/') + 1);
      if (fs_.partnerTakesPast != 0 && offset_ > fs_.partnerTakesPast && name[0] != '.') {
        fs_.taken[path_] = n.data;
        fs_.erase(path_);
        takenAway_ = true;
      }
      return core::Status::ok();
    }

    core::Status fsync() override {
      if (refused_) return refused_;
      return fs_.enter("fsync", path_);
    }

    core::Status fstat(core::RemoteAttributes& out) override {
      if (core::Status s = fs_.enter("fstat", path_)) return s;
      if (!fs_.exists(path_)) return core::Status::error("sftp: \"Failure\" (SSH_FX_FAILURE)");
      out = followed(fs_.nodes_.at(path_));
      return core::Status::ok();
    }

    core::Status close() override {
      if (refused_) return refused_;
      if (closed_) return core::Status::ok();
      closed_ = true;
      --fs_.openHandles;
      return fs_.enter("close", path_);
    }

   private:
    FakeSftpClient& fs_;
    std::string path_;
    std::size_t offset_ = 0;
    core::Status refused_;
    bool closed_ = false;
    bool looked_ = false;     // closeResult() was asked
    bool takenAway_ = false;  // the partner took the file; writes go nowhere
  };

  void erase(const std::string& path) {
    nodes_.erase(path);
    for (auto& [dir, names] : listing_) {
      names.erase(std::remove_if(names.begin(), names.end(),
                                 [&](const std::string& n) { return key(dir, n) == path; }),
                  names.end());
    }
  }

  static std::string lowered(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
  }

  // The key of the file `path` names: on a case-insensitive server, the
  // file already there whose name differs in letter case only.
  std::string resolve(const std::string& path) const {
    if (!caseInsensitive || exists(path)) return path;
    for (const auto& [k, n] : nodes_) {
      if (lowered(k) == lowered(path)) return k;
    }
    return path;
  }

  static std::string key(const std::string& dir, const std::string& name) {
    return dir + "/" + name;
  }

  static core::RemoteAttributes attrsOf(const Node& n) {
    core::RemoteAttributes a;
    a.hasSize = !n.noSize;
    if (a.hasSize) a.size = n.wrongSize ? n.reportedSize : n.data.size();
    a.hasMtime = !n.noMtime;
    if (a.hasMtime) a.mtime = n.mtime;
    a.hasPermissions = true;
    a.permissions = n.mode | (n.isDir ? 0040000u : n.isLink ? 0120000u : 0100000u);
    a.hasOwner = true;
    a.uid = n.uid;
    a.gid = n.gid;
    a.isDir = n.isDir;
    a.isLink = n.isLink;
    a.isSpecial = n.isSpecial && !n.isLink;
    return a;
  }
  static core::RemoteAttributes followed(const Node& n) {
    core::RemoteAttributes a = attrsOf(n);
    a.isLink = false;
    a.isDir = n.isDir || n.linkToDir;
    a.isSpecial = n.isSpecial;
    a.permissions = n.mode | (a.isDir ? 0040000u : n.isSpecial ? 0010000u : 0100000u);
    return a;
  }

  Node& put(const std::string& dir, const std::string& name) {
    std::vector<std::string>& names = listing_[dir];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return nodes_[key(dir, name)];
  }

  core::Status enter(const std::string& op, const std::string& path) {
    calls.push_back(op + " " + path);
    const std::string named = untemp(path);
    if (before) before(op, named);
    auto it = failures_.find(op + " " + named);
    if (it != failures_.end()) return core::Status::error(it->second);
    return core::Status::ok();
  }

  std::map<std::string, Node> nodes_;
  std::map<std::string, std::vector<std::string>> listing_;
  std::map<std::string, std::string> failures_;
  std::int64_t clock_ = 2000;
};

// What a pass needs around it: a log whose messages a test reads back
// without their time stamps, a stop queue, and a progress meter on a clock
// that stands still unless a test moves `now` (so only each file's first and
// last report pass it), whose reports land in `progress`. Sources are moved
// however recently they were modified; tests of the settle times set their
// own.
class PassHarness : public core::RunObserver {
 public:
  void appendLog(const std::string& line) override {
    // "<date> <time> <offset> <zone> <message>\r\n"
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) pos = line.find(' ', pos) + 1;
    std::string message = line.substr(pos);
    if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0) {
      message.resize(message.size() - 2);
    }
    messages.push_back(message);
  }
  void clearLog() override {}
  void setRunning(bool) override {}
  void fileProgress(const core::FileProgress& p) override { progress.push_back(p); }

  std::vector<std::string> messages;
  std::vector<core::FileProgress> progress;
  std::chrono::steady_clock::time_point now{};
  core::ActivityLog log{*this};
  core::StopQueue stop;
  core::ProgressMeter meter{*this, [this] { return now; }};
  core::PassContext ctx{
      log, stop, {std::chrono::milliseconds(0), std::chrono::milliseconds(0)}, &meter};
};

// A temporary local folder for one test, removed with everything in it.
class LocalScratch {
 public:
  LocalScratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "qbx-pass-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) root = templ;
  }
  ~LocalScratch() {
    for (const std::string& p : undeletable_) setImmutable(p, false);
    for (const std::string& p : readOnlyDirs_) ::chmod(p.c_str(), 0755);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  LocalScratch(const LocalScratch&) = delete;
  LocalScratch& operator=(const LocalScratch&) = delete;

  // Makes `root/name` (and its parents) and gives its path.
  std::string dir(const std::string& name) const {
    const std::string p = root + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }

  static void write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // The names in `dir`, sorted.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Makes the file `path` impossible to delete while it stays readable: for
  // root, through the immutable flag (root ignores folder permissions); for
  // others, by taking the write permission off its folder.
  bool makeUndeletable(const std::string& path, std::string& why) {
    if (::geteuid() != 0) {
      const std::string parent = std::filesystem::path(path).parent_path().string();
      if (::chmod(parent.c_str(), 0555) != 0) {
        why = "chmod failed";
        return false;
      }
      readOnlyDirs_.push_back(parent);
      return true;
    }
    if (!setImmutable(path, true)) {
      why = "the file system refuses the immutable flag";
      return false;
    }
    undeletable_.push_back(path);
    return true;
  }

  std::string root;

 private:
  static bool setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  std::vector<std::string> undeletable_;
  std::vector<std::string> readOnlyDirs_;
};

}  // namespace qbx::test
