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
// A push is kept before it is answered, and no push waits for an fsync: append() gives the
// record its sequence number at once (in memory) and queues it; the store's writer thread saves
// payloads and commits what is queued in batches (group commit: one append to the WAL for the
// whole batch, no fsync per record), and only then tells each record's `done`, which answers the
// push. With synchronous=NORMAL in WAL mode a committed batch outlives a crash of the host's
// process (not a crash of the system or a power cut). Only when maxQueuedBytes wait for a writer
// that fell far behind does a push wait for room in the queue. Readers use connections of their
// own and see what has been committed, never waiting for the writer; waitForEvents wakes when a
// batch is. Everything queued is committed before stop() returns. A batch's records are in the
// full-text index once it is committed (a segment of the index of their own); the writer merges
// the segments while nothing waits for it, a few pages at a time, rather than within the
// batches' commits. Once the WAL passes walCheckpointBytes it is copied into the database beside
// the writer (checkpoints that wait for no reader), and it is cut back to that size when it
// starts over; only a WAL past twice that size is copied by the writer itself, between batches.
//
// Retention: after commits, the oldest records (and their payload files) go while the store's
// files would take more than keepBytes as a whole (the database with its full-text index, its
// WAL and the payload files), and records older than keepAge go as well, a slice at a time
// between batches. Of keepBytes the WAL is kept twice walCheckpointBytes, and the records three
// fifths of the rest: merging the full-text index needs about two thirds of the records' share
// again for a moment. Pages that records leave are reused, and given back to the file system
// (incremental vacuum) in databases made by this host; a database made by an earlier host keeps
// the size its file has.
//
// Captures of earlier hosts that wrote run-*/app-*/events.jsonl are imported once on open.
//
// Thread-safe: pushes arrive on the engines' queues, readers and followers on the API's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // What the store's files may take together: the database, its WAL and the payload files
  // (see Retention above). 0: no bound.
  std::uint64_t keepBytes = std::uint64_t(1) << 30;
  std::chrono::seconds keepAge = std::chrono::hours(24 * 14);  // 0: no bound
  // Bytes of records waiting for the writer or being written (their JSON, their text, their
  // payloads and about 1 KiB each) before a push has to wait for room: the memory the queue
  // takes stays bounded when the writer falls behind.
  std::uint64_t maxQueuedBytes = std::uint64_t(256) << 20;
  // The database in memory, shared by the store's own connections and gone with the store, and
  // no tallow.db (tests and fuzzing: a fresh store is cheap). Run folders and payloads are still
  // files under dataDirectory.
  bool inMemory = false;
};

// The WAL's size past which it is checkpointed, and to which it is cut back when it starts
// over: 4 MiB, or a sixteenth of a smaller keepBytes (at least 256 KiB).
constexpr std::uint64_t walCheckpointBytes(std::uint64_t keepBytes) {
  constexpr std::uint64_t most = std::uint64_t(4) << 20, least = std::uint64_t(256) << 10;
  if (keepBytes == 0 || keepBytes / 16 >= most) return most;
  return keepBytes / 16 > least ? keepBytes / 16 : least;
}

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
  // Runs once per appended record: true once the record is committed, false when it is not kept
  // (an unknown app, a stopped store, a write that failed). On a queue of the store, in the
  // order of the commits (flush() and stop() return once those of what they waited for have
  // run), or on the caller's thread at once when the record is dropped; never under a lock of
  // the store.
  using Done = std::function<void(bool kept)>;
  // Queues one push; returns its sequence number (1, 2, ... per app), 0 for an unknown app.
  std::uint64_t append(int appId, std::string service, std::string action, QILJson userinfo, QILPayload payload,
                       Done done = nullptr);
  // No more records will come for the app: its followers are told (after its last record).
  void closeApp(int appId);
  // Waits until everything appended so far is committed, and the retention that follows it done.
  void flush();
  // Commits what is queued, stops the writer and ends every wait at once. Appends after it
  // are dropped.
  void stop();
  // Empties the store as it stands (for tests and fuzzing, where it is much cheaper than a new
  // store): what is queued is committed, then on the writer's thread every record with its text
  // index entries, every app and every earlier run go, and so do this run's files. The store is
  // then what open() would make of its data directory: the captures of earlier hosts there
  // are imported again, this run goes on with no apps (openApp makes them anew, their records
  // numbered from 1), and the schema, the connections and their statements stay. Returns once
  // it is done.
  void reset();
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
  // "current", "bytes", "apps": [{"id", "info", "records"}]}. "bytes": what the run takes on
  // disk, its payload files and its share of the database (by the bytes of its records).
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
  void flushUpTo(std::uint64_t queued);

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
