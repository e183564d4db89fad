// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ui {

// The window-state file "settings.ini": one entry per line, in ascending byte
// order of the keys, "key|YYYY-MM-DD=value" followed by CR LF, the date being
// the local day the entry was last stored. Entries the program does not know
// are kept as read. Read at start, written whole at exit, never in between.
class WindowState {
 public:
  static constexpr const char* kFileName = "settings.ini";
  // The keys of the three entries the main window keeps.
  static constexpr const char* kPlacementKey = "mainWindow";
  static constexpr const char* kSplitterKey = "mainWindow/clientComposite/vSplitter";
  static constexpr const char* kColumnsKey = "mainWindow/clientComposite/vSplitter/fieldsView";

  struct Entry {
    std::string date;  // empty: written without the "|date" part
    std::string value;
  };

  WindowState() = default;
  explicit WindowState(QString path) : path_(std::move(path)) {}

  const QString& path() const { return path_; }

  // Reads the file. A missing file is no error (first start): the state
  // stays empty. Gives false with the error text for a file that exists but
  // cannot be read or has a line without "=" ("bad line format: missing '='").
  bool load(QString& error);
  // Rewrites the file whole (a copy synced and renamed over the old one),
  // making its folder when needed. False with the error text on failure.
  bool save(QString& error) const;

  // The entries from text in the file's form; false with the error text.
  bool parse(const std::string& text, QString& error);
  // The file's text.
  std::string serialize() const;

  std::optional<std::string> value(const std::string& key) const;
  // Stores the value dated today (local time).
  void setValue(const std::string& key, const std::string& value);
  const std::map<std::string, Entry>& entries() const { return entries_; }

 private:
  QString path_;
  std::map<std::string, Entry> entries_;  // std::string compares bytes: the file's order
};

// The three values' forms. Placement: ten integers "flags showState minX minY
// maxX maxY left top right bottom"; showState 1 normal, 2 minimised, 3
// maximised; the normal rectangle's right and bottom are exclusive.
struct Placement {
  int flags = 0;
  int showState = 1;
  int minX = -1, minY = -1, maxX = -1, maxY = -1;
  int left = 0, top = 0, right = 0, bottom = 0;
};
std::string formatPlacement(const Placement& p);
std::optional<Placement> parsePlacement(const std::string& text);

// Splitter shares: each pane's fraction of the whole, shortest decimal form
// that reads back to the same number, separated by a blank.
std::string formatShares(const std::vector<int>& sizes);
std::optional<std::vector<double>> parseShares(const std::string& text);

// List columns: "widths;visual order", each a blank-separated list of integers
// in logical column order, e.g. "180 180 100 300 90 300;0 1 2 3 4 5".
struct ColumnState {
  std::vector<int> widths;
  std::vector<int> order;  // order[logical] = visual position
};
std::string formatColumns(const ColumnState& c);
std::optional<ColumnState> parseColumns(const std::string& text, int columnCount);

}  // namespace ui
