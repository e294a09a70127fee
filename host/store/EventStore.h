// What the agents' pushes carry, kept in one SQLite database per data directory
// (<data dir>/tallow.db, WAL): the runs of the host (one per serve process), the apps of each
// run, and every record by app and sequence number, with a full-text index (FTS5, trigram, so
// any piece of text of three characters or more is found) over console text and log entry text.
// Payloads stay files, under the run's folder: <data dir>/<run>/app-<id>/payloads/<seq>.bin,
// referenced from their rows.
//
// A record, as readers get it: {"seq": 7, "time": "2026-01-02T03:04:05.678Z",
//   "service": "qil.logger", "action": "log", "userinfo": {...},
//   "payload": {"size": 12, "file": "payloads/7.bin"}}
// ("payload" is null when the push had none; "file" is absent when it could not be saved).
// A file log entry ("qil.logger"/"log" with "type" "file") is also saved under a name people
// can find: files/<seq>-<safe name> (a link to the same bytes), named in the record as
// "payload": {..., "savedAs": "files/7-report.txt"}. The name comes from safeFileName, never
// from the agent's text as it is.
//
// Writes never hold up a push: append() gives the record its sequence number at once (in
// memory) and queues it; the store's writer thread saves payloads and commits the queue in
// batched transactions, at a slightly lower priority than the threads that answer the agents.
// (Only when maxQueuedBytes of records wait for a writer that fell far behind does a push wait
// for room in the queue.) Readers use connections of their own and see what has been committed;
// waitForEvents wakes when a batch is. Everything queued is committed before stop() returns.
//
// Retention: after commits, the oldest records (and their payload files) go while the records
// take more than keepBytes, and records older than keepAge go as well.
//
// Captures of earlier hosts that wrote run-*/app-*/events.jsonl are imported once on open.
//
// Thread-safe: pushes arrive on the engines' queues, readers and followers on the API's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/QILTypes.h"

namespace host {

struct StoreSettings {
  std::string dataDirectory;  // holds tallow.db and the run folders
  std::string runName;        // this run's folder under it ("run-20260102-030405-123")
  std::uint64_t keepBytes = std::uint64_t(1) << 30;           // 0: no bound
  std::chrono::seconds keepAge = std::chrono::hours(24 * 14);  // 0: no bound
  // Records waiting for the writer (their payloads and about 1 KiB each) before a push has to
  // wait for room: the queue's memory stays bounded when the writer falls far behind.
  std::uint64_t maxQueuedBytes = std::uint64_t(256) << 20;
  // The database in memory, shared by the store's own connections and gone with the store, and
  // no tallow.db (tests and fuzzing: a fresh store is cheap). Run folders and payloads are still
  // files under dataDirectory.
  bool inMemory = false;
};

// One page of records: an app of this run (by its number) or of an earlier run.
struct EventQuery {
  std::uint64_t since = 0;   // records with a sequence number above this
  std::size_t limit = 1000;  // at most this many, oldest first
  std::string text;          // when not empty: only records whose text contains it (any case)
};

class EventStore {
 public:
  static constexpr std::size_t kMaxPage = 10000;

  // Opens (or makes) the database and this run's folder, and imports earlier JSONL captures.
  static std::variant<std::shared_ptr<EventStore>, std::string> open(const StoreSettings& settings);
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  const std::string& dataDirectory() const;
  const std::string& runDirectory() const;
  // <run directory>/app-<id>.
  std::string appDirectory(int appId) const;

  // Makes an app's record set (and its folder), or opens a closed one again (an app that came
  // back). Records of an unknown app are dropped.
  void openApp(int appId);
  // Keeps who the app is (in the database and as <app directory>/app.json).
  void writeAppInfo(int appId, const QILJson& info);
  // Queues one push; returns its sequence number (1, 2, ... per app), 0 for an unknown app.
  std::uint64_t append(int appId, std::string service, std::string action, QILJson userinfo, QILPayload payload);
  // No more records will come for the app: its followers are told (after its last record).
  void closeApp(int appId);
  // Waits until everything appended so far is committed.
  void flush();
  // Commits what is queued, stops the writer and ends every wait at once. Appends after it
  // are dropped.
  void stop();
  // Ends every wait at once, and every later one (the API is stopping); the writer goes on.
  void stopWaits();

  // Records of an app of this run, oldest first (at most kMaxPage).
  std::vector<QILJson> events(int appId, const EventQuery& query) const;
  std::vector<QILJson> events(int appId, std::uint64_t since, std::size_t limit) const {
    return events(appId, EventQuery{since, limit, {}});
  }
  // The highest sequence number of the app that readers can see.
  std::uint64_t lastSeq(int appId) const;
  // The saved payload file of a record, if there is one.
  std::optional<std::string> payloadPath(int appId, std::uint64_t seq) const;

  // Every run the database knows, newest first: {"run", "name", "startedAt", "imported",
  // "current", "apps": [{"id", "info", "records"}]}.
  QILJson runs() const;
  // Records of an app of any run ("run" from runs()); none when there is no such app.
  std::optional<std::vector<QILJson>> runEvents(std::int64_t run, int appId, const EventQuery& query) const;

  enum class WaitResult { events, closed, timedOut, stopped, unknownApp };
  // Waits until the app has a committed record above `since`, or the app is closed (and has
  // none), or the store stops, or the time is up.
  WaitResult waitForEvents(int appId, std::uint64_t since, std::chrono::milliseconds timeout) const;

  struct Impl;
  explicit EventStore(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A name the agent sent, reduced to a plain file name: its last component (after "/" or "\\"),
// without control characters, with invalid UTF-8 bytes as "_", runs of dots as one dot, and at
// most kMaxSafeNameBytes bytes (a short extension is kept when the name is cut). "file" when
// nothing is left, or for "." and "..".
inline constexpr std::size_t kMaxSafeNameBytes = 100;
std::string safeFileName(std::string_view name);

// "2026-01-02T03:04:05.678Z" for the current time.
std::string isoTimestampNow();

// The text a record is found by: console chunks and log entry text ("" for others).
std::string searchableText(const std::string& service, const std::string& action, const QILJson& userinfo);

}  // namespace host
