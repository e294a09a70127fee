// The host's copy of the apps' HTTP traffic: one row per transaction (per hop of a redirect),
// kept in the host's database (table network_transactions of tallow.db) and updated as the
// app's "transactionUpdate" records arrive (NetworkRecords.h). Rows are numbered by the host
// ("id"); the app's request identifier is kept as "requestId" but never names anything here,
// since an app that starts again counts its identifiers afresh.
//
// Response bodies: when a transaction finishes with a text body (isTextMediaType) of at most
// kAutoFetchLimit bytes, the store fetches it from the app at once ("requestResponseBody") and
// keeps it, so that searches find its text. Other bodies are fetched when asked for (body())
// and kept when they are at most kMaxKeptBody bytes. A body can only be fetched from the
// process of the app that made the request: once the app has started again, a body that was not
// kept is gone. Request bodies come with the request itself.
//
// A transaction, as readers get it:
//   {"id": 12, "requestId": "7", "hop": 0, "version": 31, "state": 5, "stateName": "Finished",
//    "method": "GET", "url": "http://...", "status": 200, "mime": "application/json",
//    "startTime": 1767322800.25 (seconds since 1970), "latency": 0.01, "duration": 0.02 (s),
//    "sentBytes": 0, "receivedBytes": 120, "mechanism": "...", "error": null,
//    "requestBodySize": 0, "responseBody": "kept"|"fetching"|"on request"|"gone"|"none"}
// and with details also "requestHeaders" and "responseHeaders" ([[name, value], ...]).
// Absent values are null. "version" grows with every change; list(after) gives the rows
// changed since.
//
// Bounds: at most kMaxRowsPerApp transactions per app (the oldest go), and the database keeps
// at most kMaxRows transactions of all runs.
//
// The rows live on the store's serial queue, which owns its database connection; every method
// may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/QILTypes.h"
#include "host/common/NetworkRecords.h"
#include "host/store/Sqlite.h"
#include "platform/dispatch/Queue.h"

namespace host {

struct NetworkQuery {
  std::uint64_t after = 0;  // rows changed after this version
  // In the URL, method, status, media type, error, mechanism or kept body text (any case).
  std::string text;
  std::string method;       // exact ("POST"), any case
  std::string status;       // "404", a class "4xx", or "failed"
  std::size_t limit = 10000;
};

struct NetworkBody {
  QILBytes bytes;
  std::string mime;  // the body's media type ("" when unknown)
};

class NetworkStore : public std::enable_shared_from_this<NetworkStore> {
 public:
  static constexpr std::uint64_t kAutoFetchLimit = 256 * 1024;
  static constexpr std::uint64_t kMaxKeptBody = 32 * 1024 * 1024;
  static constexpr std::size_t kMaxRowsPerApp = 20000;
  static constexpr std::int64_t kMaxRows = 500000;
  // Bodies fetched from the apps at once, the others wait their turn.
  static constexpr std::size_t kFetchesAtOnce = 4;

  // Fetches a cached response body from the app; `done` gets the bytes, or none when the app
  // has none (or cannot be asked). `done` may run on any thread.
  using BodyFetcher =
      std::function<void(int appId, const std::string& requestId, std::function<void(std::optional<QILBytes>)> done)>;

  // Opens (or makes) the table in the database at `path` (":memory:" for none); rows of this
  // run are kept under `run`.
  static std::variant<std::shared_ptr<NetworkStore>, std::string> open(const std::string& path, std::string run);
  ~NetworkStore();
  NetworkStore(const NetworkStore&) = delete;
  NetworkStore& operator=(const NetworkStore&) = delete;

  void setBodyFetcher(BodyFetcher fetcher);
  // The app (a new process of it) connected: its request identifiers start afresh.
  void appConnected(int appId);
  // Applies the records of one push (queued; see flush).
  void apply(int appId, QILJson userinfo);
  // Waits until everything applied so far is stored.
  void flush();

  // {"transactions": [...], "version": n, "dropped": n, "maxRows": kMaxRowsPerApp}: rows of
  // the app changed after query.after that match, in the order of their last change, without
  // headers. "version" is where the next page goes on from: the last row's version when the
  // page is full, else the store's version.
  QILJson list(int appId, const NetworkQuery& query) const;
  // The rows of the app with headers, oldest first: those that match `filter` (its text, method
  // and status; all rows by default).
  std::vector<QILJson> details(int appId, const NetworkQuery& filter = {}) const;
  // Removes every row of the app (of this run); the number removed.
  std::size_t clear(int appId);
  std::optional<QILJson> transaction(int appId, std::int64_t id) const;
  // The request body kept with the request, or the response body (kept, or fetched from the app
  // now: this waits for the app). An error message when there is none.
  enum class Part { request, response };
  std::variant<NetworkBody, std::string> body(int appId, std::int64_t id, Part part);

  // The version of the newest change of any app.
  std::uint64_t version() const;
  // Waits until version() differs from `seen`, the time passes or stopWaits() is called.
  std::uint64_t waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  void stopWaits();

 private:
  struct Current {
    std::int64_t row = 0;
    std::int64_t state = 0;
    std::int64_t hop = 0;
  };
  struct Pending {
    int appId = 0;
    std::vector<NetworkUpdate> updates;
  };

  NetworkStore(sql::Database db, std::string run);
  // On queue_.
  void write();
  void applyOne(int appId, NetworkUpdate& update, std::vector<std::pair<int, std::int64_t>>& toFetch);
  void startFetches();
  void keepBody(std::int64_t row, std::optional<QILBytes> body);
  void bound(int appId);
  void changed();
  QILJson rowJson(int appId, const sql::Statement& row, bool withHeaders) const;

  const std::string run_;
  const std::shared_ptr<platform::Queue> queue_;

  // Touched only on queue_.
  sql::Database db_;
  // Made once (after db_, so that they go before it).
  std::unique_ptr<sql::Statement> insert_, update_;
  std::uint64_t nextVersion_ = 1;
  std::map<int, std::int64_t> generation_;
  std::map<int, std::uint64_t> dropped_;
  std::map<std::pair<int, std::string>, Current> current_;  // (app, request id) -> its newest row
  std::map<int, std::size_t> rowsSinceBound_;
  std::vector<Pending> pending_;
  bool writeQueued_ = false;
  std::deque<std::pair<int, std::int64_t>> fetchWaiting_;  // (app, row) of bodies to fetch
  std::size_t fetchesInFlight_ = 0;
  BodyFetcher fetcher_;

  // The version, for those who wait for it to change on threads of their own.
  mutable std::mutex versionMutex_;
  mutable std::condition_variable versionChanged_;
  std::uint64_t version_ = 0;
  bool waitsStopped_ = false;
};

}  // namespace host
