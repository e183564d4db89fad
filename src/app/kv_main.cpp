// SPDX-License-Identifier: MIT
// quorbelix-kv: the record store from a shell.
//
// Exit status: 0 on success, 1 when the operation failed (or `check` found
// damage), 2 on a usage error. Errors are one line on standard error.

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvo/error.h"
#include "kvo/file.h"
#include "kvo/json.h"
#include "kvo/record_format.h"
#include "kvo/repair.h"
#include "kvo/store.h"
#include "platform/command_line.h"
#include "platform/secret_memory.h"
#include "platform/utf8_path.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kTool = "quorbelix-kv";

constexpr const char* kHelp = R"(Usage: quorbelix-kv FILE COMMAND [ARGS]
       quorbelix-kv --help

Works on the record store data file FILE (for instance config.kv).

Commands:
  stats                          FillRatio, CapKeys and LenKeys of the last load
  keys [PREFIX] [--limit N]      keys beginning with PREFIX, one a line, unsorted
  get KEY                        the stored value of KEY (an error, not the value,
                                 when its record is damaged)
  put KEY JSON                   stores the JSON text under KEY
  delete KEY                     deletes KEY
  delete-all SUBSTRING           deletes every key that contains SUBSTRING
  export [--prefix P | --key K]  writes records as one JSON object
  import-json [INPUT]            stores every member of a JSON object
  import-csv --key-column N [INPUT]
                                 stores every data row of a CSV table under
                                 the cell of column N (counted from 0)
  compact [--auto]               rewrites FILE with only its live records
                                 (--auto: only when it is mostly dead)
  check                          verifies the checksum and lengths of every record,
                                 names each damaged stretch and counts the records
                                 after it too
  repair                         mends FILE, keeping a copy of it: cuts off a last
                                 record cut short, or rewrites FILE with its sound
                                 records when the damage lies before the last one

INPUT is read from standard input when it is absent or "-".
put, import-json and import-csv create FILE when it does not exist; the
other commands need it to exist. They store values as they are given: a
setup's password brought in this way stays in the clear until the Quorbelix
window next starts, which protects it and compacts FILE.

Exit status: 0 success, 1 failed operation or damage found, 2 usage error.
)";

// A usage error: the one-line message and a pointer to --help.
int usage(const std::string& message) {
  std::cerr << kTool << ": " << message << " (see " << kTool << " --help)\n";
  return kUsage;
}

// A failed operation. Store errors carry their own text ("kvo: key not
// found"); the tool adds no prefix to them.
int failed(const kvo::Error& e) {
  std::cerr << e.message() << '\n';
  return kFailed;
}

int failed(const std::string& message) {
  std::cerr << kTool << ": " << message << '\n';
  return kFailed;
}

bool parseInt(std::string_view text, int& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

// Standard output can fail (a full disk, a closed pipe): say so rather than
// report success.
int finishOutput(int status) {
  std::cout.flush();
  if (!std::cout) return status == kOk ? failed("writing standard output failed") : status;
  return status;
}

// Arguments after COMMAND, with the options of one command picked out.
// Options begin with "--"; everything after a lone "--" is positional, so
// keys and values that begin with dashes can be given.
class Args {
 public:
  explicit Args(std::vector<std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--") {
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      args_.push_back(std::move(args[i]));
    }
  }

  // Removes "--name VALUE" or "--name=VALUE"; false on "--name" without a value.
  bool option(std::string_view name, std::optional<std::string>& out) {
    for (std::size_t i = 0; i < args_.size(); ++i) {
      const std::string& a = args_[i];
      if (a == name) {
        if (i + 1 >= args_.size()) return false;
        out = args_[i + 1];
        args_.erase(args_.begin() + static_cast<std::ptrdiff_t>(i),
                    args_.begin() + static_cast<std::ptrdiff_t>(i + 2));
        return true;
      }
      if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
        out = a.substr(name.size() + 1);
        args_.erase(args_.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return true;
  }

  bool flag(std::string_view name) {
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (args_[i] == name) {
        args_.erase(args_.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  }

  // The first remaining argument that looks like an option, or nullptr.
  const std::string* unknownOption() const {
    for (const auto& a : args_) {
      if (a.starts_with("--")) return &a;
    }
    return nullptr;
  }

  // Call once the options are taken.
  std::vector<std::string> positional() const {
    std::vector<std::string> all = args_;
    all.insert(all.end(), rest_.begin(), rest_.end());
    return all;
  }

 private:
  std::vector<std::string> args_;  // before "--"
  std::vector<std::string> rest_;  // after "--"
};

// Checks that only `min`..`max` positional arguments and no unknown options
// remain. Returns kOk or the usage status after printing why.
int expectArgs(const Args& args, const std::string& command, std::size_t min, std::size_t max) {
  if (const std::string* opt = args.unknownOption()) {
    return usage("unknown option '" + *opt + "' for " + command);
  }
  const std::size_t n = args.positional().size();
  if (n < min) return usage(command + ": missing argument");
  if (n > max) return usage(command + ": too many arguments");
  return kOk;
}

// Opens the store and reports what loading said. A store that loaded only
// part of the file is still used: read commands work on what was loaded,
// and the store itself refuses to append after damaged bytes.
std::unique_ptr<kvo::Store> openStore(const std::string& file, int& status) {
  std::unique_ptr<kvo::Store> store;
  kvo::Error e = kvo::Store::New(file, store);
  if (!store) {
    status = failed(file + ": " + e.message());
    return nullptr;
  }
  if (e) std::cerr << kTool << ": warning: loading " << file << ": " << e.message() << '\n';
  if (store->damagedInside()) {
    std::cerr << kTool << ": warning: " << file
              << " is damaged before its last record; the sound records around the damage were "
                 "read, and changes are refused until '"
              << kTool << " " << file << " repair'\n";
  }
  if (store->tailDamaged()) {
    std::cerr << kTool << ": warning: " << file
              << " ends in damaged bytes; changes are refused until '" << kTool << " " << file
              << " repair'\n";
  }
  status = kOk;
  return store;
}

// Input of an import: the named file, or standard input.
bool openInput(const std::vector<std::string>& positional, std::ifstream& file, std::istream*& in,
               std::string& error) {
  in = &std::cin;
  if (positional.empty() || positional[0] == "-") return true;
  file.open(platform::pathFromUtf8(positional[0]), std::ios::binary);
  if (!file) {
    error = positional[0] + ": " + std::strerror(errno);
    return false;
  }
  in = &file;
  return true;
}

// --- check -------------------------------------------------------------------

std::string hex32(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// What is wrong at `at`, where no sound record starts, in the words of the
// check's line. `framedEnd` is where the record's own lengths say it ends,
// or -1 when they cannot be true.
std::string describeDamage(const kvo::File& f, std::int64_t at, std::int64_t size,
                           std::int64_t& framedEnd, kvo::Error& error) {
  framedEnd = -1;
  const std::int64_t left = size - at;
  if (left < kvo::record::kHeaderSize) {
    framedEnd = size;
    return "header cut short: " + std::to_string(left) + " of " +
           std::to_string(kvo::record::kHeaderSize) + " bytes";
  }
  std::string rec(static_cast<std::size_t>(kvo::record::kHeaderSize), '\0');
  std::size_t got = 0;
  if ((error = f.readAt(at, rec.data(), rec.size(), got))) return {};
  const kvo::record::Header h = kvo::record::decodeHeader(rec.data());
  if (h.klen < 0 || h.vlen < 0) {
    return "negative length: key " + std::to_string(h.klen) + ", value " + std::to_string(h.vlen);
  }
  const std::int64_t body = std::int64_t{h.klen} + h.vlen;
  if (body > left - kvo::record::kHeaderSize) {
    return "record cut short: key " + std::to_string(h.klen) + " and value " +
           std::to_string(h.vlen) + " bytes, " + std::to_string(left - kvo::record::kHeaderSize) +
           " bytes left in the file";
  }
  rec.resize(static_cast<std::size_t>(kvo::record::kHeaderSize + body));
  if ((error = f.readAt(at + kvo::record::kHeaderSize, rec.data() + kvo::record::kHeaderSize,
                        static_cast<std::size_t>(body), got))) {
    return {};
  }
  framedEnd = at + kvo::record::kHeaderSize + body;
  return "checksum mismatch: stored " + hex32(h.crc) + ", computed " +
         hex32(kvo::record::checksumOf(rec));
}

// Walks the file record by record and reports every stretch of bytes that
// holds no sound record, from its first offset. Damage does not end the
// walk: past it the next sound record (lengths that fit, a matching
// checksum) is looked for byte by byte, as loading does, so every record
// that can be read is counted. Each damaged record whose lengths frame it
// counts as one, and so does a stretch that no lengths frame.
int check(const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::exists(platform::pathFromUtf8(file), ec)) {
    return failed(file + ": no such file");
  }
  std::unique_ptr<kvo::File> f;
  if (kvo::Error e = kvo::File::openData(file, f)) return failed(file + ": " + e.message());
  std::int64_t size = 0;
  if (kvo::Error e = f->size(size)) return failed(file + ": " + e.message());

  std::int64_t records = 0, damaged = 0;
  kvo::Error error;
  // Whether the damaged record at `at` is framed by its own lengths within
  // [at, to).
  auto framedWithin = [&](std::int64_t at, std::int64_t to) {
    std::int64_t end = -1;
    (void)describeDamage(*f, at, size, end, error);
    return !error && end > at && end <= to;
  };
  // [from, to) holds no sound record; `to` is the next sound one or the end.
  // Damaged records that follow one another, each framed by its lengths,
  // get a line each; anything else is one stretch.
  auto report = [&](std::int64_t from, std::int64_t to) {
    while (from < to) {
      ++records;
      ++damaged;
      std::int64_t framedEnd = -1;
      const std::string what = describeDamage(*f, from, size, framedEnd, error);
      if (error) return;
      std::cout << "offset " << from << ": " << what;
      if (framedEnd > from && framedEnd < to && framedWithin(framedEnd, to)) {
        std::cout << '\n';
        from = framedEnd;
        continue;
      }
      if (error) return;
      if (to < size && framedEnd != to) {
        std::cout << "; " << (to - from) << " damaged bytes, sound records again from offset "
                  << to;
      }
      std::cout << '\n';
      return;
    }
  };

  kvo::record::CarefulScanner scan(*f, size);
  kvo::record::Header h;
  std::string key;
  std::int64_t vpos = 0, start = 0, expected = 0;
  while (!error && scan.next(h, key, vpos, start)) {
    if (start > expected) report(expected, start);
    ++records;
    expected = start + kvo::record::kHeaderSize + h.klen + h.vlen;
  }
  if (!error) error = scan.error();
  if (!error && expected < size) report(expected, size);
  if (error) {
    std::cout.flush();
    return failed(file + ": " + error.message());
  }
  std::cout << "records: " << records << ", damaged: " << damaged << '\n';
  return finishOutput(damaged > 0 ? kFailed : kOk);
}

int repair(const std::string& file) {
  kvo::RepairReport report;
  if (kvo::Error e = kvo::Repair(file, report)) return failed(e);
  if (!report.cut) {
    std::cout << "nothing to repair: every record of " << file << " is sound\n";
    return finishOutput(kOk);
  }
  if (report.insideDamage) {
    std::cout << "rewrote " << file << " with its sound records: " << report.originalSize << " to "
              << report.keptSize << " bytes (" << (report.originalSize - report.keptSize)
              << " damaged bytes removed)\n";
  } else {
    std::cout << "cut " << file << " from " << report.originalSize << " to " << report.keptSize
              << " bytes (" << (report.originalSize - report.keptSize) << " bytes removed)\n";
  }
  if (!report.damage.empty()) std::cout << "damage: " << report.damage << '\n';
  std::cout << "copy of the damaged file: " << report.copyPath << '\n';
  return finishOutput(kOk);
}

// --- Store commands ------------------------------------------------------------

int run(const std::string& file, const std::string& command, Args args) {
  if (command == "check" || command == "repair") {
    if (int s = expectArgs(args, command, 0, 0)) return s;
    return command == "check" ? check(file) : repair(file);
  }

  // Gather and check every argument before the file is touched.
  std::optional<std::string> limitText, prefix, key, keyColumn;
  bool autoCompact = false;
  std::size_t minArgs = 0, maxArgs = 0;
  bool creates = false;
  if (command == "stats") {
  } else if (command == "keys") {
    if (!args.option("--limit", limitText)) return usage("--limit needs a number");
    maxArgs = 1;
  } else if (command == "get" || command == "delete" || command == "delete-all") {
    minArgs = maxArgs = 1;
  } else if (command == "put") {
    minArgs = maxArgs = 2;
    creates = true;
  } else if (command == "export") {
    if (!args.option("--prefix", prefix)) return usage("--prefix needs a prefix");
    if (!args.option("--key", key)) return usage("--key needs a key");
    if (prefix && key) return usage("export takes --prefix or --key, not both");
  } else if (command == "import-json") {
    maxArgs = 1;
    creates = true;
  } else if (command == "import-csv") {
    if (!args.option("--key-column", keyColumn)) return usage("--key-column needs a number");
    if (!keyColumn) return usage("import-csv needs --key-column N");
    maxArgs = 1;
    creates = true;
  } else if (command == "compact") {
    autoCompact = args.flag("--auto");
  } else {
    return usage("unknown command '" + command + "'");
  }
  if (int s = expectArgs(args, command, minArgs, maxArgs)) return s;
  const std::vector<std::string> pos = args.positional();

  int limit = -1;
  if (limitText && !parseInt(*limitText, limit)) {
    return usage("--limit needs a whole number, not '" + *limitText + "'");
  }
  int column = 0;
  if (keyColumn && !parseInt(*keyColumn, column)) {
    return usage("--key-column needs a whole number, not '" + *keyColumn + "'");
  }
  nlohmann::json putValue;
  if (command == "put") {
    putValue = nlohmann::json::parse(pos[1], nullptr, /*allow_exceptions=*/false);
    if (putValue.is_discarded()) return usage("put: the value is not valid JSON");
  }
  std::ifstream inputFile;
  std::istream* input = nullptr;
  if (command == "import-json" || command == "import-csv") {
    std::string error;
    if (!openInput(pos, inputFile, input, error)) return failed(error);
  }

  // Opening a store creates a missing file; only the commands that store
  // something may do that, so a mistyped name is not silently made.
  std::error_code ec;
  if (!creates && !std::filesystem::exists(platform::pathFromUtf8(file), ec)) {
    return failed(file + ": no such file");
  }
  int status = kOk;
  std::unique_ptr<kvo::Store> store = openStore(file, status);
  if (!store) return status;

  kvo::Error e;
  if (command == "stats") {
    std::cout << "FillRatio: " << kvo::formatNumber(store->FillRatio) << '\n'
              << "CapKeys: " << store->CapKeys << '\n'
              << "LenKeys: " << store->LenKeys << '\n';
  } else if (command == "keys") {
    for (const auto& k : store->GetKeys(pos.empty() ? "" : pos[0], limit)) std::cout << k << '\n';
  } else if (command == "get") {
    std::string value;
    // A value whose record fails its checksum is not printed as if sound.
    e = store->GetCheckedBytes(pos[0], value);
    if (!e) std::cout << value << '\n';
  } else if (command == "put") {
    e = store->Put(pos[0], putValue);
  } else if (command == "delete") {
    e = store->Delete(pos[0]);
  } else if (command == "delete-all") {
    e = store->DeleteAll(pos[0]);
  } else if (command == "export") {
    if (key) {
      e = store->ExportKeyJSON(std::cout, *key);
    } else if (prefix) {
      e = store->ExportKeysJSON(std::cout, *prefix);
    } else {
      e = store->ExportJSON(std::cout);
    }
  } else if (command == "import-json") {
    e = store->ImportJSON(*input);
  } else if (command == "import-csv") {
    e = store->ImportCSV(*input, column);
  } else if (command == "compact") {
    const std::int32_t before = store->CapKeys;
    const bool due = store->FillRatio < kvo::AutoCompactRatio && store->CapKeys > kvo::MinCapKeys;
    if (autoCompact && !due) {
      std::cout << "not compacted: FillRatio " << kvo::formatNumber(store->FillRatio)
                << ", CapKeys " << before << " (it compacts when FillRatio is below "
                << kvo::formatNumber(kvo::AutoCompactRatio) << " and CapKeys above "
                << kvo::MinCapKeys << ")\n";
    }
    e = autoCompact ? store->AutoCompact() : store->Compact();
    if (!e && (!autoCompact || due)) {
      std::cout << "compacted: records " << before << " -> " << store->CapKeys << '\n';
    }
  }
  if (!e && (command == "put" || command == "delete" || command == "delete-all" ||
             command == "import-json" || command == "import-csv")) {
    e = store->Flush();
  }
  if (e) {
    std::cout.flush();
    return failed(e);
  }
  return finishOutput(kOk);
}

}  // namespace

int main(int argc, char** argv) {
  // Values may hold passwords in the clear (brought in, or not yet protected).
  (void)platform::forbidCoreDumps();
  std::ios::sync_with_stdio(false);
  std::vector<std::string> all = platform::commandLineArguments(argc, argv);
  if (!all.empty()) all.erase(all.begin());
  // Help in place of FILE or of COMMAND; later arguments are keys and values.
  for (std::size_t i = 0; i < all.size() && i < 2; ++i) {
    if (all[i] == "--help" || all[i] == "-h") {
      std::cout << kHelp;
      return finishOutput(kOk);
    }
  }
  if (all.size() < 2) return usage(all.empty() ? "missing FILE and COMMAND" : "missing COMMAND");
  try {
    return run(all[0], all[1], Args(std::vector<std::string>(all.begin() + 2, all.end())));
  } catch (const kvo::UsageError& ex) {
    return failed(ex.what());
  }
}
