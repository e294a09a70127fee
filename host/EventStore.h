// What the agents' pushes carry, kept per app: the last N records in memory, and every record
// appended as one JSON line to <run directory>/app-<id>/events.jsonl, with its payload (if any)
// saved beside it as payloads/<seq>.bin.
//
// A record: {"seq": 7, "time": "2026-01-02T03:04:05.678Z", "service": "qil.logger",
//            "action": "log", "userinfo": {...}, "payload": {"size": 12, "file": "payloads/7.bin"}}
// ("payload" is null when the push had none; "file" is absent when it could not be saved).
// A file log entry ("qil.logger"/"log" with "type" "file") is also saved under a name people
// can find: files/<seq>-<safe name> (a link to the same bytes), named in the record as
// "payload": {..., "savedAs": "files/7-report.txt"}. The name comes from safeFileName, never
// from the agent's text as it is.
//
// Thread-safe: pushes arrive on the engines' queues, readers and followers on the API's threads.
// One mutex guards everything; nothing is called out under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/QILTypes.h"

namespace host {

class EventStore {
 public:
  static constexpr std::size_t kDefaultKeep = 10000;

  // runDirectory empty: memory only. keep: records held in memory per app (at least 1).
  EventStore(std::string runDirectory, std::size_t keep);
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  const std::string& runDirectory() const { return runDirectory_; }
  // <run directory>/app-<id>, or "" without a run directory.
  std::string appDirectory(int appId) const;

  // Makes an app's record set (and its directory). Records of an unknown app are dropped.
  void openApp(int appId);
  // Writes <app directory>/app.json (who the app is), replacing what was there.
  void writeAppInfo(int appId, const QILJson& info);
  // Adds one push; returns its sequence number (1, 2, ... per app), 0 for an unknown app.
  std::uint64_t append(int appId, const std::string& service, const std::string& action, const QILJson& userinfo,
                       const QILPayload& payload);
  // No more records will come for the app: its followers are told.
  void closeApp(int appId);
  // Ends every wait at once (the host is stopping).
  void stop();

  // Records with a sequence number above `since`, oldest first, at most `limit`.
  std::vector<QILJson> events(int appId, std::uint64_t since, std::size_t limit) const;
  // The highest sequence number given out for the app so far.
  std::uint64_t lastSeq(int appId) const;
  // The saved payload file of a record, if there is one.
  std::optional<std::string> payloadPath(int appId, std::uint64_t seq) const;

  enum class WaitResult { events, closed, timedOut, stopped, unknownApp };
  // Waits until the app has a record above `since`, or the app is closed (and has none), or
  // the store stops, or the time is up.
  WaitResult waitForEvents(int appId, std::uint64_t since, std::chrono::milliseconds timeout) const;

 private:
  struct App {
    std::deque<QILJson> records;
    std::uint64_t nextSeq = 1;
    bool closed = false;
    std::FILE* log = nullptr;
    std::string directory;
  };

  const std::string runDirectory_;
  const std::size_t keep_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<int, App> apps_;
  bool stopped_ = false;
};

// A name the agent sent, reduced to a plain file name: its last component (after "/" or "\\"),
// without control characters, with invalid UTF-8 bytes as "_", runs of dots as one dot, and at
// most kMaxSafeNameBytes bytes (a short extension is kept when the name is cut). "file" when
// nothing is left, or for "." and "..".
inline constexpr std::size_t kMaxSafeNameBytes = 100;
std::string safeFileName(std::string_view name);

// "2026-01-02T03:04:05.678Z" for the current time.
std::string isoTimestampNow();

}  // namespace host
