// The sandbox roots and the file operations the agent needs. Every path here is absolute and
// comes from the agent itself (its own folders, its scratch files); paths from the host go
// through QILFileRoot instead, which keeps them beneath their root.
#pragma once

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>

#include "base/QILTypes.h"
#include "filebrowser/QILFileRoot.h"

class QILFileUtil {
 public:
  static std::string appPath();       // the app's home directory
  static std::string documentPath();  // appPath joined with "Documents"
  static std::string tmpPath();       // appPath joined with "tmp"
  static std::string containerRootName();  // ".extension-containers"

  // The container directory of an app group the app is entitled to, ending in "/"; none for
  // any other identifier.
  static std::optional<std::string> getGroupContainerPath(const std::string& identifier);

  static bool dirExistsAtPath(const std::string& path);   // a directory (links followed)
  static bool fileExistsAtPath(const std::string& path);  // anything but a directory
  // Creates the directory with its missing parents; an existing directory is success.
  static bool createDirAtPath(const std::string& path);
  // Creates an empty file (an existing one is emptied); a date > 0 becomes its modification
  // time (this platform keeps no settable creation date).
  static bool createFileAtPath(const std::string& path, double creationDate = 0);
  // Writes the bytes to the file, creating missing parent folders and the file; a date > 0
  // becomes its modification time.
  static bool saveData(QILByteView data, const std::string& atPath, double modificationDate = 0);
  // Removes the file, or the directory with everything in it (links are removed, not followed).
  static bool deleteFileAtPath(const std::string& path);
  // Removes whatever is at the path and creates an empty directory there.
  static void emptyDir(const std::string& path);
  // Sets the modification time of the regular file at the path; false when there is none.
  static bool updateFileModificationTime(double time, const std::string& atPath);
  // Modification time of the regular file at the path in seconds since 1970; 0 when none.
  static double getFileModificationTime(const std::string& path);
  static std::optional<std::string> fileMd5(const std::string& path);
};

// The times argument of futimens/utimensat that sets the modification time to `seconds` and
// leaves the access time alone; none for a time no file can carry.
std::optional<std::array<struct timespec, 2>> qil_modificationTimes(double seconds);
// Sets the modification time of the open file (access time left alone).
bool qil_setModificationTime(int fd, double seconds);
// Empties the regular file open for writing as `fd`, writes the bytes and, when the date is
// greater than 0, sets its modification time. False for anything but a regular file.
bool qil_saveToOpenFile(QILUniqueFd fd, QILByteView data, double modificationDate);
