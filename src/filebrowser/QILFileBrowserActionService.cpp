#include "filebrowser/QILFileBrowserActionService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/QILJsonUtil.h"
#include "base/QILValueFilters.h"
#include "filebrowser/QILFileBrowserUtil.h"
#include "filebrowser/QILFileObserver.h"
#include "filebrowser/QILFileRoot.h"
#include "filebrowser/QILFileUtil.h"
#include "platform/dispatch/Queue.h"
#include "protocol/QILSession.h"

const char kSanboxContainerName[] = "container";

const QILServiceClass& QILFileBrowserActionService::clazz() {
  using S = QILFileBrowserActionService;
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<S>("qil.sandbox")
          .action("sandbox", "onRequestFileSystem:", &S::onRequestFileSystem)
          .action("readfile", "onRequestReadFile:", &S::onRequestReadFile)
          .action("writefile", "onRequestWriteFile:", &S::onRequestWriteFile)
          .action("readfilestate", "onRequestFileState:", &S::onRequestFileState)
          .action("removefile", "onRequestRemoveFile:", &S::onRequestRemoveFile)
          .action("activityStart", "onRequestActivityStateUpdate:", &S::onRequestActivityStateUpdate)
          .action("groupContainerCheck", "onGroupContainerCheck:", &S::onGroupContainerCheck)
          .build());
  return clazz;
}

namespace {

const QILJson& field(const QILJson& body, const char* key) {
  static const QILJson kNone;
  if (!body.is_object()) return kNone;
  const auto it = body.find(key);
  return it == body.end() ? kNone : *it;
}

// What a request names: its root and, where the action takes one, a path beneath it.
struct Target {
  bool refused = false;             // malformed or leading out of the root: answer the failure form
  std::optional<std::string> root;  // none: an unknown app group
  std::string container;            // "" for the sandbox
  std::string path;
};

// "container": missing, null or "" selects the sandbox; a non-empty text an app group; any
// other value is refused.
Target targetOf(const QILJson& body, const char* pathKey, bool pathRequired) {
  Target target;
  const QILJson& container = field(body, kSanboxContainerName);
  if (!container.is_null() && !container.is_string()) {
    target.refused = true;
    return target;
  }
  target.container = container.is_string() ? container.get<std::string>() : std::string();
  target.root = target.container.empty() ? std::optional<std::string>(QILFileUtil::appPath())
                                         : QILFileUtil::getGroupContainerPath(target.container);
  if (pathKey == nullptr) return target;
  const QILJson& path = field(body, pathKey);
  if (path.is_string()) {
    target.path = path.get<std::string>();
  } else if (pathRequired || !path.is_null()) {
    target.refused = true;
    return target;
  }
  if (!QILFileRoot::isAcceptablePath(target.path)) target.refused = true;
  return target;
}

std::optional<QILFileRoot> openRoot(const Target& target) {
  return target.root ? QILFileRoot::rootAtPath(*target.root) : std::nullopt;
}

double modificationTime(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string treeText(const std::shared_ptr<QILFileItem>& tree) {
  if (!tree) return "";
  return qil_jsonPresentation(tree->dicPresentation()).value_or("");
}

// Reads a whole regular file; none on any error. The bytes go straight into the buffer that is
// sent (a large one is the buffer the process keeps for large payloads); a file that grows
// while it is read, or whose size is not told, is read on in steps.
std::optional<QILBytes> readAll(int fd, const struct stat& st) {
  const std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  QILBytes bytes = QILPResponse::takePayloadBuffer(expected);
  bytes.resize(expected);
  std::size_t done = 0;
  std::uint8_t more[64 * 1024];
  for (;;) {
    // Within the told size straight into place; past it through `more`.
    const bool inPlace = done < bytes.size();
    const ssize_t n = inPlace ? ::read(fd, bytes.data() + done, bytes.size() - done) : ::read(fd, more, sizeof more);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      bytes.resize(done);
      return bytes;
    }
    if (!inPlace) bytes.insert(bytes.end(), more, more + n);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// ---- sandbox / readfilestate: scans, off the dispatcher's thread ------------------------------

void QILFileBrowserActionService::onRequestFileSystem(const std::shared_ptr<QILRequest>& request) {
  const Target target = targetOf(request->body, nullptr, false);
  if (target.refused || !target.root) {
    request->finishWithBody({{"content", ""}});
    return;
  }
  platform::Queue::global().async([request, target] {
    const auto name = target.container.empty() ? std::nullopt : std::optional<std::string>(target.container);
    request->finishWithBody({{"content", QILFileBrowserUtil::scanRootFolderText(*target.root, name)}});
  });
}

void QILFileBrowserActionService::onRequestFileState(const std::shared_ptr<QILRequest>& request) {
  const Target target = targetOf(request->body, "path", true);
  if (target.refused || !target.root) {
    request->finishWithBody({{"content", ""}});
    return;
  }
  const bool isDir = qilvf_boolValue(field(request->body, "isdir"));
  platform::Queue::global().async([request, target, isDir] {
    auto root = openRoot(target);
    std::string text;
    if (root && isDir) {
      text = QILFileBrowserUtil::scanFolderText(target.path, *root);
    } else if (root) {
      text = treeText(QILFileBrowserUtil::scanFileAtPath(target.path, *root));
    }
    request->finishWithBody({{"content", std::move(text)}});
  });
}

// ---- readfile / writefile / removefile: on the dispatcher's thread -----------------------------

void QILFileBrowserActionService::onRequestReadFile(const std::shared_ptr<QILRequest>& request) {
  auto answer = [&request](bool success, double updateTime, QILPayload payload) {
    request->finishWithBody({{"success", success}, {"updateTime", updateTime}}, std::move(payload));
  };
  const Target target = targetOf(request->body, "path", true);
  auto root = target.refused ? std::nullopt : openRoot(target);
  if (!root) return answer(false, 0, nullptr);

  // Opened without blocking, so that a FIFO cannot stall the connection.
  QILUniqueFd fd = root->open(target.path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    // Present but unreadable: the read fails, the time is still the file's own.
    const auto present = errno == EXDEV ? std::nullopt : root->stat(target.path);
    const double time = present && !S_ISDIR(present->st_mode) ? modificationTime(*present) : 0;
    return answer(false, time, nullptr);
  }
  if (S_ISDIR(st.st_mode)) return answer(false, 0, nullptr);
  const double time = modificationTime(st);
  std::optional<QILBytes> bytes = S_ISREG(st.st_mode) ? readAll(fd.get(), st) : std::nullopt;
  if (!bytes) return answer(false, time, nullptr);
  answer(true, time, QILPResponse::recyclingPayload(std::move(*bytes)));
}

void QILFileBrowserActionService::onRequestWriteFile(const std::shared_ptr<QILRequest>& request) {
  auto answer = [&request](bool success) { request->finishWithBody({{"success", success ? 1 : 0}}); };
  const Target target = targetOf(request->body, "path", true);
  auto root = target.refused ? std::nullopt : openRoot(target);
  if (!root) return answer(false);
  const auto components = QILFileRoot::components(target.path);
  if (!components) return answer(false);

  if (qilvf_boolValue(field(request->body, "isdir"))) return answer(root->createDirectories(*components));
  if (components->empty()) return answer(false);  // the root is a folder

  const double updateTime = qil_fileNumberValue(field(request->body, "updateTime"));
  const std::vector<std::string> parent(components->begin(), components->end() - 1);
  root->createDirectories(parent);  // its outcome shows in the open below
  QILUniqueFd fd = root->open(*components, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  const QILByteView content = request->payload ? QILByteView(*request->payload) : QILByteView();
  answer(qil_saveToOpenFile(std::move(fd), content, updateTime));
}

void QILFileBrowserActionService::onRequestRemoveFile(const std::shared_ptr<QILRequest>& request) {
  auto answer = [&request](bool success) { request->finishWithBody({{"success", success ? 1 : 0}}); };
  const Target target = targetOf(request->body, "path", true);
  if (target.refused) return answer(false);
  // An unknown group has nothing at any path.
  auto root = openRoot(target);
  if (!root) return answer(true);
  const bool isDir = qilvf_boolValue(field(request->body, "isDir"));

  const auto present = root->stat(target.path);
  if (!present) return answer(errno != EXDEV);  // nothing there, unless the path leads out
  if (S_ISDIR(present->st_mode) != isDir) return answer(true);  // not the kind asked for: left alone
  // The root itself is never removed.
  if (QILFileRoot::components(target.path)->empty()) return answer(false);
  answer(root->removeItem(target.path));
}

// ---- groupContainerCheck ------------------------------------------------------------------------

void QILFileBrowserActionService::onGroupContainerCheck(const std::shared_ptr<QILRequest>& request) {
  const QILJson& container = field(request->body, kSanboxContainerName);
  const bool passed = container.is_string() && !container.get_ref<const std::string&>().empty() &&
                      QILFileUtil::getGroupContainerPath(container.get<std::string>()).has_value();
  request->finishWithBody({{"success", passed}});
}

// ---- activityStart ----------------------------------------------------------------------------

void QILFileBrowserActionService::onRequestActivityStateUpdate(const std::shared_ptr<QILRequest>& request) {
  const bool start = qilvf_boolValue(field(request->body, "start"));
  if (!start) {
    clearActivityContext();
    request->finish();
    return;
  }
  // A refused work path or container leaves the current watching as it is.
  const Target target = targetOf(request->body, "workpath", false);
  if (!target.refused) {
    clearActivityContext();
    activityObserver = QILFileObserver::observer();
    if (!target.container.empty()) activityObserver->containerName = target.container;
    activityObserver->startWithPath(target.path);
  }
  request->finish();
}

void QILFileBrowserActionService::clearActivityContext() {
  if (!activityObserver) return;
  activityObserver->stop();
  activityObserver.reset();
}

// ---- paths and diagnostics ----------------------------------------------------------------------

std::string QILFileBrowserActionService::absolutePath(const std::string& relativePath) {
  return qil_joinPath(QILFileUtil::appPath(), relativePath);
}

std::optional<std::string> QILFileBrowserActionService::getContainerAbsolutePath(const std::string& relativePath,
                                                                                 const std::string& container) {
  auto root = QILFileUtil::getGroupContainerPath(container);
  if (!root) return std::nullopt;
  return qil_joinPath(*root, relativePath);
}

void QILFileBrowserActionService::logFileItem(const QILFileItem& item, std::string& intoContent) {
  for (std::int32_t i = 0; i < item.level; ++i) intoContent += "+\t";
  intoContent += item.name;
  intoContent += '\n';
  if (!item.subItems) return;
  for (const auto& child : *item.subItems) {
    if (child) logFileItem(*child, intoContent);
  }
}
