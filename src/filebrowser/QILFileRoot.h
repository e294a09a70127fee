// A directory that relative paths from outside the app are kept beneath.
//
// The host names files by paths relative to the sandbox or to an app-group container. Such a
// path must never reach anything outside its root: it may not be absolute, may not have ".."
// components, and a symbolic link met on the way is followed only while its target stays
// beneath the root. Every lookup starts from a descriptor of the root and is done by the
// kernel in one step (openat2 with RESOLVE_BENEATH), so a link swapped in during the lookup
// cannot lead out either. Kernels without openat2 get a component-by-component walk over
// descriptors (openat with O_NOFOLLOW, links resolved by hand) with the same rules.
//
// Nothing here throws; failures are -1 / false / none with errno set where it says so.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An owned file descriptor, closed when dropped.
class QILUniqueFd {
 public:
  QILUniqueFd() = default;
  explicit QILUniqueFd(int fd) : fd_(fd) {}
  ~QILUniqueFd() { reset(); }
  QILUniqueFd(QILUniqueFd&& other) noexcept : fd_(other.release()) {}
  QILUniqueFd& operator=(QILUniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  QILUniqueFd(const QILUniqueFd&) = delete;
  QILUniqueFd& operator=(const QILUniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class QILFileRoot {
 public:
  // Opens the directory at an absolute path (links in that path are trusted and followed).
  // None when no directory exists there.
  static std::optional<QILFileRoot> rootAtPath(const std::string& absolutePath);

  // The components of a relative path, with empty and "." components dropped (so "" and "."
  // name the root itself). None when the path is absolute, has a ".." component or a NUL.
  static std::optional<std::vector<std::string>> components(std::string_view relativePath);
  // True when `components` accepts the path.
  static bool isAcceptablePath(std::string_view relativePath) { return components(relativePath).has_value(); }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Opens the item at the relative path beneath the root, following links that stay beneath
  // it; `flags` and `mode` as for open(2) (O_CLOEXEC is always added). Invalid on failure, with
  // errno set (EXDEV for a path or link that leads out of the root).
  QILUniqueFd open(std::string_view relativePath, int flags, mode_t mode = 0) const;
  QILUniqueFd open(const std::vector<std::string>& components, int flags, mode_t mode = 0) const;

  // The attributes of the item, links followed beneath the root / of the item itself.
  std::optional<struct stat> stat(std::string_view relativePath) const;
  std::optional<struct stat> lstat(std::string_view relativePath) const;

  // Creates the directory and its missing parents beneath the root; an existing directory
  // counts as success.
  bool createDirectories(std::string_view relativePath) const;
  bool createDirectories(const std::vector<std::string>& components) const;

  // Removes the item itself (a link, not its target), a directory with everything in it. The
  // root itself is never removed.
  bool removeItem(std::string_view relativePath) const;

  // Opens the parent directory of the item beneath the root and gives its last component.
  // None for the root itself or a path `components` refuses.
  std::optional<std::pair<QILUniqueFd, std::string>> openParent(std::string_view relativePath) const;

  // Makes lookups walk component by component as on kernels without openat2 (tests only).
  static void setKernelResolutionForTesting(bool enabled);

 private:
  QILFileRoot(std::string path, QILUniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  QILUniqueFd fd_;  // O_PATH descriptor of the root directory
};

// One entry of a directory listing: its name and its d_type (DT_UNKNOWN when the file system
// does not say).
struct QILDirEntry {
  std::string name;
  unsigned char type = 0;
};

// The entries of the directory open as `dirFd` (any descriptor of it, O_PATH included) in the
// order the file system gives them, "." and ".." left out. None when it cannot be listed.
std::optional<std::vector<QILDirEntry>> qil_listDirectoryAt(int dirFd);

// Removes the entry `name` of the directory open as `parentFd`: a file or link with unlink, a
// directory with everything in it, depth first. Links are never followed.
bool qil_removeTreeAt(int parentFd, const std::string& name);
