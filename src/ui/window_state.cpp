// SPDX-License-Identifier: MIT
#include "ui/window_state.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <charconv>
#include <set>
#include <sstream>

namespace ui {

namespace {

// Turns the text of key=value lines into a sorted map and back, and converts window placement,
// splitter shares and column layout to and from the strings stored there. load passes the file's
// bytes to parse, and save writes what serialize builds. setValue changes memory alone, so a
// change reaches the disk at the next save. The value parsers give nullopt for malformed text
// instead of a half-filled result.
constexpr std::string_view kBlanks = " \t\r";

// The result points into the caller's text, which must outlive it. A text of blanks alone gives an
// empty view.
std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Blank-separated integers; empty when anything else is found.
std::optional<std::vector<int>> parseInts(std::string_view text) {
  std::vector<int> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    int v = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), v);
    // A number must end at a space or at the end of the text, so "12x" is refused instead of read
    // as 12. Values too large for int fail through ec. Empty text passes with no numbers, so
    // callers check the count.
    if (ec != std::errc() || (end != text.data() + text.size() && *end != ' ')) return std::nullopt;
    out.push_back(v);
    pos = static_cast<std::size_t>(end - text.data());
  }
  return out;
}

std::string joinInts(const std::vector<int>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace

bool WindowState::load(QString& error) {
  // Cleared before anything can fail: after a failed load the state is empty.
  entries_.clear();
  QFile file(path_);
  if (!file.exists()) return true;
  if (!file.open(QIODevice::ReadOnly)) {
    error = path_ + QStringLiteral(": ") + file.errorString();
    return false;
  }
  const QByteArray bytes = file.readAll();
  // readAll returns what it got even when reading breaks off, so without this check a partial file
  // would be parsed as if it were whole.
  if (file.error() != QFileDevice::NoError) {
    error = path_ + QStringLiteral(": ") + file.errorString();
    return false;
  }
  return parse(bytes.toStdString(), error);
}

bool WindowState::parse(const std::string& text, QString& error) {
  std::map<std::string, Entry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c". An empty line has none
    // and fails the parse.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      error = QStringLiteral("bad line format: missing '='");
      return false;
    }
    std::string_view head = trim(line.substr(0, eq));
    Entry entry;
    entry.value = std::string(trim(line.substr(eq + 1)));
    std::size_t bar = head.find('|');
    if (bar != std::string_view::npos) {
      entry.date = std::string(head.substr(bar + 1));
      head = head.substr(0, bar);
    }
    // For a repeated key the last line wins, with its date.
    entries[std::string(head)] = std::move(entry);
  }
  // Replaced once every line has parsed, so a bad line leaves the previous entries untouched.
  entries_ = std::move(entries);
  return true;
}

std::string WindowState::serialize() const {
  std::string out;
  for (const auto& [key, entry] : entries_) {
    out += key;
    if (!entry.date.empty()) {
      out += '|';
      out += entry.date;
    }
    out += '=';
    out += entry.value;
    out += "\r\n";
  }
  return out;
}

bool WindowState::save(QString& error) const {
  const QFileInfo info(path_);
  if (!QDir().mkpath(info.absolutePath())) {
    error = info.absolutePath() + QStringLiteral(": can not create the folder");
    return false;
  }
  // QSaveFile writes to a temporary file, and commit renames it. Returning earlier discards that
  // file and keeps the old settings.
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) {
    error = path_ + QStringLiteral(": ") + file.errorString();
    return false;
  }
  const std::string text = serialize();
  if (file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    error = path_ + QStringLiteral(": ") + file.errorString();
    return false;
  }
  return true;
}

std::optional<std::string> WindowState::value(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.value;
}

// parse splits at line breaks, '=' and '|', so a key must hold none of them and a value no line
// break.
void WindowState::setValue(const std::string& key, const std::string& value) {
  entries_[key] =
      Entry{QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")).toStdString(), value};
}

std::string formatPlacement(const Placement& p) {
  return joinInts(
      {p.flags, p.showState, p.minX, p.minY, p.maxX, p.maxY, p.left, p.top, p.right, p.bottom});
}

std::optional<Placement> parsePlacement(const std::string& text) {
  auto ints = parseInts(text);
  if (!ints || ints->size() != 10) return std::nullopt;
  const auto& v = *ints;
  Placement p{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
  // Right and bottom are exclusive, so equal edges mean an empty rectangle, refused like a
  // reversed one.
  if (p.right <= p.left || p.bottom <= p.top) return std::nullopt;
  return p;
}

// Sizes 1 and 3 give "0.25 0.75". A total of zero gives zero shares instead of a division by zero.
std::string formatShares(const std::vector<int>& sizes) {
  double total = 0;
  for (int s : sizes) total += s;
  std::string out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) out += ' ';
    const double share = total > 0 ? sizes[i] / total : 0.0;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, share);  // shortest round trip
    out.append(buf, ec == std::errc() ? end : buf);
  }
  return out;
}

std::optional<std::vector<double>> parseShares(const std::string& text) {
  std::vector<double> out;
  std::string_view rest = trim(text);
  while (!rest.empty()) {
    double v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // Written as a negated range test so that NaN, which from_chars accepts, is refused too.
    if (ec != std::errc() || !(v >= 0.0 && v <= 1.0)) return std::nullopt;
    out.push_back(v);
    rest = trim(rest.substr(static_cast<std::size_t>(end - rest.data())));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string formatColumns(const ColumnState& c) {
  return joinInts(c.widths) + ";" + joinInts(c.order);
}

// columnCount must be at least 1, because the smallest and largest positions are read from the set
// below.
std::optional<ColumnState> parseColumns(const std::string& text, int columnCount) {
  const std::size_t semi = text.find(';');
  if (semi == std::string::npos) return std::nullopt;
  auto widths = parseInts(trim(std::string_view(text).substr(0, semi)));
  auto order = parseInts(trim(std::string_view(text).substr(semi + 1)));
  const auto n = static_cast<std::size_t>(columnCount);
  if (!widths || !order || widths->size() != n || order->size() != n) return std::nullopt;
  std::set<int> seen(order->begin(), order->end());
  // n distinct integers from 0 to n-1 are a permutation. With three columns "0 2 1" passes, "0 1
  // 1" has two distinct values, and "1 2 3" does not start at 0.
  if (seen.size() != n || *seen.begin() != 0 || *seen.rbegin() != columnCount - 1) {
    return std::nullopt;
  }
  for (int w : *widths) {
    if (w < 0) return std::nullopt;
  }
  return ColumnState{*widths, *order};
}

}  // namespace ui
