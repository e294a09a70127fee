// A database file of an app, read on the host. The bytes fetched from the app go to a private
// temporary copy (a folder of its own, mode 0700, removed with the reader), opened read-only
// and immutable with extensions off, defensive, and the file's schema untrusted; no statement
// runs longer than a budget of steps. Tables are those the file lists (virtual ones left out),
// each read by its name quoted as an identifier; rows come a page at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/QILTypes.h"

struct sqlite3;

namespace host {

struct SqliteTableInfo {
  std::string name;
  std::vector<std::string> columns;
  std::int64_t rows = -1;  // -1: could not be counted
};

class SqliteFileReader {
 public:
  static constexpr std::size_t kMaxFileBytes = 256u << 20;
  static constexpr std::int64_t kMaxPageRows = 500;
  static constexpr std::int64_t kDefaultPageRows = 100;
  static constexpr std::size_t kMaxCellBytes = 4096;  // of a text; a blob shows its first 64 bytes
  static constexpr std::size_t kMaxTables = 2000;
  static constexpr std::size_t kMaxPageBytes = 8u << 20;  // of the cells of one page, about

  // A reader of the bytes, or why there is none (too large, not a database, no temporary copy).
  static std::variant<std::unique_ptr<SqliteFileReader>, std::string> open(QILByteView bytes);
  ~SqliteFileReader();
  SqliteFileReader(const SqliteFileReader&) = delete;
  SqliteFileReader& operator=(const SqliteFileReader&) = delete;

  const std::vector<SqliteTableInfo>& tables() const { return tables_; }

  // {"table", "columns", "rows": [[cell, ...], ...], "offset", "limit", "total"} of the rows
  // [offset, offset + limit) in the table's own order, `limit` brought into 1..kMaxPageRows, and
  // "cut": true when the page ended early at kMaxPageBytes (the next page starts after it). A
  // cell is null, a number, a text, {"text": first kMaxCellBytes, "size"} for a longer text or
  // {"blob": hex of its first bytes, "size"}. A problem for a name the file has no table of.
  std::variant<QILJson, std::string> page(const std::string& table, std::int64_t offset, std::int64_t limit);

 private:
  SqliteFileReader() = default;
  std::string readSchema();

  sqlite3* db_ = nullptr;
  std::string folder_;  // the temporary copy's folder
  int checks_ = 0;      // progress checks of the statement running
  std::vector<SqliteTableInfo> tables_;
};

// A name as an SQL identifier: in double quotes, each double quote in it doubled.
std::string quoteSqlIdentifier(std::string_view name);

}  // namespace host
