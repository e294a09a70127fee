// An app's database file read on the host: made here with SQLite, handed over as its bytes, as
// the host gets them from the app.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/store/Sqlite.h"
#include "host/store/SqliteFileReader.h"

namespace {

namespace fs = std::filesystem;
using host::SqliteFileReader;

class SqliteFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tallow-sqlite-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    // The reader's temporary copies go here, to be seen going away.
    const char* before = std::getenv("TMPDIR");
    savedTmp = before ? before : "";
    hadTmp = before != nullptr;
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp) {
      setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    fs::remove_all(dir);
  }

  // The bytes of a database made by these statements.
  QILBytes database(const char* sql, bool wal = false) {
    const fs::path path = dir / ("made-" + std::to_string(made++) + ".db");
    {
      host::sql::Database db;
      EXPECT_FALSE(db.open(path.string()));
      if (wal) {
        EXPECT_FALSE(db.exec("PRAGMA journal_mode=WAL"));
      }
      EXPECT_EQ(db.exec(sql), std::nullopt) << sql;

    }
    std::ifstream in(path, std::ios::binary);
    return QILBytes(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<SqliteFileReader> open(const QILBytes& bytes) {
    auto opened = SqliteFileReader::open(bytes);
    if (auto* problem = std::get_if<std::string>(&opened)) {
      ADD_FAILURE() << *problem;
      return nullptr;
    }
    return std::move(std::get<std::unique_ptr<SqliteFileReader>>(opened));
  }

  static QILJson page(SqliteFileReader& reader, const std::string& table, std::int64_t offset, std::int64_t limit) {
    auto result = reader.page(table, offset, limit);
    if (auto* problem = std::get_if<std::string>(&result)) {
      ADD_FAILURE() << *problem;
      return {};
    }
    return std::get<QILJson>(result);
  }

  bool tmpEmpty() const { return fs::is_empty(dir / "tmp"); }

  fs::path dir;
  std::string savedTmp;
  bool hadTmp = false;
  int made = 0;
};

TEST_F(SqliteFileReaderTest, TablesWithTheirColumnsAndRowsAreReadAPageAtATime) {
  const QILBytes bytes = database(
      "CREATE TABLE plants (id INTEGER PRIMARY KEY, name TEXT, height REAL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)"
      "  INSERT INTO plants SELECT i, 'plant ' || i, i / 4.0 FROM n;"
      "CREATE TABLE empty (a, b);"
      "CREATE VIEW tall AS SELECT * FROM plants WHERE height > 100;");
  auto reader = open(bytes);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->tables().size(), 2u);  // the view is no table
  EXPECT_EQ(reader->tables()[0].name, "empty");
  EXPECT_EQ(reader->tables()[0].rows, 0);
  EXPECT_EQ(reader->tables()[1].name, "plants");
  EXPECT_EQ(reader->tables()[1].columns, (std::vector<std::string>{"id", "name", "height"}));
  EXPECT_EQ(reader->tables()[1].rows, 1200);

  const QILJson second = page(*reader, "plants", 100, 100);
  EXPECT_EQ(second["columns"], QILJson({"id", "name", "height"}));
  ASSERT_EQ(second["rows"].size(), 100u);
  EXPECT_EQ(second["rows"][0], QILJson({101, "plant 101", 25.25}));
  EXPECT_EQ(second["total"], 1200);
  // The end, and limits brought into bounds.
  EXPECT_EQ(page(*reader, "plants", 1150, 100)["rows"].size(), 50u);
  EXPECT_EQ(page(*reader, "plants", 5000, 100)["rows"].size(), 0u);
  const QILJson big = page(*reader, "plants", -3, 1 << 30);
  EXPECT_EQ(big["offset"], 0);
  EXPECT_EQ(big["limit"], SqliteFileReader::kMaxPageRows);
  EXPECT_EQ(big["rows"].size(), static_cast<std::size_t>(SqliteFileReader::kMaxPageRows));
  EXPECT_EQ(page(*reader, "plants", 0, 0)["rows"].size(), 1u);
  EXPECT_EQ(page(*reader, "empty", 0, 10)["rows"], QILJson::array());
}

// Table names come from the file: each is read by its name, whatever it holds, and a name the
// file has no table of is refused rather than run.
TEST_F(SqliteFileReaderTest, TableNamesAreIdentifiersNeverSql) {
  const QILBytes bytes = database(
      "CREATE TABLE t (a); INSERT INTO t VALUES (1);"
      "CREATE TABLE \"odd\"\" name; DROP TABLE t; --\" (b); INSERT INTO \"odd\"\" name; DROP TABLE t; --\" VALUES ('kept');");
  auto reader = open(bytes);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->tables().size(), 2u);
  const std::string odd = "odd\" name; DROP TABLE t; --";
  EXPECT_EQ(reader->tables()[0].name, odd);
  EXPECT_EQ(page(*reader, odd, 0, 10)["rows"], QILJson::array({QILJson::array({"kept"})}));
  for (const std::string name : {"t; DROP TABLE t", "sqlite_schema", "T", ""}) {
    auto result = reader->page(name, 0, 10);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << name;
    EXPECT_EQ(std::get<std::string>(result), "the database has no table \"" + name + "\"");
  }
  EXPECT_EQ(page(*reader, "t", 0, 10)["rows"], QILJson::array({QILJson::array({1})}));
  EXPECT_EQ(host::quoteSqlIdentifier("a\"b"), "\"a\"\"b\"");
}

TEST_F(SqliteFileReaderTest, CellsKeepTheirKindAndLongOnesAreCut) {
  const QILBytes bytes = database(
      "CREATE TABLE c (v);"
      "INSERT INTO c VALUES (NULL), (-7), (2.5), ('text'), (x'00ff10'), (printf('%.*c', 5000, 'x')),"
      "  (zeroblob(100)), (printf('%.*c', 4095, 'y') || 'é');");
  auto reader = open(bytes);
  ASSERT_TRUE(reader);
  const QILJson rows = page(*reader, "c", 0, 10)["rows"];
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_TRUE(rows[0][0].is_null());
  EXPECT_EQ(rows[1][0], -7);
  EXPECT_EQ(rows[2][0], 2.5);
  EXPECT_EQ(rows[3][0], "text");
  EXPECT_EQ(rows[4][0], QILJson({{"blob", "00 ff 10"}, {"size", 3}}));
  EXPECT_EQ(rows[5][0]["size"], 5000);
  EXPECT_EQ(rows[5][0]["text"], std::string(SqliteFileReader::kMaxCellBytes, 'x'));
  EXPECT_EQ(rows[6][0]["size"], 100);
  EXPECT_EQ(rows[6][0]["blob"].get<std::string>().size(), 64u * 3 - 1);
  // A character across the cut is left out whole.
  EXPECT_EQ(rows[7][0]["text"], std::string(4095, 'y'));
}

// Many wide rows of long texts: a page ends at its bound in bytes and says so; the next page
// goes on after it.
TEST_F(SqliteFileReaderTest, APageOfLongRowsEndsAtItsBoundInBytes) {
  const QILBytes bytes = database(
      "CREATE TABLE wide (a, b, c, d, e, f, i);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700)"
      "  INSERT INTO wide SELECT t, t, t, t, t, t, i FROM n, (SELECT printf('%.*c', 5000, 'a') AS t);");
  auto reader = open(bytes);
  ASSERT_TRUE(reader);
  const QILJson first = page(*reader, "wide", 0, 500);
  const std::size_t rows = first["rows"].size();
  EXPECT_LT(rows, 500u);
  EXPECT_GT(rows, 100u);
  EXPECT_EQ(first["cut"], true);
  EXPECT_EQ(page(*reader, "wide", static_cast<std::int64_t>(rows), 1)["rows"][0][6], static_cast<int>(rows) + 1);
  EXPECT_FALSE(page(*reader, "wide", 0, 10).contains("cut"));
}

TEST_F(SqliteFileReaderTest, AFileInWalModeIsReadAndTheCopyGoesWithTheReader) {
  const QILBytes bytes = database("CREATE TABLE w (a); INSERT INTO w VALUES ('from the wal file');", true);
  ASSERT_EQ(bytes[18], 2);  // the header says WAL
  {
    auto reader = open(bytes);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(tmpEmpty());
    EXPECT_EQ(page(*reader, "w", 0, 1)["rows"][0][0], "from the wal file");
  }
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(SqliteFileReaderTest, BytesThatAreNoDatabaseAreRefusedWithAReason) {
  QILBytes good = database("CREATE TABLE t (a); INSERT INTO t VALUES (1);");
  QILBytes header(good.begin(), good.begin() + 100);
  QILBytes torn = good;
  std::fill(torn.begin() + 100, torn.end(), 0xA5);
  struct Case {
    const char* what;
    QILBytes bytes;
  } cases[] = {
      {"nothing", {}},
      {"text", QILBytes{'h', 'e', 'l', 'l', 'o'}},
      {"a header alone", header},
      {"a header and noise", torn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = SqliteFileReader::open(c.bytes);
    if (auto* reader = std::get_if<std::unique_ptr<SqliteFileReader>>(&opened)) {
      // SQLite may take the damage only when it reads a table: then that read says so.
      for (const auto& table : (*reader)->tables()) EXPECT_TRUE(std::holds_alternative<std::string>((*reader)->page(table.name, 0, 10)));
    } else {
      EXPECT_FALSE(std::get<std::string>(opened).empty());
    }
  }
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
