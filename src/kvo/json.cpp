// SPDX-License-Identifier: MIT
#include "kvo/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace kvo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// bytes there are not one (stray continuation byte, overlong form, surrogate,
// code point above U+10FFFF, or a sequence cut short).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string typeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  std::string msg = "json: cannot read ";
  msg += v.type_name();
  msg += " into field ";
  msg += field;
  msg += " of type ";
  msg += type;
  return msg;
}

}  // namespace

std::string formatNumber(double v) {
  if (!std::isfinite(v)) return "null";
  std::array<char, 64> buf{};
  // The scientific form tells the decimal exponent of the shortest digits and
  // is already the wanted exponent notation (sign, at least two digits).
  auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view text(buf.data(), static_cast<std::size_t>(sci.ptr - buf.data()));
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent > 5) return std::string(text);
  auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), fixed.ptr);
}

std::string quote(std::string_view s, bool escapeHtml) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8SequenceLength(s, i);
      if (len == 0) {
        // Bytes that are not UTF-8 have no JSON string form; each one becomes
        // the replacement character, as the common encoders do.
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        if (escapeHtml) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// needComma_ is true when the last thing written was a complete value inside
// an object or array, so the next value or member name needs a comma first.
void JsonWriter::separate() {
  if (needComma_) out_ += ',';
  needComma_ = false;
}

void JsonWriter::beginObject() {
  separate();
  out_ += '{';
}

void JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_ += '[';
}

void JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  out_ += quote(name);
  out_ += ':';
}

void JsonWriter::string(std::string_view s) {
  separate();
  out_ += quote(s);
  needComma_ = true;
}

void JsonWriter::integer(std::int64_t v) {
  separate();
  out_ += std::to_string(v);
  needComma_ = true;
}

void JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
}

void JsonWriter::number(double v) {
  separate();
  if (!std::isfinite(v)) ok_ = false;
  out_ += formatNumber(v);
  needComma_ = true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
}

void JsonWriter::value(const nlohmann::json& root) {
  using T = nlohmann::json::value_t;
  // Containers are walked with a stack of our own rather than by recursion:
  // imported text can nest arrays a million deep, which the parser accepts.
  struct Open {
    nlohmann::json::const_iterator next, end;
    bool object;
  };
  std::vector<Open> open;
  // Writes a scalar, or the start of a container (then walked from `open`).
  auto start = [&](const nlohmann::json& v) {
    switch (v.type()) {
      case T::null:
        null();
        break;
      case T::boolean:
        boolean(v.get<bool>());
        break;
      // Generic numbers are 64-bit floating point, whatever form the input had.
      case T::number_integer:
        number(static_cast<double>(v.get<std::int64_t>()));
        break;
      case T::number_unsigned:
        number(static_cast<double>(v.get<std::uint64_t>()));
        break;
      case T::number_float:
        number(v.get<double>());
        break;
      case T::string:
        string(v.get_ref<const std::string&>());
        break;
      case T::array:
        beginArray();
        open.push_back({v.cbegin(), v.cend(), false});
        break;
      case T::object:
        // nlohmann::json keeps members in a std::map<std::string, ...>, whose
        // order is the ascending byte order the form asks for.
        beginObject();
        open.push_back({v.cbegin(), v.cend(), true});
        break;
      case T::binary:
      case T::discarded:
        ok_ = false;
        null();
        break;
    }
  };
  start(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.end) {
      if (top.object) {
        endObject();
      } else {
        endArray();
      }
      open.pop_back();
      continue;
    }
    const auto item = top.next++;
    if (top.object) key(item.key());
    start(*item);  // may grow `open`: `top` is not used after this
  }
}

Error encode(const nlohmann::json& v, std::string& out) {
  JsonWriter w;
  w.value(v);
  if (!w.ok()) return Error(Error::Code::Json, "json: unsupported value");
  out = w.take();
  return Error::none();
}

JsonReader::JsonReader(const nlohmann::json& obj) : obj_(obj) {
  // A null stands for "no members": nothing is read and nothing is wrong.
  if (!obj_.is_object() && !obj_.is_null()) {
    error_ = Error(Error::Code::Json,
                   std::string("json: cannot read ") + obj_.type_name() + " into a record");
  }
}

const nlohmann::json* JsonReader::find(std::string_view name) const {
  if (!obj_.is_object()) return nullptr;
  auto exact = obj_.find(std::string(name));
  if (exact != obj_.end()) return &*exact;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (equalsIgnoreAsciiCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

void JsonReader::field(std::string_view name, std::string& out) {
  const nlohmann::json* v = find(name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    if (error_.isOk()) error_ = Error(Error::Code::Json, typeError(*v, name, "string"));
    return;
  }
  out = v->get<std::string>();
}

void JsonReader::field(std::string_view name, std::int32_t& out) {
  const nlohmann::json* v = find(name);
  if (v == nullptr || v->is_null()) return;
  bool fits = false;
  std::int64_t n = 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    n = v->get<std::int64_t>();
    fits = true;
  } else if (v->is_number_unsigned()) {
    const std::uint64_t u = v->get<std::uint64_t>();
    fits = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    n = fits ? static_cast<std::int64_t>(u) : 0;
  } else if (v->is_number_float()) {
    // Generic values (imports) store every number as floating point, so an
    // integer field may come back as 1e+06; a whole number in range reads.
    const double d = v->get<double>();
    fits = std::isfinite(d) && d == std::trunc(d) && d >= -2147483648.0 && d <= 2147483647.0;
    n = fits ? static_cast<std::int64_t>(d) : 0;
  }
  fits = fits && n >= std::numeric_limits<std::int32_t>::min() &&
         n <= std::numeric_limits<std::int32_t>::max();
  if (!fits) {
    if (error_.isOk()) error_ = Error(Error::Code::Json, typeError(*v, name, "int32"));
    return;
  }
  out = static_cast<std::int32_t>(n);
}

void JsonReader::field(std::string_view name, bool& out) {
  const nlohmann::json* v = find(name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) {
    if (error_.isOk()) error_ = Error(Error::Code::Json, typeError(*v, name, "bool"));
    return;
  }
  out = v->get<bool>();
}

}  // namespace kvo
