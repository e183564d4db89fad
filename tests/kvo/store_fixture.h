// SPDX-License-Identifier: MIT
#pragma once

// Byte-level helpers for the store's tests: every test gets a fresh folder,
// and can write raw records and headers, shrink the file, or flip a byte.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "kvo/json.h"
#include "kvo/record_format.h"
#include "kvo/store.h"

namespace kvo::testing {

// A record type like the application's: members in declaration order.
struct Item {
  std::string Name;
  std::int32_t Port = 0;
  bool On = false;
};

// The order of the keys fixes the stored bytes: tests compare raw values such as
// {"Name":"","Port":0,"On":false}, so moving or renaming a key here breaks them.
inline void writeJson(JsonWriter& w, const Item& v) {
  w.beginObject();
  w.key("Name");
  w.string(v.Name);
  w.key("Port");
  w.integer(v.Port);
  w.key("On");
  w.boolean(v.On);
  w.endObject();
}

// Reading goes on after a member fails and the error is collected once at the end:
// {"Name":5,"Port":8} reports an error yet still sets Port to 8.
inline Error readJson(const nlohmann::json& obj, Item& v) {
  JsonReader r(obj);
  r.field("Name", v.Name);
  r.field("Port", v.Port);
  r.field("On", v.On);
  return r.error();
}

// Whole UTC days since 1970-01-01, the unit of a record's expiry field. The division drops the
// started day: second 86399 is day 0, second 86400 is day 1.
inline std::int32_t dayNumber() {
  using namespace std::chrono;
  return static_cast<std::int32_t>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count() / 86400);
}

// A header with any field values, lengths included, for damaged files.
inline std::string rawHeader(std::int32_t expire, std::int32_t klen, std::int32_t vlen,
                             std::uint32_t crc = 0) {
  std::string h(record::kHeaderSize, '\0');
  record::putBigEndian32(h.data() + record::kCrcOffset, crc);
  // The casts keep the two's complement bits, so -2 is written as FF FF FF FE and negative lengths
  // are possible too.
  record::putBigEndian32(h.data() + record::kExpireOffset, static_cast<std::uint32_t>(expire));
  record::putBigEndian32(h.data() + record::kKeyLenOffset, static_cast<std::uint32_t>(klen));
  record::putBigEndian32(h.data() + record::kValueLenOffset, static_cast<std::uint32_t>(vlen));
  return h;
}

// The helpers are public because the lambdas in the LoadCase table call them from outside the
// class.
class StoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "kvo-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                       std::to_string(::getpid());
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterised tests carry slashes in their names
    }
    dir_ = std::filesystem::temp_directory_path() / name;
    // A run that died before TearDown can leave a folder of the same name once its process id is
    // reused.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "config.kv").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_str() const { return dir_.string(); }
  const std::string& path() const { return path_; }

  // Without loadError, a failed load fails the test. With it, the error goes to the caller, but a
  // store must still come back.
  std::unique_ptr<Store> open(Error* loadError = nullptr) {
    std::unique_ptr<Store> s;
    Error e = Store::New(path_, s);
    if (loadError) {
      *loadError = e;
    } else {
      EXPECT_TRUE(e.isOk()) << e.message();
    }
    EXPECT_NE(s, nullptr);
    return s;
  }

  std::string bytes() const { return bytesOf(path_); }
  // A file that can't be opened reads as empty, which lets appendBytes start from a file that does
  // not exist yet.
  static std::string bytesOf(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void setBytes(std::string_view b) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
  void appendBytes(std::string_view b) const { setBytes(bytes() + std::string(b)); }
  void appendRecord(std::string_view key, std::string_view value, std::int32_t expire = 0) const {
    appendBytes(record::assemble(key, value, expire));
  }
  // n must not exceed the file's size, as the unsigned subtraction would wrap around.
  void shrinkBy(std::size_t n) const {
    std::filesystem::resize_file(path_, std::filesystem::file_size(path_) - n);
  }
  void corruptByte(std::size_t offset) const {
    std::string b = bytes();
    // XOR with a nonzero constant changes the byte whatever it was; at() throws when the offset is
    // past the end.
    b.at(offset) = static_cast<char>(b.at(offset) ^ 0x5a);
    setBytes(b);
  }
  std::int64_t fileSize() const {
    return static_cast<std::int64_t>(std::filesystem::file_size(path_));
  }

  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace kvo::testing
