// A thin layer over SQLite for the host's store: a connection and prepared statements with
// bound parameters (never SQL made from text), errors as messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace host::sql {

class Statement;
class Kept;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (or makes) the database file; an error message when it cannot. `vfs`: another of
  // SQLite's file systems by name ("memdb": in memory, shared by the connections of the process
  // that open the same path beginning with "/").
  std::optional<std::string> open(const std::string& path, const char* vfs = nullptr);
  bool isOpen() const { return db_ != nullptr; }
  // Runs statements that take no parameters (schema, pragmas, BEGIN/COMMIT).
  std::optional<std::string> exec(const char* sql);
  Statement prepare(std::string_view sql) const;
  // The connection's own statement for this SQL, prepared at its first use and kept until the
  // connection closes: for statements run again and again. Reset when the Kept goes (so that it
  // holds no read of the database between uses); one use of the same SQL at a time.
  Kept kept(std::string_view sql);
  std::int64_t lastInsertId() const;
  // Rows inserted, changed or deleted by this connection since it opened.
  std::int64_t totalChanges() const;
  std::string lastError() const;
  sqlite3* handle() const { return db_; }

 private:
  void close();

  sqlite3* db_ = nullptr;
  std::map<std::string, Statement, std::less<>> kept_;
};

// A statement kept for many runs is reset() after each, so that it holds no read of the
// database between them.
class Statement {
 public:
  Statement() = default;  // none (valid() is false) until one is moved in
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&& other) noexcept;

  bool valid() const { return stmt_ != nullptr; }
  // Parameters count from 1.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bindNull(int index);
  Statement& bindReal(int index, double value);
  Statement& bindBlob(int index, std::span<const std::uint8_t> bytes);
  // One step: true when a row is there; done() tells whether it ended without error.
  bool step();
  // Steps to the end (for statements without rows); false on error.
  bool run();
  void reset();
  bool failed() const { return failed_; }

  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  std::string text(int column) const;
  double real(int column) const;
  std::vector<std::uint8_t> blob(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool failed_ = false;
};

// A use of a kept statement (Database::kept).
class Kept {
 public:
  explicit Kept(Statement& statement) : statement_(&statement) {}
  ~Kept() { statement_->reset(); }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  Statement* statement_;
};

}  // namespace host::sql
