#include "host/store/EventStore.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/QILJsonUtil.h"
#include "host/store/Sqlite.h"
#include "platform/dispatch/Queue.h"
#include "platform/system/Log.h"

namespace host {
namespace {

bool writeWholeFile(const std::string& path, const QILBytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

// The length of the valid UTF-8 sequence at the start of `text`, 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not valid.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The start of the last whole UTF-8 character at or before `at` (no cut inside a character).
std::size_t characterBoundary(const std::string& text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The name a file log entry's bytes are saved under as well, files/<seq>-<this name>; "" for
// other records.
std::string logFileName(const std::string& service, const std::string& action, const QILJson& userinfo) {
  if (service != "qil.logger" || action != "log" || !userinfo.is_object()) return "";
  const auto type = userinfo.find("type");
  if (type == userinfo.end() || *type != "file") return "";
  const auto name = userinfo.find("filename");
  const std::string given = name != userinfo.end() && name->is_string() ? name->get<std::string>() : std::string();
  return safeFileName(given);
}

// Saves the payload file under `relative` as well: a hard link to the saved payload, or a copy
// where no link can be made. Whether it is there.
bool linkNamedLogFile(const std::string& directory, const std::string& payloadFile, const std::string& relative) {
  const std::string source = directory + "/" + payloadFile;
  const std::string target = directory + "/" + relative;
  std::error_code ec;
  std::filesystem::create_hard_link(source, target, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(source, target, ec);
  }
  return !ec;
}

}  // namespace

std::string safeFileName(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = utf8SequenceLength(name.substr(i));
    if (length == 0) {
      out += '_';
      ++i;
      continue;
    }
    const std::string_view character = name.substr(i, length);
    i += length;
    const unsigned char c = static_cast<unsigned char>(character[0]);
    if (length == 1 && (c < 0x20 || c == 0x7f)) continue;
    // C1 control characters (U+0080...U+009F) are left out as well.
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0) continue;
    if (character == "." && !out.empty() && out.back() == '.') continue;
    out += character;
  }
  if (out.size() > kMaxSafeNameBytes) {
    const auto dot = out.rfind('.');
    const std::size_t extension = dot == std::string::npos || dot == 0 ? 0 : out.size() - dot;
    if (extension > 0 && extension <= 16) {
      const std::string tail = out.substr(dot);
      out.resize(characterBoundary(out, kMaxSafeNameBytes - extension));
      while (!out.empty() && out.back() == '.') out.pop_back();  // no ".." where the two parts meet
      out += tail;
    } else {
      out.resize(characterBoundary(out, kMaxSafeNameBytes));
    }
  }
  if (out.empty() || out == ".") return "file";
  return out;
}

namespace {

std::string isoTimestamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace

std::string isoTimestampNow() { return isoTimestamp(std::chrono::system_clock::now()); }

std::string searchableText(const std::string& service, const std::string& action, const QILJson& userinfo) {
  if (service != "qil.logger" || !userinfo.is_object()) return "";
  std::string out;
  if (action == "console") {
    const auto list = userinfo.find("list");
    if (list == userinfo.end() || !list->is_array()) return "";
    for (const QILJson& chunk : *list) {
      if (chunk.is_string()) out += chunk.get_ref<const std::string&>();
    }
  } else if (action == "log") {
    for (const char* key : {"text", "filename"}) {
      const auto value = userinfo.find(key);
      if (value == userinfo.end() || !value->is_string() || value->get_ref<const std::string&>().empty()) continue;
      if (!out.empty()) out += '\n';
      out += value->get_ref<const std::string&>();
    }
  }
  return out;
}

namespace {

constexpr std::int64_t kSchemaVersion = 3;
constexpr std::size_t kMaxBatch = 4096;          // operations per transaction
constexpr std::size_t kRetentionScan = 4096;     // oldest records looked at per slice
constexpr std::size_t kMaxIdleReaders = 8;       // reader connections kept open between reads
constexpr std::int64_t kRecordOverhead = 64;     // what a row takes besides its texts, roughly
constexpr auto kAgeCheckInterval = std::chrono::minutes(1);
constexpr int kCheckpointPasses = 8;  // of a checkpoint beside the writer (checkpointWhenLarge)
// What a queued record takes besides its texts and payload, roughly (see
// StoreSettings::maxQueuedBytes).
constexpr std::uint64_t kOpBytes = 1024;
// The bytes of records' texts and payloads one transaction takes (at least one record): half the
// WAL's checkpoint size, so that a transaction grows the WAL and the files by little against
// the bound (its pages, with the index's, take about two and a half times its bytes).
std::uint64_t maxBatchBytes(std::uint64_t keepBytes) { return walCheckpointBytes(keepBytes) / 2; }

const char* const kSchema = R"sql(
CREATE TABLE runs(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  started_at TEXT NOT NULL,
  imported INTEGER NOT NULL DEFAULT 0);
CREATE TABLE apps(
  id INTEGER PRIMARY KEY,
  run INTEGER NOT NULL REFERENCES runs(id),
  number INTEGER NOT NULL,
  info TEXT NOT NULL DEFAULT '{}',
  bytes INTEGER NOT NULL DEFAULT 0,
  payload_bytes INTEGER NOT NULL DEFAULT 0,
  UNIQUE(run, number));
CREATE TABLE records(
  id INTEGER PRIMARY KEY,
  app INTEGER NOT NULL REFERENCES apps(id),
  seq INTEGER NOT NULL,
  time TEXT NOT NULL,
  service TEXT NOT NULL,
  action TEXT NOT NULL,
  userinfo TEXT NOT NULL,
  payload_size INTEGER,
  payload_file TEXT,
  saved_as TEXT,
  text TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL);
CREATE UNIQUE INDEX records_by_app ON records(app, seq);
-- The index holds each text behind a mark of its app (unit separators around the app's id), so
-- that a search within one app goes straight to that app's rows however common the text is.
CREATE VIEW records_indexed AS SELECT id, char(31) || app || char(31) || text AS text FROM records;
CREATE VIRTUAL TABLE records_text USING fts5(text, content='records_indexed', content_rowid='id', tokenize='trigram');
CREATE TRIGGER records_text_delete AFTER DELETE ON records WHEN old.text <> '' BEGIN
  INSERT INTO records_text(records_text, rowid, text)
    VALUES ('delete', old.id, char(31) || old.app || char(31) || old.text);
END;
PRAGMA user_version = 3;
)sql";

// The text index merges its segments only when the writer has nothing else to do
// (mergeIndexStep), a few pages at a time in a transaction of their own, instead of within the
// commits of batches, where a merge now and then held a batch's answers back for tens of ms.
// Searches read every segment, merged or not. A level that still reaches 16 segments (a writer
// that is never idle) is merged within the commit, as before.
const char* const kIndexSettings =
    "INSERT INTO records_text(records_text, rank) VALUES ('automerge', 0); "
    "INSERT INTO records_text(records_text, rank) VALUES ('crisismerge', 16); "
    "INSERT INTO records_text(records_text, rank) VALUES ('usermerge', 4);";
constexpr std::int64_t kMergePages = 16;  // of the index's pages (about 4 KB) a step, so that a push waits little

// Schema 3 keeps with each app the bytes of its records (apps.bytes, the sum of their "bytes")
// and of their payload files (apps.payload_bytes), so that what a run takes is known without
// reading its records; the columns of a schema 1 or 2 store are added and summed once.
const char* const kAddAppBytes =
    "ALTER TABLE apps ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0; "
    "ALTER TABLE apps ADD COLUMN payload_bytes INTEGER NOT NULL DEFAULT 0; "
    "UPDATE apps SET bytes = (SELECT coalesce(sum(bytes), 0) FROM records WHERE app = apps.id), "
    "payload_bytes = (SELECT coalesce(sum(payload_size), 0) FROM records WHERE app = apps.id AND payload_file IS NOT NULL);";
const char* const kAddToApp = "UPDATE apps SET bytes = bytes + ?1, payload_bytes = payload_bytes + ?2 WHERE id = ?3";

// New rows enter the text index once per transaction, all together (indexNewRecords): the
// index writes its pending terms out at every statement that touches it, so a row at a time
// made one small segment per row, and merging them cost the writer most of its time.
// Schema 1 indexed each row by a trigger; opening such a store drops the trigger.
const char* const kIndexNewRecords =
    "INSERT INTO records_text(rowid, text) SELECT id, char(31) || app || char(31) || text FROM records "
    "WHERE id > ?1 AND text <> ''";
const char* const kInsertRecord =
    "INSERT OR IGNORE INTO records(app, seq, time, service, action, userinfo, payload_size, payload_file, saved_as, "
    "text, bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
const char* const kRecordColumns = "r.seq, r.time, r.service, r.action, r.userinfo, r.payload_size, r.payload_file, r.saved_as";

// The only relative paths a row may name: what a row says can never reach outside its app's
// folder, also when it comes from an imported capture.
bool isPayloadFile(const std::string& relative, std::uint64_t seq) {
  return relative == "payloads/" + std::to_string(seq) + ".bin";
}
bool isSavedAs(const std::string& relative, std::uint64_t seq) {
  const std::string prefix = "files/" + std::to_string(seq) + "-";
  if (relative.size() <= prefix.size() || relative.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string name = relative.substr(prefix.size());
  return safeFileName(name) == name;
}

std::string dumpJson(const QILJson& json) { return json.dump(-1, ' ', false, QILJson::error_handler_t::replace); }

std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

struct Row {
  std::int64_t app = 0;
  std::uint64_t seq = 0;
  std::string time, service, action, userinfo, text;
  std::optional<std::uint64_t> payloadSize;
  std::string payloadFile, savedAs;

  std::int64_t bytes() const {
    return kRecordOverhead + static_cast<std::int64_t>(userinfo.size() + text.size() + payloadSize.value_or(0));
  }
  // The bytes of its payload file (0 when it has none).
  std::int64_t payloadFileBytes() const {
    return payloadFile.empty() ? 0 : static_cast<std::int64_t>(payloadSize.value_or(0));
  }
};

// The bytes of an app's records, and of their payload files, by the app's key.
using AppBytes = std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>;

// Adds (or, negative, takes away) the bytes to the apps' sums; false on error.
bool addToApps(sql::Database& db, const AppBytes& bytes, int sign) {
  auto add = db.kept(kAddToApp);
  for (const auto& [key, sums] : bytes) {
    add->reset();
    if (!add->bind(1, sign * sums.first).bind(2, sign * sums.second).bind(3, key).run()) return false;
  }
  return true;
}

std::int64_t pragmaValue(sql::Database& db, const char* sql) {
  auto statement = db.kept(sql);
  return statement->step() ? statement->integer(0) : 0;
}

// What the database's pages in use take (free pages are reused before the file grows, and given
// back once there are many; see EventStore::Impl::retainSlice).
std::uint64_t databaseBytes(sql::Database& db) {
  const std::int64_t pages = pragmaValue(db, "PRAGMA page_count") - pragmaValue(db, "PRAGMA freelist_count");
  return static_cast<std::uint64_t>(std::max<std::int64_t>(pages, 0) * pragmaValue(db, "PRAGMA page_size"));
}

std::uint64_t fileBytes(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The largest row id so far; the rows inserted after it (in the same transaction) have larger ones.
std::int64_t lastRecordId(sql::Database& db) {
  auto last = db.kept("SELECT coalesce(max(id), 0) FROM records");
  return last->step() ? last->integer(0) : 0;
}

// Adds the rows after `after` to the text index; false on error.
bool indexNewRecords(sql::Database& db, std::int64_t after) {
  auto index = db.kept(kIndexNewRecords);
  return index->bind(1, after).run();
}

bool insertRow(sql::Statement& insert, const Row& row) {
  insert.reset();
  insert.bind(1, row.app).bind(2, static_cast<std::int64_t>(row.seq)).bind(3, row.time).bind(4, row.service);
  insert.bind(5, row.action).bind(6, row.userinfo);
  if (row.payloadSize) {
    insert.bind(7, static_cast<std::int64_t>(*row.payloadSize));
  } else {
    insert.bindNull(7);
  }
  if (row.payloadFile.empty()) insert.bindNull(8); else insert.bind(8, row.payloadFile);
  if (row.savedAs.empty()) insert.bindNull(9); else insert.bind(9, row.savedAs);
  insert.bind(10, row.text).bind(11, row.bytes());
  return insert.run();
}

// A record as readers get it, from the columns of kRecordColumns.
QILJson recordOf(const sql::Statement& row) {
  QILJson userinfo = qil_parseJson(row.text(4)).value;
  QILJson record = {{"seq", static_cast<std::uint64_t>(row.integer(0))},
                    {"time", row.text(1)},
                    {"service", row.text(2)},
                    {"action", row.text(3)},
                    {"userinfo", std::move(userinfo)},
                    {"payload", nullptr}};
  if (!row.isNull(5)) {
    QILJson info = {{"size", static_cast<std::uint64_t>(row.integer(5))}};
    if (!row.isNull(6)) info["file"] = row.text(6);
    if (!row.isNull(7)) info["savedAs"] = row.text(7);
    record["payload"] = std::move(info);
  }
  return record;
}

// A record of an earlier host's events.jsonl, or none when the line is not one.
std::optional<Row> rowOfJsonLine(const std::string& line) {
  const QILJson record = qil_parseJson(line).value;
  if (!record.is_object()) return std::nullopt;
  const auto string = [&](const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto seq = record.find("seq");
  if (seq == record.end() || !seq->is_number_unsigned() || seq->get<std::uint64_t>() == 0) return std::nullopt;
  Row row;
  row.seq = seq->get<std::uint64_t>();
  if (row.seq > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  row.time = string("time");
  row.service = string("service");
  row.action = string("action");
  const QILJson userinfo = record.value("userinfo", QILJson());
  row.userinfo = dumpJson(userinfo);
  row.text = searchableText(row.service, row.action, userinfo);
  const QILJson payload = record.value("payload", QILJson());
  if (payload.is_object()) {
    const QILJson size = payload.value("size", QILJson());
    row.payloadSize = size.is_number_unsigned() ? size.get<std::uint64_t>() : 0;
    const std::string file = payload.value("file", QILJson()).is_string() ? payload["file"].get<std::string>() : "";
    const std::string saved = payload.value("savedAs", QILJson()).is_string() ? payload["savedAs"].get<std::string>() : "";
    if (isPayloadFile(file, row.seq)) row.payloadFile = file;
    if (isSavedAs(saved, row.seq)) row.savedAs = saved;
  }
  return row;
}

std::string fileTimeText(const std::filesystem::path& path) {
  std::error_code ec;
  const auto when = std::filesystem::last_write_time(path, ec);
  if (ec) return isoTimestampNow();
  return isoTimestamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(when)));
}

std::optional<int> appNumberOf(const std::string& folder) {
  if (folder.size() <= 4 || folder.size() > 13 || folder.compare(0, 4, "app-") != 0) return std::nullopt;
  int n = 0;
  for (std::size_t i = 4; i < folder.size(); ++i) {
    if (folder[i] < '0' || folder[i] > '9') return std::nullopt;
    n = n * 10 + (folder[i] - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

struct EventStore::Impl {
  struct Op {
    enum class Kind { openApp, appInfo, record, reset } kind = Kind::record;
    int appId = 0;
    Row row;       // a record's columns, made when it is appended (row.seq: its sequence number)
    QILJson info;  // the app's description for appInfo
    QILPayload payload;
    std::string fileName;  // a file log entry's name, for files/ (logFileName)
    Done done;
    std::uint64_t bytes = 0;  // what it takes while it waits and is written (maxQueuedBytes)
    bool kept = false;        // the writer's: its row is in the batch's transaction
  };
  struct App {
    std::uint64_t nextSeq = 1;
    std::uint64_t committed = 0;
    bool closed = false;
  };

  StoreSettings settings;
  std::string databasePath;
  const char* vfs = nullptr;  // SQLite's file system of the database (null: the default one)
  std::string runDirectory;
  std::atomic<std::int64_t> runId{0};  // the writer's, read by readers (reset() makes it anew)

  std::mutex readersMutex;  // guards idleReaders; nothing is called under it
  std::vector<sql::Database> idleReaders;

  // Shared between the pushes, the readers and the writer; nothing is called out under it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // commits, app ends, stops
  std::condition_variable work;             // the writer's queue
  std::map<int, App> apps;
  std::deque<Op> queue;
  std::uint64_t queued = 0;     // operations ever queued
  std::uint64_t processed = 0;  // ... and done by the writer
  std::uint64_t queuedBytes = 0;     // records queued or being written
  std::condition_variable roomMade;  // the writer wrote a batch
  bool stopping = false;
  bool waitsStopped = false;
  bool writerEnded = false;
  std::thread writer;
  // Where the records' `done` run, a batch at a time: on the lane of the agents' connections,
  // whose answers then go out without waking a thread each.
  const std::shared_ptr<platform::Queue> answers = platform::Queue::serial(".host.store.answers", platform::Queue::Lane::io);

  // The writer's own, touched on its thread only (and before it starts).
  sql::Database db;
  std::map<int, std::int64_t> appKeys;
  std::int64_t totalBytes = 0;    // the records' "bytes"
  std::int64_t payloadBytes = 0;  // ... of them their payload files'
  std::int64_t pageSize = 4096;   // the database's
  bool trimming = false;          // over the bound: records go a slice at a time down to 9/10 of it
  bool aging = false;             // records older than keepAge are still there
  // The text index's compaction (compactIndex): rows' bytes deleted since the last one (-1:
  // none yet in this process).
  std::int64_t deletedSinceCompaction = -1;
  // The text index took segments since a merge step last found nothing to merge.
  bool unmerged = true;
  std::chrono::steady_clock::time_point lastAgeCheck{};

  // The bulk of each checkpoint runs here, on a connection of its own (checkpointWhenLarge).
  const std::shared_ptr<platform::Queue> checkpoints = platform::Queue::serial(".host.store.checkpoint");
  sql::Database checkpointer;                 // on `checkpoints`
  std::atomic<bool> checkpointing{false};     // a checkpoint runs there

  std::string appDirectory(int appId) const { return runDirectory + "/app-" + std::to_string(appId); }

  std::optional<std::string> openDatabase();
  void importEarlierRuns();
  void importRun(const std::filesystem::path& folder);
  // The row of this run (runId), after those of the captures it imported.
  std::optional<std::string> recordThisRun();
  // totalBytes and payloadBytes from the apps' sums.
  void countRecords();
  void runWriter();
  bool writeBatch(std::vector<Op>& batch, std::map<int, std::uint64_t>& committed);
  // EventStore::reset on the writer's thread; false when the tables could not be emptied.
  bool empty();
  // What records may take on disk, the database's pages in use and the payload files (0: no
  // bound): their share of keepBytes.
  std::uint64_t recordBound() const;
  bool retainSlice();
  // Merges the text index into one segment when it is due; false on error.
  bool compactIndex();
  // A few pages of merging the text index's segments (kIndexSettings); whether there may be
  // more to merge.
  bool mergeIndexStep();
  void retainAll() {
    while (retainSlice()) {
    }
  }
  // A checkpoint of the WAL once it passes walCheckpointBytes (mostly beside the writer).
  void checkpointWhenLarge();

  // A reader connection of the pool (made when none is idle), given back when done.
  sql::Database takeReader();
  void giveBack(sql::Database reader);
  std::optional<std::int64_t> appKey(sql::Database& reader, std::int64_t run, int appId) const;
  std::vector<QILJson> query(sql::Database& reader, std::int64_t key, const EventQuery& q) const;
};

std::optional<std::string> EventStore::Impl::openDatabase() {
  if (auto error = db.open(databasePath, vfs)) return error;
  // A new database gives the pages that records leave back to the file system (incremental
  // vacuum, chosen before its first table and before the WAL; on one with tables it changes
  // nothing). The writer's connection checkpoints in checkpointWhenLarge rather than when it
  // commits, and cuts the WAL back to its checkpoint size when the WAL starts over. Its page
  // cache of 16 MiB holds what a batch or a merge of the text index changes, which a smaller
  // one wrote to the WAL more than once.
  const std::string setUp = "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                            "PRAGMA foreign_keys=ON; PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=-16384; "
                            "PRAGMA journal_size_limit=" +
                            std::to_string(walCheckpointBytes(settings.keepBytes)) + ";";
  if (auto error = db.exec(setUp.c_str())) return "cannot set up " + databasePath + ": " + *error;
  auto version = db.prepare("PRAGMA user_version");
  const std::int64_t found = version.step() ? version.integer(0) : -1;
  version.reset();
  if (found < 0) return "cannot read " + databasePath + ": " + db.lastError();
  if (found > kSchemaVersion) {
    return databasePath + " was made by a newer tallow-host (schema " + std::to_string(found) + ")";
  }
  if (found == kSchemaVersion) return std::nullopt;
  if (auto error = db.exec("BEGIN IMMEDIATE")) return "cannot write " + databasePath + ": " + *error;
  // Another host may have made or updated the tables while this one waited for the lock.
  const std::int64_t now = version.step() ? version.integer(0) : -1;
  version.reset();
  std::optional<std::string> error;
  if (now == 0) {
    if (auto failed = db.exec(kSchema)) error = "cannot make the tables of " + databasePath + ": " + *failed;
  } else if (now > 0 && now < kSchemaVersion) {
    // Schema 1 indexed each row by a trigger; schema 2 kept no sums of the apps' records.
    auto failed = db.exec("DROP TRIGGER IF EXISTS records_text_insert");
    if (!failed && !db.prepare("SELECT bytes, payload_bytes FROM apps").valid()) failed = db.exec(kAddAppBytes);
    const std::string mark = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (!failed) failed = db.exec(mark.c_str());
    if (failed) error = "cannot update the tables of " + databasePath + ": " + *failed;
  }
  if (error) {
    db.exec("ROLLBACK");
    return error;
  }
  if (auto failed = db.exec("COMMIT")) return "cannot write " + databasePath + ": " + *failed;
  return std::nullopt;
}

void EventStore::Impl::importEarlierRuns() {
  std::error_code ec;
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(settings.dataDirectory, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("run-", 0) == 0 && name != settings.runName && entry.is_directory(ec)) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    const bool imported = [&] {
      auto known = db.kept("SELECT 1 FROM runs WHERE name = ?1");
      return known->bind(1, folder.filename().string()).step();
    }();
    if (!imported) importRun(folder);
  }
}

void EventStore::Impl::importRun(const std::filesystem::path& folder) {
  if (db.exec("BEGIN IMMEDIATE")) return;
  {
    auto run = db.kept("INSERT INTO runs(name, started_at, imported) VALUES (?1, ?2, 1)");
    if (!run->bind(1, folder.filename().string()).bind(2, fileTimeText(folder)).run()) {
      db.exec("ROLLBACK");
      return;
    }
  }
  const std::int64_t imported = db.lastInsertId();
  const std::int64_t indexedUpTo = lastRecordId(db);
  auto app = db.kept("INSERT INTO apps(run, number, info) VALUES (?1, ?2, ?3)");
  auto insert = db.kept(kInsertRecord);
  AppBytes bytes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto number = appNumberOf(entry.path().filename().string());
    if (!number || !entry.is_directory(ec)) continue;
    std::ifstream infoFile(entry.path() / "app.json");
    QILJson info = QILJson::parse(infoFile, nullptr, false);
    if (!info.is_object()) info = QILJson::object();
    app->reset();
    app->bind(1, imported).bind(2, static_cast<std::int64_t>(*number)).bind(3, dumpJson(info));
    if (!app->run()) continue;
    const std::int64_t key = db.lastInsertId();
    std::ifstream lines(entry.path() / "events.jsonl");
    std::string line;
    while (std::getline(lines, line)) {
      auto row = rowOfJsonLine(line);
      if (!row) continue;  // a line cut short by the end of the old host is left out
      row->app = key;
      if (!insertRow(*insert, *row)) continue;
      bytes[key].first += row->bytes();
      bytes[key].second += row->payloadFileBytes();
    }
  }
  indexNewRecords(db, indexedUpTo);
  addToApps(db, bytes, 1);
  if (db.exec("COMMIT")) db.exec("ROLLBACK");
}

std::optional<std::string> EventStore::Impl::recordThisRun() {
  auto run = db.kept("INSERT INTO runs(name, started_at) VALUES (?1, ?2)");
  if (!run->bind(1, settings.runName).bind(2, isoTimestampNow()).run()) {
    return "cannot record this run in " + databasePath + ": " + db.lastError();
  }
  runId = db.lastInsertId();
  return std::nullopt;
}

void EventStore::Impl::countRecords() {
  auto total = db.kept("SELECT coalesce(sum(bytes), 0), coalesce(sum(payload_bytes), 0) FROM apps");
  if (total->step()) {
    totalBytes = total->integer(0);
    payloadBytes = total->integer(1);
  }
}

void EventStore::Impl::runWriter() {
  for (;;) {
    std::vector<Op> batch;
    std::uint64_t batchBytes = 0;
    {
      std::unique_lock lock(mutex);
      work.wait(lock, [&] { return !queue.empty() || stopping; });
      if (queue.empty()) break;  // stopping, and everything is written
      // Everything queued, up to kMaxBatch operations and a batch's bytes (at least one record).
      const std::uint64_t most = maxBatchBytes(settings.keepBytes);
      while (!queue.empty() && batch.size() < kMaxBatch) {
        // An emptying of the store is a batch of its own.
        const bool reset = queue.front().kind == Op::Kind::reset;
        if (!batch.empty() && (reset || batchBytes + queue.front().bytes > most)) break;
        batchBytes += queue.front().bytes;
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
        if (reset) break;
      }
    }
    std::map<int, std::uint64_t> committed;
    const bool written = batch.front().kind == Op::Kind::reset ? empty() : writeBatch(batch, committed);
    {
      std::lock_guard lock(mutex);
      for (const auto& [appId, seq] : committed) {
        auto it = apps.find(appId);
        if (it != apps.end()) it->second.committed = std::max(it->second.committed, seq);
      }
    }
    changed.notify_all();
    // The batch is committed (or could not be): its pushes are answered now, while the writer
    // goes on.
    std::vector<std::pair<Done, bool>> told;
    for (Op& op : batch) {
      if (op.done) told.emplace_back(std::move(op.done), written && op.kept);
    }
    if (!told.empty()) {
      answers->async([told = std::move(told)] {
        for (const auto& [done, kept] : told) done(kept);
      });
    }
    const std::size_t batchOps = batch.size();
    batch.clear();
    {
      std::lock_guard lock(mutex);
      queuedBytes -= batchBytes;
    }
    roomMade.notify_all();
    const auto idle = [&] {
      std::lock_guard lock(mutex);
      return queue.empty();
    };
    // A slice of retention after each batch, and all that is due while nothing waits; the WAL
    // is checkpointed once it is large before each, and after.
    checkpointWhenLarge();
    for (bool more = true; more;) {
      more = retainSlice() && idle();
      checkpointWhenLarge();
    }
    {
      // flush() returns once the batch and the retention after it are done.
      std::lock_guard lock(mutex);
      processed += batchOps;
    }
    changed.notify_all();
    // The text index's merging, while nothing waits (and not once the store stops).
    const auto mayMerge = [&] {
      std::lock_guard lock(mutex);
      return queue.empty() && !stopping;
    };
    while (unmerged && mayMerge()) {
      unmerged = mergeIndexStep();
      checkpointWhenLarge();
    }
  }
  retainAll();
  checkpoints->sync([this] { checkpointer = sql::Database(); });
  std::lock_guard lock(mutex);
  writerEnded = true;
  changed.notify_all();
}

bool EventStore::Impl::writeBatch(std::vector<Op>& batch, std::map<int, std::uint64_t>& committed) {
  // The files first: a row never names a payload that is not there.
  for (Op& op : batch) {
    if (op.kind == Op::Kind::openApp) {
      std::error_code ec;
      const std::string dir = appDirectory(op.appId);
      std::filesystem::create_directories(dir + "/payloads", ec);
      std::filesystem::create_directories(dir + "/files", ec);
      continue;
    }
    if (op.kind == Op::Kind::appInfo) {
      const std::string text = op.info.dump(2) + "\n";
      const std::string path = appDirectory(op.appId) + "/app.json";
      if (writeWholeFile(path + ".tmp", QILBytes(text.begin(), text.end()))) {
        std::error_code ec;
        std::filesystem::rename(path + ".tmp", path, ec);
      }
      continue;
    }
    Row& row = op.row;
    if (op.payload) {
      const std::string dir = appDirectory(op.appId);
      const std::string relative = "payloads/" + std::to_string(row.seq) + ".bin";
      if (writeWholeFile(dir + "/" + relative, *op.payload)) {
        row.payloadFile = relative;
        const std::string named = "files/" + std::to_string(row.seq) + "-" + op.fileName;
        if (!op.fileName.empty() && linkNamedLogFile(dir, relative, named)) row.savedAs = named;
      }
      op.payload.reset();
    }
  }

  if (auto error = db.exec("BEGIN IMMEDIATE")) {
    platform::logLine("tallow-host: cannot write the store: " + *error);
    return false;
  }
  auto newApp = db.kept("INSERT INTO apps(run, number) VALUES (?1, ?2) ON CONFLICT(run, number) DO NOTHING");
  auto findApp = db.kept("SELECT id FROM apps WHERE run = ?1 AND number = ?2");
  auto info = db.kept("UPDATE apps SET info = ?1 WHERE id = ?2");
  auto insert = db.kept(kInsertRecord);
  const std::int64_t indexedUpTo = lastRecordId(db);
  AppBytes added;
  for (Op& op : batch) {
    if (op.kind == Op::Kind::openApp) {
      newApp->reset();
      newApp->bind(1, runId).bind(2, static_cast<std::int64_t>(op.appId)).run();
      findApp->reset();
      findApp->bind(1, runId).bind(2, static_cast<std::int64_t>(op.appId));
      if (findApp->step()) appKeys[op.appId] = findApp->integer(0);
      findApp->reset();
      continue;
    }
    const auto key = appKeys.find(op.appId);
    if (op.kind == Op::Kind::appInfo) {
      if (key == appKeys.end()) continue;
      info->reset();
      info->bind(1, dumpJson(op.info)).bind(2, key->second).run();
      continue;
    }
    Row& row = op.row;
    if (key == appKeys.end()) continue;
    committed[op.appId] = std::max(committed[op.appId], row.seq);
    row.app = key->second;
    op.kept = insertRow(*insert, row);
    if (!op.kept) continue;
    added[row.app].first += row.bytes();
    added[row.app].second += row.payloadFileBytes();
  }
  // The rows are kept even if their text cannot be indexed.
  if (!indexNewRecords(db, indexedUpTo)) platform::logLine("tallow-host: cannot index new records: " + db.lastError());
  if (!addToApps(db, added, 1)) platform::logLine("tallow-host: cannot count the apps' records: " + db.lastError());
  if (auto error = db.exec("COMMIT")) {
    platform::logLine("tallow-host: cannot write the store: " + *error);
    db.exec("ROLLBACK");
    return false;
  }
  for (const auto& [key, sums] : added) {
    totalBytes += sums.first;
    payloadBytes += sums.second;
  }
  unmerged = unmerged || !added.empty();
  return true;
}

bool EventStore::Impl::empty() {
  // The text index is emptied last: its entries of the rows go with the rows (by the trigger),
  // and 'delete-all' then drops its segments and what is pending as well. Rows are numbered
  // from 1 again.
  if (db.exec("BEGIN IMMEDIATE") || db.exec("DELETE FROM records") || db.exec("DELETE FROM apps") ||
      db.exec("DELETE FROM runs") || db.exec("INSERT INTO records_text(records_text) VALUES ('delete-all')") ||
      db.exec("COMMIT")) {
    platform::logLine("tallow-host: cannot empty the store: " + db.lastError());
    db.exec("ROLLBACK");
    return false;
  }
  appKeys.clear();
  totalBytes = payloadBytes = 0;
  trimming = aging = false;
  deletedSinceCompaction = -1;
  // This run's files go with its apps (the folder stays); earlier runs' folders are captures,
  // imported again as when the store is opened.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(runDirectory, ec)) {
    std::error_code removed;
    std::filesystem::remove_all(entry.path(), removed);
  }
  importEarlierRuns();
  // This run after the captures, as open() records it.
  if (auto error = recordThisRun()) platform::logLine("tallow-host: " + *error);
  countRecords();
  retainAll();
  return true;
}

std::uint64_t EventStore::Impl::recordBound() const {
  // The WAL's share is twice its checkpoint size. The records take three fifths of the rest: a
  // merge of the text index (its compaction above all) needs about two thirds as much again for
  // a moment, its new segments in the WAL and its old ones in the file until they are given back.
  if (settings.keepBytes == 0) return 0;
  const std::uint64_t wal = 2 * walCheckpointBytes(settings.keepBytes);
  const std::uint64_t rest = settings.keepBytes > 2 * wal ? settings.keepBytes - wal : settings.keepBytes / 2;
  return rest / 5 * 3;
}

// One slice of retention: the oldest records go while the records take more than recordBound()
// (once past it, down to nine tenths of it) and while they are older than keepAge; at most
// kRetentionScan records and about two batches' bytes at a time, so that the answers of the
// next batch wait little. Whether more is to go.
bool EventStore::Impl::retainSlice() {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t bound = recordBound();
  if (settings.keepAge.count() > 0 && now - lastAgeCheck >= kAgeCheckInterval) {
    lastAgeCheck = now;
    aging = true;
  }
  if (bound == 0 && !aging) return false;
  if (bound > 0 && !trimming && !aging) {
    // Most batches leave nothing to do: a look without a transaction.
    const auto used = databaseBytes(db) + static_cast<std::uint64_t>(std::max<std::int64_t>(payloadBytes, 0));
    const std::int64_t free = pragmaValue(db, "PRAGMA freelist_count") * pageSize;
    if (used <= bound && free <= static_cast<std::int64_t>(walCheckpointBytes(settings.keepBytes))) return false;
  }
  if (db.exec("BEGIN IMMEDIATE")) return false;
  const std::string cutoff = settings.keepAge.count() > 0
                                 ? isoTimestamp(std::chrono::system_clock::now() - settings.keepAge)
                                 : std::string();
  auto oldest = db.kept(
      "SELECT r.id, r.time, r.bytes, r.payload_file, r.saved_as, ru.name, a.number, r.app, "
      "CASE WHEN r.payload_file IS NULL THEN 0 ELSE coalesce(r.payload_size, 0) END FROM records r "
      "JOIN apps a ON a.id = r.app JOIN runs ru ON ru.id = a.run ORDER BY r.id LIMIT ?1");
  auto remove = db.kept("DELETE FROM records WHERE id = ?1");
  auto vacuum = db.kept("PRAGMA incremental_vacuum");
  const std::int64_t sliceBytes = static_cast<std::int64_t>(2 * maxBatchBytes(settings.keepBytes));
  std::vector<std::string> files;
  AppBytes freed;
  std::int64_t freedBytes = 0, freedPayload = 0;
  bool ok = true;
  bool more = false;  // the slice ended before all that is due
  // Measured within the transaction, which sees its own deletes: a few rounds when the first
  // estimate of what the rows free falls short.
  int round = 0;
  for (; ok && round < 4; ++round) {
    const std::int64_t payloads = payloadBytes - freedPayload, rows = totalBytes - freedBytes - payloads;
    std::uint64_t database = databaseBytes(db);
    const auto payloadFiles = static_cast<std::uint64_t>(std::max<std::int64_t>(payloads, 0));
    if (round == 0 && bound > 0 && database + payloadFiles > bound) {
      // Over the bound: the text index first gives back what it keeps of deleted rows.
      ok = compactIndex();
      database = databaseBytes(db);
    }
    const std::uint64_t used = database + payloadFiles;
    if (bound > 0 && used > bound) trimming = true;
    if (bound == 0 || used <= bound / 10 * 9) trimming = false;
    if (!trimming && !aging) break;
    // What a row frees in the database, by the bytes of all rows against the pages in use.
    const double rowShare = static_cast<double>(database) / static_cast<double>(std::max<std::int64_t>(rows, 1));
    const double toFree = trimming ? static_cast<double>(used - bound / 10 * 9) : 0;
    double freeing = 0;
    std::size_t taken = 0;
    oldest->reset();
    oldest->bind(1, static_cast<std::int64_t>(kRetentionScan));
    while (ok && oldest->step()) {
      const bool tooOld = aging && oldest->text(1) < cutoff;
      if (!(trimming && freeing < toFree) && !tooOld) break;
      if (freedBytes >= sliceBytes) {
        more = true;
        break;
      }
      const std::int64_t bytes = oldest->integer(2), payload = oldest->integer(8);
      const std::string dir = settings.dataDirectory + "/" + oldest->text(5) + "/app-" + std::to_string(oldest->integer(6));
      for (int column : {3, 4}) {
        if (!oldest->isNull(column)) files.push_back(dir + "/" + oldest->text(column));
      }
      freed[oldest->integer(7)].first += bytes;
      freed[oldest->integer(7)].second += payload;
      freedBytes += bytes;
      freedPayload += payload;
      freeing += static_cast<double>(payload) + rowShare * static_cast<double>(bytes - payload);
      remove->reset();
      ok = remove->bind(1, oldest->integer(0)).run();
      ++taken;
    }
    oldest->reset();
    more = more || taken == kRetentionScan;
    if (!more) aging = false;  // none older than keepAge is left
    if (taken == 0 || more) break;
  }
  if (deletedSinceCompaction >= 0) deletedSinceCompaction += freedBytes - freedPayload;
  // Free pages are reused before the file grows; once they pass the WAL's checkpoint size they
  // go back to the file system (in a database made by this host: incremental vacuum).
  if (ok && pragmaValue(db, "PRAGMA freelist_count") * pageSize > static_cast<std::int64_t>(walCheckpointBytes(settings.keepBytes))) {
    ok = vacuum->run();
  }
  more = more || (round == 4 && trimming);
  if (freed.empty()) {
    db.exec("COMMIT");
    return false;
  }
  ok = ok && addToApps(db, freed, -1);
  if (!ok || db.exec("COMMIT")) {
    platform::logLine("tallow-host: cannot delete the oldest records: " + db.lastError());
    db.exec("ROLLBACK");
    return false;
  }
  totalBytes -= freedBytes;
  payloadBytes -= freedPayload;
  for (const std::string& file : files) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  return more;
}

// The text index marks the entries of deleted rows and drops them only when it merges the
// segments that hold them with the marks, which for the oldest rows (those retention deletes)
// is seldom: left alone it grew to three to five times its live size, and records went to make
// room for it. So once rows of half the live rows' bytes are deleted (and once in each run) it
// is merged into one segment, in the transaction of a retention slice: about 0.2 s and its own
// size in the WAL for every 32 MiB of index.
bool EventStore::Impl::compactIndex() {
  const std::int64_t live = totalBytes - payloadBytes;
  if (deletedSinceCompaction >= 0 && deletedSinceCompaction < live / 2) return true;
  deletedSinceCompaction = 0;
  return !db.exec("INSERT INTO records_text(records_text) VALUES ('optimize')");
}

bool EventStore::Impl::mergeIndexStep() {
  if (db.exec("BEGIN IMMEDIATE")) return false;
  const std::int64_t before = db.totalChanges();
  bool ok = db.kept("INSERT INTO records_text(records_text, rank) VALUES ('merge', ?1)")->bind(1, kMergePages).run();
  // (A step that merged nothing changes at most the one row of the index's structure.)
  const bool merged = db.totalChanges() - before >= 2;
  if (!ok || db.exec("COMMIT")) {
    db.exec("ROLLBACK");
    return false;
  }
  return merged;
}

void EventStore::Impl::checkpointWhenLarge() {
  // The WAL is copied into the database beside the writer, with the checkpoint's fsyncs, a pass
  // at a time until one copies all of it: the writer goes on meanwhile, and the WAL starts over
  // at the writer's next transaction once it is all copied (the commit then cuts the file back
  // to its checkpoint size). No pass waits for a reader: while one still needs the WAL, what it
  // needs stays. Only a WAL that grew to twice its checkpoint size all the same (readers that
  // held it, a writer never idle) is copied and cut to nothing by the writer, between batches.
  const std::uint64_t wal = fileBytes(databasePath + "-wal"), limit = walCheckpointBytes(settings.keepBytes);
  if (wal <= limit) return;
  if (wal > 2 * limit) {
    db.exec("PRAGMA busy_timeout = 0");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db.exec("PRAGMA busy_timeout = 10000");  // as the connection was opened (sql::Database::open)
    return;
  }
  if (checkpointing.exchange(true)) return;
  checkpoints->async([this] {
    if (!checkpointer.isOpen() && checkpointer.open(databasePath, vfs)) checkpointer = sql::Database();
    for (int pass = 0; checkpointer.isOpen() && pass < kCheckpointPasses; ++pass) {
      // (busy, frames in the WAL, frames copied)
      auto checkpoint = checkpointer.kept("PRAGMA wal_checkpoint(PASSIVE)");
      if (!checkpoint->step() || checkpoint->integer(1) == checkpoint->integer(2)) break;
    }
    checkpointing = false;
  });
}

sql::Database EventStore::Impl::takeReader() {
  {
    std::lock_guard lock(readersMutex);
    if (!idleReaders.empty()) {
      sql::Database reader = std::move(idleReaders.back());
      idleReaders.pop_back();
      return reader;
    }
  }
  sql::Database reader;
  if (reader.open(databasePath, vfs)) return sql::Database();
  reader.exec("PRAGMA query_only=ON");
  return reader;
}

void EventStore::Impl::giveBack(sql::Database reader) {
  if (!reader.isOpen()) return;
  std::lock_guard lock(readersMutex);
  if (idleReaders.size() < kMaxIdleReaders) idleReaders.push_back(std::move(reader));
}

std::optional<std::int64_t> EventStore::Impl::appKey(sql::Database& reader, std::int64_t run, int appId) const {
  auto find = reader.kept("SELECT id FROM apps WHERE run = ?1 AND number = ?2");
  find->bind(1, run).bind(2, static_cast<std::int64_t>(appId));
  if (!find->step()) return std::nullopt;
  return find->integer(0);
}

std::vector<QILJson> EventStore::Impl::query(sql::Database& reader, std::int64_t key, const EventQuery& q) const {
  std::vector<QILJson> out;
  const std::int64_t limit = static_cast<std::int64_t>(std::min(q.limit, kMaxPage));
  const std::int64_t since = static_cast<std::int64_t>(std::min<std::uint64_t>(q.since, INT64_MAX));
  if (limit == 0) return out;
  const std::string columns = kRecordColumns;
  static const std::string page =
      "SELECT " + columns + " FROM records r WHERE r.app = ?1 AND r.seq > ?2 ORDER BY r.seq LIMIT ?3";
  // The index gives its rows in rowid order, which is the order of an app's records.
  static const std::string search = "SELECT " + columns +
                                    " FROM records_text CROSS JOIN records r ON r.id = records_text.rowid "
                                    "WHERE records_text MATCH ?1 AND r.app = ?2 AND r.seq > ?3 "
                                    "ORDER BY records_text.rowid LIMIT ?4";
  static const std::string scan = "SELECT " + columns +
                                  " FROM records r WHERE r.app = ?1 AND r.seq > ?2 AND r.text LIKE ?3 ESCAPE '\\' "
                                  "ORDER BY r.seq LIMIT ?4";
  const auto readAll = [&out](sql::Statement& select) {
    while (select.step()) out.push_back(recordOf(select));
  };
  if (q.text.empty()) {
    auto select = reader.kept(page);
    readAll(select->bind(1, key).bind(2, since).bind(3, limit));
  } else if (characterCount(q.text) >= 3) {
    // The app's mark and the text, each as one phrase: in the trigram index the text is found
    // anywhere, in any case, and only among the app's rows.
    std::string phrase = "\"\x1f" + std::to_string(key) + "\x1f\" \"";
    for (char c : q.text) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
    phrase += "\"";
    auto select = reader.kept(search);
    readAll(select->bind(1, phrase).bind(2, key).bind(3, since).bind(4, limit));
  } else {
    // Too short for the index: a scan of the app's records.
    std::string pattern = "%";
    for (char c : q.text) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += "%";
    auto select = reader.kept(scan);
    readAll(select->bind(1, key).bind(2, since).bind(3, pattern).bind(4, limit));
  }
  return out;
}

std::variant<std::shared_ptr<EventStore>, std::string> EventStore::open(const StoreSettings& settings) {
#if defined(__GLIBC__)
  // Records of many MiB are made, copied and freed on many threads (the engines', the
  // writer's). With the allocator's threshold for mapping blocks of their own left to grow as
  // it does, they came from the threads' heaps instead, and those kept most of it long after
  // it was freed: a fixed threshold of 1 MiB gives every large block back when it is freed.
  static const bool large = ::mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;
  (void)large;
#endif
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->databasePath = settings.dataDirectory + "/tallow.db";
  if (settings.inMemory) {
    // A name of its own in the process: the connections of this store share it, no other store.
    static std::atomic<std::uint64_t> stores{0};
    impl->databasePath = "/tallow-" + std::to_string(::getpid()) + "-" + std::to_string(++stores) + ".db";
    impl->vfs = "memdb";
  }
  impl->runDirectory = settings.dataDirectory + "/" + settings.runName;
  std::error_code ec;
  std::filesystem::create_directories(impl->runDirectory, ec);
  if (ec) return "cannot make the data directory " + impl->runDirectory + ": " + ec.message();
  if (auto error = impl->openDatabase()) return *error;
  if (auto error = impl->db.exec(kIndexSettings)) return "cannot set up " + impl->databasePath + ": " + *error;
  impl->pageSize = std::max<std::int64_t>(pragmaValue(impl->db, "PRAGMA page_size"), 512);
  impl->importEarlierRuns();
  if (auto error = impl->recordThisRun()) return *error;
  impl->countRecords();
  impl->lastAgeCheck = std::chrono::steady_clock::now() - kAgeCheckInterval;
  impl->retainAll();
  Impl* raw = impl.get();
  impl->writer = std::thread([raw] { raw->runWriter(); });
  return std::make_shared<EventStore>(std::move(impl));
}

EventStore::EventStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventStore::~EventStore() { stop(); }

const std::string& EventStore::dataDirectory() const { return impl_->settings.dataDirectory; }
const std::string& EventStore::runDirectory() const { return impl_->runDirectory; }
std::string EventStore::appDirectory(int appId) const { return impl_->appDirectory(appId); }

void EventStore::openApp(int appId) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    if (auto it = impl_->apps.find(appId); it != impl_->apps.end()) {
      // The app is back: its records go on where they ended.
      it->second.closed = false;
      return;
    }
    impl_->apps[appId];
    Impl::Op op;
    op.kind = Impl::Op::Kind::openApp;
    op.appId = appId;
    impl_->queue.push_back(std::move(op));
    ++impl_->queued;
  }
  impl_->work.notify_one();
}

void EventStore::writeAppInfo(int appId, const QILJson& info) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping || !impl_->apps.count(appId)) return;
    Impl::Op op;
    op.kind = Impl::Op::Kind::appInfo;
    op.appId = appId;
    op.info = info;
    impl_->queue.push_back(std::move(op));
    ++impl_->queued;
  }
  impl_->work.notify_one();
}

std::uint64_t EventStore::append(int appId, std::string service, std::string action, QILJson userinfo,
                                 QILPayload payload, Done done) {
  // The row is made here, on the pusher's thread: what waits is its text, counted to the byte,
  // and the JSON's tree goes at once.
  Impl::Op op;
  op.appId = appId;
  Row& row = op.row;
  row.time = isoTimestampNow();
  row.userinfo = dumpJson(userinfo);
  row.text = searchableText(service, action, userinfo);
  row.userinfo.shrink_to_fit();  // (grown by doubling: up to twice its size)
  if (payload) {
    row.payloadSize = payload->size();
    op.fileName = logFileName(service, action, userinfo);
  }
  row.service = std::move(service);
  row.action = std::move(action);
  userinfo = QILJson();
  op.payload = std::move(payload);
  op.bytes = kOpBytes + row.userinfo.capacity() + row.text.capacity() + row.payloadSize.value_or(0);
  std::uint64_t seq = 0;
  {
    std::unique_lock lock(impl_->mutex);
    // Only when the writer is far behind: the push then waits for room, rather than memory growing.
    impl_->roomMade.wait(lock, [&] {
      return impl_->stopping || impl_->queuedBytes == 0 ||
             impl_->queuedBytes + op.bytes <= impl_->settings.maxQueuedBytes;
    });
    auto it = impl_->apps.find(appId);
    if (!impl_->stopping && it != impl_->apps.end()) {
      seq = row.seq = it->second.nextSeq++;
      op.done = std::move(done);
      impl_->queuedBytes += op.bytes;
      impl_->queue.push_back(std::move(op));
      ++impl_->queued;
    }
  }
  if (seq != 0) {
    impl_->work.notify_one();
  } else if (done) {
    done(false);  // (not moved from: only a queued record takes it)
  }
  return seq;
}

void EventStore::closeApp(int appId) {
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->apps.find(appId);
    if (it == impl_->apps.end()) return;
    it->second.closed = true;
  }
  impl_->changed.notify_all();
}

void EventStore::flush() {
  std::unique_lock lock(impl_->mutex);
  const std::uint64_t target = impl_->queued;
  lock.unlock();
  flushUpTo(target);
}

void EventStore::flushUpTo(std::uint64_t target) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->processed >= target || impl_->writerEnded; });
  lock.unlock();
  impl_->answers->sync([] {});  // and their records' `done` have run
}

void EventStore::reset() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopping) return;
  Impl::Op op;
  op.kind = Impl::Op::Kind::reset;
  impl_->queue.push_back(std::move(op));
  const std::uint64_t target = ++impl_->queued;
  // Records appended from now on are of unknown apps until they are opened again.
  impl_->apps.clear();
  lock.unlock();
  impl_->work.notify_one();
  impl_->changed.notify_all();  // (waits for the apps end: they are unknown now)
  flushUpTo(target);
}

void EventStore::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->work.notify_all();
  impl_->roomMade.notify_all();
  if (impl_->writer.joinable()) impl_->writer.join();
  impl_->answers->sync([] {});
  stopWaits();
}

void EventStore::stopWaits() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->waitsStopped = true;
  }
  impl_->changed.notify_all();
}

std::vector<QILJson> EventStore::events(int appId, const EventQuery& query) const {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->apps.count(appId)) return {};
  }
  sql::Database reader = impl_->takeReader();
  std::vector<QILJson> out;
  if (reader.isOpen()) {
    if (auto key = impl_->appKey(reader, impl_->runId, appId)) out = impl_->query(reader, *key, query);
  }
  impl_->giveBack(std::move(reader));
  return out;
}

std::uint64_t EventStore::lastSeq(int appId) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->apps.find(appId);
  return it == impl_->apps.end() ? 0 : it->second.committed;
}

std::optional<std::string> EventStore::payloadPath(int appId, std::uint64_t seq) const {
  if (seq == 0 || seq > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  sql::Database reader = impl_->takeReader();
  std::optional<std::string> relative;
  if (reader.isOpen()) {
    if (auto key = impl_->appKey(reader, impl_->runId, appId)) {
      auto find = reader.kept("SELECT payload_file FROM records WHERE app = ?1 AND seq = ?2");
      find->bind(1, *key).bind(2, static_cast<std::int64_t>(seq));
      if (find->step() && !find->isNull(0)) relative = find->text(0);
    }
  }
  impl_->giveBack(std::move(reader));
  // Only the one form a row can name (see isPayloadFile): never a path the agent chose.
  if (!relative || !isPayloadFile(*relative, seq)) return std::nullopt;
  const std::string path = impl_->appDirectory(appId) + "/" + *relative;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return path;
}

QILJson EventStore::runs() const {
  QILJson out = QILJson::array();
  sql::Database reader = impl_->takeReader();
  if (reader.isOpen()) {
    // A run's records take their payload files and their share of the database's pages, by the
    // bytes of their rows against those of all rows.
    auto totals = reader.kept("SELECT coalesce(sum(bytes), 0), coalesce(sum(payload_bytes), 0) FROM apps");
    const std::int64_t rowBytes = totals->step() ? totals->integer(0) - totals->integer(1) : 0;
    const double share = static_cast<double>(databaseBytes(reader)) / static_cast<double>(std::max<std::int64_t>(rowBytes, 1));
    auto runs = reader.kept("SELECT id, name, started_at, imported FROM runs ORDER BY id DESC");
    auto apps = reader.kept(
        "SELECT a.number, a.info, (SELECT count(*) FROM records r WHERE r.app = a.id), a.bytes, a.payload_bytes "
        "FROM apps a WHERE a.run = ?1 ORDER BY a.number");
    while (runs->step()) {
      QILJson run = {{"run", runs->integer(0)},
                     {"name", runs->text(1)},
                     {"startedAt", runs->text(2)},
                     {"imported", runs->integer(3) != 0},
                     {"current", runs->integer(0) == impl_->runId},
                     {"apps", QILJson::array()}};
      double bytes = 0;
      apps->reset();
      apps->bind(1, runs->integer(0));
      while (apps->step()) {
        QILJson info = qil_parseJson(apps->text(1)).value;
        run["apps"].push_back({{"id", apps->integer(0)},
                               {"info", info.is_object() ? info : QILJson::object()},
                               {"records", apps->integer(2)}});
        bytes += static_cast<double>(apps->integer(4)) + share * static_cast<double>(apps->integer(3) - apps->integer(4));
      }
      run["bytes"] = static_cast<std::uint64_t>(std::max(bytes, 0.0) + 0.5);
      out.push_back(std::move(run));
    }
  }
  impl_->giveBack(std::move(reader));
  return out;
}

std::optional<std::vector<QILJson>> EventStore::runEvents(std::int64_t run, int appId, const EventQuery& query) const {
  sql::Database reader = impl_->takeReader();
  std::optional<std::vector<QILJson>> out;
  if (reader.isOpen()) {
    if (auto key = impl_->appKey(reader, run, appId)) out = impl_->query(reader, *key, query);
  }
  impl_->giveBack(std::move(reader));
  return out;
}

EventStore::WaitResult EventStore::waitForEvents(int appId, std::uint64_t since,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  WaitResult result = WaitResult::timedOut;
  impl_->changed.wait_for(lock, timeout, [&] {
    if (impl_->waitsStopped) {
      result = WaitResult::stopped;
      return true;
    }
    auto it = impl_->apps.find(appId);
    if (it == impl_->apps.end()) {
      result = WaitResult::unknownApp;
      return true;
    }
    if (it->second.committed > since) {
      result = WaitResult::events;
      return true;
    }
    // The end comes after the app's last record is readable.
    if (it->second.closed && it->second.committed + 1 >= it->second.nextSeq) {
      result = WaitResult::closed;
      return true;
    }
    return false;
  });
  return result;
}

}  // namespace host
