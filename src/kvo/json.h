// SPDX-License-Identifier: MIT
#pragma once

// The store's JSON encoding. Values are written in one exact compact form
// (records: members in declaration order; maps: members in ascending byte
// order; <, > and & as \u003c, \u003e, \u0026; numbers in the shortest
// round-trip form, 1e+06 / 100000 / 1e-05). Parsing uses nlohmann/json.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kvo/error.h"

namespace kvo {

// Writes one compact JSON text. Members of a record are written in the order
// the caller gives them; the writer inserts commas and colons.
class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);  // the next member's name
  void string(std::string_view s);
  void integer(std::int64_t v);
  void boolean(bool v);
  void number(double v);  // shortest round-trip form; fails for inf/nan (see ok())
  void null();
  // Writes a generic value: objects with members sorted by byte order.
  void value(const nlohmann::json& v);

  // False once a value had no JSON form (an infinity or not-a-number).
  bool ok() const { return ok_; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
  bool ok_ = true;
};

// The number form of the store: shortest digits that read back to `v`, plain
// decimal for decimal exponents -4..5 (100000, 0.0001), otherwise exponent
// notation with a signed two-digit-or-more exponent (1e+06, 1e-05).
std::string formatNumber(double v);

// A string as a JSON string literal, quotes included, with the escapes above.
// Without `escapeHtml`, <, > and & stay as they are (keys in export texts).
// Bytes that are not UTF-8 become \ufffd.
std::string quote(std::string_view s, bool escapeHtml = true);

// Encodes a generic JSON value in the store's form. Error::Code::Json when it
// holds an infinity or not-a-number.
Error encode(const nlohmann::json& v, std::string& out);

// --- Reading records -------------------------------------------------------
// A record type T provides, found by argument-dependent lookup:
//   void writeJson(kvo::JsonWriter& w, const T& value);     // members in declaration order
//   kvo::Error readJson(const nlohmann::json& obj, T& value); // see JsonReader
// Store::Put / Store::Get use them.

// Fills fields of a record from a parsed object. Members are matched by name,
// an exact match first, then one that differs only in ASCII letter case;
// unknown members are ignored, a missing member leaves the field unchanged,
// and a member of the wrong type is recorded as an error without stopping
// the other fields from being read.
class JsonReader {
 public:
  explicit JsonReader(const nlohmann::json& obj);

  void field(std::string_view name, std::string& out);
  void field(std::string_view name, std::int32_t& out);
  void field(std::string_view name, bool& out);

  // The first error met (Code::Json), or none. A value that is not an object
  // at all is an error too.
  Error error() const { return error_; }

  // The member named `name` (exact, then case-insensitive), or nullptr.
  const nlohmann::json* find(std::string_view name) const;

 private:
  const nlohmann::json& obj_;
  Error error_;
};

// Generic values go through Put/Get like records: written in the store's form
// (objects sorted by member name, every number as 64-bit floating point).
inline void writeJson(JsonWriter& w, const nlohmann::json& v) {
  w.value(v);
}
inline Error readJson(const nlohmann::json& obj, nlohmann::json& out) {
  out = obj;
  return Error::none();
}

// Parses `text` and calls readJson on it; a parse error is Code::Json.
template <typename T>
Error decode(std::string_view text, T& value) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error(Error::Code::Json, "invalid JSON value");
  return readJson(j, value);
}

template <typename T>
Error encodeRecord(const T& value, std::string& out) {
  JsonWriter w;
  writeJson(w, value);
  if (!w.ok()) return Error(Error::Code::Json, "json: unsupported value");
  out = w.take();
  return Error::none();
}

}  // namespace kvo
