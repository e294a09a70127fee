#include "host/store/SqliteFileReader.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace host {
namespace {

constexpr int kStepsPerCheck = 1000;
constexpr int kMaxChecks = 200000;  // 200 million steps of SQLite's machine per statement
constexpr std::size_t kBlobHeadBytes = 64;

// Counts a statement's steps; ends it past the budget.
int progress(void* checks) {
  return ++*static_cast<int*>(checks) > kMaxChecks ? 1 : 0;
}

// One statement with the step budget started afresh.
class Query {
 public:
  Query(sqlite3* db, std::string_view sql, int& checks) : db_(db) {
    checks = 0;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Query() { sqlite3_finalize(stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  // True while a row is there; `failed` once a step ended in an error.
  bool step() {
    if (!stmt_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    failed_ = rc != SQLITE_DONE;
    return false;
  }
  bool failed() const { return !stmt_ || failed_; }
  std::string error() const { return sqlite3_errmsg(db_); }
  std::string text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool failed_ = false;
};

// The path as the path of a "file:" URI.
std::string uriPath(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The first `max` bytes of UTF-8 text, not cutting a character.
std::string cutText(const std::string& text, std::size_t max) {
  std::size_t end = std::min(max, text.size());
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

QILJson cell(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(stmt, column);
      return std::isfinite(value) ? QILJson(value) : QILJson(std::to_string(value));
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const std::string text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      if (text.size() <= SqliteFileReader::kMaxCellBytes) return text;
      return QILJson{{"text", cutText(text, SqliteFileReader::kMaxCellBytes)}, {"size", text.size()}};
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      static const char* kHex = "0123456789abcdef";
      std::string hex;
      for (std::size_t i = 0; p && i < std::min(size, kBlobHeadBytes); ++i) {
        if (i) hex += ' ';
        hex += kHex[p[i] >> 4];
        hex += kHex[p[i] & 15];
      }
      return QILJson{{"blob", hex}, {"size", size}};
    }
    default: return nullptr;
  }
}

}  // namespace

std::string quoteSqlIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::variant<std::unique_ptr<SqliteFileReader>, std::string> SqliteFileReader::open(QILByteView bytes) {
  if (bytes.size() > kMaxFileBytes) {
    return "the file has " + std::to_string(bytes.size()) + " bytes; at most " + std::to_string(kMaxFileBytes >> 20) +
           " MiB are read as a database";
  }
  static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
  if (bytes.size() < 100 || !std::equal(kHeader, kHeader + 16, bytes.begin())) return std::string("the file is no SQLite database");

  std::unique_ptr<SqliteFileReader> reader(new SqliteFileReader());
  std::error_code ec;
  std::string folder = (std::filesystem::temp_directory_path(ec) / "tallow-sqlite-XXXXXX").string();
  if (ec || !mkdtemp(folder.data())) return std::string("no temporary folder for the copy of the database");
  reader->folder_ = folder;
  const std::string path = folder + "/copy.db";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("the copy of the database cannot be made");
  QILBytes copy(bytes.begin(), bytes.end());
  // A file in WAL mode reads as one with a rollback journal: its WAL was not fetched, and the
  // copy is never written.
  if (copy[18] == 2) copy[18] = 1;
  if (copy[19] == 2) copy[19] = 1;
  std::size_t written = 0;
  while (written < copy.size()) {
    const ssize_t n = ::write(fd, copy.data() + written, copy.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (written != copy.size()) return std::string("the copy of the database cannot be written");

  const std::string uri = "file:" + uriPath(path) + "?mode=ro&immutable=1";
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  if (sqlite3_open_v2(uri.c_str(), &reader->db_, flags, nullptr) != SQLITE_OK) {
    return std::string("the file cannot be opened as a database: ") + (reader->db_ ? sqlite3_errmsg(reader->db_) : "out of memory");
  }
  sqlite3* db = reader->db_;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_progress_handler(db, kStepsPerCheck, progress, &reader->checks_);
  if (std::string problem = reader->readSchema(); !problem.empty()) return problem;
  return reader;
}

SqliteFileReader::~SqliteFileReader() {
  if (db_) sqlite3_close_v2(db_);
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

std::string SqliteFileReader::readSchema() {
  int& checks = checks_;
  std::vector<std::string> names;
  {
    Query q(db_, "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name",
            checks);
    while (q.step()) {
      if (names.size() >= kMaxTables) break;
      names.push_back(q.text(0));
    }
    if (q.failed()) return "the file cannot be read as a database: " + q.error();
  }
  for (auto& name : names) {
    SqliteTableInfo table{name, {}, -1};
    Query columns(db_, "SELECT name FROM pragma_table_info(?1)", checks);
    if (columns.valid()) sqlite3_bind_text(columns.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    while (columns.step()) table.columns.push_back(columns.text(0));
    Query count(db_, "SELECT count(*) FROM " + quoteSqlIdentifier(name), checks);
    if (count.step()) table.rows = sqlite3_column_int64(count.get(), 0);
    tables_.push_back(std::move(table));
  }
  return {};
}

std::variant<QILJson, std::string> SqliteFileReader::page(const std::string& table, std::int64_t offset,
                                                          std::int64_t limit) {
  const auto it = std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.name == table; });
  if (it == tables_.end()) return "the database has no table \"" + table + "\"";
  offset = std::max<std::int64_t>(offset, 0);
  limit = std::clamp<std::int64_t>(limit, 1, kMaxPageRows);
  Query q(db_, "SELECT * FROM " + quoteSqlIdentifier(it->name) + " LIMIT ?1 OFFSET ?2", checks_);
  if (!q.valid()) return "the table \"" + table + "\" cannot be read: " + q.error();
  sqlite3_bind_int64(q.get(), 1, limit);
  sqlite3_bind_int64(q.get(), 2, offset);
  QILJson columns = QILJson::array();
  const int count = sqlite3_column_count(q.get());
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(q.get(), i);
    columns.push_back(name ? name : "");
  }
  QILJson rows = QILJson::array();
  std::size_t bytes = 0;
  bool cut = false;
  while (q.step()) {
    QILJson row = QILJson::array();
    for (int i = 0; i < count; ++i) {
      row.push_back(cell(q.get(), i));
      bytes += std::min<std::size_t>(static_cast<std::size_t>(sqlite3_column_bytes(q.get(), i)), kMaxCellBytes) + 8;
    }
    rows.push_back(std::move(row));
    // Wide rows of long texts: the page ends early rather than grow without bound.
    if (bytes > kMaxPageBytes) {
      cut = rows.size() < static_cast<std::size_t>(limit);
      break;
    }
  }
  if (q.failed()) return "the table \"" + table + "\" cannot be read: " + q.error();
  QILJson out{{"table", it->name}, {"columns", std::move(columns)}, {"rows", std::move(rows)},
              {"offset", offset}, {"limit", limit}, {"total", it->rows}};
  if (cut) out["cut"] = true;
  return out;
}

}  // namespace host
