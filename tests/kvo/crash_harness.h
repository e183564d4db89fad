// SPDX-License-Identifier: MIT
#pragma once

// Drives kvo_crash_child (crash_child.cpp) and keeps the model of what the
// data file must hold: every key's last write the child reported as done.
// After the child is gone, the file is mended as start-up mends it (a torn
// tail cut back by Repair), checked by `quorbelix-kv FILE check`, opened,
// and compared with the model.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvo/crash_model.h"
#include "kvo/repair.h"
#include "kvo/store.h"

namespace kvo::crash {

// A key's value as the model knows it: the write that made it, or absent.
struct Written {
  std::uint64_t seq = 0;
  std::size_t len = 0;
  bool operator==(const Written&) const = default;
};
using State = std::optional<Written>;

// One run of the child: started with a pipe on its standard output.
class Child {
 public:
  // `fileSizeLimit` > 0 sets RLIMIT_FSIZE for the child, with SIGXFSZ
  // ignored, so that writes past the limit fail with EFBIG.
  Child(const std::string& mode, const std::string& file, std::uint64_t seed,
        std::uint64_t firstSeq, std::int64_t fileSizeLimit = 0) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      if (fileSizeLimit > 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
      }
      const std::string s = std::to_string(seed), q = std::to_string(firstSeq);
      ::execl(QBX_CRASH_CHILD, QBX_CRASH_CHILD, mode.c_str(), file.c_str(), s.c_str(), q.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    kill();
    if (fd_ >= 0) ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 && fd_ >= 0; }

  // Reads until the child said READY (true) or ended (false).
  bool waitReady() {
    while (out_.find("READY\n") == std::string::npos) {
      if (!readSome(10000)) return false;
    }
    return true;
  }
  // Lets the child work for `d`, reading what it says meanwhile, so that it
  // never waits on a full pipe and the kill finds it inside the store.
  void runFor(std::chrono::microseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!readSome(static_cast<int>(left.count()))) std::this_thread::sleep_until(end);
    }
    std::this_thread::sleep_until(end);  // the part below a millisecond
  }
  // Reads until the child says `line` (past what earlier calls consumed);
  // false when it ended or stayed silent for `timeoutMs`.
  bool waitForLine(const std::string& line, int timeoutMs) {
    const std::string whole = line + "\n";
    for (;;) {
      const std::size_t at = findLine(whole);
      if (at != std::string::npos) {
        consumed_ = at + whole.size();
        return true;
      }
      if (!readSome(timeoutMs)) return false;
    }
  }
  void kill() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // Reaps the child; its exit status, or 1000 + the signal.
  int wait() {
    if (!reaped_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    }
    return status_;
  }
  // Everything the child said, once it is gone.
  std::vector<std::string> lines() {
    while (readSome(1000)) {
    }
    std::vector<std::string> out;
    std::istringstream in(out_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    if (!out_.empty() && out_.back() != '\n') out.pop_back();  // cut by the kill
    return out;
  }

 private:
  bool readSome(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Where `whole` (a line with its newline) starts in what was said since
  // `consumed_`, or npos.
  std::size_t findLine(const std::string& whole) const {
    for (std::size_t at = out_.find(whole, consumed_); at != std::string::npos;
         at = out_.find(whole, at + 1)) {
      if (at == 0 || out_[at - 1] == '\n') return at;
    }
    return std::string::npos;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_;
  std::size_t consumed_ = 0;
};

// What the file must hold, from the child's reports.
class Model {
 public:
  // The operation that began last and did not report back: it may or may
  // not have reached the file.
  struct Pending {
    std::string key;  // empty for a compaction
    State outcome;
  };

  // Takes in a child's lines. Gives the failures reported with ERR.
  std::vector<std::string> apply(const std::vector<std::string>& lines) {
    std::vector<std::string> errors;
    pending_.reset();
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::string word, op;
      in >> word;
      if (word == "BEGIN") {
        in >> op;
        Pending p;
        if (op == "PUT") {
          Written w;
          in >> p.key >> w.seq >> w.len;
          p.outcome = w;
        } else if (op == "DEL") {
          in >> p.key;
        }
        pending_ = p;
      } else if (word == "OK" && pending_) {
        if (!pending_->key.empty()) keys_[pending_->key] = pending_->outcome;
        ++done_;
        pending_.reset();
      } else if (word == "ERR") {
        errors.push_back(line.substr(4));
        // A write reported as failed may have reached the file whole (the
        // data written, its sync refused): either state is sound for its key.
        if (pending_ && !pending_->key.empty()) maybe_[pending_->key].push_back(pending_->outcome);
        pending_.reset();
      }
    }
    return errors;
  }

  // A write made outside the child (a test's seed records).
  void set(const std::string& key, State s) { keys_[key] = s; }

  const std::optional<Pending>& pending() const { return pending_; }
  const std::map<std::string, State>& keys() const { return keys_; }
  std::uint64_t completed() const { return done_; }

  // Compares `store` with the model. The pending write's key may hold either
  // its old or its new state; the model takes whichever the file shows.
  void verify(Store& store) {
    std::vector<std::string> onDisk = store.GetKeys("", -1);
    for (const std::string& k : onDisk) {
      if (keys_.count(k) == 0 && !(pending_ && pending_->key == k) && maybe_.count(k) == 0) {
        ADD_FAILURE() << "key " << k << " is in the file but was never reported written";
      }
    }
    std::map<std::string, std::vector<State>> alternatives = maybe_;
    if (pending_ && !pending_->key.empty())
      alternatives[pending_->key].push_back(pending_->outcome);
    std::map<std::string, State> expect = keys_;
    for (const auto& [key, alts] : alternatives) expect.try_emplace(key);
    for (auto& [key, state] : expect) {
      const State seen = read(store, key);
      if (seen == state) continue;
      std::string others;
      bool allowed = false;
      for (const State& alt : alternatives[key]) {
        allowed = allowed || seen == alt;
        others += " (or " + describe(alt) + ")";
      }
      if (!allowed) {
        ADD_FAILURE() << "key " << key << ": expected " << describe(state) << others
                      << ", the file holds " << describe(seen);
      }
      state = seen;  // one report per loss, not one per later round
    }
    keys_ = expect;
    pending_.reset();
    maybe_.clear();
  }

  static std::string describe(const State& s) {
    if (!s) return "no value";
    return "the value of write " + std::to_string(s->seq) + " (" + std::to_string(s->len) +
           " bytes)";
  }

 private:
  // The state of `key` in the store; a value that is no write of the
  // child's is a failure of its own.
  static State read(Store& store, const std::string& key) {
    std::string bytes;
    const Error e = store.GetBytes(key, bytes);
    if (e == ErrKeyNotFound) return std::nullopt;
    if (e) {
      ADD_FAILURE() << "key " << key << ": " << e.message();
      return Written{~0ull, 0};
    }
    const std::size_t colon = bytes.find(':');
    Written w{0, bytes.size() >= 2 ? bytes.size() - 2 : 0};
    if (bytes.size() < 2 || colon == std::string::npos) {
      ADD_FAILURE() << "key " << key << ": value is no write of the child's";
      return Written{~0ull, 0};
    }
    w.seq = std::strtoull(bytes.c_str() + 1, nullptr, 10);
    if (bytes != storedValue(w.seq, w.len)) {
      ADD_FAILURE() << "key " << key << ": the value of write " << w.seq << " is damaged";
      return Written{~0ull, 0};
    }
    return w;
  }

  std::map<std::string, State> keys_;
  std::optional<Pending> pending_;
  std::map<std::string, std::vector<State>> maybe_;  // outcomes of writes that reported an error
  std::uint64_t done_ = 0;
};

// Runs `quorbelix-kv FILE check`; its exit status (0: no damage) and output.
inline int kvCheck(const std::string& file, std::string& output) {
  const std::string cmd = "'" QBX_KV_TOOL "' '" + file + "' check 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  output.clear();
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  const int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Mends the file as start-up does: a torn tail is cut back (the copy of the
// damaged file Repair keeps is removed here, to keep the disk use flat).
// True when something was cut.
inline bool repairAsStartUp(const std::string& file) {
  RepairReport report;
  const Error e = Repair(file, report);
  EXPECT_FALSE(e) << "repair: " << e.message();
  if (report.cut && !report.copyPath.empty()) std::filesystem::remove(report.copyPath);
  return report.cut;
}

// The whole after-crash check: repair, `check`, open, compare.
inline std::unique_ptr<Store> reopenAndVerify(const std::string& file, Model& model) {
  repairAsStartUp(file);
  std::string out;
  EXPECT_EQ(kvCheck(file, out), 0) << "quorbelix-kv check:\n" << out;
  std::unique_ptr<Store> store;
  const Error e = Store::New(file, store);
  EXPECT_FALSE(e) << e.message();
  if (!store) return nullptr;
  EXPECT_FALSE(store->tailDamaged());
  model.verify(*store);
  return store;
}

inline std::string scratchDir(const std::string& name) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kvo-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Rounds from the environment (QBX_CRASH_ROUNDS), else `fallback`.
inline int rounds(int fallback) {
  const char* env = std::getenv("QBX_CRASH_ROUNDS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

}  // namespace kvo::crash
