// SPDX-License-Identifier: MIT
// Loading a data file of 1,000,000 small records against a plain sequential
// read of the same file and against the scan of its headers and keys alone
// (the ratio loading / scan is the key directory's cost), and Get of a
// random key.
//
//   kvo_load_bench [RECORDS]
//
// The file is written once into a fresh temporary folder and read with the
// page cache warm, so the figures compare the store's own work (header
// parsing, the key directory) with the cost of merely reading the bytes.
// Times are the thread's processor time, best of several runs.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvo/file.h"
#include "kvo/json.h"
#include "kvo/record_format.h"
#include "kvo/store.h"

namespace {

// Thread CPU time: the machine may be busy with other work, and waiting for a
// processor is no cost of the code measured. System time spent in reads counts.
struct Clock {
  using time_point = double;  // milliseconds
  static time_point now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
};

struct Item {
  std::string Name;
  std::int32_t Port = 0;
  bool On = false;
};

void writeJson(kvo::JsonWriter& w, const Item& v) {
  w.beginObject();
  w.key("Name");
  w.string(v.Name);
  w.key("Port");
  w.integer(v.Port);
  w.key("On");
  w.boolean(v.On);
  w.endObject();
}

kvo::Error readJson(const nlohmann::json& obj, Item& v) {
  kvo::JsonReader r(obj);
  r.field("Name", v.Name);
  r.field("Port", v.Port);
  r.field("On", v.On);
  return r.error();
}

std::string keyOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "transfer-%07d", i);
  return buf;
}

double millisSince(Clock::time_point start) {
  return Clock::now() - start;
}

// Best of `runs`: the least disturbed by the other work of the machine.
template <class F>
double bestOf(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const auto dir =
      std::filesystem::temp_directory_path() / ("kvo-load-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "config.kv").string();

  {
    std::string all;
    for (int i = 0; i < records; ++i) {
      std::string value;
      Item item{"n", 22, true};
      item.Name += std::to_string(i % 100);
      (void)kvo::encodeRecord(item, value);
      all += kvo::record::assemble(keyOf(i), value, 0);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(all.data(), static_cast<std::streamsize>(all.size()));
  }
  const auto size = std::filesystem::file_size(path);
  std::printf("data file: %d records, %.1f MiB\n", records, static_cast<double>(size) / (1 << 20));

  const double readMs = bestOf(5, [&] {
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buf(64 * 1024);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
      total += static_cast<std::size_t>(n);
    ::close(fd);
    if (total != size) std::fprintf(stderr, "short read\n");
    return millisSince(start);
  });

  // The scan of headers and keys alone, without the key directory: record by
  // record with each key copied out, and in batches with the keys left in the
  // scan buffer, as loading reads them.
  auto scanMillis = [&](bool batched) {
    auto start = Clock::now();
    std::unique_ptr<kvo::File> file;
    if (kvo::File::openExisting(path, file)) std::fprintf(stderr, "open failed\n");
    kvo::record::Scanner scan(*file, static_cast<std::int64_t>(size));
    int n = 0;
    if (batched) {
      kvo::record::Scanner::Record batch[32];
      while (const std::size_t got = scan.nextBatch(batch, 32)) n += static_cast<int>(got);
    } else {
      kvo::record::Header h;
      std::string key;
      std::int64_t vpos = 0;
      while (scan.next(h, key, vpos)) ++n;
    }
    if (n != records) std::fprintf(stderr, "scan failed\n");
    return millisSince(start);
  };
  const double scanMs = bestOf(5, [&] { return scanMillis(false); });
  const double batchScanMs = bestOf(5, [&] { return scanMillis(true); });

  std::unique_ptr<kvo::Store> store;
  const double loadMs = bestOf(5, [&] {
    store.reset();
    auto start = Clock::now();
    kvo::Error e = kvo::Store::New(path, store);
    double ms = millisSince(start);
    if (e || store->LenKeys != records)
      std::fprintf(stderr, "load failed: %s\n", e.message().c_str());
    return ms;
  });

  std::printf("sequential read of the file: %8.1f ms (%.0f MiB/s)\n", readMs,
              static_cast<double>(size) / (1 << 20) / (readMs / 1000));
  std::printf("record scan, keys copied:     %7.1f ms (%.2fx the plain read)\n", scanMs,
              scanMs / readMs);
  std::printf("record scan, keys in place:   %7.1f ms (%.2fx the plain read)\n", batchScanMs,
              batchScanMs / readMs);
  std::printf("loading (Store::New):        %8.1f ms (%.0f ns/record)\n", loadMs,
              loadMs * 1e6 / records);
  std::printf("loading / record scan:       %8.2f (keys copied), %.2f (keys in place)\n",
              loadMs / scanMs, loadMs / batchScanMs);

  const int gets = 200000;
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, records - 1);
  std::vector<std::string> keys;
  keys.reserve(gets);
  for (int i = 0; i < gets; ++i) keys.push_back(keyOf(pick(rng)));

  const double getMs = bestOf(3, [&] {
    auto start = Clock::now();
    Item item;
    for (const std::string& k : keys) {
      if (store->Get(k, item)) std::fprintf(stderr, "get failed\n");
    }
    return millisSince(start);
  });
  const double bytesMs = bestOf(3, [&] {
    auto start = Clock::now();
    std::string raw;
    for (const std::string& k : keys) {
      if (store->GetBytes(k, raw)) std::fprintf(stderr, "get failed\n");
    }
    return millisSince(start);
  });
  std::printf("Get of a random key:         %8.2f us (read + JSON decode)\n", getMs * 1000 / gets);
  std::printf("GetBytes of a random key:    %8.2f us (positional read only)\n",
              bytesMs * 1000 / gets);

  store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
