// SPDX-License-Identifier: MIT
// JSON export, and JSON and CSV import, of a store.

#include <cstddef>
#include <iostream>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvo/csv.h"
#include "kvo/json.h"
#include "kvo/store.h"

namespace kvo {

namespace {

constexpr std::string_view kExportOpen = "{\n";
constexpr std::string_view kExportSeparator = ",\n";
constexpr std::string_view kExportClose = "\n}\n";

// The outcome of writes to the sink is not looked at: a sink that refuses
// bytes neither stops an export nor changes its result.
void emit(std::ostream& w, std::string_view bytes) {
  w.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One entry: a space, the key as a JSON string, " : " and the stored value.
// The key is escaped only where a JSON string must be, so every export can be
// imported again and the system's own keys appear exactly as stored.
void writeEntry(std::ostream& w, std::string_view key, std::string_view value) {
  emit(w, " ");
  emit(w, quote(key, /*escapeHtml=*/false));
  emit(w, " : ");
  emit(w, value);
}

Error readAll(std::istream& r, std::string& out) {
  out.clear();
  char buf[64 * 1024];
  while (r) {
    r.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(r.gcount()));
  }
  if (r.bad()) return Error(Error::Code::Io, "kvo: reading the import input failed");
  return Error::none();
}

// Put refuses a blank key and a value with no JSON form; such members and
// rows are skipped without a word. Any other failure (the file refused the
// append) ends the import with that error, so a lost record is never
// reported as success.
bool isSkippable(const Error& e) {
  return e.code() == Error::Code::BlankKey || e.code() == Error::Code::Json;
}

}  // namespace

Error Store::ExportJSON(std::ostream& w) {
  std::lock_guard lock(mu);
  isReady();
  emit(w, kExportOpen);
  std::size_t count = 0;
  std::string value;
  for (const auto& [key, entry] : *keydir) {
    if (count++ > 0) emit(w, kExportSeparator);
    if (Error e = readValue(entry, value)) return e;
    writeEntry(w, key, value);
  }
  emit(w, kExportClose);
  return Error::none();
}

Error Store::ExportKeysJSON(std::ostream& w, std::string_view with) {
  // Two locked steps, not one: a key deleted in between ends the export
  // with ErrKeyNotFound.
  const std::vector<std::string> keys = GetKeys(with, -1);
  return exportKeys(w, keys);
}

Error Store::ExportKeyJSON(std::ostream& w, std::string_view key) {
  return exportKeys(w, std::vector<std::string>{std::string(key)});
}

Error Store::exportKeys(std::ostream& w, const std::vector<std::string>& arr) {
  std::lock_guard lock(mu);
  isReady();
  emit(w, kExportOpen);
  std::string value;
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (i > 0) emit(w, kExportSeparator);
    auto it = keydir->find(arr[i]);
    if (it == keydir->end()) return ErrKeyNotFound;
    if (Error e = readValue(it->second, value)) return e;
    writeEntry(w, arr[i], value);
  }
  emit(w, kExportClose);
  return Error::none();
}

Error Store::ImportJSON(std::istream& r) {
  std::string text;
  if (Error e = readAll(r, text)) return e;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& ex) {
    return Error(Error::Code::Json, std::string("kvo: import: ") + ex.what());
  }
  if (doc.is_null()) return Error::none();
  if (!doc.is_object()) {
    return Error(Error::Code::Json,
                 std::string("kvo: import: expected a JSON object, got ") + doc.type_name());
  }
  // A name given twice keeps its last value (the parser overwrites).
  for (const auto& [name, value] : doc.items()) {
    Error e = Put(name, value);
    if (e && !isSkippable(e)) return e;
  }
  return Error::none();
}

Error Store::ImportCSV(std::istream& r, int key) {
  std::string text;
  if (Error e = readAll(r, text)) return e;
  std::vector<csv::Row> rows;
  if (Error e = csv::parse(text, rows)) return e;
  if (rows.empty()) return Error::none();

  // Every row has as many fields as the first, so a key index past the last
  // column is found at the header, before anything is stored.
  const std::size_t width = rows.front().size();
  if (key >= 0 && static_cast<std::size_t>(key) > width - 1) return ErrInvalidKeyIndex;

  // A column holds numbers only when every data cell of it parses in full.
  std::vector<bool> isText(width, false);
  std::size_t textColumns = 0;
  double number = 0;
  for (std::size_t row = 1; row < rows.size() && textColumns < width; ++row) {
    for (std::size_t col = 0; col < width; ++col) {
      if (!isText[col] && !csv::parseNumber(rows[row][col], number)) {
        isText[col] = true;
        ++textColumns;
      }
    }
  }

  const csv::Row& names = rows.front();
  for (std::size_t row = 1; row < rows.size(); ++row) {
    const csv::Row& cells = rows[row];
    nlohmann::json record = nlohmann::json::object();
    for (std::size_t col = 0; col < width; ++col) {
      if (isText[col]) {
        record[names[col]] = cells[col];
      } else {
        csv::parseNumber(cells[col], number);
        record[names[col]] = number;
      }
    }
    // A negative index names no column: the key is empty and Put skips it.
    const std::string rowKey = key >= 0 ? cells[static_cast<std::size_t>(key)] : std::string();

    // The diagnostic line names the key and the members but shows no cell
    // value: a table of setups may hold passwords, and standard output often
    // ends up in terminals and logs.
    std::string line = "import row " + std::to_string(row + 1) + ": key " +
                       quote(rowKey, /*escapeHtml=*/false) + ", members";
    const char* separator = " ";
    for (const auto& [name, value] : record.items()) {
      line += separator;
      line += quote(name, /*escapeHtml=*/false);
      separator = ", ";
    }
    std::cout << line << '\n';

    Error e = Put(rowKey, record);
    if (e && !isSkippable(e)) {
      std::cout.flush();
      return e;
    }
  }
  std::cout.flush();
  return Error::none();
}

}  // namespace kvo
