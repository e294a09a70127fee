// The file browser service ("qil.sandbox"): the host browses, reads, writes and removes the
// files of the app's sandbox or of an app-group container, and switches the watching of a
// folder on and off.
//
// Every "path" and "workpath" is relative to its root and kept beneath it: an absolute path, a
// ".." component or a link leading out of the root is refused with the action's failure reply
// and nothing is touched. A missing or non-text "path", or a non-text "container", is refused
// the same way.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/QILService.h"
#include "filebrowser/QILFileItem.h"

// The request body key that selects an app group's container.
extern const char kSanboxContainerName[];  // "container"

class QILFileObserver;

class QILFileBrowserActionService : public QILServiceBase<QILFileBrowserActionService> {
 public:
  static const QILServiceClass& clazz();

  void onRequestFileSystem(const std::shared_ptr<QILRequest>& request);            // "sandbox"
  void onRequestReadFile(const std::shared_ptr<QILRequest>& request);              // "readfile"
  void onRequestWriteFile(const std::shared_ptr<QILRequest>& request);             // "writefile"
  void onRequestFileState(const std::shared_ptr<QILRequest>& request);             // "readfilestate"
  void onRequestRemoveFile(const std::shared_ptr<QILRequest>& request);            // "removefile"
  void onRequestActivityStateUpdate(const std::shared_ptr<QILRequest>& request);   // "activityStart"
  void onGroupContainerCheck(const std::shared_ptr<QILRequest>& request);          // "groupContainerCheck"

  // The sandbox root joined with the relative path; the group's container joined with it
  // (none for an unknown group).
  static std::string absolutePath(const std::string& relativePath);
  static std::optional<std::string> getContainerAbsolutePath(const std::string& relativePath,
                                                             const std::string& container);
  // A plain-text outline of a tree, one line per item: "+\t" per level, then the name.
  static void logFileItem(const QILFileItem& item, std::string& intoContent);

  // Stops and drops the current observer, if any.
  void clearActivityContext();

  // The current observer; read and written only by handlers, on the dispatcher's thread.
  std::shared_ptr<QILFileObserver> activityObserver;
};
