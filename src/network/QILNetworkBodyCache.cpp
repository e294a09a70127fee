#include "network/QILNetworkBodyCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Writes the whole file under the temporary name first, so that a reader never sees half of it.
bool writeFile(const std::string& path, const std::string& temporary, const QILBytes& bytes) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  if (written == bytes.size() && closed && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace

bool QILNetworkBodyCache::isValidIdentifier(const std::string& requestID) {
  return !requestID.empty() && requestID != "." && requestID != ".." && requestID.find('/') == std::string::npos &&
         requestID.find('\0') == std::string::npos;
}

void QILNetworkBodyCache::store(const std::string& requestID, const QILPayload& body, std::uint64_t byteLimit,
                                std::uint64_t memoryByteLimit) {
  if (!isValidIdentifier(requestID)) return;
  // The earlier body goes even when the new one is not kept: it is not this identifier's body now.
  if (auto known = index_.find(requestID); known != index_.end()) drop(known->second);
  if (body == nullptr || body->empty() || body->size() > byteLimit) return;
  while (!bodies_.empty() && bytes_ + body->size() > byteLimit) drop(bodies_.begin());

  auto added = bodies_.insert(bodies_.end(), Body{requestID, body->size(), body});
  if (firstInMemory_ == bodies_.end()) firstInMemory_ = added;
  index_.emplace(requestID, added);
  bytes_ += body->size();
  memoryBytes_ += body->size();
  if (body->size() > memoryByteLimit / 4) {
    // A large body goes to its file at once rather than pushing many small ones out of memory.
    spill(added);
  }
  while (memoryBytes_ > memoryByteLimit && firstInMemory_ != bodies_.end()) {
    auto oldest = firstInMemory_;
    ++firstInMemory_;
    if (oldest->memory) spill(oldest);
  }
}

std::optional<QILNetworkBodyCache::Found> QILNetworkBodyCache::find(const std::string& requestID) const {
  auto known = index_.find(requestID);
  if (known == index_.end()) return std::nullopt;
  const Body& body = *known->second;
  if (body.memory) return Found{body.memory, {}};
  return Found{nullptr, pathFor(requestID)};
}

void QILNetworkBodyCache::clear() {
  bodies_.clear();
  index_.clear();
  firstInMemory_ = bodies_.end();
  bytes_ = memoryBytes_ = 0;
  std::error_code error;
  fs::remove_all(directory_, error);
  fs::create_directories(directory_, error);
  directoryMade_ = !error;
}

void QILNetworkBodyCache::drop(Bodies::iterator body) {
  if (body->memory) {
    memoryBytes_ -= body->size;
  } else {
    std::error_code error;
    fs::remove(pathFor(body->requestID), error);
  }
  bytes_ -= body->size;
  index_.erase(body->requestID);
  if (firstInMemory_ == body) ++firstInMemory_;
  bodies_.erase(body);
}

std::string QILNetworkBodyCache::temporaryPathFor(const std::string& requestID) const {
  // Any plain name can be an identifier: the temporary name is one whose body has no file.
  std::string name = requestID + ".part";
  for (auto known = index_.find(name); known != index_.end() && !known->second->memory; known = index_.find(name)) {
    name += ".part";
  }
  return pathFor(name);
}

void QILNetworkBodyCache::spill(Bodies::iterator body) {
  const QILPayload bytes = std::move(body->memory);
  memoryBytes_ -= body->size;
  const std::string path = pathFor(body->requestID);
  const std::string temporary = temporaryPathFor(body->requestID);
  bool written = directoryMade_ && writeFile(path, temporary, *bytes);
  if (!written) {
    // The directory may be missing (never made, or removed under us): once more after making it.
    std::error_code error;
    fs::create_directories(directory_, error);
    directoryMade_ = !error;
    written = directoryMade_ && writeFile(path, temporary, *bytes);
  }
  if (!written) drop(body);  // not reported: the body is simply not available
}
