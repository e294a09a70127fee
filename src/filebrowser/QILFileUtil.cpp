#include "filebrowser/QILFileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "filebrowser/QILFileHash.h"
#include "filebrowser/QILFileRoot.h"
#include "platform/foundation/AppGroupContainer.h"
#include "platform/foundation/Sandbox.h"
#include "platform/system/FileIO.h"

namespace {

// Opening for a save never blocks (a FIFO without a reader fails at once) and never truncates
// before the target is known to be a regular file.
constexpr int kSaveOpenFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC;

std::optional<struct stat> statFollowing(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string parentPath(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::array<struct timespec, 2>> qil_modificationTimes(double seconds) {
  // Beyond what time_t and the file systems hold, refuse rather than wrap.
  if (!std::isfinite(seconds) || seconds < -1e15 || seconds > 1e15) return std::nullopt;
  double whole = 0;
  const double fraction = std::modf(seconds, &whole);
  std::array<struct timespec, 2> times{};
  times[0].tv_nsec = UTIME_OMIT;  // access time left alone
  times[1].tv_sec = static_cast<time_t>(whole);
  times[1].tv_nsec = static_cast<long>(std::llround(fraction * 1e9));
  if (times[1].tv_nsec >= 1000000000L) {
    times[1].tv_sec += 1;
    times[1].tv_nsec -= 1000000000L;
  } else if (times[1].tv_nsec < 0) {
    times[1].tv_sec -= 1;
    times[1].tv_nsec += 1000000000L;
  }
  return times;
}

bool qil_setModificationTime(int fd, double seconds) {
  const auto times = qil_modificationTimes(seconds);
  return times && futimens(fd, times->data()) == 0;
}

std::string QILFileUtil::appPath() { return platform::Sandbox::homeDirectory(); }
std::string QILFileUtil::documentPath() { return platform::Sandbox::documentsDirectory(); }
std::string QILFileUtil::tmpPath() { return platform::Sandbox::temporaryDirectory(); }
std::string QILFileUtil::containerRootName() { return ".extension-containers"; }

std::optional<std::string> QILFileUtil::getGroupContainerPath(const std::string& identifier) {
  auto path = platform::AppGroupContainer::containerPathForGroup(identifier);
  if (!path) return std::nullopt;
  if (path->empty() || path->back() != '/') *path += '/';
  return path;
}

bool QILFileUtil::dirExistsAtPath(const std::string& path) {
  const auto st = statFollowing(path);
  return st && S_ISDIR(st->st_mode);
}

bool QILFileUtil::fileExistsAtPath(const std::string& path) {
  const auto st = statFollowing(path);
  return st && !S_ISDIR(st->st_mode);
}

bool QILFileUtil::createDirAtPath(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return dirExistsAtPath(path);
}

bool qil_saveToOpenFile(QILUniqueFd fd, QILByteView data, double modificationDate) {
  struct stat st {};
  // Only regular files are written: a FIFO or device would block or do something else.
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (ftruncate(fd.get(), 0) != 0 || !platform::writeAll(fd.get(), data)) return false;
  return modificationDate > 0 ? qil_setModificationTime(fd.get(), modificationDate) : true;
}

bool QILFileUtil::createFileAtPath(const std::string& path, double creationDate) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  return qil_saveToOpenFile(QILUniqueFd(::open(path.c_str(), kSaveOpenFlags, 0666)), {}, creationDate);
}

bool QILFileUtil::saveData(QILByteView data, const std::string& atPath, double modificationDate) {
  if (atPath.empty() || atPath.find('\0') != std::string::npos) return false;
  const std::string parent = parentPath(atPath);
  if (!parent.empty() && !dirExistsAtPath(parent)) createDirAtPath(parent);
  return qil_saveToOpenFile(QILUniqueFd(::open(atPath.c_str(), kSaveOpenFlags, 0666)), data, modificationDate);
}

bool QILFileUtil::deleteFileAtPath(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  const auto removed = std::filesystem::remove_all(path, error);
  return !error && removed > 0;
}

void QILFileUtil::emptyDir(const std::string& path) {
  deleteFileAtPath(path);
  createDirAtPath(path);
}

bool QILFileUtil::updateFileModificationTime(double time, const std::string& atPath) {
  const auto st = statFollowing(atPath);
  if (!st || S_ISDIR(st->st_mode)) return false;
  const auto times = qil_modificationTimes(time);
  return times && utimensat(AT_FDCWD, atPath.c_str(), times->data(), 0) == 0;
}

double QILFileUtil::getFileModificationTime(const std::string& path) {
  const auto st = statFollowing(path);
  if (!st || S_ISDIR(st->st_mode)) return 0;
  return static_cast<double>(st->st_mtim.tv_sec) + static_cast<double>(st->st_mtim.tv_nsec) / 1e9;
}

std::optional<std::string> QILFileUtil::fileMd5(const std::string& path) { return QILFileHash::md5HashOfFileAtPath(path); }
