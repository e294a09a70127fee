/*
 * Builds in-memory trees of directory contents, depth first. The overloads that take a root path
 * open it and hand over to those that take an opened root; these resolve the starting path through
 * that root, and the walk then goes from one directory descriptor to the next. Each node's path is
 * its parent's path joined with the entry name, so paths stay relative to the root. A starting
 * folder that cannot be opened makes scanFolder return null, while a folder that fails further
 * down stays in the tree with an empty list.
 */
#include "filebrowser/QILFileBrowserUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

double modificationTime(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Ascending without regard to case; names equal but for case keep a fixed order by bytes.
bool nameLess(const QILDirEntry& a, const QILDirEntry& b) {
  // "a" sorts before "B" although its byte value is higher; "README" and "readme" tie here, and
  // the byte comparison then puts "README" first.
  const int folded = strcasecmp(a.name.c_str(), b.name.c_str());
  return folded != 0 ? folded < 0 : a.name < b.name;
}

// Lists the directory open (readable) as `dir` into item's subItems, depth first. Every lookup
// is relative to a directory descriptor and never follows a link, so the walk stays inside the
// folder it started from whatever happens to the tree meanwhile.
void fillDirectory(QILUniqueFd dir, const std::shared_ptr<QILFileItem>& item) {
  // Created before any check, so a directory that cannot be opened or listed ends with an empty
  // list rather than none.
  item->subItems.emplace();
  if (!dir) return;
  // `dir` stays open until the loop ends, since each child is looked up through it; a walk
  // therefore holds one descriptor per level of depth.
  const int dirFd = dir.get();
  auto entries = qil_listDirectoryAt(dirFd);
  if (!entries) return;
  std::sort(entries->begin(), entries->end(), nameLess);
  item->subItems->reserve(entries->size());
  for (QILDirEntry& entry : *entries) {
    auto child = std::make_shared<QILFileItem>();
    child->path = qil_joinPath(item->path, entry.name);
    child->level = item->level + 1;
    child->parent = item;
    bool isDirectory = entry.type == DT_DIR;
    struct stat st {};
    // DT_DIR needs no lookup; any other type, DT_UNKNOWN included, is settled by the mode. If the
    // lookup fails, the entry stays listed as a file with default size and time.
    if (!isDirectory && fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      isDirectory = S_ISDIR(st.st_mode);
      if (!isDirectory) {
        child->fileSize = static_cast<std::int64_t>(st.st_size);
        child->updateTime = modificationTime(st);
      }
    }
    child->isDir = isDirectory;
    if (isDirectory) {
      // If the entry has meanwhile been replaced by a link or a file, the flags make openat fail
      // and the child gets an empty list.
      fillDirectory(QILUniqueFd(openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                    child);
    }
    // Moved last, because the path, the lookup and the open above still need the name.
    child->name = std::move(entry.name);
    item->subItems->push_back(std::move(child));
  }
}

std::string folderName(const std::string& folder) {
  const std::string last = qil_lastPathComponent(folder);
  return last.empty() ? "/" : last;
}

}  // namespace

std::string qil_joinPath(const std::string& base, const std::string& component) {
  if (base.empty()) return component;
  if (component.empty()) return base;
  // Both strings are non-empty by now, which back() and front() require. One slash remains at the
  // seam: "a/" and "/b" give "a/b".
  if (base.back() == '/') return component.front() == '/' ? base + component.substr(1) : base + component;
  return component.front() == '/' ? base + component : base + "/" + component;
}

std::string qil_lastPathComponent(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "a/b//", end drops to 3, the slash is found at 1 and the result is "b". A path of slashes
  // alone leaves end at 0; start must then be 0 too, or the unsigned length would wrap.
  const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  const std::size_t start = (slash == std::string::npos || end == 0) ? 0 : slash + 1;
  return path.substr(start, end - start);
}

std::shared_ptr<QILFileItem> QILFileBrowserUtil::scanRootFolder(const std::string& root) { return scanFolder("", root); }

std::shared_ptr<QILFileItem> QILFileBrowserUtil::scanFolder(const std::string& folder, const std::string& root) {
  auto opened = QILFileRoot::rootAtPath(root);
  return opened ? scanFolder(folder, *opened) : nullptr;
}

std::shared_ptr<QILFileItem> QILFileBrowserUtil::scanFolder(const std::string& folder, const QILFileRoot& root) {
  QILUniqueFd dir = root.open(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return nullptr;
  auto item = std::make_shared<QILFileItem>();
  item->name = folderName(folder);
  item->path = folder;
  item->isDir = true;
  fillDirectory(std::move(dir), item);
  return item;
}

void QILFileBrowserUtil::scanPath(const std::string& path, const std::shared_ptr<QILFileItem>& parent,
                                  const std::string& root) {
  // Child paths and levels derive from the parent item, not from `path`, so the caller must have
  // set both on it beforehand.
  if (!parent) return;
  auto opened = QILFileRoot::rootAtPath(root);
  fillDirectory(opened ? opened->open(path, O_RDONLY | O_DIRECTORY) : QILUniqueFd(), parent);
}

std::shared_ptr<QILFileItem> QILFileBrowserUtil::scanFileAtPath(const std::string& path, const std::string& root) {
  auto opened = QILFileRoot::rootAtPath(root);
  return opened ? scanFileAtPath(path, *opened) : nullptr;
}

std::shared_ptr<QILFileItem> QILFileBrowserUtil::scanFileAtPath(const std::string& path, const QILFileRoot& root) {
  // Something that is not a directory must exist there (links followed beneath the root); the
  // attributes are those of the entry itself, as in a folder scan.
  const auto target = root.stat(path);
  if (!target || S_ISDIR(target->st_mode)) return nullptr;
  const auto own = root.lstat(path);
  auto item = std::make_shared<QILFileItem>();
  item->name = qil_lastPathComponent(path);
  item->path = path;
  // The entry may vanish between the two lookups; the item is then still returned, with default
  // size and time.
  if (own) {
    item->fileSize = static_cast<std::int64_t>(own->st_size);
    item->updateTime = modificationTime(*own);
  }
  return item;
}

std::shared_ptr<QILFileItem> QILFileBrowserUtil::searchFileItemWithPath(const std::string& path,
                                                                        const std::shared_ptr<QILFileItem>& inFileItem,
                                                                        bool isDir) {
  if (!inFileItem) return nullptr;
  if (inFileItem->path == path && inFileItem->isDir == isDir) return inFileItem;
  // In a scanned tree a descendant's path contains its ancestor's, so a subtree whose path does
  // not occur in the target can be skipped. The test is looser than a prefix check: a search for
  // "src/a" also enters a folder "a", which costs time but gives no false hit, as a match needs
  // equal paths.
  if (!inFileItem->path.empty() && path.find(inFileItem->path) == std::string::npos) return nullptr;
  if (!inFileItem->subItems) return nullptr;
  for (const auto& child : *inFileItem->subItems) {
    if (auto found = searchFileItemWithPath(path, child, isDir)) return found;
  }
  return nullptr;
}
