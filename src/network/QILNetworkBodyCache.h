// The response-body cache: one file per transaction in the cache directory, named by its request
// identifier and holding the raw body bytes. The newest bodies stay in memory first and are
// written to their files only when they leave memory (or at once when larger than the memory's
// share): most bodies of a busy app are small, and a file per request would cost more than the
// rest of the monitoring together.
//
// Bounded by bytes twice: the whole cache (memory and files; the oldest bodies go first) and the
// memory. Not thread-safe: the recorder's queue owns it.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/QILTypes.h"

class QILNetworkBodyCache {
 public:
  explicit QILNetworkBodyCache(std::string directory) : directory_(std::move(directory)) {}
  QILNetworkBodyCache(const QILNetworkBodyCache&) = delete;  // its iterators point into its own list
  QILNetworkBodyCache& operator=(const QILNetworkBodyCache&) = delete;

  const std::string& directory() const { return directory_; }
  std::string pathFor(const std::string& requestID) const { return directory_ + "/" + requestID; }
  // Identifiers that can name a body: plain file names, so that none names a file elsewhere.
  static bool isValidIdentifier(const std::string& requestID);

  // Keeps the body of the identifier, replacing an earlier one. Drops the oldest bodies until the
  // whole cache fits `byteLimit`; a body larger than that is not kept. Empty bodies are not kept.
  // An earlier body of the identifier goes either way.
  void store(const std::string& requestID, const QILPayload& body, std::uint64_t byteLimit,
             std::uint64_t memoryByteLimit);

  struct Found {
    QILPayload memory;  // the bytes, when still in memory
    std::string path;   // else the file holding them
  };
  // Where the body of the identifier is, or none.
  std::optional<Found> find(const std::string& requestID) const;

  // Forgets every body and empties the directory (made when missing).
  void clear();

  std::uint64_t byteCount() const { return bytes_; }
  std::uint64_t memoryByteCount() const { return memoryBytes_; }

 private:
  struct Body {
    std::string requestID;
    std::uint64_t size = 0;
    QILPayload memory;  // null once written to its file
  };
  using Bodies = std::list<Body>;

  void drop(Bodies::iterator body);
  // Writes the body to its file and lets go of the memory; drops it when the write fails.
  void spill(Bodies::iterator body);
  // Where the body of the identifier is written before it is renamed to its file.
  std::string temporaryPathFor(const std::string& requestID) const;

  const std::string directory_;
  Bodies bodies_;  // oldest first
  std::unordered_map<std::string, Bodies::iterator> index_;
  Bodies::iterator firstInMemory_ = bodies_.end();  // bodies from here on are in memory
  std::uint64_t bytes_ = 0;
  std::uint64_t memoryBytes_ = 0;
  bool directoryMade_ = false;
};
