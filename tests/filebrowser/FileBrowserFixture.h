// Shared helpers of the file browser tests: a sandbox home and a group root of the test's own,
// files made and inspected by path, and calls of "qil.sandbox" through the real dispatcher.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <dirent.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filebrowser/QILFileBrowserActionService.h"
#include "filebrowser/QILFileUtil.h"
#include "platform/foundation/AppGroupContainer.h"
#include "platform/foundation/Sandbox.h"
#include "support/DispatcherCall.h"
#include "support/Process.h"

namespace fbtest {

namespace fs = std::filesystem;

using Answer = testsupport::DispatchedAnswer;

// Calls an action of "qil.sandbox" as the host would, and waits for the answer.
inline Answer callSandbox(const std::string& action, const QILJson& userinfo = QILJson::object(),
                          QILPayload payload = nullptr) {
  return testsupport::callService<QILFileBrowserActionService>(action, userinfo, std::move(payload));
}

inline void setModificationTime(const std::string& path, double seconds) {
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>((seconds - static_cast<double>(times[1].tv_sec)) * 1e9);
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline double modificationTime(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Everything below a directory: relative path -> kind, size, content and time, for "nothing
// changed" checks.
inline void snapshotInto(const fs::path& dir, const fs::path& base, std::map<std::string, std::string>& out) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const fs::file_status status = fs::symlink_status(entry.path(), error);
    const std::string path = entry.path().string();
    std::string description = fs::is_symlink(status)     ? "link:" + fs::read_symlink(entry.path(), error).string()
                              : fs::is_directory(status) ? "dir"
                                                         : "file:" + testsupport::readFile(path);
    out[entry.path().lexically_relative(base).string()] = description + "@" + std::to_string(modificationTime(path));
    if (fs::is_directory(status)) snapshotInto(entry.path(), base, out);
  }
}

inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  snapshotInto(dir, dir, out);
  return out;
}

// The number of inotify watches the process holds, over all its descriptors.
inline int inotifyWatchCount() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    const std::string info = testsupport::readFile(entry.path().string());
    for (std::size_t at = info.find("inotify wd:"); at != std::string::npos; at = info.find("inotify wd:", at + 1)) {
      ++count;
    }
  }
  return count;
}

// Bytes of inotify events queued for the process's watchers and not read by them yet.
inline int unreadWatchEventBytes() {
  int bytes = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(entry.path(), unreadable);
    if (unreadable || target != "anon_inode:inotify") continue;
    int queued = 0;
    if (ioctl(std::stoi(entry.path().filename().string()), FIONREAD, &queued) == 0) bytes += queued;
  }
  return bytes;
}

// A sandbox home and an app-group root of the test's own, with one entitled group.
class SandboxFixture : public ::testing::Test {
 public:
  static constexpr const char* kGroup = "group.com.tallowmere.shared";

  void SetUp() override {
    home = tmp.path() + "/home";
    groups = tmp.path() + "/groups";
    outside = tmp.path() + "/outside";
    fs::create_directories(home);
    fs::create_directories(outside);
    testsupport::writeFile(outside + "/secret.txt", "outside the sandbox");
    platform::Sandbox::setHomeForTesting(home);
    platform::Sandbox::homeDirectory();  // its standard folders exist from here on
    platform::AppGroupContainer::setGroupsRootForTesting(groups);
    platform::AppGroupContainer::setEntitledGroupsForTesting(std::vector<std::string>{kGroup});
  }

  void TearDown() override {
    callSandbox("activityStart", {{"start", false}});
    platform::Sandbox::setHomeForTesting(std::nullopt);
    platform::AppGroupContainer::setGroupsRootForTesting(std::nullopt);
    platform::AppGroupContainer::setEntitledGroupsForTesting(std::nullopt);
  }

  std::string inHome(const std::string& relative) const { return home + "/" + relative; }
  void write(const std::string& relative, const std::string& content) {
    fs::create_directories(fs::path(inHome(relative)).parent_path());
    testsupport::writeFile(inHome(relative), content);
  }

  testsupport::TempDir tmp;
  std::string home, groups, outside;
};

}  // namespace fbtest
