// The file tree an app sends, as the host lists a folder of it for an archive: whatever the
// tree holds, every name in the archive is relative and has no "." or ".." part, and every
// entry lies inside the folder asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/QILJsonUtil.h"
#include "host/api/FolderArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  const std::string folder = cut == std::string::npos ? "" : text.substr(0, cut);
  const QILJson tree = qil_parseJson(cut == std::string::npos ? text : text.substr(cut + 1)).value;
  std::size_t skipped = 0;
  auto listed = host::archiveEntries(tree, folder, skipped);
  const auto* entries = std::get_if<std::vector<host::ArchiveEntry>>(&listed);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    if (e.name.empty() || e.name.front() == '/' || e.name.back() == '/') std::abort();
    if (("/" + e.name + "/").find("/../") != std::string::npos || ("/" + e.name + "/").find("/./") != std::string::npos) std::abort();
    if (!folder.empty() && e.path != folder && e.path.rfind(folder + "/", 0) != 0) std::abort();
    (void)host::tarHeader(e.name, e.isDir, e.size, e.mtime);
  }
  return 0;
}
