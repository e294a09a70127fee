// Builds file trees of a folder of the sandbox or of an app-group container.
//
// "root" is an absolute path; folder and file paths are relative to it and kept beneath it
// (QILFileRoot): a path that is absolute, has ".." components or leads out through a link
// gives no tree. Below the scanned folder links are never followed: a link is an entry of its
// own, listed as a file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "filebrowser/QILFileItem.h"
#include "filebrowser/QILFileRoot.h"

class QILFileBrowserUtil {
 public:
  // The tree of the whole root: scanFolder("", root).
  static std::shared_ptr<QILFileItem> scanRootFolder(const std::string& root);
  // The tree of one folder (level 0, named after its last component, "/" for ""), or null when
  // no directory exists there.
  static std::shared_ptr<QILFileItem> scanFolder(const std::string& folder, const std::string& root);
  static std::shared_ptr<QILFileItem> scanFolder(const std::string& folder, const QILFileRoot& root);
  // The JSON text of scanFolder's tree dictionary, byte for byte what qil_jsonPresentation gives
  // for it, written while the folder is walked (no tree is built); "" when no directory exists
  // there. `rootName`, when given, is the name of the top item.
  static std::string scanFolderText(const std::string& folder, const QILFileRoot& root,
                                    const std::optional<std::string>& rootName = std::nullopt);
  static std::string scanRootFolderText(const std::string& root,
                                        const std::optional<std::string>& rootName = std::nullopt);
  // Fills the item's subItems with the entries of the directory at `path`, recursively; an
  // empty list when it cannot be listed.
  static void scanPath(const std::string& path, const std::shared_ptr<QILFileItem>& parent, const std::string& root);
  // A one-item tree for a file (anything but a directory), or null when there is none.
  static std::shared_ptr<QILFileItem> scanFileAtPath(const std::string& path, const std::string& root);
  static std::shared_ptr<QILFileItem> scanFileAtPath(const std::string& path, const QILFileRoot& root);
  // The first item of the tree with exactly that path and directory flag, or null.
  static std::shared_ptr<QILFileItem> searchFileItemWithPath(const std::string& path,
                                                             const std::shared_ptr<QILFileItem>& inFileItem, bool isDir);
};

// Path-component join: "a" + "b" is "a/b", "" + "b" is "b", "a/" + "b" is "a/b".
std::string qil_joinPath(const std::string& base, const std::string& component);
// The last component of a path ("" for a path without any).
std::string qil_lastPathComponent(const std::string& path);
