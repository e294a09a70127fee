/*
 * Opens, inspects, lists, creates and removes entries by paths relative to one root directory held
 * as an open descriptor, so that no lookup ends outside it. A text path is first split into
 * components, and the lookup then goes either to the kernel's openat2 or to a walk in user space
 * that follows the same containment rules. Both report failure as -1 with errno set, and
 * createDirectories depends on that errno to tell a missing directory from other failures. Removal
 * and lstat open the parent directory and act on the last name in it, so a link there is not
 * followed.
 */
#include "filebrowser/QILFileRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>

namespace {

// Links followed in one lookup before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

std::atomic<bool> gWalkForTesting{false};

int rawOpenat2(int dirFd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirFd, path, &how, sizeof how));
}

// Whether this kernel (and any system-call filter around the process) lets us use openat2.
bool kernelResolves() {
  // Checked ahead of the cached probe, so the switch takes effect even after the probe has run.
  if (gWalkForTesting.load()) return false;
  static const bool available = [] {
    const int fd = rawOpenat2(AT_FDCWD, ".", O_PATH, 0);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // Other errors still show that the call exists and may be used. The answer is kept for the
    // life of the process.
    return errno != ENOSYS && errno != EPERM;
  }();
  return available;
}

std::string joined(const std::vector<std::string>& components) {
  // No components means the root itself; openat2 would reject an empty path with ENOENT.
  if (components.empty()) return ".";
  std::string path;
  for (const std::string& c : components) {
    if (!path.empty()) path += '/';
    path += c;
  }
  return path;
}

int openat2Beneath(int rootFd, const std::vector<std::string>& components, int flags, mode_t mode) {
  const std::string path = joined(components);
  // Makes at most 17 calls (attempts 0 to 16), then hands the last error to the caller.
  for (int attempt = 0;; ++attempt) {
    const int fd = rawOpenat2(rootFd, path.c_str(), flags, mode);
    // EAGAIN: a rename elsewhere raced with the lookup; the kernel asks us to try again.
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR) || attempt >= 16) return fd;
  }
}

// Puts the components of the link `name` in `dirFd` in front of the pending ones.
bool expandLink(int dirFd, const std::string& name, std::deque<std::string>& pending, int& links) {
  // The count spans the whole lookup, not one component: the 40th link is still expanded, the 41st
  // fails with ELOOP.
  if (++links > kMaxLinks) {
    errno = ELOOP;
    return false;
  }
  char buffer[PATH_MAX];
  const ssize_t length = readlinkat(dirFd, name.c_str(), buffer, sizeof buffer);
  if (length < 0) return false;
  // readlinkat cuts a long target without an error, so a completely filled buffer may hold only
  // part of it and is refused.
  if (length == 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
    errno = length == 0 ? ENOENT : ENAMETOOLONG;
    return false;
  }
  const std::string_view target(buffer, static_cast<std::size_t>(length));
  if (target.front() == '/') {
    errno = EXDEV;  // an absolute target always leaves the root
    return false;
  }
  // Empty parts and ".." are kept for the walk to interpret. The target "x/" gives "x" and "", so
  // "x" is no longer the last component and has to be a directory.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    parts.emplace_back(target.substr(start, end - start));
    start = end + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
  return true;
}

bool isLinkAt(int dirFd, const std::string& name) {
  struct stat st {};
  return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The same lookup as openat2 with RESOLVE_BENEATH, one component at a time: every directory is
// held open while the next component is looked up in it without following links; a link is
// read and its target's components are looked up in its place; ".." never climbs above the
// root and an absolute target is refused.
int walkBeneath(int rootFd, const std::vector<std::string>& components, int flags, mode_t mode) {
  std::vector<QILUniqueFd> stack;  // directories entered below the root
  auto current = [&] { return stack.empty() ? rootFd : stack.back().get(); };
  std::deque<std::string> pending(components.begin(), components.end());
  int links = 0;
  const bool followLast = (flags & O_NOFOLLOW) == 0;

  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    if (name.empty() || name == "." || name == "..") {
      if (name == "..") {
        if (stack.empty()) {
          errno = EXDEV;
          return -1;
        }
        // Going up returns to the directory the walk came through, by its held descriptor, instead
        // of asking the file system for "..". A directory moved during the walk therefore cannot
        // lead it elsewhere.
        stack.pop_back();
      }
      if (last) return openat(current(), ".", flags | O_CLOEXEC, mode);
      continue;
    }
    if (!last) {
      // O_PATH with O_NOFOLLOW opens a link itself, so the type is checked on the very object that
      // is then entered.
      QILUniqueFd next(openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return -1;
      struct stat st {};
      if (fstat(next.get(), &st) != 0) return -1;
      if (S_ISLNK(st.st_mode)) {
        if (!expandLink(current(), name, pending, links)) return -1;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      stack.push_back(std::move(next));
      continue;
    }
    // The last component is opened without following even when the caller wants links followed. A
    // link then shows up as a failed open or, with O_PATH, as a descriptor of the link, and is
    // expanded below so that its target stays under the same rules.
    const int fd = openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      struct stat st {};
      // Only O_PATH opens a link itself; anything else opened here is not a link.
      if (!followLast || (flags & O_PATH) == 0 || (fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode))) return fd;
      ::close(fd);
    } else {
      // isLinkAt may overwrite errno, and the caller needs the error of the open.
      const int error = errno;
      if (!followLast || !isLinkAt(current(), name)) {
        errno = error;
        return -1;
      }
    }
    // The target's parts become the pending ones and the loop goes on. For "a/l" with l leading to
    // "../b", the walk leaves "a" and opens "b" in the root.
    if (!expandLink(current(), name, pending, links)) return -1;
  }
  // Reached only when there were no components at all, which means the root itself.
  return openat(current(), ".", flags | O_CLOEXEC, mode);
}

}  // namespace

void QILUniqueFd::reset(int fd) {
  // Closing must not hide the error of the call that failed before it.
  const int savedErrno = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  errno = savedErrno;
}

std::optional<QILFileRoot> QILFileRoot::rootAtPath(const std::string& absolutePath) {
  // A NUL inside the path would end it early in c_str() and open a different directory.
  if (absolutePath.empty() || absolutePath.find('\0') != std::string::npos) return std::nullopt;
  QILUniqueFd fd(::open(absolutePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return QILFileRoot(absolutePath, std::move(fd));
}

// Splits a path and drops empty and "." parts: "a//./b/" gives "a" and "b", and "" gives an empty
// list, the root. A leading "/" or any ".." part refuses the whole path, even where "a/../b" would
// stay inside.
std::optional<std::vector<std::string>> QILFileRoot::components(std::string_view relativePath) {
  if (!relativePath.empty() && relativePath.front() == '/') return std::nullopt;
  if (relativePath.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relativePath.size()) {
    const std::size_t end = std::min(relativePath.find('/', start), relativePath.size());
    const std::string_view part = relativePath.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

QILUniqueFd QILFileRoot::open(const std::vector<std::string>& components, int flags, mode_t mode) const {
  // Callers can pass components directly, so they are checked here again: a "/" inside one would
  // turn into several components once joined.
  for (const std::string& c : components) {
    if (c == ".." || c.find('/') != std::string::npos || c.find('\0') != std::string::npos) {
      errno = EXDEV;
      return QILUniqueFd();
    }
  }
  const int fd = kernelResolves() ? openat2Beneath(fd_.get(), components, flags, mode)
                                  : walkBeneath(fd_.get(), components, flags, mode);
  return QILUniqueFd(fd);
}

QILUniqueFd QILFileRoot::open(std::string_view relativePath, int flags, mode_t mode) const {
  auto parts = components(relativePath);
  if (!parts) {
    errno = EXDEV;
    return QILUniqueFd();
  }
  return open(*parts, flags, mode);
}

// Follows a link in the last place, so a link that leads nowhere or out of the root gives no
// result.
std::optional<struct stat> QILFileRoot::stat(std::string_view relativePath) const {
  QILUniqueFd fd = open(relativePath, O_PATH);
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> QILFileRoot::lstat(std::string_view relativePath) const {
  struct stat st {};
  auto parts = components(relativePath);
  if (!parts) return std::nullopt;
  // The root has no parent to look it up in, so its own descriptor is asked.
  if (parts->empty()) {
    if (fstat(fd_.get(), &st) != 0) return std::nullopt;
    return st;
  }
  auto parent = openParent(relativePath);
  if (!parent || fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return st;
}

// For "a/b/c" returns a descriptor of "a/b" and the name "c". The name itself is not looked up and
// may not exist; the root gives no result.
std::optional<std::pair<QILUniqueFd, std::string>> QILFileRoot::openParent(std::string_view relativePath) const {
  auto parts = components(relativePath);
  if (!parts || parts->empty()) return std::nullopt;
  std::string name = std::move(parts->back());
  parts->pop_back();
  QILUniqueFd parent = open(*parts, O_PATH | O_DIRECTORY);
  if (!parent) return std::nullopt;
  return std::make_pair(std::move(parent), std::move(name));
}

bool QILFileRoot::createDirectories(const std::vector<std::string>& components) const {
  // Each prefix is looked up from the root, so links inside the path are followed beneath
  // the root exactly as any other lookup follows them.
  for (std::size_t i = 1; i <= components.size(); ++i) {
    const std::vector<std::string> prefix(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(i));
    if (open(prefix, O_PATH | O_DIRECTORY)) continue;
    // Only a missing entry is created; a file in the way fails with ENOTDIR and ends the call.
    // Directories made for earlier prefixes stay in place.
    if (errno != ENOENT) return false;
    const std::vector<std::string> parentPrefix(prefix.begin(), prefix.end() - 1);
    QILUniqueFd parent = open(parentPrefix, O_PATH | O_DIRECTORY);
    if (!parent) return false;
    // EEXIST is accepted because another process may have made the directory in between. The open
    // that follows settles whether the entry really is a directory; a link that leads nowhere
    // fails there.
    if (mkdirat(parent.get(), prefix.back().c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (!open(prefix, O_PATH | O_DIRECTORY)) return false;
  }
  return components.empty() ? static_cast<bool>(open(components, O_PATH | O_DIRECTORY)) : true;
}

bool QILFileRoot::createDirectories(std::string_view relativePath) const {
  auto parts = components(relativePath);
  return parts && createDirectories(*parts);
}

// The root itself cannot be removed this way, since openParent gives nothing for it.
bool QILFileRoot::removeItem(std::string_view relativePath) const {
  auto parent = openParent(relativePath);
  return parent && qil_removeTreeAt(parent->first.get(), parent->second);
}

void QILFileRoot::setKernelResolutionForTesting(bool enabled) { gWalkForTesting.store(!enabled); }

std::optional<std::vector<QILDirEntry>> qil_listDirectoryAt(int dirFd) {
  // A descriptor opened with O_PATH cannot be read, so the directory is opened anew through it.
  // The caller's descriptor stays open with its position unchanged.
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<QILDirEntry> entries;
  // readdir returns null both at the end and on an error; only errno, cleared before each call,
  // tells them apart. A listing that breaks off is dropped whole rather than returned in part.
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    errno = 0;
  }
  const bool failed = errno != 0;
  closedir(dir);
  if (failed) return std::nullopt;
  return entries;
}

bool qil_removeTreeAt(int parentFd, const std::string& name) {
  struct stat st {};
  if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A link counts as a plain entry here: it is unlinked and what it leads to is left alone.
  if (!S_ISDIR(st.st_mode)) return unlinkat(parentFd, name.c_str(), 0) == 0;
  bool ok = true;
  {
    QILUniqueFd dir(openat(parentFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return false;
    auto entries = qil_listDirectoryAt(dir.get());
    if (!entries) return false;
    // The removal stands before "&& ok" so that one failure does not keep the remaining entries
    // from being removed.
    for (const QILDirEntry& entry : *entries) ok = qil_removeTreeAt(dir.get(), entry.name) && ok;
  }
  // Tried even after a failure below; the result is true only if everything in the directory went
  // as well.
  return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}
