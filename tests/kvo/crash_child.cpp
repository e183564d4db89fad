// SPDX-License-Identifier: MIT
// kvo_crash_child: writes to a data file until it is killed, and says on
// standard output what it did (crash_model.h), for the crash tests.
//
//   kvo_crash_child ops     FILE SEED FIRST_SEQ   puts and deletes, forever
//   kvo_crash_child compact FILE SEED FIRST_SEQ   a few puts and deletes, then
//                                                 a compaction, forever
//   kvo_crash_child fill    FILE SEED FIRST_SEQ   puts of 256 KiB until one
//                                                 fails, then three small puts
//   kvo_crash_child compact-once FILE SEED FIRST_SEQ   one compaction
//
// Values run from a few bytes to several MB; keys come from a small set so
// that replacements and deletions of live keys are common.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kvo/crash_model.h"
#include "kvo/store.h"

namespace {

constexpr int kKeys = 40;

void say(const std::string& line) {
  const std::string l = line + "\n";
  std::size_t done = 0;
  while (done < l.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, l.data() + done, l.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void outcome(const kvo::Error& e) {
  if (e) {
    std::string text = e.message();
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    say("ERR " + text);
  } else {
    say("OK");
  }
}

// Mostly small values, some of tens of KB, a few of several MB.
std::size_t valueLength(std::mt19937_64& rng) {
  const unsigned pick = static_cast<unsigned>(rng() % 100);
  if (pick < 60) return 1 + rng() % 64;
  if (pick < 92) return 64 + rng() % (64 * 1024);
  return 64 * 1024 + rng() % (4 * 1024 * 1024);
}

class Writer {
 public:
  Writer(kvo::Store& store, std::uint64_t seed, std::uint64_t firstSeq)
      : store_(store), rng_(seed), seq_(firstSeq) {}

  void put(std::size_t len) {
    const std::string key = "k" + std::to_string(rng_() % kKeys);
    const std::uint64_t seq = seq_++;
    const std::string text = kvo::crash::valueText(seq, len);  // never shorter than "<seq>:"
    say("BEGIN PUT " + key + " " + std::to_string(seq) + " " + std::to_string(text.size()));
    outcome(store_.Put(key, nlohmann::json(text)));
  }

  void randomOp() {
    if (rng_() % 100 < 70) {
      put(valueLength(rng_));
    } else {
      const std::string key = "k" + std::to_string(rng_() % kKeys);
      say("BEGIN DEL " + key);
      outcome(store_.Delete(key));
    }
  }

  void compact() {
    say("BEGIN COMPACT");
    outcome(store_.Compact());
  }

 private:
  kvo::Store& store_;
  std::mt19937_64 rng_;
  std::uint64_t seq_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: kvo_crash_child ops|compact|fill|compact-once FILE SEED FIRST_SEQ\n",
               stderr);
    return 2;
  }
  const std::string_view mode = argv[1];
  std::unique_ptr<kvo::Store> store;
  if (kvo::Error e = kvo::Store::New(argv[2], store); e || !store) {
    say("ERR open: " + e.message());
    return 1;
  }
  say("READY");
  Writer w(*store, std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  if (mode == "ops") {
    for (;;) w.randomOp();
  }
  if (mode == "compact") {
    for (;;) {
      for (int i = 0; i < 8; ++i) w.randomOp();
      w.compact();
    }
  }
  if (mode == "fill") {
    // Until the file-size limit stops a put part-way; three more puts show
    // whether the store keeps refusing after that.
    for (int i = 0; i < 1000 && !store->tailDamaged(); ++i) w.put(256 * 1024);
    for (int i = 0; i < 3; ++i) w.put(100);
    return 0;
  }
  if (mode == "compact-once") {
    w.compact();
    return 0;
  }
  return 2;
}
