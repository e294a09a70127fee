// A folder of the app's sandbox (or of an app group's container) as a tar archive (POSIX ustar,
// with a pax header for a name too long for it), made by the host as it fetches the files from
// the app one at a time and sent on as it is made. Names in the archive are relative to the
// folder's parent and cleaned: never absolute, no "." or ".." parts, no empty ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/api/UserDefaultsAccess.h"

namespace host {

inline constexpr std::uint64_t kMaxArchiveBytes = 1ull << 30;  // of the files in one archive
inline constexpr std::size_t kMaxArchiveEntries = 100000;

struct ArchiveEntry {
  std::string path;  // as the app names it
  std::string name;  // in the archive
  bool isDir = false;
  std::uint64_t size = 0;  // as the tree says; the archive takes the bytes the app gives
  std::int64_t mtime = 0;  // seconds since 1970
};

// The name a path of the app has in an archive: its parts without empty and "." ones; none for a
// path with a ".." part or with nothing left.
std::optional<std::string> cleanArchiveName(std::string_view path);

// The folder `folder` ("" the root) of a file tree as the app's sandbox service gives it, and
// all it holds, folders before what they hold. Entries whose names cannot be cleaned are left
// out and counted in `skipped`. A problem when the tree has no such folder or it holds more than
// kMaxArchiveEntries entries or kMaxArchiveBytes bytes.
std::variant<std::vector<ArchiveEntry>, std::string> archiveEntries(const QILJson& tree, const std::string& folder,
                                                                    std::size_t& skipped);

// The header blocks of an entry of `size` bytes (a pax block first for a long name).
std::string tarHeader(const std::string& name, bool isDir, std::uint64_t size, std::int64_t mtime);

// The app's file tree of the sandbox or of `container`.
std::variant<QILJson, ApiProblem> fetchFileTree(const ServiceCaller& call, const std::string& container);

// Writes the archive of the entries through `write`: each file as the app gives it now (one that
// it cannot give any more is left out), at most kMaxArchiveBytes of them in all, then the end
// blocks. False when `write` refused (the reader went away).
bool writeArchive(const ServiceCaller& call, const std::string& container, const std::vector<ArchiveEntry>& entries,
                  const std::function<bool(std::string_view)>& write);

}  // namespace host
