// SPDX-License-Identifier: MIT
#include "kvo/csv.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace kvo::csv {

namespace {

Error parseError(std::size_t line, const std::string& what) {
  return Error(Error::Code::Failed, "csv: line " + std::to_string(line) + ": " + what);
}

// Walks the input once; `pos` is always the next unread byte and `line` the
// 1-based line it stands on.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {
    // A carriage return right before the end is a line end without its feed.
    if (!text_.empty() && text_.back() == '\r') text_.remove_suffix(1);
  }

  Error run(std::vector<Row>& rows) {
    std::size_t width = 0;
    while (pos_ < text_.size()) {
      if (atLineEnd()) {  // an empty line
        skipLineEnd();
        continue;
      }
      const std::size_t firstLine = line_;
      Row row;
      if (Error err = readRecord(row)) return err;
      if (rows.empty()) {
        width = row.size();
      } else if (row.size() != width) {
        return parseError(firstLine, "wrong number of fields (expected " + std::to_string(width) +
                                         ", got " + std::to_string(row.size()) + ")");
      }
      rows.push_back(std::move(row));
    }
    return Error::none();
  }

 private:
  bool atLineEnd() const {
    if (pos_ >= text_.size()) return true;
    if (text_[pos_] == '\n') return true;
    return text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n';
  }

  void skipLineEnd() {
    if (pos_ < text_.size() && text_[pos_] == '\r') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    ++line_;
  }

  // Reads fields up to and including the record's line end (or the end of
  // the input).
  Error readRecord(Row& row) {
    for (;;) {
      std::string field;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        if (Error err = readQuoted(field)) return err;
      } else {
        if (Error err = readBare(field)) return err;
      }
      row.push_back(std::move(field));
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size()) skipLineEnd();
      return Error::none();
    }
  }

  Error readBare(std::string& field) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && !atLineEnd()) {
      if (text_[pos_] == '"') {
        return parseError(line_,
                          "bare \" in non-quoted field (column " + std::to_string(column()) + ")");
      }
      ++pos_;
    }
    field.assign(text_.substr(start, pos_ - start));
    return Error::none();
  }

  Error readQuoted(std::string& field) {
    const std::size_t openLine = line_;
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= text_.size()) {
        return parseError(openLine, "quoted field is not closed before the end of the input");
      }
      const char c = text_[pos_++];
      if (c == '\n') ++line_;
      if (c != '"') {
        field += c;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '"') {  // "" stands for one quote
        field += '"';
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] != ',' && !atLineEnd()) {
        return parseError(
            line_, "extraneous \" in quoted field (column " + std::to_string(column()) + ")");
      }
      return Error::none();
    }
  }

  // 1-based byte column of `pos_` on its line, for messages.
  std::size_t column() const {
    const std::size_t lineStart = text_.rfind('\n', pos_ == 0 ? 0 : pos_ - 1);
    return lineStart == std::string_view::npos ? pos_ + 1 : pos_ - lineStart;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view lowerWord) {
  if (a.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Error parse(std::string_view text, std::vector<Row>& rows) {
  rows.clear();
  Error err = Parser(text).run(rows);
  if (err) rows.clear();
  return err;
}

bool parseNumber(std::string_view cell, double& out) {
  std::string_view s = cell;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equalsIgnoreAsciiCase(s, "inf") || equalsIgnoreAsciiCase(s, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return true;
  }
  if (equalsIgnoreAsciiCase(s, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }

  // Decimal syntax: digits with an optional point (at least one digit in all),
  // then an optional exponent with its own optional sign and digits.
  std::size_t i = 0;
  std::size_t mantissaDigits = 0;
  // Decimal position of the first non-zero digit (its power of ten before the
  // exponent), to tell an overflow from an underflow.
  std::int64_t leadPower = 0;
  bool seenNonZero = false;
  std::int64_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) {
    if (!seenNonZero && s[i] != '0') {
      seenNonZero = true;
      intDigits = 0;
    }
    if (seenNonZero) ++intDigits;
    ++i;
    ++mantissaDigits;
  }
  if (seenNonZero) leadPower = intDigits - 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::int64_t fractionPos = 0;
    while (i < s.size() && isDigit(s[i])) {
      ++fractionPos;
      if (!seenNonZero && s[i] != '0') {
        seenNonZero = true;
        leadPower = -fractionPos;
      }
      ++i;
      ++mantissaDigits;
    }
  }
  if (mantissaDigits == 0) return false;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      negativeExponent = s[i] == '-';
      ++i;
    }
    const std::size_t digitsFrom = i;
    while (i < s.size() && isDigit(s[i])) {
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == digitsFrom) return false;
    if (negativeExponent) exponent = -exponent;
  }
  if (i != s.size()) return false;

  double value = 0;
  const auto result =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (result.ptr != s.data() + s.size()) return false;
  if (result.ec == std::errc::result_out_of_range) {
    // Too large for the type: not a number of it. Too small: it reads as zero,
    // as decimal parsers conventionally round an underflow.
    if (leadPower + exponent > 0) return false;
    value = 0;
  } else if (result.ec != std::errc()) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

}  // namespace kvo::csv
